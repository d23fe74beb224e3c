// Units of work, browsing and the queue file of the queue stand-in, through its OMRA_ calls,
// against each backend: SQLite (connect by name) and a real PostgreSQL server (by address).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "omramq.h"

using namespace omraxa_test;
namespace fs = std::filesystem;

namespace {

enum class Backend { Sqlite, Pg };

// One connection with one open queue, both closed with the scope.
class Queue {
 public:
  Queue(Backend b, const std::string& name) {
    int cc = 0, rs = 0;
    if (b == Backend::Sqlite) {
      SqliteSite();
      OMRA_Conn("QM1", &h_, &cc, &rs);
    } else {
      OMRA_Connx(Pg().host.c_str(), std::atoi(Pg().port.c_str()), PgUser(), PgPassword(), &h_, &cc, &rs);
    }
    if (cc != OMRA_CC_OK) return;
    OMRA_OD od{};
    od.iObjectType = OMRA_OT_Q;
    std::snprintf(od.strObjectName, sizeof od.strObjectName, "%s", name.c_str());
    OMRA_Open(h_, &od, 0, &q_, &cc, &rs);
  }
  ~Queue() { Disconnect(); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  bool ok() const { return q_ != OMRA_HOBJ_NONE; }
  void Disconnect() {
    int cc, rs;
    if (h_ != OMRA_HCONN_NONE) OMRA_Disconn(&h_, 0, &cc, &rs);
  }

  int Put(const std::string& data, int options = OMRA_PMO_NEW_MSG_ID) {
    OMRA_MD md{};
    md.iPriority = 5;
    OMRA_PMO pmo{};
    pmo.Options = options | OMRA_PMO_NEW_MSG_ID;
    int cc = 0, rs = 0;
    OMRA_Put(h_, q_, &md, &pmo, static_cast<long>(data.size()), data.data(), &cc, &rs);
    return rs;
  }

  // Reason of the get; *data and *backout receive the message.
  int Get(std::string* data, int options = 0, int* backout = nullptr, int waitMs = 0) {
    OMRA_MD md{};
    OMRA_GMO gmo{};
    gmo.Options = options | (waitMs ? OMRA_GMO_WAIT : 0);
    gmo.WaitInterval = waitMs;
    char buf[256];
    long len = 0;
    int cc = 0, rs = 0;
    OMRA_Get(h_, q_, &md, &gmo, sizeof buf, buf, &len, &cc, &rs);
    if (rs == 0 && data) data->assign(buf, static_cast<size_t>(len));
    if (rs == 0 && backout) *backout = md.iBackoutCount;
    return rs;
  }

  int Depth() {
    int sel = OMRA_IA_CURRENT_Q_DEPTH, n = 1, v = -1, cc, rs;
    OMRA_Inq(h_, q_, 1, &sel, &n, &v, 0, nullptr, &cc, &rs);
    return v;
  }

  int End(bool commit) {
    int cc = 0, rs = 0;
    if (commit)
      OMRA_Cmit(h_, &cc, &rs);
    else
      OMRA_Back(h_, &cc, &rs);
    return rs;
  }
  int Begin() {
    int cc = 0, rs = 0;
    OMRA_Begin(h_, &cc, &rs);
    return cc;
  }
  void Empty() {
    OMRA_MD md{};
    OMRA_GMO gmo{};
    gmo.Options = OMRA_GMO_PURGE;
    long len;
    int cc, rs;
    OMRA_Get(h_, q_, &md, &gmo, 0, nullptr, &len, &cc, &rs);
  }

 private:
  OMRA_HCONN h_ = OMRA_HCONN_NONE;
  OMRA_HOBJ q_ = OMRA_HOBJ_NONE;
};

std::string QueueName() {
  std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return "U." + std::to_string(std::hash<std::string>()(n) % 1000000);
}

class UnitTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    SqliteSite();
    if (GetParam() == Backend::Pg) {
      ASSERT_FALSE(Pg().host.empty()) << PgError();
    }
    name_ = QueueName();
    Queue q(GetParam(), name_);
    ASSERT_TRUE(q.ok());
    q.Empty();
  }
  std::string name_;
};

