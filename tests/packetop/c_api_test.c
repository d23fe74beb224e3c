/* Drives libpacketop.so through its C header only: a request with fields and a result set is
 * emitted in pieces, joined, and read back by a second handle. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "packetop.h"

/* Returns 1 from the calling function on failure, so it can only be used inside main. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                \
    }                                                                          \
  } while (0)

int main(void) {
  void *w = NULL, *r = NULL;
  CHECK(VEXAOP_Init(&w) == 0 && w != NULL);
  CHECK(VEXAOP_Init(&r) == 0 && r != NULL);
  CHECK(VEXAOP_BeginWrite(w) == 0);
  CHECK(VEXAOP_SetSystemParam(w, 14, "4") == 0);
  CHECK(VEXAOP_SetValueStr(w, "acct", "1001") == 0);
  CHECK(VEXAOP_SetValueInt(w, "n", 42) == 0);
  CHECK(VEXAOP_RsCreate(w, "rows", 2, "id,memo") == 0);
  char memo[64];
  for (int i = 1; i <= 300; ++i) {
    VEXAOP_RsAddRow(w);
    CHECK(VEXAOP_RsSetColByNameInt(w, "id", i) == 0);
    /* The memo holds a comma, & and = to check that these characters survive the packet encoding;
       %% prints a literal %. */
    snprintf(memo, sizeof memo, "row %d, with & and = and %%", i);
    CHECK(VEXAOP_RsSetColByName(w, "memo", memo) == 0);
    CHECK(VEXAOP_RsSaveRow(w) == 0);
  }
  CHECK(VEXAOP_EndWrite(w) == 0);

  /* The packet length includes a 126-byte header, which is subtracted to get the body length. */
  int total = VEXAOP_GetVEXAPacketLen(w) - 126;
  char* joined = calloc((size_t)total + 1, 1);
  /* Each piece starts with its own 126-byte header. This buffer holds that header plus 3958 body
     bytes. */
  char piece[126 + 3958];
  int len = 0, index = 0, at = 0;
  /* Fetching stops when index goes past the last piece. Each piece's body is appended to joined
     without its header. */
  while (VEXAOP_FetchVEXAPacket(w, piece, &len, index) == 0) {
    memcpy(joined + at, piece + 126, (size_t)(len - 126));
    at += len - 126;
    ++index;
  }
  /* 300 rows must be split into more than one piece, and the joined bodies must add up to the
     whole body. */
  CHECK(at == total && index > 1);
  /* The joined body goes in without a header. The extra byte from calloc is zero and ends the
     string. */
  CHECK(VEXAOP_SetCommArea(r, joined) == 0);
  free(joined);

  char v[32];
  int n = 0;
  CHECK(VEXAOP_GetValue(r, "acct", v, 31) == 0 && strcmp(v, "1001") == 0);
  CHECK(VEXAOP_GetValueInt(r, "n", &n) == 0 && n == 42);
  CHECK(VEXAOP_RsOpen(r) == 0);
  int rows = 0;
  while (VEXAOP_RsFetchRow(r) == 0) {
    ++rows;
    int id = 0;
    CHECK(VEXAOP_RsGetColByNameInt(r, "id", &id) == 0 && id == rows);
    CHECK(VEXAOP_RsGetColByName(r, "memo", memo, 63) == 0);
    char expect[64];
    snprintf(expect, sizeof expect, "row %d, with & and = and %%", rows);
    CHECK(strcmp(memo, expect) == 0);
  }
  CHECK(rows == 300);
  /* Exit with a null handle returns 0. */
  CHECK(VEXAOP_Exit(w) == 0 && VEXAOP_Exit(r) == 0 && VEXAOP_Exit(NULL) == 0);
  printf("packetop C interface: ok\n");
  return 0;
}
