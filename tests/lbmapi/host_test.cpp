// Business programs run through the reference host: the real LBMCA path, the sample program,
// nested calls, aborts, and the shared work area locked across processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vexahost.h"

using vexa::host::Host;
using vexa::host::Options;
using vexa::host::Result;

namespace {

// Reads at most 4095 characters of one field from a comm string. v starts empty.
std::string Field(const std::string& comm, const char* name) {
  char v[4096] = "";
  API_GetValueN(name, v, 4095, comm.c_str());
  return v;
}

// A work area of its own per test, removed at the end.
struct HostFixture : ::testing::Test {
  // The name includes the process id and the test name, so concurrent runs and separate tests
  // never share a work area.
  std::string cwaName = "/lbmapi-test-" + std::to_string(getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name();
  Options Opts() {
    Options o;
    o.cwaName = cwaName;
    o.cwaSize = 4096;
    o.log = nullptr;
    // Registers the XA name "orders" with the marker handle 0x42, which SERVICES compares against.
    o.xa["orders"] = reinterpret_cast<void*>(0x42);
    return o;
  }
  void TearDown() override {
    // Removes the shared-memory object, so the next test starts without one, and resets the two
    // escaping switches.
    Host::RemoveCwa(cwaName);
    g_nEncodeAtSymbol = g_nEncodeAtSymbolCol = 1;
  }
};

// Returns the child's exit code. It returns -1 if waitpid fails and -2 if the child did not exit
// normally.
int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Adds one to the 8-byte counter at offset 0 of the work area, under its lock.
void COUNTER(LBMCA* pLBMCA) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  long long n = 0;
  // Read, yield, then write back: the yield widens the window so that a missing lock would show up
  // as lost increments. The lock result is reported in the "lock" field.
  int rc = VEXA_LockCwa(h, 0, 8);
  VEXA_LoadFromCwa(h, 0, &n, 8);
  sched_yield();
  ++n;
  VEXA_SaveToCwa(h, 0, &n, 8);
  VEXA_UnLockCwa(h, 0, 8);
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "lock", std::to_string(rc).c_str());
  VEXA_Exit(h);
}

// Tries the region at offset 64 without waiting, then (request "wait=1") waiting.
void TRYLOCK(LBMCA* pLBMCA) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  auto* api = static_cast<CLBMAPI*>(h);
  char wait[4096] = "";
  VEXA_GetValue(h, "wait", wait);
  // The attempt with last argument 1 must not wait. The one with 0 runs only when the request has
  // wait=1; otherwise -99 marks it as not tried.
  int rc = api->VEXALockCwa(64, 8, 0, 1);
  int waitRc = wait[0] == '1' ? api->VEXALockCwa(64, 8, 0, 0) : -99;
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "try", std::to_string(rc).c_str());
  VEXA_SetValue(h, "wait", std::to_string(waitRc).c_str());
  VEXA_Exit(h);
}

// Holds the region at offset 64, then calls TRYLOCK.
void HOLDER(LBMCA* pLBMCA) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  // The region stays locked while TRYLOCK runs nested inside this invocation, and wait=1 tells
  // TRYLOCK to also make the waiting attempt.
  VEXA_LockCwa(h, 64, 8);
  VEXA_SetValue(h, "wait", "1");
  VEXA_CallProgram(h, "TRYLOCK");
  char tryRc[4096] = "", waitRc[4096] = "";
  // Reads the callee's answers back from the comm area after the call, then copies them into this
  // program's own response.
  VEXA_GetValue(h, "try", tryRc);
  VEXA_GetValue(h, "wait", waitRc);
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "try", tryRc);
  VEXA_SetValue(h, "wait", waitRc);
  VEXA_Exit(h);
}

void SERVICES(LBMCA* pLBMCA) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  void* xa = nullptr;
  int sel = VEXA_XASelect(h, "orders", &xa);
  char current[33] = "";
  VEXA_GetCurrentXAName(h, current, sizeof current);
  void* mem = VEXA_Malloc(h, 100, false);
  void* leak = VEXA_Malloc(h, 50, true);  // the host frees it when the invocation ends
  (void)leak;
  VEXA_Free(h, mem);
  // The doubled percent sign yields a literal %, so the description becomes "usage 91%".
  VEXA_Warning(h, 3, "disk", 91, "usage %d%%", 91);
  VEXA_PrintStatus(h, "status %s", "fine");
  VEXA_Commit(h);
  VEXA_RollBack(h);
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "sel", std::to_string(sel).c_str());
  VEXA_SetValue(h, "xa", xa == reinterpret_cast<void*>(0x42) ? "ok" : "wrong");
  VEXA_SetValue(h, "current", current);
  VEXA_Exit(h);
}