TEST_P(UnitTest, GotMessageIsHiddenUntilCommitAndReturnsCountedOnBackout) {
  Queue a(GetParam(), name_), b(GetParam(), name_);
  ASSERT_EQ(a.Put("one"), 0);
  std::string got;
  int backout = -1;
  ASSERT_EQ(a.Get(&got, OMRA_GMO_SYNCPOINT, &backout), 0);
  EXPECT_EQ(got, "one");
  EXPECT_EQ(backout, 0);
  EXPECT_EQ(b.Get(&got), OMRA_RC_NO_MSG_AVAILABLE) << "taken under a unit, yet visible";
  EXPECT_EQ(a.End(false), 0);
  ASSERT_EQ(b.Get(&got, OMRA_GMO_SYNCPOINT, &backout), 0);
  EXPECT_EQ(backout, 1);
  ASSERT_EQ(b.End(false), 0);
  ASSERT_EQ(a.Get(&got, OMRA_GMO_SYNCPOINT, &backout), 0);
  EXPECT_EQ(backout, 2);
  EXPECT_EQ(a.End(true), 0);
  EXPECT_EQ(b.Get(&got), OMRA_RC_NO_MSG_AVAILABLE) << "committed, yet still there";
  EXPECT_EQ(a.Depth(), 0);
  // Ending a unit that holds nothing is no error.
  EXPECT_EQ(a.End(true), 0);
  EXPECT_EQ(a.End(false), 0);
}

TEST_P(UnitTest, PutUnderUnitAppearsOnCommitAndVanishesOnBackout) {
  Queue a(GetParam(), name_), b(GetParam(), name_);
  ASSERT_EQ(a.Begin(), OMRA_CC_OK);
  EXPECT_EQ(a.Begin(), OMRA_CC_WARNING) << "a second begin while one is open";
  ASSERT_EQ(a.Put("dropped"), 0);  // after Begin every put joins, whatever its options
  EXPECT_EQ(b.Get(nullptr), OMRA_RC_NO_MSG_AVAILABLE);
  ASSERT_EQ(a.End(false), 0);
  ASSERT_EQ(a.Put("kept", OMRA_PMO_SYNCPOINT), 0);
  EXPECT_EQ(b.Get(nullptr), OMRA_RC_NO_MSG_AVAILABLE);
  ASSERT_EQ(a.End(true), 0);
  std::string got;
  ASSERT_EQ(b.Get(&got), 0);
  EXPECT_EQ(got, "kept");
  EXPECT_EQ(b.Get(nullptr), OMRA_RC_NO_MSG_AVAILABLE);
}

