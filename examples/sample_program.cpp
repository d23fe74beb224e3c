// A sample business program for the reference host.
//
// ACCTQRY reads "acct" and "amt" from the request, calls ACCTINFO for the account's owner,
// counts its own runs in the common work area under the area's lock, and answers with fields
// and two result sets. ACCTINFO answers one field, or an error through VEXA_Abort.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lbmapi.h"

namespace {

// Bytes 0..7 of the common work area hold the run counter of ACCTQRY.
constexpr int kCounterPos = 0;
constexpr int kCounterLen = 8;

long long CountRun(LBMHANDLE h) {
  long long n = 0;
  if (VEXA_LockCwa(h, kCounterPos, kCounterLen) != 0) return -1;
  VEXA_LoadFromCwa(h, kCounterPos, &n, kCounterLen);
  ++n;
  VEXA_SaveToCwa(h, kCounterPos, &n, kCounterLen);
  VEXA_UnLockCwa(h, kCounterPos, kCounterLen);
  return n;
}

}  // namespace

VEXA_PROGRAM(ACCTQRY) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  char acct[4096] = "", amt[4096] = "";
  if (VEXA_GetValue(h, "acct", acct) != 0 || !acct[0]) VEXA_Abort(h, 1001, 1, "acct is missing");
  VEXA_GetValue(h, "amt", amt);
  int amount = std::atoi(amt);

  // The call replaces the working comm area: the request was read above.
  char owner[4096] = "";
  VEXA_SetCommArea(h, "");
  VEXA_SetValue(h, "acct", acct);
  if (VEXA_CallProgram(h, "ACCTINFO") == 0) {
    int err = 0;
    if (VEXA_GetErrCode(h, &err) == 0 && err != 0) {
      char msg[256] = "";
      VEXA_GetErrMsg(h, msg, sizeof msg);
      VEXA_Abort(h, err, 1, msg);
    }
    VEXA_GetValue(h, "owner", owner);
  }
  long long runs = CountRun(h);

  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "acct", acct);
  VEXA_SetValue(h, "owner", owner);
  char text[32];
  std::snprintf(text, sizeof text, "%lld", runs);
  VEXA_SetValue(h, "runs", text);

  VEXA_RsCreate(h, "balances", 3, "currency,balance,available");
  const char* cur[] = {"CNY", "USD"};
  for (int i = 0; i < 2; ++i) {
    VEXA_RsAddRow(h);
    VEXA_RsSetCol(h, 1, cur[i]);
    std::snprintf(text, sizeof text, "%d.00", (i + 1) * 1000 + amount);
    VEXA_RsSetCol(h, 2, text);
    VEXA_RsSetColByName(h, "available", text);
    VEXA_RsSaveRow(h);
  }
  VEXA_RsNewTable(h, "history", 2, "seq,amount");
  for (int i = 1; i <= 3; ++i) {
    VEXA_RsAddRow(h);
    std::snprintf(text, sizeof text, "%d", i);
    VEXA_RsSetCol(h, 1, text);
    std::snprintf(text, sizeof text, "%d", amount * i);
    VEXA_RsSetCol(h, 2, text);
    VEXA_RsSaveRow(h);
  }
  VEXA_PrintStatus(h, "ACCTQRY acct=%s amt=%d run %lld", acct, amount, runs);
  VEXA_Commit(h);
  VEXA_Exit(h);
}

VEXA_PROGRAM(ACCTINFO) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  char acct[4096] = "";
  VEXA_GetValue(h, "acct", acct);
  if (std::strcmp(acct, "0") == 0) VEXA_Abort(h, 404, 1, "no such account");
  VEXA_BeginWrite(h);
  char owner[4200];
  std::snprintf(owner, sizeof owner, "holder of %s", acct);
  VEXA_SetValue(h, "owner", owner);
  VEXA_Exit(h);
}
