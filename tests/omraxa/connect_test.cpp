// ConnectClass settings, connection errors and the send log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "omraxa.h"

using namespace omraxa_test;

namespace {

// Copies the connection's last error text into a 200-byte buffer, so tests can compare the exact
// words as a string.
std::string LastError(ConnectClass& c) {
  char t[200];
  c.GetLastError(t, sizeof t);
  return t;
}

// A fresh object is unconnected with fixed defaults; each setter returns the value it replaces.
TEST(ConnectClassTest, InitialValuesAndSettings) {
  ConnectClass c;
  EXPECT_FALSE(c.IsConnect());
  EXPECT_EQ(20, c.GetSendTime());
  EXPECT_EQ(10800, c.GetLifeTime());
  EXPECT_EQ(0, c.GetWaitTime());
  EXPECT_EQ(3, c.GetQueueLong());  // open options 135
  EXPECT_EQ(2, c.GetQueueType());
  EXPECT_EQ(2, c.GetPlatform());
  EXPECT_FALSE(c.IsUseMQ());
  // A negative send time is stored as -1, and the call returns the earlier 20; SetLifeTime(-3)
  // behaves the same way with 10800.
  EXPECT_EQ(20, c.SetSendTime(-7));
  EXPECT_EQ(-1, c.GetSendTime());
  EXPECT_EQ(0, c.SetWaitTime(200));
  EXPECT_EQ(10800, c.SetLifeTime(-3));
  EXPECT_EQ(-1, c.GetLifeTime());
  // The correlation id starts at -1: setting 4 returns that -1, and setting -1 again returns the
  // 4.
  EXPECT_EQ(-1, c.SetCorrelId(4));
  EXPECT_EQ(4, c.SetCorrelId(-1));
  EXPECT_EQ(ConnectClass::kPutFirst, c.SetPutMethod(ConnectClass::kPutSecond));
  OMRA_HCONN h;
  OMRA_HOBJ q;
  c.GetHandle(h, q);
  EXPECT_EQ(-1, h);
  EXPECT_EQ(-1, q);
  // Of the reason codes tried, only 2003, 2004, 2054 and 2055 count as a broken connection; 2009,
  // 2011 and 0 do not.
  EXPECT_TRUE(c.IsBroken(2003) && c.IsBroken(2004) && c.IsBroken(2054) && c.IsBroken(2055));
  EXPECT_FALSE(c.IsBroken(2009) || c.IsBroken(2011) || c.IsBroken(0));
}

TEST(ConnectClassTest, QueueLongBits) {
  struct Case {
    int attr, expect;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {0, 3}};  // 0 leaves the bits as they were
  ConnectClass c;
  // The cases run in order on one object, so the 0 case reads back the 3 stored by the case before
  // it.
  for (auto& k : cases) {
    SCOPED_TRACE(k.attr);
    c.SetQueueLong(k.attr);
    EXPECT_EQ(k.expect, c.GetQueueLong());
  }
}

// Option names match in any case, and an unknown name gives -1 on both set and get.
TEST(ConnectClassTest, Options) {
  ConnectClass c;
  char buf[16];
  ASSERT_EQ(0, c.GetOption("bodysize", buf, sizeof buf));
  EXPECT_STREQ("32k", buf);
  EXPECT_EQ(0, c.SetOption("BODYSIZE", "8k"));
  c.GetOption("bodysize", buf, sizeof buf);
  EXPECT_STREQ("8k", buf);
  EXPECT_EQ(0, c.SetOption("bodysize", "16k"));  // ignored
  c.GetOption("BodySize", buf, sizeof buf);
  EXPECT_STREQ("8k", buf);
  EXPECT_EQ(0, c.SetOption("omramsglen", "5000"));
  c.GetOption("omramsglen", buf, sizeof buf);
  // A length above the limit is not refused but reads back as 2048.
  EXPECT_STREQ("2048", buf);
  EXPECT_EQ(0, c.SetOption("OmraLogHead", "ABCDEFGHIJKLMNOP"));
  c.GetOption("omraloghead", buf, sizeof buf);
  // Of the 16 characters given, the log head keeps the first 11.
  EXPECT_STREQ("ABCDEFGHIJK", buf);
  EXPECT_EQ(0, c.SetOption("omrasendlog", "1"));
  // A size of 2 holds just the one digit and its terminator.
  c.GetOption("omrasendlog", buf, 2);
  EXPECT_STREQ("1", buf);
  EXPECT_EQ(-1, c.SetOption("other", "1"));
  EXPECT_EQ(-1, c.GetOption("other", buf, sizeof buf));
}

// A 29-character id keeps its first 24 characters; an empty or a null id clears what was set
// before.
TEST(ConnectClassTest, MessageIds) {
  ConnectClass c;
  c.SetMsgID("0123456789ABCDEFGHIJKLMNOPQRS");
  EXPECT_STREQ("0123456789ABCDEFGHIJKLMN", c.GetMsgID());
  c.SetMsgID("");
  EXPECT_STREQ("", c.GetMsgID());
  c.SetMsgID("X");
  c.SetMsgID(nullptr);
  EXPECT_STREQ("", c.GetMsgID());
}

// SqliteSite runs first so that OMRAMQ_CONFIG names QM1 and QM2; argument checks fail with 99 and
// a fixed text, and NOQM gives the name error with reason 2058 in the text.
TEST(ConnectClassTest, ConnectErrors) {
  SqliteSite();
  ConnectClass c;
  EXPECT_FALSE(c.Open("", "Q"));
  EXPECT_EQ(99, c.GetLastError());
  EXPECT_EQ("Queue Manager name length error.", LastError(c));
  EXPECT_FALSE(c.Open(nullptr, "Q"));
  EXPECT_FALSE(c.Open("NOQM", "Q"));
  EXPECT_EQ(OMRA_RC_Q_MGR_NAME_ERROR, c.GetLastError());
  EXPECT_EQ("Open queue manager NOQM error.(reason=2058)", LastError(c));
  // The five-argument form takes host, port, user, password and queue; an empty host, port or
  // queue each fails with 99.
  EXPECT_FALSE(c.Open("", "5432", "u", "p", "Q"));
  EXPECT_EQ("Queue Manager address error.", LastError(c));
  EXPECT_EQ(99, c.GetLastError());
  EXPECT_FALSE(c.Open("127.0.0.1", "", "u", "p", "Q"));
  EXPECT_EQ(99, c.GetLastError());
  EXPECT_FALSE(c.Open("127.0.0.1", "5432", "u", "p", ""));
  EXPECT_EQ("Queue name error.", LastError(c));
  std::string longUser(32, 'u');
  // A 32-character user is over the argument length and gives 2601.
  EXPECT_FALSE(c.Open("127.0.0.1", "5432", longUser.c_str(), "p", "Q"));
  EXPECT_EQ(2601, c.GetLastError());
  EXPECT_EQ("input argument length error", LastError(c));
  // Nothing listens on port 1.
  EXPECT_FALSE(c.Open("127.0.0.1", "1", "u", "p", "Q"));
  EXPECT_EQ(OMRA_RC_Q_MGR_NOT_AVAILABLE, c.GetLastError());
  EXPECT_EQ("Open queue manager error.(reason=2059)", LastError(c));
  // A queue name that would not survive a reopen is refused.
  std::string longQueue(32, 'Q');
  EXPECT_FALSE(c.Open("QM1", longQueue.c_str()));
  EXPECT_EQ(2601, c.GetLastError());
  EXPECT_FALSE(c.IsConnect());
  // Connected without a queue, then opened.
  ASSERT_TRUE(c.Open("QM1", nullptr));
  EXPECT_TRUE(c.IsConnect());
  ASSERT_TRUE(c.OpenQueue("CONNECT.Q"));
  EXPECT_TRUE(c.ReOpen());
  // After Close, the depth and attribute queries return -1 with reason 2018; the texts are
  // compared exactly, leading space included.
  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(c.IsConnect());
  EXPECT_EQ(-1, c.GetCurrentDepth());
  EXPECT_EQ(" GetCurrentDepth error.(reason=2018)", LastError(c));
  EXPECT_EQ(-1, c.GetDefaultPriority());
  EXPECT_EQ(" GetDefaultPriority error.(reason=2018)", LastError(c));
  EXPECT_EQ(-1, c.GetMaxDepth());
  EXPECT_EQ("GetMaxDepth error.(reason=2018)", LastError(c));
}

// OMRA_ErrorText takes no connection, so it gives the queue library's text of its latest failure,
// not one ConnectClass's.
std::string QueueText() {
  char t[400] = "";
  OMRA_ErrorText(t, sizeof t);
  return t;
}

// The queue library's own words for a failure reach the caller, and stay after the reconnect
// that a broken connection's failure sets off.
TEST(ConnectClassTest, FailuresKeepTheirCauseInWordsThroughTheReconnect) {
  SqliteSite();
  struct Case {
    const char* what;
    const char* host;
    const char* port;
    const char* password;
    const char* expect;
  } cases[] = {
      {"nothing listens", "127.0.0.1", "1", "p", "queue database unreachable: "},
      {"wrong password", Pg().host.c_str(), Pg().port.c_str(), "wrong-password", "queue database refused the login: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // GTEST_SKIP returns from the test, so with no PostgreSQL host the file-based part below is
    // skipped too.
    if (Pg().host.empty()) GTEST_SKIP() << PgError();
    ConnectClass c;
    EXPECT_FALSE(c.Open(k.host, k.port, PgUser(), k.password, "Q"));
    std::string text = QueueText();
    // rfind with position 0 only matches at the start, so this checks that the text begins with
    // the prefix.
    EXPECT_EQ(text.rfind(k.expect, 0), 0u) << text;
    EXPECT_GT(text.size(), std::strlen(k.expect)) << "the server's own words follow";
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
  // A queue file removed under an open connection: the send fails, the connection is opened
  // again (on a new file), and the failure's text is still the one of the send.
  std::string dir = std::filesystem::temp_directory_path() / ("cause_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/omramq.ini") << "[QMgr]\nQMgrName=CQ\nDataFile=c.db\n";
  // SqliteSite set this variable; it is put back at the end so later tests still find QM1.
  std::string saved = std::getenv("OMRAMQ_CONFIG");
  setenv("OMRAMQ_CONFIG", (dir + "/omramq.ini").c_str(), 1);
  {
    ConnectClass c;
    ASSERT_TRUE(c.Open("CQ", "CAUSE.Q"));
    std::string p = MakePacket(10, 1);
    ASSERT_EQ(0, c.Send(p.data(), static_cast<long>(p.size()), "", 0));
    // Removing the database with its -wal and -shm files under the open connection makes the next
    // send fail with OMRA_RC_STORE_FAILED.
    for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(dir + "/c.db" + ext);
    EXPECT_EQ(OMRA_RC_STORE_FAILED, c.Send(p.data(), static_cast<long>(p.size()), "", 0));
    EXPECT_TRUE(c.IsConnect()) << "reconnected";
    EXPECT_NE(QueueText().find("removed or replaced"), std::string::npos) << QueueText();
    // Broken while the queue manager cannot be had: the reopen fails and leaves it closed; the
    // next send opens it again once it can.
    std::filesystem::rename(dir + "/omramq.ini", dir + "/away.ini");
    for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(dir + "/c.db" + ext);
    EXPECT_EQ(OMRA_RC_STORE_FAILED, c.Send(p.data(), static_cast<long>(p.size()), "", 0));
    EXPECT_FALSE(c.IsConnect());
    EXPECT_EQ(OMRA_RC_Q_MGR_NAME_ERROR, c.Send(p.data(), static_cast<long>(p.size()), "", 0));
    // Once the file is back, the send reopens the manager itself and succeeds.
    std::filesystem::rename(dir + "/away.ini", dir + "/omramq.ini");
    EXPECT_EQ(0, c.Send(p.data(), static_cast<long>(p.size()), "", 0)) << LastError(c);
    EXPECT_TRUE(c.IsConnect());
  }
  setenv("OMRAMQ_CONFIG", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}

TEST(ConnectClassTest, OpenQueueWithoutANameKeepsTheOpenQueue) {
  SqliteSite();
  ConnectClass c;
  ASSERT_TRUE(c.Open("QM1", "NONAME.Q"));
  // QM1's database lasts for the whole process, so messages left by earlier tests are removed
  // first and the depth of 1 counts only this send.
  c.EmptyQueue();
  EXPECT_FALSE(c.OpenQueue(nullptr));
  EXPECT_EQ(99, c.GetLastError());
  EXPECT_EQ("Queue name error.", LastError(c));
  // The queue opened before is still the one in use.
  std::string p = MakePacket(10, 3);
  ASSERT_EQ(0, c.Send(p.data(), static_cast<long>(p.size()), "", 0));
  EXPECT_EQ(1, c.GetCurrentDepth());
  c.EmptyQueue();
}

// A size of 6 gets "Queue" and its terminator, and byte 6 keeps its 'x', so nothing is written
// past the given size; the code is 99 whatever the buffer.
TEST(ConnectClassTest, LastErrorCopiesAreBounded) {
  ConnectClass c;
  c.Open("", "Q");
  char small[8];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(99, c.GetLastError(small, 6));
  EXPECT_STREQ("Queue", small);
  EXPECT_EQ('x', small[6]);
  char big[200];
  EXPECT_EQ(99, c.GetLastError(big, 200));
  EXPECT_STREQ("Queue Manager name length error.", big);
}

// With the default wait time of 0, an empty queue returns 2 at once, sets the length to 0 and
// leaves no error; a null buffer gives -1.
TEST(ConnectClassTest, ReceiveWithoutWaitReturnsAtOnce) {
  SqliteSite();
  ConnectClass c;
  ASSERT_TRUE(c.Open("QM1", "NOWAIT.Q"));
  c.EmptyQueue();
  char buf[100];
  long len = 7;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(2, c.Recv(buf, 99, &len, ""));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));  // only catches a hang
  EXPECT_EQ(0, len);
  EXPECT_EQ(0, c.GetLastError());
  EXPECT_STREQ("", buf);
  EXPECT_EQ(-1, c.Recv(nullptr, 99, &len, ""));
}

// The local date as YYYYMMDD, the form used in the log file's name.
std::string Today() {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char d[16];
  strftime(d, sizeof d, "%Y%m%d", &t);
  return d;
}

TEST(ConnectClassTest, SendLogMasksThePasswordAndLivesUnderLog) {
  SqliteSite();
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("omraxa_log_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path old = fs::current_path();
  // The log goes under "log" in the current folder, so the test moves into its own temporary
  // folder and moves back before reading.
  fs::current_path(dir);
  {
    ConnectClass c;
    ASSERT_TRUE(c.Open("QM1", "LOG.Q"));
    c.EmptyQueue();
    c.SetOption("omrasendlog", "1");
    c.SetOption("omraloghead", "TAG");
    // 99874 body bytes plus the 126-byte header make a 100000-byte packet.
    std::string p = MakePacket(100000 - 126, 1, "hunter2pass");
    ASSERT_EQ(0, c.Send(p.data(), static_cast<long>(p.size()), "LOGGED-ID", 0));
    // Password fields of the comm area are masked too, whatever their case.
    std::string secret = p.substr(0, 126) + "a=1&pwd=topsecret7&PassWord=other9&b=2";
    ASSERT_EQ(0, c.Send(secret.data(), static_cast<long>(secret.size()), "", 0));
    c.SetOption("omramsglen", "0");
    ASSERT_EQ(0, c.Send(p.data(), 400, "", 0));
    c.EmptyQueue();
  }
  fs::current_path(old);
  fs::path file = dir / "log" / ("omraxa_" + Today() + "_" + std::to_string(getpid()) + ".log");
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string log = ss.str();
  EXPECT_EQ(std::string::npos, log.find("hunter2pass"));
  EXPECT_EQ(std::string::npos, log.find("topsecret7"));
  EXPECT_EQ(std::string::npos, log.find("other9"));
  std::istringstream lines(log);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line.substr(0, 80));
    ++n;
    if (n <= 4) {
      // "hh:mm:ss [TAG]: Send OMRA_Put succ. msgid=LOGGED-ID errorcode=0.[" + 256 data bytes + "]"
      size_t open = line.find(" errorcode=0.[");
      ASSERT_NE(std::string::npos, open);
      // The first 8 characters are the hh:mm:ss time; " errorcode=0.[" is 14 characters, so the
      // data starts at open + 14.
      EXPECT_EQ(" [TAG]: Send OMRA_Put succ. msgid=LOGGED-ID", line.substr(8, open - 8));
      std::string data = line.substr(open + 14);
      ASSERT_EQ(257u, data.size());
      // The header's password field starts at byte 56 (2+2+10+6+1+15+12+8) and is 12 characters
      // wide, all masked.
      EXPECT_EQ("************", data.substr(56, 12));
      EXPECT_EQ(']', data.back());
    } else if (n == 5) {
      // Each mask is as long as the value it hides: ten stars for topsecret7 and six for other9.
      EXPECT_NE(std::string::npos, line.find("a=1&pwd=**********&PassWord=******&b=2]"));
    } else {
      EXPECT_NE(std::string::npos, line.find("Send OMRA_Put succ. msgid="));
      EXPECT_EQ(" errorcode=0.", line.substr(line.size() - 13));
    }
  }
  EXPECT_EQ(6, n);
  fs::remove_all(dir);
}

}  // namespace