TEST_P(UnitTest, ClosedConnectionAndDeadProcessBackOutWithoutCounting) {
  Queue b(GetParam(), name_);
  ASSERT_EQ(b.Put("closed"), 0);
  {
    Queue a(GetParam(), name_);
    ASSERT_EQ(a.Get(nullptr, OMRA_GMO_SYNCPOINT), 0);
  }  // disconnects with the unit open
  std::string got;
  int backout = -1;
  ASSERT_EQ(b.Get(&got, 0, &backout), 0);
  EXPECT_EQ(got, "closed");
  EXPECT_EQ(backout, 0);

  ASSERT_EQ(b.Put("killed"), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    Queue a(GetParam(), name_);
    char c = a.Get(nullptr, OMRA_GMO_SYNCPOINT) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(b.Get(nullptr), OMRA_RC_NO_MSG_AVAILABLE);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // A live getter returns the dead process's message (SQLite: at most a second later).
  ASSERT_TRUE(WaitFor([&] { return b.Get(&got, 0, &backout) == 0; })) << "the dead unit's message never came back";
  EXPECT_EQ(got, "killed");
  EXPECT_EQ(backout, 0);
}

TEST_P(UnitTest, BrowseWalksWithoutTaking) {
  Queue a(GetParam(), name_);
  for (const char* m : {"b1", "b2", "b3"}) ASSERT_EQ(a.Put(m), 0);
  std::vector<std::string> seen;
  std::string got;
  for (int opt = OMRA_GMO_BROWSE_FIRST; a.Get(&got, opt) == 0; opt = OMRA_GMO_BROWSE_NEXT) seen.push_back(got);
  EXPECT_EQ(seen, (std::vector<std::string>{"b1", "b2", "b3"}));
  EXPECT_EQ(a.Depth(), 3);
  ASSERT_EQ(a.Get(&got, OMRA_GMO_BROWSE_FIRST), 0);
  EXPECT_EQ(got, "b1") << "browse-first starts over";
}

// Producers put numbered messages; consumers take them under units, record each before
// committing, and are SIGKILLed at random moments. Every message put must have been recorded.
TEST_P(UnitTest, KilledConsumersLoseNothing) {
  const int kProducers = 2, kPerProducer = 300, kConsumers = 2;
  std::string dir = fs::temp_directory_path() / ("unit_kill_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string log = dir + "/done";
  Backend backend = GetParam();
  std::string name = name_;
  auto spawn = [&](int role) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    alarm(60);
    Queue q(backend, name);
    if (!q.ok()) _exit(10);
    if (role >= 0) {  // producer `role`
      for (int i = 0; i < kPerProducer; ++i) {
        std::string m = std::to_string(role * 100000 + i);
        while (q.Put(m) != 0) usleep(1000);
        usleep(8000);  // spread over the kills
      }
      _exit(0);
    }
    int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    for (;;) {
      std::string got;
      int rs = q.Get(&got, OMRA_GMO_SYNCPOINT, nullptr, 200);
      if (rs == OMRA_RC_NO_MSG_AVAILABLE) continue;
      if (rs != 0) _exit(11);
      got += '\n';
      if (write(fd, got.data(), got.size()) != static_cast<ssize_t>(got.size())) _exit(12);
      if (q.End(true) != 0) _exit(13);
    }
  };
  std::vector<pid_t> producers, consumers;
  for (int p = 0; p < kProducers; ++p) producers.push_back(spawn(p));
  for (int k = 0; k < kConsumers; ++k) consumers.push_back(spawn(-1));
  std::mt19937 rng(42);
  int kills = 0;
  auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 200));
    size_t k = rng() % consumers.size();
    kill(consumers[k], SIGKILL);
    waitpid(consumers[k], nullptr, 0);
    consumers[k] = spawn(-1);
    ++kills;
  }
  for (pid_t p : producers) EXPECT_EQ(WaitChild(p), 0);
  // The survivors drain the queue, dead units included.
  Queue probe(backend, name);
  EXPECT_TRUE(WaitFor([&] { return probe.Depth() == 0; }, 30000)) << probe.Depth() << " left";
  for (pid_t c : consumers) {
    kill(c, SIGKILL);
    waitpid(c, nullptr, 0);
  }
  std::multiset<std::string> done;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) done.insert(line);
  int lost = 0;
  for (int p = 0; p < kProducers; ++p)
    for (int i = 0; i < kPerProducer; ++i) lost += done.count(std::to_string(p * 100000 + i)) == 0;
  std::printf("%d kills, %zu recorded for %d put, %d lost\n", kills, done.size(), kProducers * kPerProducer, lost);
  EXPECT_EQ(lost, 0);
  fs::remove_all(dir);
}

// Two processes take one failing message in turn, each backing it out: every run sees the count
// of the runs before it, never a count another run has already seen.
TEST_P(UnitTest, BackoutCountsStayExactWhileTwoProcessesRace) {
  const int kRuns = 40;
  {
    Queue q(GetParam(), name_);
    ASSERT_EQ(q.Put("poison"), 0);
  }
  std::string log = fs::temp_directory_path() / ("unit_race_" + std::to_string(getpid()));
  fs::remove(log);
  Backend backend = GetParam();
  std::string name = name_;
  auto spawn = [&] {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    alarm(60);
    Queue q(backend, name);
    if (!q.ok()) _exit(10);
    int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    for (int idle = 0; idle < 10;) {
      int backout = -1;
      int rs = q.Get(nullptr, OMRA_GMO_SYNCPOINT, &backout, 200);
      if (rs == OMRA_RC_NO_MSG_AVAILABLE) {
        ++idle;
        continue;
      }
      if (rs != 0) _exit(11);
      std::string line = std::to_string(backout) + "\n";
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(12);
      if (q.End(backout + 1 >= kRuns) != 0) _exit(13);  // the last run commits: the message is gone
    }
    _exit(0);
  };
  pid_t a = spawn(), b = spawn();
  EXPECT_EQ(WaitChild(a), 0);
  EXPECT_EQ(WaitChild(b), 0);
  std::vector<int> seen;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) seen.push_back(std::atoi(line.c_str()));
  std::sort(seen.begin(), seen.end());
  std::vector<int> want(kRuns);
  for (int i = 0; i < kRuns; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
  fs::remove(log);
}