void CALLMISSING(LBMCA* pLBMCA) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  // Calling an unknown program returns a code rather than aborting. The error text is then fetched
  // separately.
  int rc = VEXA_CallProgram(h, "NOSUCH");
  char msg[256] = "";
  VEXA_GetErrMsg(h, msg, sizeof msg);
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "rc", std::to_string(rc).c_str());
  VEXA_SetValue(h, "msg", msg);
  VEXA_Exit(h);
}

void TRANSFER(LBMCA* pLBMCA) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  // This program never calls Exit itself. The expected response is ACCTINFO's, and it ends with
  // the _=T set here.
  VEXA_SetStatus(h, 'T');
  VEXA_CallProgramXCTL(h, "ACCTINFO");
}

void MANYROWS(LBMCA* pLBMCA) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  VEXA_BeginWrite(h);
  // 2000 rows, each with a 60-character pad, make the response long enough to be split into at
  // least three blocks.
  VEXA_RsCreate(h, "rows", 2, "n,pad");
  std::string pad(60, 'p');
  for (int i = 1; i <= 2000; ++i) {
    VEXA_RsAddRow(h);
    VEXA_RsSetCol(h, 1, std::to_string(i).c_str());
    VEXA_RsSetCol(h, 2, pad.c_str());
    VEXA_RsSaveRow(h);
  }
  VEXA_Exit(h);
}

// The exception escapes the program, and the host turns it into an abort with errno -1 and the
// message "program failed: boom".
void THROWS(LBMCA* pLBMCA) { throw std::runtime_error("boom"); }

// A work area made in advance by another user, or one other users may write, is not used: the
// open fails and names the object, its owner and its mode, and the object is left as it was.
TEST_F(HostFixture, WorkAreaPlantedByAnotherUserIsNotUsed) {
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    const char* expect;
  } cases[] = {
      {"another user's", 65534, 0600, "belongs to uid 65534 (mode 0600)"},
      {"writable by all", geteuid(), 0666, "has mode 0666, writable by other users"},
      {"writable by the group", geteuid(), 0620, "has mode 0620, writable by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the superuser can give the object to another owner, so that case is skipped for anyone
    // else.
    if (c.owner != geteuid() && geteuid() != 0) continue;  // only the superuser can give it away
    // O_EXCL ensures this test itself planted a fresh object rather than reusing a leftover one.
    int fd = shm_open(cwaName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    // fchmod sets the exact mode after creation, because the umask may have reduced the mode
    // passed to shm_open.
    ASSERT_EQ(fchmod(fd, c.mode), 0);
    if (c.owner != geteuid()) {
      ASSERT_EQ(fchown(fd, c.owner, static_cast<gid_t>(-1)), 0);
    }
    close(fd);
    Host host(Opts());
    std::string error;
    // Open must refuse the object. The checks that follow prove it was neither removed nor
    // re-moded.
    EXPECT_FALSE(host.Open(&error));
    EXPECT_NE(error.find("work area " + cwaName + " " + c.expect), std::string::npos) << error;
    struct stat st;
    fd = shm_open(cwaName.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0) << "the planted object was removed";
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    close(fd);
    // Each case removes the object, because the next case's O_EXCL create would otherwise fail.
    Host::RemoveCwa(cwaName);
  }
}

TEST_F(HostFixture, SampleProgramRunsFromItsSharedObject) {
  Host host(Opts());
  std::string error, name;
  ASSERT_TRUE(host.Open(&error)) << error;
  // The target takes the form "library:PROGRAM". LoadTarget reports the program name it found.
  ASSERT_TRUE(host.LoadTarget(VEXA_SAMPLE_SO ":ACCTQRY", &name, &error)) << error;
  EXPECT_EQ(name, "ACCTQRY");
  Result r = host.Run("ACCTQRY", "acct=1001&amt=5");
  ASSERT_TRUE(r.finished) << r.errMsg;
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.commits, 1);
  EXPECT_EQ(Field(r.response, "owner"), "holder of 1001");
  EXPECT_EQ(Field(r.response, "runs"), "1");
  EXPECT_EQ(Field(r.response, "_TL"), "3:2;2:3;");
  EXPECT_EQ(Field(r.response, "_3"), "1,5");
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0], "[level 10000] ACCTQRY: ACCTQRY acct=1001 amt=5 run 1");
  // The run counter persists across runs in the same host, so the second run reports 2.
  EXPECT_EQ(Field(host.Run("ACCTQRY", "acct=7").response, "runs"), "2");

  Result bad = host.Run("ACCTQRY", "acct=0");  // the callee aborts, the caller passes it on
  EXPECT_TRUE(bad.aborted);
  EXPECT_EQ(bad.errNo, 404);
  // An aborted run's response carries only the _CA, _ERRNO and _ERRMSG fields.
  EXPECT_EQ(bad.response, "_CA=2.3&_ERRNO=404&_ERRMSG=no such account");
  EXPECT_FALSE(host.LoadTarget(VEXA_SAMPLE_SO ":NOPE", &name, &error));
  EXPECT_FALSE(host.LoadTarget("/nonexistent/lib.so:X", &name, &error));
}

