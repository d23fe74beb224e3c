/* packet_roundtrip: builds a VEXA packet with libpacketop, parses it again and checks it.
 *
 * A client writes a request (a service name in the header, fields, two result sets), takes the
 * whole packet as bytes, and hands those bytes to a second packet object, which reads everything
 * back. The program prints what it read and exits with 0 only when that equals what was written.
 *
 * Build against an installed tree:
 *   cc -std=c11 packet_roundtrip.c -o packet_roundtrip $(pkg-config --cflags --libs packetop)
 *
 * Every VEXAOP_ function returns an int: 0 for success, another number for the step that failed
 * (packetop.h lists them per function). CHECK prints the failing call with its code.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <packetop.h>

#define CHECK(call)                                            \
  do {                                                         \
    int rc_ = (call);                                          \
    if (rc_ != 0) {                                            \
      fprintf(stderr, "%s failed with code %d\n", #call, rc_); \
      return 1;                                                \
    }                                                          \
  } while (0)

/* What the request carries. */
static const char g_acct[] = "1001";
static const char g_memo[] = "rent, March & April = 100%"; /* ',', '&', '=' and '%' are escaped */
static const int g_amount = 250;

enum { COLUMNS = 3, ROWS = 2 };
static const char* const g_names[2] = {"balances", "history"};
static const char* const g_columns[2] = {"currency,balance,available", "seq,date,memo"};
static const char* const g_cells[2][ROWS][COLUMNS] = {
    {{"CNY", "1250.00", "1200.00"}, {"USD", "310.50", "310.50"}},
    {{"1", "2024-03-01", "opening, cash"}, {"2", "2024-03-02", "transfer & fee"}},
};

/* Writes the request into the packet object out. */
static int WriteRequest(void* out) {
  CHECK(VEXAOP_BeginWrite(out)); /* starts "_CA=2.3" and a fresh header */
  CHECK(VEXAOP_SetSystemParam(out, VEXA_PARAM_SERVICE_NAME, "ACCTQRY"));
  CHECK(VEXAOP_SetValueStr(out, "acct", g_acct));
  CHECK(VEXAOP_SetValueInt(out, "amount", g_amount));
  CHECK(VEXAOP_SetValueStr(out, "memo", g_memo));
  for (int t = 0; t < 2; ++t) {
    /* The first result set is created, each further one is a new table. */
    if (t == 0)
      CHECK(VEXAOP_RsCreate(out, g_names[t], COLUMNS, g_columns[t]));
    else
      CHECK(VEXAOP_RsNewTable(out, g_names[t], COLUMNS, g_columns[t]));
    for (int r = 0; r < ROWS; ++r) {
      CHECK(VEXAOP_RsAddRow(out));
      for (int c = 0; c < COLUMNS; ++c) CHECK(VEXAOP_RsSetColByIndex(out, c + 1, g_cells[t][r][c]));
      CHECK(VEXAOP_RsSaveRow(out)); /* 1: the row could not be stored */
    }
  }
  CHECK(VEXAOP_EndWrite(out)); /* closes the last table and adds the "_RC/_CC/_TL" trailer */
  return 0;
}

/* Reads the request back from the packet object in, prints it and compares it with what was
 * written: 0 when equal, 1 otherwise. */
static int ReadRequest(void* in) {
  char text[64];
  int number = 0;
  CHECK(VEXAOP_GetSystemParam(in, VEXA_PARAM_SERVICE_NAME, text, (int)sizeof text));
  printf("service: %s\n", text);
  if (strcmp(text, "ACCTQRY") != 0) return 1;
  /* GetValue copies at most the given count of characters (the buffer holds one more): 0 read,
   * 1 no such field, 100 the value was cut. */
  CHECK(VEXAOP_GetValue(in, "acct", text, (int)sizeof text - 1));
  printf("acct = %s\n", text);
  if (strcmp(text, g_acct) != 0) return 1;
  CHECK(VEXAOP_GetValueInt(in, "amount", &number));
  printf("amount = %d\n", number);
  if (number != g_amount) return 1;
  CHECK(VEXAOP_GetValue(in, "memo", text, (int)sizeof text - 1));
  printf("memo = %s\n", text);
  if (strcmp(text, g_memo) != 0) return 1;

  /* RsOpen moves to the first result set, RsMore to the next: 0, or 1 when there is none. */
  int t = 0;
  int rc = VEXAOP_RsOpen(in);
  for (; rc == 0; rc = VEXAOP_RsMore(in), ++t) {
    if (t == 2) return 1; /* more sets than were written */
    int columns = 0;
    CHECK(VEXAOP_RsGetCursorName(in, text, (int)sizeof text - 1));
    CHECK(VEXAOP_RsGetColNum(in, &columns));
    printf("result set %d \"%s\", %d columns:\n", t + 1, text, columns);
    if (strcmp(text, g_names[t]) != 0 || columns != COLUMNS) return 1;
    /* RsFetchRow: 0 a row, 1 no more rows, other codes a damaged row. */
    int r = 0;
    int fetched = VEXAOP_RsFetchRow(in);
    for (; fetched == 0; fetched = VEXAOP_RsFetchRow(in), ++r) {
      if (r == ROWS) return 1;
      printf(" ");
      for (int c = 0; c < COLUMNS; ++c) {
        CHECK(VEXAOP_RsGetColByIndex(in, c + 1, text, (int)sizeof text - 1));
        printf(" %s%s", text, c + 1 < COLUMNS ? " |" : "\n");
        if (strcmp(text, g_cells[t][r][c]) != 0) return 1;
      }
    }
    if (fetched != 1 || r != ROWS) return 1;
  }
  if (rc != 1 || t != 2) return 1; /* 1 ends the sets; anything else is an error */
  return 0;
}

int main(void) {
  void* out = NULL;
  void* in = NULL;
  char* packet = NULL;
  int size = 0, length = 0, status = 1;
  /* VEXAOP_Init: 0 and a handle, or 1 when the object cannot be made. */
  if (VEXAOP_Init(&out) != 0 || VEXAOP_Init(&in) != 0) {
    fprintf(stderr, "VEXAOP_Init failed\n");
    goto done;
  }
  if (WriteRequest(out) != 0) goto done;

  /* The whole packet: the 126-byte header followed by the comm area. */
  size = VEXAOP_GetVEXAPacketLen(out);
  packet = malloc((size_t)size + 1); /* one more byte for the terminator the library adds */
  if (!packet) goto done;
  if (VEXAOP_GetVEXAPacket(out, packet, size + 1, &length) != 0) {
    fprintf(stderr, "VEXAOP_GetVEXAPacket: buffer too small\n");
    goto done;
  }
  printf("packet: %d bytes (%d header + %d comm area)\n", length, VEXA_PACKET_HEAD_SIZE,
         length - VEXA_PACKET_HEAD_SIZE);

  /* A second object parses the bytes, as the receiving side would. */
  if (VEXAOP_PutVEXAPacket(in, packet, length) != 0) {
    fprintf(stderr, "VEXAOP_PutVEXAPacket refused the packet\n");
    goto done;
  }
  if (ReadRequest(in) != 0) {
    fprintf(stderr, "what was read differs from what was written\n");
    goto done;
  }
  puts("round trip ok");
  status = 0;
done:
  free(packet);
  VEXAOP_Exit(in); /* destroys the object; a null handle is ignored */
  VEXAOP_Exit(out);
  return status;
}