// A commit takes, for the connection's next unit, the message its first get would take next (a
// server's next request): that message is the connection's until its next get, which it
// answers; a unit that does not take it, or a connection that closes, gives it back uncounted.
TEST_P(UnitTest, CommitTakesTheNextMessageForTheNextUnitOnly) {
  Queue a(GetParam(), name_), b(GetParam(), name_);
  ASSERT_TRUE(a.ok() && b.ok());
  for (const char* m : {"m1", "m2", "m3", "m4"}) ASSERT_EQ(a.Put(m), 0);
  std::string got;
  int backout = -1;
  ASSERT_EQ(a.Get(&got, OMRA_GMO_SYNCPOINT), 0);
  EXPECT_EQ(got, "m1");
  ASSERT_EQ(a.End(true), 0);  // takes m2 for a's next unit
  ASSERT_EQ(b.Get(&got, OMRA_GMO_SYNCPOINT), 0);
  EXPECT_EQ(got, "m3") << "the message taken ahead is another connection's";
  ASSERT_EQ(b.End(false), 0);  // m3 back, counted
  ASSERT_EQ(a.Get(&got, OMRA_GMO_SYNCPOINT, &backout), 0);
  EXPECT_EQ(got, "m2");
  EXPECT_EQ(backout, 0);
  ASSERT_EQ(a.End(false), 0);  // m2 back, counted; a backout takes nothing ahead
  // A unit that only puts keeps its hands off the message taken ahead.
  ASSERT_EQ(a.Get(&got, OMRA_GMO_SYNCPOINT, &backout), 0);
  EXPECT_EQ(got, "m2");
  EXPECT_EQ(backout, 1);
  ASSERT_EQ(a.End(true), 0);  // takes m3 ahead
  ASSERT_EQ(a.Put("put", OMRA_PMO_SYNCPOINT), 0);
  ASSERT_EQ(a.End(true), 0);
  EXPECT_EQ(a.Depth(), 3) << "m3, m4 and the put";
  // Closing the connection gives back what it took ahead, uncounted.
  a.Disconnect();
  ASSERT_EQ(b.Get(&got, 0, &backout), 0);
  EXPECT_EQ(got, "m3");
  EXPECT_EQ(backout, 1);
  ASSERT_EQ(b.Get(&got), 0);
  EXPECT_EQ(got, "m4");
  ASSERT_EQ(b.Get(&got), 0);
  EXPECT_EQ(got, "put");
}

INSTANTIATE_TEST_SUITE_P(Backends, UnitTest, ::testing::Values(Backend::Sqlite, Backend::Pg),
                         [](const auto& info) { return info.param == Backend::Sqlite ? "Sqlite" : "Pg"; });