TEST_F(HostFixture, HostServicesAreRecorded) {
  Host host(Opts());
  host.Register("SERVICES", &SERVICES);
  Result r = host.Run("SERVICES", "");
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(Field(r.response, "sel"), "0");
  EXPECT_EQ(Field(r.response, "xa"), "ok");
  EXPECT_EQ(Field(r.response, "current"), "orders");
  EXPECT_EQ(r.commits, 1);
  EXPECT_EQ(r.rollbacks, 1);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_STREQ(r.warnings[0].szDescription, "usage 91%");
  ASSERT_EQ(r.log.size(), 2u);
  EXPECT_EQ(r.log[1], "[level 10000] SERVICES: status fine");
}

TEST_F(HostFixture, CallsAbortsAndTransfers) {
  Host host(Opts());
  std::string error;
  // Loading the whole shared object makes ACCTINFO available for TRANSFER's handover.
  ASSERT_TRUE(host.Load(VEXA_SAMPLE_SO, &error)) << error;
  host.Register("CALLMISSING", &CALLMISSING);
  host.Register("TRANSFER", &TRANSFER);
  host.Register("THROWS", &THROWS);

  Result missing = host.Run("CALLMISSING", "");
  EXPECT_EQ(Field(missing.response, "rc"), "1");
  EXPECT_EQ(Field(missing.response, "msg"), "program not found: NOSUCH");

  Result xctl = host.Run("TRANSFER", "acct=55");
  ASSERT_TRUE(xctl.finished);
  EXPECT_FALSE(xctl.aborted);
  // The whole response is compared as exact text, including the three empty fields before _=T.
  EXPECT_EQ(xctl.response, "_CA=2.3&_SYSID=1&_ENDIAN=0&owner=holder of 55&&&_=T");
  Result failed = host.Run("TRANSFER", "acct=0");
  EXPECT_EQ(failed.xctlFailure, -1);  // the callee answered (with its error): no failure
  EXPECT_EQ(Field(failed.response, "_ERRNO"), "404");

  Result thrown = host.Run("THROWS", "");
  EXPECT_TRUE(thrown.aborted);
  EXPECT_EQ(thrown.response, "_CA=2.3&_ERRNO=-1&_ERRMSG=program failed: boom");
  // A program that was never registered or loaded is reported as not found.
  Result unknown = host.Run("NOSUCH", "");
  EXPECT_FALSE(unknown.found);
}

