// sample_program: a business program in C++ for the reference host (libvexa_sample.so).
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
//
// Build it as a shared object against an installed tree, and run it through the reference host:
//   c++ -std=c++20 -shared -fPIC sample_program.cpp -o libvexa_sample.so $(pkg-config --cflags --libs lbmapi zqcrypt)
//   vexa host run ./libvexa_sample.so:ACCTQRY 'acct=1001&amt=5'
//
// Every VEXA_ function returns an int: 0 for success, another number for the step that failed
// (lbmapi.h lists them per function). A program ends with an error answer by VEXA_Abort, which
// throws CLBMException; the host catches it and answers "_ERRNO" and "_ERRMSG".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lbmapi.h"
#include "zqcrypt.h"

namespace {

// Error numbers of this program's answers.
constexpr int kErrAcctMissing = 1001;
constexpr int kErrPassword = 2001;
constexpr int kErrCall = 3001;  // a runtime call failed: the message names it and its code

// Bytes 0..7 of the common work area hold the run counter of ACCTQRY.
constexpr int kCounterPos = 0;
constexpr int kCounterLen = 8;

// Ends the program with an error answer unless rc is 0.
void Must(LBMHANDLE h, int rc, const char* call) {
  if (rc == 0) return;
  char message[128];
  std::snprintf(message, sizeof message, "%s failed with code %d", call, rc);
  VEXA_Abort(h, kErrCall, 1, message);  // destroys the handle and throws
}

// Adds one to the run counter and returns it. VEXA_LockCwa waits for the region (codes of the
// reference host: 0 locked, 3 held by a program waiting for this one, -1 bad region); the copies
// give 1 for a null buffer, 2 for a region outside the area.
long long CountRun(LBMHANDLE h) {
  long long n = 0;
  Must(h, VEXA_LockCwa(h, kCounterPos, kCounterLen), "VEXA_LockCwa");
  Must(h, VEXA_LoadFromCwa(h, kCounterPos, &n, kCounterLen), "VEXA_LoadFromCwa");
  ++n;
  Must(h, VEXA_SaveToCwa(h, kCounterPos, &n, kCounterLen), "VEXA_SaveToCwa");
  Must(h, VEXA_UnLockCwa(h, kCounterPos, kCounterLen), "VEXA_UnLockCwa");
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
  // ZQDecode / ZQEncode return the length written, or a negative code when they refuse.
  char plain[4096];
  int n = ZQDecode(ZQ_METHOD_COMPLEX, pwd, static_cast<int>(std::strlen(pwd)), plain, sizeof plain, key,
                   static_cast<int>(std::strlen(key)));
  if (n < 0) return false;
  char digest[16];
  int d = ZQEncode(ZQ_METHOD_MD5V, plain, n, digest, sizeof digest, nullptr, 0);
  std::memset(plain, 0, sizeof plain);
  if (d != 16) return false;
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned char>(digest[i]));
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
  int rc = VEXA_RsOpen(h);  // 0 a set; 1 none; others: a malformed set
  if (rc == 1) return t;
  Must(h, rc, "VEXA_RsOpen");
  std::vector<char> cell(24001);  // a row holds at most 24000 characters
  char* buf = cell.data();
  Must(h, VEXA_RsGetColNum(h, &t.count), "VEXA_RsGetColNum");
  Must(h, VEXA_RsGetColNames(h, buf, static_cast<int>(cell.size())), "VEXA_RsGetColNames");
  t.columns = buf;
  while ((rc = VEXA_RsFetchRow(h)) == 0) {  // 0 a row; 1 no more rows
    t.rows.emplace_back();
    for (int c = 1; c <= t.count; ++c) {
      Must(h, VEXA_RsGetColN(h, c, buf, static_cast<int>(cell.size()) - 1), "VEXA_RsGetColN");
      t.rows.back().push_back(buf);
    }
  }
  if (rc != 1) Must(h, rc, "VEXA_RsFetchRow");
  return t;
}

// One row of text cells in the current result set of the answer.
void AddRow(LBMHANDLE h, const std::vector<std::string>& cells) {
  Must(h, VEXA_RsAddRow(h), "VEXA_RsAddRow");
  for (size_t c = 0; c < cells.size(); ++c)
    Must(h, VEXA_RsSetCol(h, static_cast<int>(c) + 1, cells[c].c_str()), "VEXA_RsSetCol");
  Must(h, VEXA_RsSaveRow(h), "VEXA_RsSaveRow");  // 2: the row is too long
}

}  // namespace