// The queue file: its mode, its replacement under an open connection, and what each failure says.
class QueueFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SqliteSite();
    saved_ = std::getenv("OMRAMQ_CONFIG");
    dir_ = fs::temp_directory_path() / ("qfile_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    Config(dir_ + "/q.db");
  }
  void TearDown() override {
    setenv("OMRAMQ_CONFIG", saved_.c_str(), 1);
    chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  void Config(const std::string& dataFile) {
    std::ofstream(dir_ + "/omramq.ini") << "[QMgr]\nQMgrName=FQ\nDataFile=" << dataFile << "\n";
    setenv("OMRAMQ_CONFIG", (dir_ + "/omramq.ini").c_str(), 1);
  }
  // Reason of a connection attempt, with the text the library gives for it.
  int Connect(std::string* text) {
    OMRA_HCONN h;
    int cc, rs;
    OMRA_Conn("FQ", &h, &cc, &rs);
    char buf[300];
    OMRA_ErrorText(buf, sizeof buf);
    *text = buf;
    if (cc == OMRA_CC_OK) OMRA_Disconn(&h, 0, &cc, &rs);
    return rs;
  }
  // Connects to the file's queue manager FQ and opens its queue F; false when either fails.
  static bool OpenF(OMRA_HCONN* h, OMRA_HOBJ* q) {
    int cc = 0, rs = 0;
    OMRA_Conn("FQ", h, &cc, &rs);
    if (cc != OMRA_CC_OK) return false;
    OMRA_OD od{};
    od.iObjectType = OMRA_OT_Q;
    std::strcpy(od.strObjectName, "F");
    OMRA_Open(*h, &od, 0, q, &cc, &rs);
    return cc == OMRA_CC_OK;
  }
  std::string saved_, dir_;
};

TEST_F(QueueFileTest, CreatedOwnerOnlyUnlessConfigured) {
  std::string text;
  ASSERT_EQ(Connect(&text), 0) << text;
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/q.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ofstream(dir_ + "/omramq.ini") << "[QMgr]\nQMgrName=FQ\nDataFile=" << dir_ << "/g.db\nFileMode=0640\n";
  ASSERT_EQ(Connect(&text), 0) << text;
  ASSERT_EQ(stat((dir_ + "/g.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(QueueFileTest, FailuresSayWhichOneWhileKeepingTheirCodes) {
  struct Case {
    const char* what;
    std::string file;
    std::function<void(const std::string&)> make;
    const char* expect;
  };
  std::vector<Case> cases = {
      {"missing folder", dir_ + "/no/such/folder/q.db", [](const std::string&) {},
       "folder of the queue file is missing"},
      {"not a database", dir_ + "/text.db", [](const std::string& f) { std::ofstream(f) << std::string(4096, 'x'); },
       "not a queue database"},
      {"corrupted", dir_ + "/corrupt.db",
       [&](const std::string& f) {
         // A real database whose table pages are overwritten after its header.
         {
           Config(f);
           std::string t;
           Connect(&t);
         }
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(100);
         std::string junk(8000, '\x5a');
         io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         fs::remove(f + "-wal");
         fs::remove(f + "-shm");
       },
       "corrupted"},
  };
  if (geteuid() != 0)  // the superuser writes whatever the mode says
    cases.push_back({"read-only", dir_ + "/ro.db",
                     [&](const std::string& f) {
                       {
                         Config(f);
                         std::string t;
                         Connect(&t);
                       }
                       chmod(f.c_str(), 0400);
                     },
                     "read-only"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(c.file);
    Config(c.file);
    std::string text;
    int rs = Connect(&text);
    EXPECT_TRUE(rs == OMRA_RC_STORE_FAILED || rs == OMRA_RC_Q_MGR_NOT_AVAILABLE) << rs;
    EXPECT_NE(text.find(c.expect), std::string::npos) << text;
  }
}

TEST_F(QueueFileTest, RemovedOrReplacedFileRefusesPuts) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    std::string file = dir_ + (replace ? "/r.db" : "/d.db");
    Config(file);
    OMRA_HCONN h;
    OMRA_HOBJ q;
    ASSERT_TRUE(OpenF(&h, &q));
    int cc, rs;
    OMRA_MD md{};
    OMRA_PMO pmo{};
    OMRA_Put(h, q, &md, &pmo, 3, "abc", &cc, &rs);
    ASSERT_EQ(rs, 0);
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(file + ext);
    if (replace) std::ofstream(file) << "";
    OMRA_Put(h, q, &md, &pmo, 3, "abc", &cc, &rs);
    EXPECT_EQ(rs, OMRA_RC_STORE_FAILED);
    char buf[200];
    OMRA_ErrorText(buf, sizeof buf);
    EXPECT_NE(std::string(buf).find("removed or replaced"), std::string::npos) << buf;
    OMRA_Disconn(&h, 0, &cc, &rs);
  }
}

}  // namespace

TEST_F(QueueFileTest, RefusedCommitKeepsTheUnitOpen) {
  std::ofstream(dir_ + "/omramq.ini") << "[QMgr]\nQMgrName=FQ\nDataFile=" << dir_ << "/full.db\nMaxDepth=2\n";
  OMRA_HCONN h[2];
  OMRA_HOBJ q[2];
  int cc, rs;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(OpenF(&h[i], &q[i]));
  }
  auto put = [&](int i, const char* text, int options) {
    OMRA_MD md{};
    OMRA_PMO pmo{};
    pmo.Options = options;
    OMRA_Put(h[i], q[i], &md, &pmo, static_cast<long>(std::strlen(text)), text, &cc, &rs);
    return rs;
  };
  auto get = [&](int i, int options, std::string* got, int* backout) {
    OMRA_MD md{};
    OMRA_GMO gmo{};
    gmo.Options = options;
    char buf[64];
    long len = 0;
    OMRA_Get(h[i], q[i], &md, &gmo, sizeof buf, buf, &len, &cc, &rs);
    if (rs == 0) got->assign(buf, static_cast<size_t>(len)), *backout = md.iBackoutCount;
    return rs;
  };
  std::string got;
  int backout = -1;
  ASSERT_EQ(put(0, "request", 0), 0);
  ASSERT_EQ(get(0, OMRA_GMO_SYNCPOINT, &got, &backout), 0);
  ASSERT_EQ(put(0, "answer", OMRA_PMO_SYNCPOINT), 0);  // room now: one message of two
  ASSERT_EQ(put(1, "filler", 0), 0);                   // and now none
  OMRA_Cmit(h[0], &cc, &rs);
  EXPECT_EQ(rs, OMRA_RC_Q_FULL);
  // Still the unit's: the request stays hidden, the answer unwritten, until it is backed out.
  ASSERT_EQ(get(1, 0, &got, &backout), 0);
  EXPECT_EQ(got, "filler");
  EXPECT_EQ(get(1, 0, &got, &backout), OMRA_RC_NO_MSG_AVAILABLE);
  OMRA_Back(h[0], &cc, &rs);
  EXPECT_EQ(rs, 0);
  ASSERT_EQ(get(1, 0, &got, &backout), 0);
  EXPECT_EQ(got, "request");
  EXPECT_EQ(backout, 1);
  EXPECT_EQ(get(1, 0, &got, &backout), OMRA_RC_NO_MSG_AVAILABLE) << "the answer of a backed-out unit";
  for (auto& c : h) OMRA_Disconn(&c, 0, &cc, &rs);
}