namespace {

// The config path and one shared start time; fork gives each child its own copy.
struct RaceArgs {
  std::string config;
  timespec start;
};

// Connects to a queue manager whose database does not exist yet, starting at a shared moment.
int ConnectAtStart(void* p) {
  auto* a = static_cast<RaceArgs*>(p);
  // Set in the child only, so the parent's OMRAMQ_CONFIG is not changed.
  setenv("OMRAMQ_CONFIG", a->config.c_str(), 1);
  timespec now;
  // Spins on the wall clock until the shared moment, so the six children call Open as close
  // together as possible.
  do {
    clock_gettime(CLOCK_REALTIME, &now);
  } while (now.tv_sec < a->start.tv_sec || (now.tv_sec == a->start.tv_sec && now.tv_nsec < a->start.tv_nsec));
  ConnectClass c;
  // A child's exit status is 0 on success, or its last error code otherwise.
  return c.Open("RACEQM", "RACE.Q") ? 0 : static_cast<int>(c.GetLastError());
}

}  // namespace

// Several processes that create the same new database file at once must all connect: the
// first statements on a fresh file race for its locks.
TEST(ConnectClassTest, ProcessesCreatingOneNewDatabaseTogetherAllConnect) {
  // Three rounds, each on a new folder, so every round creates its database from nothing.
  for (int round = 0; round < 3; ++round) {
    std::string dir = ::testing::TempDir() + "omraxa_race_" + std::to_string(getpid()) + "_" + std::to_string(round);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    RaceArgs args{dir + "/omramq.ini", {}};
    std::ofstream(args.config) << "[QMgr]\nQMgrName=RACEQM\nDataFile=race.db\n";
    clock_gettime(CLOCK_REALTIME, &args.start);
    // The start is 200 ms ahead so all six forks are ready first; e.g. 900,000,000 ns +
    // 200,000,000 becomes the next second plus 100,000,000 ns.
    args.start.tv_nsec += 200 * 1000 * 1000;
    if (args.start.tv_nsec >= 1000000000) {
      args.start.tv_sec += 1;
      args.start.tv_nsec -= 1000000000;
    }
    std::vector<int> pids;
    // A child that hangs is killed after 60 s, and WaitChild then returns -1.
    for (int i = 0; i < 6; ++i) pids.push_back(StartChild(ConnectAtStart, &args, 60));
    for (int pid : pids) EXPECT_EQ(0, WaitChild(pid)) << "round " << round;
    std::filesystem::remove_all(dir);
  }
}
