// The flat VEXA_ interface: lifecycle, diagnostics and the forwarding of codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fake_host.h"

namespace {

// Without a handle these calls do nothing: both exit forms answer 1, SetValue answers -1 and
// Malloc gives back null, and no host is needed to reach that.
TEST(FlatLifecycle, ExitWithoutAHandleHandsNothing) {
  EXPECT_EQ(VEXA_ExitEx(nullptr, nullptr, 0), 1);
  EXPECT_EQ(VEXA_Exit(nullptr), 1);
  EXPECT_EQ(VEXA_SetValue(nullptr, "a", "b"), -1);
  EXPECT_EQ(VEXA_Malloc(nullptr, 4, false), nullptr);
}

TEST(FlatLifecycle, HoldOptionKeepsTheObjectAfterExit) {
  SwitchGuard guard;
  FakeHost host("a=1");
  LBMHANDLE h = nullptr;
  EXPECT_EQ(VEXA_Initialize(&h, &host.ca), 0);
  ASSERT_NE(h, nullptr);
  int one = 1, len = 0, got = 0;
  // Option 32 takes a 4-byte int, and GetOptions reads back both the value and that length. After
  // this, Exit leaves the object alive, so the test can still query it and must delete it itself
  // at the end.
  EXPECT_EQ(VEXA_SetOptions(h, 32, &one, 4), 0);
  EXPECT_EQ(VEXA_GetOptions(h, 32, &got, &len), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(len, 4);
  // The response is begun before Exit, and Exit then hands exactly one final block to the host.
  VEXA_BeginWrite(h);
  EXPECT_EQ(VEXA_Exit(h), 0);
  ASSERT_EQ(host.finals.size(), 1u);
  int n = 0;
  EXPECT_EQ(VEXA_GetCommLen(h, &n), 0);
  // After Exit, the object's comm length equals the size of the final block the host received.
  EXPECT_EQ(n, static_cast<int>(host.finals[0].size()));
  delete static_cast<CLBMAPI*>(h);
}

TEST(FlatLifecycle, ExitExHandsTheCallersBuffer) {
  SwitchGuard guard;
  FakeHost host("a=1");
  LBMHANDLE h = VEXA_Init(&host.ca);
  char own[] = "mine=1&x";
  // The length 6 limits the hand-over to "mine=1". The "&x" tail of the caller's own buffer never
  // reaches the host.
  EXPECT_EQ(VEXA_ExitEx(h, own, 6), 0);
  EXPECT_EQ(host.finals.at(0), "mine=1");
}

TEST(FlatDiagnostics, WarningAndStatusLines) {
  SwitchGuard guard;
  FakeHost host("a=1");
  LBMHANDLE h = VEXA_Init(&host.ca);
  std::string name(40, 'n');
  // The 40-character name reaches the host cut to 31 characters. The description is formatted
  // printf-style, so "%s-%d" with "disk" and 9 becomes "disk-9".
  EXPECT_EQ(VEXA_Warning(h, 2, name.c_str(), 77, "%s-%d", "disk", 9), 0);
  EXPECT_EQ(host.lastWarning.nType, 2);
  EXPECT_EQ(std::string(host.lastWarning.szName), std::string(31, 'n'));
  EXPECT_EQ(host.lastWarning.nValue, 77);
  EXPECT_STREQ(host.lastWarning.szDescription, "disk-9");
  std::string longLine(9000, 'l');
  // A 9000-character status line reaches the host log cut to 8191 characters.
  EXPECT_EQ(VEXA_PrintStatus(h, "%s", longLine.c_str()), 0);
  EXPECT_EQ(host.logs.back().size(), 8191u);
  VEXA_Exit(h);
}

TEST(FlatDiagnostics, AbortThrowsWithNumberLevelAndCutMessage) {
  SwitchGuard guard;
  FakeHost host("a=1");
  LBMHANDLE h = VEXA_Init(&host.ca);
  std::string msg(300, 'm');
  try {
    // Abort throws instead of returning. Because Exit never runs, no final block is handed to the
    // host.
    VEXA_Abort(h, 100, 2, msg.c_str());
    FAIL() << "no exception";
  } catch (const CLBMException& e) {
    EXPECT_EQ(e.ErrorNo(), 100);
    EXPECT_EQ(e.ErrorLevel(), 2);
    EXPECT_EQ(std::string(e.ErrorMsg()), msg.substr(0, 255));
  }
  EXPECT_TRUE(host.finals.empty());
}

TEST(FlatDiagnostics, DebugBreakStopsTheProcessUntilContinued) {
  pid_t child = fork();
  // The child exits 0 only if DebugBreak returned 0 after being resumed. WUNTRACED lets the parent
  // see the stop before it sends SIGCONT.
  if (child == 0) _exit(VEXA_DebugBreak(nullptr) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  EXPECT_TRUE(WIFSTOPPED(status));
  kill(child, SIGCONT);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FlatFields, TrimmedAndUntrimmedReadsDiffer) {
  SwitchGuard guard;
  FakeHost host("a=1");
  LBMHANDLE h = VEXA_Init(&host.ca);
  VEXA_SetValue(h, "v", " it's ");
  char buf[4096] = "keep";
  // For the value " it's ", GetValue answers 10 and leaves the buffer as it was. GetValueN copies
  // the raw value, spaces included, and answers 0.
  EXPECT_EQ(VEXA_GetValue(h, "v", buf), 10);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(VEXA_GetValueN(h, "v", buf, 100), 0);
  EXPECT_STREQ(buf, " it's ");
  void* xa = nullptr;
  // GetDBProcess reaches the host as an XA request whose name field is empty.
  EXPECT_EQ(VEXA_GetDBProcess(h, &xa), 0);
  EXPECT_EQ(host.lastXAName, "");
  // Type 12 goes straight to the host's System callback, and its answer of 0 comes back unchanged.
  EXPECT_EQ(VEXA_System(h, 12, &xa), 0);
  VEXA_Exit(h);
}

}  // namespace
