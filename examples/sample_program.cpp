// A sample business program for the reference host.
//
// ACCTQRY reads "acct" and "amt" from the request, checks the teller's password when the host
// is set up for it, calls ACCTINFO for the account's owner, counts its own runs in the common
// work area under the area's lock, and answers with fields and two result sets: "balances", and
// "history", which echoes the request's own result set when it carries one. ACCTINFO answers
// one field, or an error through VEXA_Abort.
//
// Password check: when the environment variable SAMPLE_TELLER_DIGEST holds the hexadecimal MD5v
// digest of the teller's password, the request must carry "pwd", the password encoded with the
// complex method under the key in SAMPLE_TELLER_KEY; a missing or wrong password ends the
// program with error 2001.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lbmapi.h"
#include "zqcrypt.h"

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

// True when the request's password matches the configured digest (or none is configured).
bool PasswordAccepted(LBMHANDLE h) {
  const char* digestHex = std::getenv("SAMPLE_TELLER_DIGEST");
  if (!digestHex || !*digestHex) return true;
  const char* key = std::getenv("SAMPLE_TELLER_KEY");
  if (!key) key = "";
  char pwd[4097];
  if (VEXA_GetValue(h, "pwd", pwd) != 0 || !pwd[0]) return false;
  char plain[4096];
  int n = ZQDecode(ZQ_METHOD_COMPLEX, pwd, static_cast<int>(std::strlen(pwd)), plain, sizeof plain, key,
                   static_cast<int>(std::strlen(key)));
  if (n < 0) return false;
  char digest[16];
  if (ZQEncode(ZQ_METHOD_MD5V, plain, n, digest, sizeof digest, nullptr, 0) != 16) return false;
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned char>(digest[i]));
  std::memset(plain, 0, sizeof plain);
  return strcasecmp(hex, digestHex) == 0;
}

// The request's first result set, if any: column names and rows.
struct Table {
  std::string columns;
  int count = 0;
  std::vector<std::vector<std::string>> rows;
};

Table ReadRequestTable(LBMHANDLE h) {
  Table t;
  if (VEXA_RsOpen(h) != 0) return t;
  std::vector<char> cell(24001);
  char* buf = cell.data();
  VEXA_RsGetColNum(h, &t.count);
  if (VEXA_RsGetColNames(h, buf, static_cast<int>(cell.size())) == 0) t.columns = buf;
  while (VEXA_RsFetchRow(h) == 0) {
    t.rows.emplace_back();
    for (int c = 1; c <= t.count; ++c) {
      buf[0] = '\0';
      VEXA_RsGetColN(h, c, buf, static_cast<int>(cell.size()) - 1);
      t.rows.back().push_back(buf);
    }
  }
  return t;
}

}  // namespace

VEXA_PROGRAM(ACCTQRY) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  char acct[4096] = "", amt[4096] = "";
  if (VEXA_GetValue(h, "acct", acct) != 0 || !acct[0]) VEXA_Abort(h, 1001, 1, "acct is missing");
  VEXA_GetValue(h, "amt", amt);
  int amount = std::atoi(amt);
  if (!PasswordAccepted(h)) VEXA_Abort(h, 2001, 1, "password check failed");
  Table echo = ReadRequestTable(h);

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
  if (echo.count > 0) {
    VEXA_RsNewTable(h, "history", echo.count, echo.columns.c_str());
    for (auto& row : echo.rows) {
      VEXA_RsAddRow(h);
      for (int c = 0; c < echo.count; ++c) VEXA_RsSetCol(h, c + 1, row[static_cast<size_t>(c)].c_str());
      VEXA_RsSaveRow(h);
    }
  } else {
    VEXA_RsNewTable(h, "history", 2, "seq,amount");
    for (int i = 1; i <= 3; ++i) {
      VEXA_RsAddRow(h);
      std::snprintf(text, sizeof text, "%d", i);
      VEXA_RsSetCol(h, 1, text);
      std::snprintf(text, sizeof text, "%d", amount * i);
      VEXA_RsSetCol(h, 2, text);
      VEXA_RsSaveRow(h);
    }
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