// The host runs a program by its name: vexa host run lib.so:ACCTQRY.
VEXA_PROGRAM(ACCTQRY) {
  // VEXA_Init copies the request and returns the handle of every other call (null without
  // memory; VEXA_Abort accepts a null handle).
  LBMHANDLE h = VEXA_Init(pLBMCA);
  if (!h) VEXA_Abort(h, kErrCall, 1, "VEXA_Init: out of memory");
  // VEXA_GetValue fills 4096 bytes with the trimmed value: 0; 1 absent; 10 holds a single quote;
  // 100 cut.
  char acct[4096] = "", amt[4096] = "";
  if (VEXA_GetValue(h, "acct", acct) != 0 || !acct[0]) VEXA_Abort(h, kErrAcctMissing, 1, "acct is missing");
  int rc = VEXA_GetValue(h, "amt", amt);  // optional
  if (rc != 1) Must(h, rc, "VEXA_GetValue(amt)");
  int amount = std::atoi(amt);
  if (!PasswordAccepted(h)) VEXA_Abort(h, kErrPassword, 1, "password check failed");
  Table echo = ReadRequestTable(h);

  // The call replaces the working comm area with the callee's answer: the request was read
  // above. The callee gets a comm area of its own fields.
  Must(h, VEXA_SetCommArea(h, ""), "VEXA_SetCommArea");
  Must(h, VEXA_SetValue(h, "acct", acct), "VEXA_SetValue");
  Must(h, VEXA_CallProgram(h, "ACCTINFO"), "VEXA_CallProgram(ACCTINFO)");  // 1: the host failed
  int err = 0;
  if (VEXA_GetErrCode(h, &err) == 0 && err != 0) {  // the callee answered an error: pass it on
    char msg[256] = "";
    if (VEXA_GetErrMsg(h, msg, sizeof msg) == 1) std::snprintf(msg, sizeof msg, "ACCTINFO failed");
    VEXA_Abort(h, err, 1, msg);
  }
  char owner[4096] = "";
  Must(h, VEXA_GetValue(h, "owner", owner), "VEXA_GetValue(owner)");
  long long runs = CountRun(h);

  // The answer: fields first, then the result sets.
  Must(h, VEXA_BeginWrite(h), "VEXA_BeginWrite");
  Must(h, VEXA_SetValue(h, "acct", acct), "VEXA_SetValue");
  Must(h, VEXA_SetValue(h, "owner", owner), "VEXA_SetValue");
  Must(h, VEXA_SetValue(h, "runs", std::to_string(runs).c_str()), "VEXA_SetValue");

  Must(h, VEXA_RsCreate(h, "balances", 3, "currency,balance,available"), "VEXA_RsCreate");
  const char* cur[] = {"CNY", "USD"};
  for (int i = 0; i < 2; ++i) {
    std::string balance = std::to_string((i + 1) * 1000 + amount) + ".00";
    Must(h, VEXA_RsAddRow(h), "VEXA_RsAddRow");
    Must(h, VEXA_RsSetCol(h, 1, cur[i]), "VEXA_RsSetCol");  // by column number, from 1
    Must(h, VEXA_RsSetCol(h, 2, balance.c_str()), "VEXA_RsSetCol");
    Must(h, VEXA_RsSetColByName(h, "available", balance.c_str()), "VEXA_RsSetColByName");  // or by name
    Must(h, VEXA_RsSaveRow(h), "VEXA_RsSaveRow");
  }
  // Every further result set starts with VEXA_RsNewTable.
  if (echo.count > 0) {
    Must(h, VEXA_RsNewTable(h, "history", echo.count, echo.columns.c_str()), "VEXA_RsNewTable");
    for (auto& row : echo.rows) AddRow(h, row);
  } else {
    Must(h, VEXA_RsNewTable(h, "history", 2, "seq,amount"), "VEXA_RsNewTable");
    for (int i = 1; i <= 3; ++i) AddRow(h, {std::to_string(i), std::to_string(amount * i)});
  }
  // A status line in the host's log; the answer does not depend on it.
  (void)VEXA_PrintStatus(h, "ACCTQRY acct=%s amt=%d run %lld", acct, amount, runs);
  // The host's result: 0 when the unit of work is to be committed.
  Must(h, VEXA_Commit(h), "VEXA_Commit");
  // Closes the last result set, adds the trailer, hands the answer to the host and destroys
  // the handle: 0, or 1 for a null handle.
  (void)VEXA_Exit(h);
}

VEXA_PROGRAM(ACCTINFO) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  if (!h) VEXA_Abort(h, kErrCall, 1, "VEXA_Init: out of memory");
  char acct[4096] = "";
  if (VEXA_GetValue(h, "acct", acct) != 0 || !acct[0]) VEXA_Abort(h, kErrAcctMissing, 1, "acct is missing");
  if (std::strcmp(acct, "0") == 0) VEXA_Abort(h, 404, 1, "no such account");
  Must(h, VEXA_BeginWrite(h), "VEXA_BeginWrite");
  Must(h, VEXA_SetValue(h, "owner", (std::string("holder of ") + acct).c_str()), "VEXA_SetValue");
  (void)VEXA_Exit(h);
}
