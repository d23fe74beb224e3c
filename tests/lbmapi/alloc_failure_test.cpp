// Every allocation of a business program's main paths fails in turn: reading the request,
// writing fields and two result sets, answering at exit, and reading that answer's sets back.
// Each call must return its documented code (or succeed), nothing may throw through the C
// interface, and nothing may leak.
#include <cstring>

#include "failing_alloc_run.h"
#include "lbmapi.h"

namespace {

char g_answer[1 << 16];
int g_answerLen = 0;

bool Queue(void*, char* data, int length, bool last) {
  if (last && length >= 0 && static_cast<size_t>(length) < sizeof g_answer) {
    std::memcpy(g_answer, data, static_cast<size_t>(length));
    g_answer[length] = '\0';
    g_answerLen = length;
  }
  return true;
}

LBMCA Context(char* request) {
  LBMCA ca;
  std::memset(&ca, 0, sizeof ca);
  ca.pInData = request;
  ca.nInLen = static_cast<int>(std::strlen(request));
  ca.WriteInternalQueue = &Queue;
  return ca;
}

void Write(vexa::test::Run& run) {
  char request[] = "_CA=2.3&acct=1001&name=a@26b";
  LBMCA ca = Context(request);
  LBMHANDLE h = VEXA_Init(&ca);
  if (!h) return;  // no memory for the handle: VEXA_Init's documented answer
  char value[128];
  run.Check("GetValueN", VEXA_GetValueN(h, "name", value, 100), {});
  run.Check("BeginWrite", VEXA_BeginWrite(h), {1});
  run.Check("SetValue", VEXA_SetValue(h, "rc", "0"), {1});
  run.Check("RsCreate", VEXA_RsCreate(h, "rows", 2, "id,memo"), {1, 2});
  for (int i = 1; i <= 3; ++i) {
    run.Check("RsAddRow", VEXA_RsAddRow(h), {});
    run.Check("RsSetCol", VEXA_RsSetCol(h, 1, "7"), {-3});
    run.Check("RsSetColByName", VEXA_RsSetColByName(h, "memo", "a,b@c"), {-3});
    run.Check("RsSaveRow", VEXA_RsSaveRow(h), {1});
  }
  run.Check("RsNewTable", VEXA_RsNewTable(h, "more", 1, "x"), {2, 3});
  run.Check("RsAddRow", VEXA_RsAddRow(h), {});
  run.Check("RsSetCol", VEXA_RsSetCol(h, 1, "y"), {-3});
  run.Check("RsSaveRow", VEXA_RsSaveRow(h), {1});
  run.Check("Exit", VEXA_Exit(h), {});
}

void Read(vexa::test::Run& run) {
  LBMCA ca = Context(g_answer);
  LBMHANDLE h = VEXA_Init(&ca);
  if (!h) return;
  char value[128];
  for (int rc = run.Check("RsOpen", VEXA_RsOpen(h), {7}); rc == 0; rc = run.Check("RsMore", VEXA_RsMore(h), {1, 7})) {
    while (run.Check("RsFetchRow", VEXA_RsFetchRow(h), {1, 4}) == 0)
      run.Check("RsGetColN", VEXA_RsGetColN(h, 1, value, 100), {});
  }
  int keep = 0;
  run.Check("SetOptions", VEXA_SetOptions(h, VEXA_OPT_KEEP_HANDLE, &keep, 4), {});
  run.Check("Exit", VEXA_Exit(h), {});
}

}  // namespace

int main() {
  // The reading half reads an answer written without failures.
  vexa::test::Run once(0);
  Write(once);
  if (!once.ok() || g_answerLen == 0) return 1;
  char written[sizeof g_answer];
  std::memcpy(written, g_answer, sizeof written);
  int bad = vexa::test::FailEachAllocation("lbmapi write", [](vexa::test::Run& run) { Write(run); });
  std::memcpy(g_answer, written, sizeof written);
  bad |= vexa::test::FailEachAllocation("lbmapi read", [](vexa::test::Run& run) { Read(run); });
  return bad;
}
