// Business programs for the tests of the `vexa` tool's output.
#include <vector>

#include "lbmapi.h"

// EMPTYSET: answers one field and a result set that was created but given no row.
VEXA_PROGRAM(EMPTYSET) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "status", "none found");
  VEXA_RsCreate(h, "matches", 3, "id,name,amount");
  VEXA_Exit(h);
}

// ESCAPES: answers a field and a result-set cell holding terminal control characters.
VEXA_PROGRAM(ESCAPES) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "note", "red\x1b[31mtext");
  VEXA_RsCreate(h, "bell", 1, "text");
  VEXA_RsAddRow(h);
  VEXA_RsSetCol(h, 1, "ring\x07");
  VEXA_RsSaveRow(h);
  VEXA_Exit(h);
}

// ECHO: answers the request's field "payload" as it came (up to 1 MiB).
VEXA_PROGRAM(ECHO) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  std::vector<char> payload(1 << 20);
  VEXA_GetValueN(h, "payload", payload.data(), static_cast<int>(payload.size()) - 1);
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "payload", payload.data());
  VEXA_Exit(h);
}

// FAILS: answers an error the way a program written in C does, with the error fields and one
// field beside them: _ERRNO 4711, _ERRMSG "no such account".
VEXA_PROGRAM(FAILS) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "acct", "1001");
  VEXA_SetValue(h, "_ERRNO", "4711");
  VEXA_SetValue(h, "_ERRMSG", "no such account");
  VEXA_Exit(h);
}

// ABORTS: ends with VEXA_Abort (error 2001, "password refused"); the host answers the error.
VEXA_PROGRAM(ABORTS) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  VEXA_Abort(h, 2001, 1, "password refused");
}

// SILENT: ends without a response.
VEXA_PROGRAM(SILENT) { (void)pLBMCA; }

// BYTES: answers a field and a cell whose texts are not all UTF-8: GBK bytes, a lone 0xff, a cut
// sequence, and valid UTF-8 around them ("ok é 中").
VEXA_PROGRAM(BYTES) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "text", "ok \xd5\xfd \xff \xe4\xb8 \xc3\xa9 \xe4\xb8\xad");
  VEXA_RsCreate(h, "raw", 1, "cell");
  VEXA_RsAddRow(h);
  VEXA_RsSetCol(h, 1, "\xb2\xe2\xca\xd4");
  VEXA_RsSaveRow(h);
  VEXA_Exit(h);
}
