// Program calls, transfer of control, publishing, XA selection, host memory and the work area,
// as the host sees them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_host.h"

namespace {

// Calls need a request to replace.
struct CallInvocation : Invocation {
  // Starts each call test from the request "a=1", so there is a working area the call's answer can
  // replace.
  CallInvocation() : Invocation("a=1") {}
};

// A target "node::program" splits at "::", a bare name goes to node "this", an empty program after
// "::" is refused with -1 before any host call, and a long node is cut to its first 8 characters.
TEST(Calls, TargetFormsPickNodeAndProgram) {
  struct Case {
    const char* target;
    int rc;
    const char* node;
    const char* program;
  } cases[] = {
      {"node1::PRG", 0, "node1", "PRG"},
      {"PRG", 0, "this", "PRG"},
      {"node1::", -1, nullptr, nullptr},
      {"averyveryverylongnodename::P", 0, "averyver", "P"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    CallInvocation inv;
    EXPECT_EQ(inv.api->Call(c.target, 5), c.rc);
    if (!c.node) {
      EXPECT_TRUE(inv.host.calls.empty());
      continue;
    }
    ASSERT_EQ(inv.host.calls.size(), 1u);
    EXPECT_EQ(inv.host.calls[0].node, c.node);
    EXPECT_EQ(inv.host.calls[0].program, c.program);
    EXPECT_EQ(inv.host.calls[0].flag, 5);
    // Without option 31 the host is given a timeout of -3.
    EXPECT_EQ(inv.host.calls[0].timeout, -3);
  }
}

TEST(Calls, ProgramNamesAndFlagsPerForm) {
  CallInvocation inv;
  const char* longName = "ABCDEFGHIJKLMNOPQRSTUVWXY";  // 25 characters
  EXPECT_EQ(inv.api->CallProgram(longName), 0);
  EXPECT_EQ(inv.api->CallProgramExt(longName), 0);
  EXPECT_EQ(inv.api->CallProgramSys("P", "12"), 0);
  EXPECT_EQ(inv.api->CallProgramSysExt("P", "13"), 0);
  ASSERT_EQ(inv.host.calls.size(), 4u);
  // CallProgram cuts the name to 19 characters and sends node "0" with flag 0, while the Ext form
  // keeps all 25 and sets flag 1.
  EXPECT_EQ(inv.host.calls[0].program, "ABCDEFGHIJKLMNOPQRS");
  EXPECT_EQ(inv.host.calls[0].node, "0");
  EXPECT_EQ(inv.host.calls[0].flag, 0);
  EXPECT_EQ(inv.host.calls[1].program, longName);
  EXPECT_EQ(inv.host.calls[1].flag, 1);
  // The Sys forms take the node from their second argument, with the same flag split between plain
  // and Ext.
  EXPECT_EQ(inv.host.calls[2].node, "12");
  EXPECT_EQ(inv.host.calls[2].flag, 0);
  EXPECT_EQ(inv.host.calls[3].node, "13");
  EXPECT_EQ(inv.host.calls[3].flag, 1);
  int t = 9;
  // Option 31 sets the timeout handed to the host, here 9; a host refusal makes the call return 1.
  inv.api->SetOption(31, &t, 4);
  inv.host.callResult = false;
  EXPECT_EQ(inv.api->CallProgram("X"), 1);
  EXPECT_EQ(inv.host.calls.back().timeout, 9);
}

// Three saved rows of two columns reach the callee as _RC=3 and _CC=2; the callee's answer then
// becomes the working area, so its fields and _ERRNO are read from it.
TEST(Calls, CalleeSeesRowCountsAndItsAnswerReplacesTheArea) {
  CallInvocation inv;
  inv.api->BeginWrite();
  inv.api->RsCreate("t", 2, "a,b");
  for (int i = 0; i < 3; ++i) {
    inv.api->RsAddRow();
    inv.api->RsSaveRow();
  }
  inv.host.callAnswer = "_CA=2.3&_ERRNO=5&_ERRMSG=nope&answer=42";
  ASSERT_EQ(inv.api->CallProgram("P"), 0);
  const std::string& sent = inv.host.calls.at(0).request;
  EXPECT_NE(sent.find("&_RC=3&_CC=2"), std::string::npos);
  char v[4096];
  EXPECT_EQ(inv.api->GetValue("answer", v), 0);
  EXPECT_STREQ(v, "42");
  int code = 0;
  EXPECT_EQ(inv.api->GetErrorCode(code), 0);
  EXPECT_EQ(code, 5);
  // The answer is the new working area: writing on it grows the host's buffer safely.
  EXPECT_EQ(inv.api->SetValue("more", std::string(50000, 'm').c_str()), 0);
}

// Passing a buffer routes the call through it: the host is sent its text, the answer is written
// back into it, and the working area "a=1" stays as it was.
TEST(Calls, CallByCommAreaAnswersIntoTheCallersBuffer) {
  CallInvocation inv;
  char* ca = static_cast<char*>(std::malloc(16));
  std::strcpy(ca, "q=1");
  int len = 16;
  EXPECT_EQ(inv.api->CallProgram("P", ca, len), 0);
  EXPECT_STREQ(ca, "_CA=2.3&answer=42");
  EXPECT_EQ(inv.host.calls[0].request, "q=1");
  char v[4096];
  inv.api->GetValue("a", v);
  EXPECT_STREQ(v, "1");  // the working area is untouched
  std::free(ca);
}

// A transfer the host accepts still ends in a CLBMException with number 0, level 0 and an empty
// message, after one final answer and no transfer code; a refused transfer throws with transfer
// code 1 and no final answer.
TEST(Calls, TransferOfControlEndsTheInvocation) {
  {
    FakeHost host("a=1");
    auto* api = new CLBMAPI(&host.ca);
    api->InitVEXA();
    try {
      api->CallProgramXCTL("NEXT");
      FAIL() << "no exception";
    } catch (const CLBMException& e) {
      EXPECT_EQ(e.ErrorNo(), 0);
      EXPECT_EQ(e.ErrorLevel(), 0);
      EXPECT_STREQ(e.ErrorMsg(), "");
    }
    ASSERT_EQ(host.finals.size(), 1u);
    EXPECT_EQ(host.finals[0], "_CA=2.3&answer=42&");
    EXPECT_TRUE(host.xctlCodes.empty());
  }
  {
    FakeHost host("a=1");
    host.callResult = false;
    auto* api = new CLBMAPI(&host.ca);
    api->InitVEXA();
    EXPECT_THROW(api->CallProgramXCTL("NEXT"), CLBMException);
    EXPECT_TRUE(host.finals.empty());
    EXPECT_EQ(host.xctlCodes, std::vector<int>{1});
  }
  // Request loading sets these two global escaping switches, so both are turned back on for the
  // tests that follow.
  g_nEncodeAtSymbol = g_nEncodeAtSymbolCol = 1;
}

// Publishing is a call to program "system" whose request lists the control values, topic and
// length, with the message escaped as a field, so its '&' becomes @26.
TEST(Publishing, SendsTheFieldsToTheSystemProgram) {
  CallInvocation inv;
  tagVEXACallCtrl ctrl{};
  ctrl.nFlags = 1;
  ctrl.nExpiry = 60;
  ctrl.nPriority = 3;
  const char data[10] = {'0', '1', '2', '3', '4', '5', '&', '7', '8', '9'};  // not terminated
  // Publish goes by the given length, so only these 10 bytes are read.
  ASSERT_EQ(inv.api->Publish(&ctrl, "quotes.cu", data, 10), 0);
  ASSERT_EQ(inv.host.calls.size(), 1u);
  EXPECT_EQ(inv.host.calls[0].program, "system");
  EXPECT_EQ(inv.host.calls[0].request,
            "_CA=2.3&_SYSID=7&_ENDIAN=0&function=publish&expiry=60&flags=1&priority=3&topic=quotes.cu&length=10"
            "&message=012345@26789");
  // The call's buffer size is three bytes per message byte plus 4096: 10 * 3 + 4096 = 4126.
  EXPECT_EQ(inv.host.calls[0].length, 10 * 3 + 4096);
  // A missing control gives -1 and a missing topic 2.
  EXPECT_EQ(inv.api->Publish(nullptr, "t", data, 10), -1);
  EXPECT_EQ(inv.api->Publish(&ctrl, nullptr, data, 10), 2);
  // A topic that does not fit the buffer is refused rather than written past it.
  EXPECT_EQ(inv.api->Publish(&ctrl, std::string(3000, '&').c_str(), data, 1), 1);
}

TEST(XA, SelectionAndCurrentName) {
  CallInvocation inv;
  void* handle = nullptr;
  // XASelect returns the host's handle for the name; GetXAHandle goes through the host's system
  // entry with type 18.
  EXPECT_EQ(inv.api->XASelect("orders", &handle), 0);
  EXPECT_EQ(handle, inv.host.xaHandle);
  EXPECT_EQ(inv.host.lastXAName, "orders");
  EXPECT_EQ(inv.api->GetXAHandle("orders", &handle), 0);
  EXPECT_EQ(inv.host.systemTypes.back(), 18);
  size_t before = inv.host.systemTypes.size();
  // 33 characters is one too many: the call returns -1, clears the handle and reaches no host
  // system entry, while 32 is accepted.
  EXPECT_EQ(inv.api->XASelect(std::string(33, 'x').c_str(), &handle), -1);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(inv.host.systemTypes.size(), before);
  EXPECT_EQ(inv.api->XASelect(std::string(32, 'x').c_str(), &handle), 0);
  inv.host.currentXA = "db123";
  char five[5], six[6];
  // "db123" needs 6 bytes with its NUL, so a 5-byte buffer gives 100.
  EXPECT_EQ(inv.api->GetCurrentXAName(five, 5), 100);
  EXPECT_EQ(inv.api->GetCurrentXAName(six, 6), 0);
  EXPECT_STREQ(six, "db123");
}

TEST(HostServices, TransactionsMemoryAndSystemPassThrough) {
  CallInvocation inv;
  EXPECT_EQ(inv.api->VEXABegin(), 0);
  EXPECT_EQ(inv.api->VEXACommit(), 0);
  EXPECT_EQ(inv.api->VEXARollBack(), 0);
  EXPECT_EQ(inv.host.commits, 1);
  EXPECT_EQ(inv.host.rollbacks, 1);
  // A null pointer is answered with 1 and never passed to the host's free.
  EXPECT_EQ(inv.api->VEXAFree(nullptr), 1);
  EXPECT_EQ(inv.host.frees, 0);
  void* p = inv.api->VEXAMalloc(32, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(inv.api->VEXAFree(p), 0);
  EXPECT_EQ(inv.host.frees, 1);
  EXPECT_EQ(inv.api->VEXAAbend(nullptr), 1);
  EXPECT_EQ(inv.api->VEXAAbend("A001"), 0);
  int x = 0;
  // System returns the host's own result, 99 here, and 1 for null data.
  EXPECT_EQ(inv.api->System(42, &x, 4), 99);
  EXPECT_EQ(inv.api->System(42, nullptr, 4), 1);
  EXPECT_EQ(inv.api->VEXASleep(0), 0);
}

TEST(WorkArea, CopiesAreBoundedByTheAreaSize) {
  CallInvocation inv;
  char buf[300] = "abc";
  // The area is 256 bytes: a copy passes while pos and len are not negative and pos + len is at
  // most 256, so 250 + 6 passes, 250 + 7 gives 2, 256 + 0 passes and 257 + 0 gives 2.
  struct {
    int pos, len, rc;
  } cases[] = {{0, 256, 0}, {250, 6, 0}, {250, 7, 2}, {-1, 4, 2}, {0, -1, 2}, {256, 0, 0}, {257, 0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + "+" + std::to_string(c.len));
    EXPECT_EQ(inv.api->SaveToCwa(c.pos, buf, c.len), c.rc);
    EXPECT_EQ(inv.api->LoadFromCwa(c.pos, buf, c.len), c.rc);
  }
  EXPECT_EQ(inv.api->LoadFromCwa(0, nullptr, 1), 1);
  EXPECT_EQ(inv.api->SaveToCwa(0, nullptr, 1), 1);
}

TEST(WorkArea, LockLengthsReachTheHost) {
  CallInvocation inv;
  std::memcpy(inv.host.cwa.data() + 10, "abc", 4);
  // A length of 0 locks the length of the text at the offset: "abc" gives 3.
  EXPECT_EQ(inv.api->VEXALockCwa(10, 0, 0, 1), 0);
  EXPECT_EQ(inv.api->VEXAUnLockCwa(10, 0, 0), 0);
  EXPECT_EQ(inv.api->VEXALockCwa(20, 8, 0, 0), 0);
  ASSERT_EQ(inv.host.locks.size(), 3u);
  EXPECT_EQ(inv.host.locks[0].offset, 10);
  EXPECT_EQ(inv.host.locks[0].length, 3);
  EXPECT_EQ(inv.host.locks[0].flag, 1);
  EXPECT_TRUE(inv.host.locks[1].unlock);
  EXPECT_EQ(inv.host.locks[2].length, 8);
  // Each bad offset or length is refused with -1 and no lock reaches the host.
  for (auto bad : {std::pair<int, int>{-1, 4}, {0, -1}, {0, 257}, {300, 1}}) {
    EXPECT_EQ(inv.api->VEXALockCwa(bad.first, bad.second, 0, 0), -1);
    EXPECT_EQ(inv.api->VEXAUnLockCwa(bad.first, bad.second, 0), -1);
  }
  EXPECT_EQ(inv.host.locks.size(), 3u);
  FakeHost big("a=1");
  big.cwa.assign(70000, 'x');
  CLBMAPI api(&big.ca);
  api.InitVEXA();
  // With a larger area, a length of 32767 is accepted and 32768 refused.
  EXPECT_EQ(api.VEXALockCwa(0, 32767, 0, 0), 0);
  EXPECT_EQ(api.VEXALockCwa(0, 32768, 0, 0), -1);
  EXPECT_EQ(api.VEXALockCwa(0, 0, 0, 0), -1);  // 70000 bytes of text: above the host's count
  g_nEncodeAtSymbol = g_nEncodeAtSymbolCol = 1;
}

}  // namespace