TEST_F(HostFixture, LongResponsesArriveInBlocksThatJoinIntoOneArea) {
  Host host(Opts());
  host.Register("MANYROWS", &MANYROWS);
  Result r = host.Run("MANYROWS", "");
  ASSERT_TRUE(r.finished);
  EXPECT_GE(r.blocks.size(), 3u);
  // The joined blocks are parsed by a fresh CLBMAPI exactly as if they were a request.
  std::string all = r.Joined();
  LBMCA ca;
  std::memset(&ca, 0, sizeof ca);
  ca.pInData = &all[0];
  ca.nInLen = static_cast<int>(all.size());
  CLBMAPI reader(&ca);
  ASSERT_EQ(reader.InitVEXA(), 0);
  ASSERT_EQ(reader.RsOpen(), 0);
  int n = 0;
  char cell[64];
  // RsFetchRow answers 0 for each row. Column 1 must count 1, 2, 3 and onward in order.
  while (reader.RsFetchRow() == 0) {
    reader.RsGetCol(1, cell, 0);
    ASSERT_EQ(std::to_string(++n), cell);
  }
  EXPECT_EQ(n, 2000);
}

TEST_F(HostFixture, NestedLockOnAHeldRegionIsRefusedNotDeadlocked) {
  Host host(Opts());
  host.Register("HOLDER", &HOLDER);
  host.Register("TRYLOCK", &TRYLOCK);
  Result r = host.Run("HOLDER", "");
  ASSERT_TRUE(r.finished);
  // Inside the holder's own invocation, the no-wait attempt answers 1 and the waiting one answers
  // 3 instead of blocking forever.
  EXPECT_EQ(Field(r.response, "try"), "1");
  EXPECT_EQ(Field(r.response, "wait"), "3");
  Result alone = host.Run("TRYLOCK", "");  // the holder's lock went with its invocation
  EXPECT_EQ(Field(alone.response, "try"), "0");
}

TEST_F(HostFixture, NoWaitFlagSeesALockHeldByAnotherProcess) {
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t child = fork();
  if (child == 0) {
    // Holds the region until told to let go, from inside a running program.
    static int in, out;
    in = toChild[0];
    // The lambda has no captures, so it converts to a plain function for Register. It reaches the
    // pipe ends through these statics.
    out = toParent[1];
    Host h(Opts());
    h.Register("HOLD", [](LBMCA* ca) {
      LBMHANDLE hd = VEXA_Init(ca);
      char c = VEXA_LockCwa(hd, 64, 8) == 0 ? 'L' : 'F';
      // Reports 'L' or 'F', then blocks until the parent writes. The lock stays held for that
      // whole time.
      if (write(out, &c, 1) != 1 || read(in, &c, 1) != 1) c = 0;
      VEXA_Exit(hd);
    });
    h.Run("HOLD", "");
    // _exit keeps the child from returning into the test framework.
    _exit(0);
  }
  char c = 0;
  // The parent goes on only once the child reports that it holds the lock.
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  Host host(Opts());
  host.Register("TRYLOCK", &TRYLOCK);
  host.Register("HOLDER", &HOLDER);
  Result r = host.Run("TRYLOCK", "");
  // The no-wait attempt sees a lock held by a different process.
  EXPECT_EQ(Field(r.response, "try"), "1");
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  EXPECT_EQ(Wait(child), 0);
  r = host.Run("TRYLOCK", "");
  // Once the child's invocation has ended, the region is free again.
  EXPECT_EQ(Field(r.response, "try"), "0");
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

TEST_F(HostFixture, ProcessesSharingTheWorkAreaLoseNoUpdate) {
  const int kChildren = 3, kRuns = 100;
  {
    Host host(Opts());
    std::string error;
    ASSERT_TRUE(host.Open(&error)) << error;
    // The counter is zeroed, and the scope closes this host, before any child starts.
    std::memset(host.Cwa(), 0, 8);
  }
  std::vector<pid_t> kids;
  for (int k = 0; k < kChildren; ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      Host host(Opts());
      host.Register("COUNTER", &COUNTER);
      int bad = 0;
      // bad counts the runs in which the lock call did not answer 0.
      for (int i = 0; i < kRuns; ++i) bad += Field(host.Run("COUNTER", "").response, "lock") != "0";
      _exit(bad ? 1 : 0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) EXPECT_EQ(Wait(k), 0);
  Host host(Opts());
  ASSERT_TRUE(host.Open(nullptr));
  long long n = 0;
  std::memcpy(&n, host.Cwa(), 8);
  // Three children times 100 runs must total 300, with no increment lost.
  EXPECT_EQ(n, kChildren * kRuns);
}

}  // namespace