// A unit's put asks for room only when the queue was not seen at most half full within the last
// second; the queue never holds more than its depth all the same: the commit refuses the put.
TEST_F(QueueFileTest, UnitPutsToARoomyQueueAreCheckedAtCommit) {
  std::ofstream(dir_ + "/omramq.ini") << "[QMgr]\nQMgrName=FQ\nDataFile=" << dir_ << "/room.db\nMaxDepth=4\n";
  OMRA_HCONN h[2];
  OMRA_HOBJ q[2];
  int cc, rs;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(OpenF(&h[i], &q[i]));
  auto put = [&](int i, int options) {
    OMRA_MD md{};
    OMRA_PMO pmo{};
    pmo.Options = options;
    OMRA_Put(h[i], q[i], &md, &pmo, 1, "m", &cc, &rs);
    return rs;
  };
  ASSERT_EQ(put(0, OMRA_PMO_SYNCPOINT), 0);  // seen empty: room for three more
  OMRA_Cmit(h[0], &cc, &rs);
  ASSERT_EQ(rs, 0);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(put(1, 0), 0);  // full now
  EXPECT_EQ(put(0, OMRA_PMO_SYNCPOINT), 0) << "the queue was seen with room a moment ago";
  OMRA_Cmit(h[0], &cc, &rs);
  EXPECT_EQ(rs, OMRA_RC_Q_FULL);
  OMRA_Back(h[0], &cc, &rs);
  EXPECT_EQ(put(0, OMRA_PMO_SYNCPOINT), OMRA_RC_Q_FULL) << "at half of its room, each put looks again";
  int selector = OMRA_IA_CURRENT_Q_DEPTH, count = 1, depth = -1;
  OMRA_Inq(h[1], q[1], 1, &selector, &count, &depth, 0, nullptr, &cc, &rs);
  EXPECT_EQ(depth, 4);
  for (auto& c : h) OMRA_Disconn(&c, 0, &cc, &rs);
}

