/* Drives liblbmapi.so through its header compiled as C: a host context with a queue operation,
 * a request read, a response with a result set written and handed over at exit, and the named
 * option and parameter numbers. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lbmapi.h"

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                \
    }                                                                          \
  } while (0)

static char g_final[4096];

/* The host's queue: keeps the final response. */
static bool Queue(void* handle, char* data, int length, bool last) {
  (void)handle;
  if (last && length >= 0 && (size_t)length < sizeof g_final) {
    memcpy(g_final, data, (size_t)length);
    g_final[length] = '\0';
  }
  return true;
}

int main(void) {
  char request[] = "_CA=2.3&acct=1001&name=a@26b";
  LBMCA ca;
  memset(&ca, 0, sizeof ca);
  ca.pInData = request;
  ca.nInLen = (int)strlen(request);
  ca.WriteInternalQueue = Queue;

  LBMHANDLE h = VEXA_Init(&ca);
  CHECK(h != NULL);
  char value[4096];
  CHECK(VEXA_GetValueN(h, "acct", value, 100) == 0 && strcmp(value, "1001") == 0);
  CHECK(VEXA_GetValueN(h, "name", value, 100) == 0 && strcmp(value, "a&b") == 0);

  int mode = VEXA_RETURN_BLOCKS, got = -1, length = 0;
  CHECK(VEXA_GetOptions(h, VEXA_OPT_RETURN_MODE, &got, &length) == 0 && got == VEXA_RETURN_BLOCKS);
  CHECK(VEXA_SetOptions(h, VEXA_OPT_RETURN_MODE, &mode, 4) == 0);
  CHECK(VEXA_GetSystemParam(h, VEXA_PARAM_PACKAGE_TYPE, value, 32) == 2);

  CHECK(VEXA_BeginWrite(h) == 0);
  CHECK(VEXA_SetValue(h, "rc", "0") == 0);
  CHECK(VEXA_RsCreate(h, "rows", 2, "id,memo") == 0);
  CHECK(VEXA_RsAddRow(h) == 0);
  CHECK(VEXA_RsSetCol(h, 1, "7") == 0);
  CHECK(VEXA_RsSetColByName(h, "memo", "x,y") == 0);
  CHECK(VEXA_RsSaveRow(h) == 0);
  CHECK(VEXA_Exit(h) == 0);
  CHECK(strstr(g_final, "&rc=0") != NULL);
  CHECK(strstr(g_final, "&_RS_1=rows;2;id,memo;1&_1=7,x@402Cy&_EORS_1=1") != NULL);
  puts("lbmapi C interface: ok");
  return 0;
}
