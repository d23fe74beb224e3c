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