TEST_F(QueueFileTest, SynchronousSettingIsNormalOrFull) {
  struct Case {
    const char* value;
    int reason;
  } cases[] = {{"NORMAL", 0}, {"full", 0}, {"OFF", OMRA_RC_Q_MGR_NOT_AVAILABLE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::ofstream(dir_ + "/omramq.ini") << "[QMgr]\nQMgrName=FQ\nDataFile=" << dir_ << "/s.db\nSynchronous=" << c.value
                                        << "\n";
    std::string text;
    EXPECT_EQ(Connect(&text), c.reason) << text;
    if (c.reason) {
      EXPECT_NE(text.find("expected NORMAL or FULL"), std::string::npos) << text;
    }
  }
}

// The file as the queue reads it, for the tools: sections numbered without gaps (a section after
// a gap is not read), one without a name skipped, keys only at the start of a line, spaces and
// tabs dropped.
TEST_F(QueueFileTest, QueueManagerFileIsReadOneWay) {
  std::string ini = dir_ + "/omramq.ini";
  std::ofstream(ini) << "[QMgr]\nQMgrName = A\nDataFile=a.db\n[QMgr1]\nDataFile=none.db\n[QMgr2]\nQMgrName=B\n"
                        "Host=db.example\tX\nxPort=1\n[QMgr4]\nQMgrName=C\n";
  char buf[64];
  EXPECT_EQ(OMRA_QMgrNames(ini.c_str(), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "A\nB\n");
  struct Case {
    const char* qmgr;
    const char* key;
    long result;
    const char* value;
  } cases[] = {{"A", "DataFile", 4, "a.db"},
               {"B", "Host", 11, "db.exampleX"},
               {"B", "Port", -3, ""},
               {"C", "DataFile", -2, ""},
               {"a", "DataFile", -2, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.qmgr) + " " + c.key);
    EXPECT_EQ(OMRA_QMgrKey(ini.c_str(), c.qmgr, c.key, buf, sizeof buf), c.result);
    EXPECT_STREQ(buf, c.value);
  }
  EXPECT_EQ(OMRA_QMgrKey(ini.c_str(), "A", "DataFile", buf, 3), 4);  // cut to the buffer, terminated
  EXPECT_STREQ(buf, "a.");
  EXPECT_EQ(OMRA_QMgrFilePath(buf, sizeof buf), static_cast<long>(ini.size()));
  EXPECT_EQ(OMRA_QMgrNames((dir_ + "/none.ini").c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(OMRA_QMgrNames(dir_.c_str(), buf, sizeof buf), -1);  // a folder
  EXPECT_EQ(errno, EISDIR);
}

// Queue files as earlier versions left them open unchanged: one made before units of work had
// columns, and one holding the marks of a unit whose process is gone (a message it got returns
// uncounted, one it put under the unit never appears).
TEST_F(QueueFileTest, FilesOfEarlierVersionsOpenAsTheyAre) {
  const std::string oldTable =
      "CREATE TABLE omra_queue(name TEXT PRIMARY KEY, max_depth INTEGER NOT NULL, def_priority INTEGER NOT NULL);"
      "INSERT INTO omra_queue VALUES('F', 50000, 0);"
      "CREATE TABLE omra_msg(id INTEGER PRIMARY KEY AUTOINCREMENT, queue TEXT NOT NULL, priority INTEGER NOT NULL,"
      " expiry INTEGER NOT NULL, msg_id TEXT NOT NULL, correl_id TEXT NOT NULL, group_id TEXT NOT NULL,"
      " type INTEGER NOT NULL, put_time INTEGER NOT NULL, data BLOB NOT NULL";
  const std::string unitColumns = ", uow TEXT, uow_kind INTEGER NOT NULL DEFAULT 0, backout INTEGER NOT NULL DEFAULT 0";
  auto row = [](const char* data, const char* unit, int kind) {
    return std::string(
               "INSERT INTO omra_msg(queue, priority, expiry, msg_id, correl_id, group_id, type, put_time, data") +
           (unit ? ", uow, uow_kind" : "") + ") VALUES('F', 0, 0, 'id', '', '', 1, 0, '" + data + "'" +
           (unit ? std::string(", '") + unit + "', " + std::to_string(kind) : std::string()) + ");";
  };
  struct Case {
    const char* what;
    std::string sql;
    std::vector<std::string> expect;  // what the queue gives, in order
  } cases[] = {
      {"before units of work", oldTable + ");" + row("plain", nullptr, 0), {"plain"}},
      {"a dead process's unit",
       oldTable + unitColumns + ");" + row("plain", nullptr, 0) + row("got", "999999.1.1", 1) +
           row("put", "999999.1.1", 2),
       {"plain", "got"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = dir_ + "/old" + std::to_string(++n) + ".db";
    std::ofstream(dir_ + "/old.sql") << c.sql;
    ASSERT_EQ(std::system(("sqlite3 " + file + " < " + dir_ + "/old.sql").c_str()), 0);
    Config(file);
    OMRA_HCONN h;
    OMRA_HOBJ q;
    ASSERT_TRUE(OpenF(&h, &q));
    int cc, rs;
    std::vector<std::string> got;
    for (;;) {
      OMRA_MD md{};
      OMRA_GMO gmo{};
      char buf[64];
      long len = 0;
      OMRA_Get(h, q, &md, &gmo, sizeof buf, buf, &len, &cc, &rs);
      if (rs != 0) break;
      got.emplace_back(buf, static_cast<size_t>(len));
      EXPECT_EQ(md.iBackoutCount, 0);
    }
    EXPECT_EQ(rs, OMRA_RC_NO_MSG_AVAILABLE);
    EXPECT_EQ(got, c.expect);
    OMRA_Disconn(&h, 0, &cc, &rs);
  }
}

// A wake-up page beside the queue file that someone else made (another owner, or writable by
// those who may not write the queue file) is not used: the queue works without it, by looking
// again, and the planted file is left untouched.
TEST_F(QueueFileTest, PlantedWakePageIsNotUsed) {
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
  } cases[] = {{"another owner", 65534, 0600}, {"writable by all", geteuid(), 0666}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != geteuid() && geteuid() != 0) continue;  // only the superuser can give it away
    std::string file = dir_ + "/w" + std::to_string(++n) + ".db";
    { std::ofstream(file + "-wake") << "planted"; }
    ASSERT_EQ(chmod((file + "-wake").c_str(), c.mode), 0);
    if (c.owner != geteuid()) {
      ASSERT_EQ(chown((file + "-wake").c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    Config(file);
    OMRA_HCONN h;
    OMRA_HOBJ q;
    ASSERT_TRUE(OpenF(&h, &q));
    int cc, rs;
    OMRA_MD md{};
    OMRA_PMO pmo{};
    OMRA_Put(h, q, &md, &pmo, 3, "abc", &cc, &rs);
    EXPECT_EQ(rs, 0);
    OMRA_GMO gmo{};
    gmo.Options = OMRA_GMO_WAIT;
    gmo.WaitInterval = 100;
    char buf[8];
    long len = 0;
    OMRA_MD got{};
    OMRA_Get(h, q, &got, &gmo, sizeof buf, buf, &len, &cc, &rs);
    EXPECT_EQ(rs, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "abc");
    OMRA_Disconn(&h, 0, &cc, &rs);
    EXPECT_EQ(fs::file_size(file + "-wake"), 7u) << "the planted page was written";
  }
}
