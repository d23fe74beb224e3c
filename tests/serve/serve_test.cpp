// `vexa serve` and `vexa call` as users run them: real processes over the SQLite queue of the
// fixture site and the fixture's PostgreSQL server, real signals, programs that misbehave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fixtures.h"
#include "omramq.h"
#include "packetop.h"
#include "proc.h"

using namespace omraxa_test;
using serve_test::Proc;
using serve_test::ReadAll;
namespace fs = std::filesystem;

namespace {

const std::string kProgs = TEST_PROGRAMS;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SqliteSite();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    base_ = "S" + std::to_string(std::hash<std::string>()(name) % 100000);
    dir_ = fs::temp_directory_path() / ("serve_" + std::to_string(getpid()) + "_" + base_);
    fs::create_directories(dir_);
    target_ = "QM1";
    for (const std::string& q : {Req(), Ans(), Req() + ".DEAD"}) Tool({"queue", "empty", target_, q});
  }
  void TearDown() override {
    Tool({"host", "remove-cwa", "--cwa", "serve-test-" + base_});  // the servers' work area
    fs::remove_all(dir_);
  }

  std::string Req() const { return base_ + ".REQ"; }
  std::string Ans() const { return base_ + ".ANS"; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  // Runs the tool to its end; returns its exit status, *out its output.
  int Tool(const std::vector<std::string>& args, std::string* out = nullptr) {
    Proc p(args, File("tool." + std::to_string(++seq_)));
    int rc = p.Wait();
    if (out) *out = p.Output();
    return rc;
  }

  std::unique_ptr<Proc> Serve(std::vector<std::string> extra, const std::string& log) {
    std::vector<std::string> args = {"serve", target_, Req(), Ans(), "--idle", "0", "--cwa", "serve-test-" + base_};
    for (const char* p : {"ECHO", "CRASH", "LOOP", "ROLLBACK", "LOCKLOOP", "LOCKED", "BIG", "FORK", "ENV", "CHATTY"})
      args.insert(args.end(), {"--program", std::string(p) + "=" + kProgs + ":" + p});
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), userArgs_.begin(), userArgs_.end());
    auto p = std::make_unique<Proc>(args, File(log));
    // Ready once it says so.
    EXPECT_TRUE(WaitFor([&] { return p->Output().find("serving ") != std::string::npos; })) << p->Output();
    return p;
  }

  std::unique_ptr<Proc> Call(const std::string& service, std::vector<std::string> fields, const std::string& out,
                             int waitMs = 30000) {
    std::vector<std::string> args = {
        "call", target_, Req(), Ans(), "--service", service, "--summary", "--wait", std::to_string(waitMs)};
    args.insert(args.end(), userArgs_.begin(), userArgs_.end());
    args.insert(args.end(), fields.begin(), fields.end());
    return std::make_unique<Proc>(args, File(out));
  }

  // Puts data on queue as one message, numbered as the first piece of a packet (as a client that
  // cuts larger pieces than the tool does would put it).
  void PutOneMessage(const std::string& queue, const std::string& data) {
    OMRA_HCONN h = -1;
    int cc = 0, rs = 0;
    OMRA_Conn(target_.c_str(), &h, &cc, &rs);
    ASSERT_EQ(cc, OMRA_CC_OK) << "reason " << rs;
    OMRA_OD od{};
    od.iObjectType = OMRA_OT_Q;
    std::snprintf(od.strObjectName, sizeof od.strObjectName, "%s", queue.c_str());
    OMRA_MD md{};
    md.strCorrelId[0] = '0';
    md.iPriority = 5;
    OMRA_PMO pmo{};
    pmo.Options = OMRA_PMO_NEW_MSG_ID;
    OMRA_Put1(h, &od, &md, &pmo, static_cast<long>(data.size()), data.data(), &cc, &rs);
    EXPECT_EQ(cc, OMRA_CC_OK) << "reason " << rs;
    OMRA_Disconn(&h, 0, &cc, &rs);
  }

  int Depth(const std::string& queue) {
    std::string out;
    std::vector<std::string> args = {"queue", "depth", target_, queue};
    if (!userArgs_.empty()) args.insert(args.end(), userArgs_.begin(), userArgs_.end());
    Tool(args, &out);
    return std::atoi(out.c_str());
  }

  // Serves and calls through the fixture's PostgreSQL server from here on.
  void UsePostgres() {
    ASSERT_FALSE(Pg().host.empty()) << PgError();
    target_ = Pg().host + ":" + Pg().port;
    userArgs_ = {"--user", PgUser()};
    // The queue password travels enciphered by the password library, as in production.
    setenv("VEXACRYPT_SECRET", "serve-test-secret-123456", 1);
    setenv("VEXA_QUEUE_PASSWORD", PgPassword(), 1);
    std::ofstream(File("pw")) << PgPassword() << "\n";
    std::string cmd = std::string(VEXA_TOOL) + " qpass " + PgUser() + " < " + File("pw") + " > " + File("enc");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string enc = ReadAll(File("enc"));
    while (!enc.empty() && (enc.back() == '\n' || enc.back() == '\r')) enc.pop_back();
    setenv("VEXA_QUEUE_ENCIPHERED", enc.c_str(), 1);
    for (const std::string& q : {Req(), Ans()}) Tool({"queue", "empty", target_, q, "--user", PgUser()});
  }

  // Callers on threads, each making `each` calls of ECHO one after the other while `fault` runs
  // on this thread; returns each call's exit status and output.
  struct CallResult {
    int status;
    std::string output;
  };
  std::vector<CallResult> CallsDuring(int callers, int each, const std::function<void()>& fault) {
    std::vector<CallResult> results(static_cast<size_t>(callers * each));
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < each; ++i) {
          std::string n = std::to_string(c * 100 + i);
          auto call = Call("ECHO", {"n=" + n, "ms=40"}, "f" + n, 40000);
          int k = c * each + i;
          results[k].status = call->Wait(90000);
          results[k].output = call->Output();
        }
      });
    }
    fault();
    for (auto& t : threads) t.join();
    return results;
  }

  // How many calls were answered; every other one must have been told the cause.
  static int AnsweredOrToldWhy(const std::vector<CallResult>& results, const std::string& cause) {
    int answered = 0;
    for (const auto& r : results) {
      if (r.status == 0)
        ++answered;
      else
        EXPECT_NE(r.output.find(cause), std::string::npos) << r.output;
    }
    return answered;
  }

  std::string base_, dir_, target_;
  std::vector<std::string> userArgs_;
  int seq_ = 0;
};

TEST_F(ServeTest, ConcurrentCallersOnOneAnswerQueueEachGetTheirOwnAnswer) {
  auto serve = Serve({"--workers", "2"}, "serve.log");
  const int kCalls = 12;
  std::vector<std::unique_ptr<Proc>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(Call("ECHO", {"n=" + std::to_string(i), "ms=20"}, "c" + std::to_string(i)));
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i]->Wait(), 0) << calls[i]->Output();
    EXPECT_NE(calls[i]->Output().find("ECHO: request"), std::string::npos) << calls[i]->Output();
  }
  // Each took its own answer: nothing left behind, nothing skipped.
  EXPECT_EQ(Depth(Ans()), 0);
  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait(), 0) << serve->Output();
  EXPECT_NE(serve->Output().find("served 12 request(s): 12 answered"), std::string::npos) << serve->Output();
}

// Requests already waiting when a server with one worker starts, so that each commit takes the
// next one ahead: every caller gets its own answer, a request that fails ends as it does when
// served alone (crashes and rollbacks taken again, then dead-lettered), and nothing is left on
// the queues.
TEST_F(ServeTest, QueuedRequestsForOneWorkerEachEndOnce) {
  const char* crashed = kSanitized ? "program exited with status" : "program crashed";
  struct Case {
    const char* service;
    int status;
    const char* text;  // in the answer
  } cases[] = {{"ECHO", 0, "n "},
               {"CRASH", 3, crashed},
               {"ROLLBACK", 3, "rolled back 2 times"},
               {"NOPE", 3, "no program serves"}};
  const int kRounds = 5;
  std::vector<std::unique_ptr<Proc>> calls;
  for (int i = 0; i < kRounds; ++i)
    for (const Case& c : cases)
      calls.push_back(std::make_unique<Proc>(
          std::vector<std::string>{"call", target_, Req(), Ans(), "--service", c.service, "--wait", "60000",
                                   "--queue-anyway", "n=" + std::to_string(i)},
          File("q" + std::to_string(calls.size()))));
  const int kCalls = static_cast<int>(calls.size());
  ASSERT_TRUE(WaitFor([&] { return Depth(Req()) == kCalls; })) << Depth(Req());
  auto serve = Serve({"--workers", "1", "--max-backouts", "2"}, "serve.log");
  for (int k = 0; k < kCalls; ++k) {
    const Case& c = cases[k % 4];
    SCOPED_TRACE(std::string(c.service) + " " + std::to_string(k / 4));
    EXPECT_EQ(calls[k]->Wait(), c.status) << calls[k]->Output();
    EXPECT_NE(calls[k]->Output().find(c.text), std::string::npos) << calls[k]->Output();
    if (c.status == 0) {
      std::string n = "n                " + std::to_string(k / 4) + "\n";
      EXPECT_NE(calls[k]->Output().find(n), std::string::npos) << "another caller's answer: " << calls[k]->Output();
    }
  }
  EXPECT_EQ(Depth(Req()), 0);
  EXPECT_EQ(Depth(Ans()), 0);
  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait(), 0) << serve->Output();
  EXPECT_NE(serve->Output().find("served 30 request(s): 20 answered (15 with an error), 10 worker crash(es), 0 "
                                 "time-out(s), 10 rollback(s), 10 dead letter(s)"),
            std::string::npos)
      << serve->Output();
}

// Garbage on the request queue, then programs that crash, hang, roll back and die holding a
// lock of the work area: each request ends with an error answer and a dead letter, and the
// server goes on serving.
TEST_F(ServeTest, PoisonAndFailingProgramsCostOnlyTheirRequest) {
  std::string garbage = File("garbage");
  std::ofstream(garbage) << std::string(300, 'g');
  ASSERT_EQ(Tool({"queue", "put", target_, Req(), garbage}), 0);
  // A sanitizer build turns the crash into exit status 1 after its report, which takes a while
  // on a busy machine: the time-out leaves room for it.
  const std::string timeoutS = kSanitized ? "4" : "1";
  auto serve = Serve({"--workers", "2", "--timeout", timeoutS, "--max-backouts", "2"}, "serve.log");
  const char* crashed = kSanitized ? "program exited with status" : "program crashed";
  const std::string timedOut = "ran past its time-out of " + timeoutS + "000 ms";
  struct Case {
    const char* service;
    const char* error;  // expected in the error answer
  } cases[] = {
      {"CRASH", crashed},
      {"LOOP", timedOut.c_str()},
      {"ROLLBACK", "rolled back 2 times"},
      {"LOCKLOOP", timedOut.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    auto call = Call(c.service, {"n=1", "heal=" + File("mended")}, std::string("call.") + c.service);
    EXPECT_EQ(call->Wait(), 3);  // an error answer
    EXPECT_NE(call->Output().find(c.error), std::string::npos) << call->Output();
    // The server still serves, and a lock left by a killed worker blocks nobody.
    auto echo = Call("LOCKED", {"n=2"}, std::string("locked.") + c.service, 10000);
    EXPECT_EQ(echo->Wait(), 0) << echo->Output();
  }
  std::string list;
  ASSERT_EQ(Tool({"queue", "dead", "list", target_, Req() + ".DEAD"}, &list), 0);
  EXPECT_EQ(Count(list, " from " + Req() + " "), 5u) << list;
  EXPECT_NE(list.find("not a request: piece 0 byte 0 of the header is not a digit"), std::string::npos) << list;

  // Replay: the crashing program mended, the dead-lettered request is moved back and served.
  std::istringstream lines(list);
  std::string crashedId;
  for (std::string line; std::getline(lines, line);)
    if (line.find(crashed) != std::string::npos) crashedId = line.substr(0, line.find(' '));
  ASSERT_FALSE(crashedId.empty()) << list;
  std::string show;
  ASSERT_EQ(Tool({"queue", "dead", "show", target_, Req() + ".DEAD", crashedId}, &show), 0);
  EXPECT_NE(show.find("service CRASH"), std::string::npos) << show;
  std::ofstream(File("mended")) << "";
  std::string moved;
  ASSERT_EQ(Tool({"queue", "dead", "move", target_, Req() + ".DEAD", crashedId}, &moved), 0) << moved;
  EXPECT_TRUE(WaitFor([&] { return Count(serve->Output(), " for CRASH: ") == 1; })) << serve->Output();
  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait(), 0);
  EXPECT_NE(serve->Output().find("5 dead letter(s) (1 not a request)"), std::string::npos) << serve->Output();
}

TEST_F(ServeTest, CallersWaitBoundsItsProgramsRun) {
  auto serve = Serve({"--workers", "1", "--timeout", "60", "--max-backouts", "1"}, "serve.log");
  auto call = Call("LOOP", {"n=1"}, "call", 1500);
  EXPECT_EQ(call->Wait(), 1);
  // Killed after what was left of the caller's 1.5 s, not after the server's 60 s.
  EXPECT_TRUE(WaitFor([&] { return serve->Output().find("ran past its time-out of") != std::string::npos; }, 10000))
      << serve->Output();
}

TEST_F(ServeTest, IdleWorkerThatDiesIsReplaced) {
  auto serve = Serve({"--workers", "1"}, "serve.log");
  std::vector<pid_t> workers;
  ASSERT_TRUE(WaitFor([&] { return (workers = serve->Children()).size() == 1; }));
  kill(workers[0], SIGSEGV);
  // A sanitizer runtime may turn the crash into an exit after its report.
  EXPECT_TRUE(WaitFor([&] {
    std::string log = serve->Output();
    return log.find("an idle worker crashed") != std::string::npos ||
           (kSanitized && log.find("an idle worker exited") != std::string::npos);
  })) << serve->Output();
  auto call = Call("ECHO", {"n=1"}, "call");
  EXPECT_EQ(call->Wait(), 0) << call->Output();
  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait(), 0);
  EXPECT_NE(serve->Output().find("1 answered (0 with an error), 0 worker crash(es)"), std::string::npos)
      << serve->Output();
}

TEST_F(ServeTest, AnswerAboveTheLimitBecomesAnErrorAndLeavesNothing) {
  auto serve = Serve({"--workers", "1", "--max-answer", "1"}, "serve.log");
  auto call = Call("BIG", {"size=2000000"}, "call");
  EXPECT_EQ(call->Wait(), 3);  // an error answer
  EXPECT_NE(call->Output().find("larger than the limit"), std::string::npos) << call->Output();
  auto small = Call("BIG", {"size=1000"}, "small");
  EXPECT_EQ(small->Wait(), 0) << small->Output();
  EXPECT_EQ(Depth(Ans()), 0);
}

// A receiver's first buffer is smaller than the largest piece the queue carries: a request in
// one piece of 360 KB is taken whole and answered, and a message of 200 KB that is no request
// reaches the dead-letter queue with every byte.
TEST_F(ServeTest, PiecesLargerThanTheFirstReceiveAreTakenWhole) {
  {
    std::ofstream csv(File("big.csv"));
    csv << "a,b\n";
    for (int i = 0; i < 10000; ++i) csv << i << "," << std::string(25, 'p') << "\n";
  }
  ASSERT_EQ(Tool({"packet", "encode", "-o", File("big.pkt"), "--service", "ECHO", "--serial", "BIG-1", "--csv",
                  File("big.csv"), "n=77"}),
            0);
  std::string packet = ReadAll(File("big.pkt"));
  ASSERT_GT(packet.size(), 256u << 10);
  const size_t kGarbage = 200u << 10;
  PutOneMessage(Req(), packet);
  PutOneMessage(Req(), std::string(kGarbage, 'g'));
  auto serve = Serve({"--workers", "1"}, "serve.log");
  std::string out;
  ASSERT_EQ(Tool({"queue", "get", target_, Ans(), "--packet", "--wait", "20000", "--out", File("ans.pkt")}, &out), 0)
      << out << serve->Output();
  ASSERT_EQ(Tool({"packet", "decode", File("ans.pkt")}, &out), 0) << out;
  EXPECT_NE(out.find("serial 'BIG-1'"), std::string::npos) << out;
  EXPECT_NE(out.find("n                77"), std::string::npos) << out;
  EXPECT_TRUE(WaitFor([&] { return serve->Output().find("is not a request") != std::string::npos; }))
      << serve->Output();
  std::string list;
  ASSERT_EQ(Tool({"queue", "dead", "list", target_, Req() + ".DEAD"}, &list), 0);
  // The whole message, behind its dead-letter line (of at most 1000 bytes).
  size_t at = list.find(" piece(s)  ");
  ASSERT_NE(at, std::string::npos) << list;
  size_t bytes = std::stoul(list.substr(at + 11));
  EXPECT_GT(bytes, kGarbage) << list;
  EXPECT_LE(bytes, kGarbage + 1000) << list;
  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait(), 0);
  EXPECT_NE(serve->Output().find("served 1 request(s): 1 answered (0 with an error)"), std::string::npos)
      << serve->Output();
}

// The answer is read from its worker straight into the packet that is put: the server holds it
// about once (the limit leaves room for the allocator and the queue's own buffers).
TEST_F(ServeTest, ServerHoldsALargeAnswerAboutOnce) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
  const long kAnswer = 24L << 20;  // 790 pieces: the fixture's queues hold 1000
  auto serve = Serve({"--workers", "1"}, "serve.log");
  long before = serve->PeakBytes();
  auto call = Call("BIG", {"size=" + std::to_string(kAnswer)}, "call", 120000);
  ASSERT_EQ(call->Wait(120000), 0) << call->Output();
  long grown = serve->PeakBytes() - before;
  std::printf("server peak grew by %.1f MiB for an answer of %ld MiB\n", grown / 1048576.0, kAnswer >> 20);
  EXPECT_LT(grown, kAnswer * 3 / 2);
}

TEST_F(ServeTest, SignalsDrainOnceAndStopAtOnceTwice) {
  std::string started = File("started");
  {
    auto serve = Serve({"--workers", "2"}, "drain.log");
    auto call = Call("ECHO", {"n=1", "ms=1500", "started=" + started}, "drain.call");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(started); }));
    serve->Signal(SIGTERM);
    EXPECT_EQ(serve->Wait(), 0) << serve->Output();
    EXPECT_NE(serve->Output().find("finishing 1 request(s) under way"), std::string::npos) << serve->Output();
    EXPECT_NE(serve->Output().find("served 1 request(s): 1 answered"), std::string::npos) << serve->Output();
    EXPECT_EQ(call->Wait(), 0) << call->Output();
  }
  // Once every process has closed its connection, the queue file stands alone. Two processes
  // that close at the same moment may each see the other still there and both leave the log
  // for the next connection to fold in: one more open and close does it.
  std::string depth;
  EXPECT_EQ(Tool({"queue", "depth", target_, Req()}, &depth), 0) << depth;
  EXPECT_FALSE(fs::exists(SqliteSite() + "/qm1.db-wal"));
  EXPECT_FALSE(fs::exists(SqliteSite() + "/qm1.db-shm"));

  // Two signals: the request under way returns to the queue, and a new server answers it.
  fs::remove(started);
  auto call = Call("ECHO", {"n=2", "ms=1500", "started=" + started}, "twice.call");
  {
    auto serve = Serve({"--workers", "2"}, "twice.log");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(started); }));
    serve->Signal(SIGINT);
    ASSERT_TRUE(WaitFor([&] { return serve->Output().find("stopping") != std::string::npos; }));
    serve->Signal(SIGINT);
    EXPECT_EQ(serve->Wait(5000), 130) << serve->Output();
    EXPECT_NE(serve->Output().find("1 request(s) under way returned"), std::string::npos) << serve->Output();
  }
  auto again = Serve({"--workers", "1"}, "again.log");
  EXPECT_EQ(call->Wait(), 0) << call->Output();
}

// A child that a program started holds its worker's socket open after the worker is killed: a
// second signal still stops the server at once.
TEST_F(ServeTest, SecondSignalStopsAtOnceThoughAProgramLeftAChild) {
  auto serve = Serve({"--workers", "1", "--timeout", "0"}, "serve.log");
  std::string child = File("child");
  auto call = Call("FORK", {"child=" + child, "secs=30"}, "call");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(child); }));
  pid_t pid = static_cast<pid_t>(std::atol(ReadAll(child).c_str()));
  serve->Signal(SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return serve->Output().find("stopping") != std::string::npos; }));
  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait(5000), 128 + SIGTERM) << serve->Output();
  EXPECT_NE(serve->Output().find("1 request(s) under way returned"), std::string::npos) << serve->Output();
  if (pid > 0) kill(pid, SIGKILL);
}

// Callers keep calling while the server is SIGKILLed and restarted: every call is answered;
// requests under way at a kill are served again (the duplicates are counted).
TEST_F(ServeTest, KilledServerLosesNoRequest) {
  const int kCallers = 3, kCallsEach = 6;
  std::vector<std::thread> callers;
  std::vector<int> failures(kCallers, 0);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kCallsEach; ++i) {
        std::string n = std::to_string(c * 100 + i);
        std::vector<std::string> args = {"call",      target_,  Req(),   Ans(),    "--service", "ECHO",
                                         "--summary", "--wait", "40000", "n=" + n, "ms=150"};
        Proc p(args, File("k" + n));
        if (p.Wait(60000) != 0) ++failures[c];
      }
    });
  }
  std::mt19937 rng(7);
  int kills = 0, logs = 0;
  std::string all;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (std::chrono::steady_clock::now() < end) {
    auto serve = Serve({"--workers", "2"}, "kill" + std::to_string(++logs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 400));
    serve->Signal(SIGKILL);
    serve->Wait();
    all += serve->Output();
    ++kills;
  }
  auto last = Serve({"--workers", "2"}, "kill.last");
  for (auto& t : callers) t.join();
  last->Signal(SIGTERM);
  EXPECT_EQ(last->Wait(), 0);
  all += last->Output();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(failures[c], 0) << "caller " << c;
  size_t runs = Count(all, " for ECHO: ");
  int leftover = Depth(Ans());
  std::printf("%d kills, %d calls, %zu runs logged, %d duplicate answer(s) left on the answer queue\n", kills,
              kCallers * kCallsEach, runs, leftover);
  EXPECT_EQ(Depth(Req()), 0);
}

TEST_F(ServeTest, TwoServersShareOnePostgresQueue) {
  ASSERT_NO_FATAL_FAILURE(UsePostgres());
  auto a = Serve({"--workers", "1"}, "a.log");
  auto b = Serve({"--workers", "1"}, "b.log");
  const int kCalls = 16;
  std::vector<std::unique_ptr<Proc>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(Call("ECHO", {"n=" + std::to_string(i), "ms=30"}, "c" + std::to_string(i)));
  for (auto& c : calls) EXPECT_EQ(c->Wait(), 0) << c->Output();
  // Each request served once, by one server or the other.
  std::string both = a->Output() + b->Output();
  EXPECT_EQ(Count(both, " for ECHO: "), static_cast<size_t>(kCalls)) << both;
  std::printf("server a served %zu, server b %zu\n", Count(a->Output(), " for ECHO: "),
              Count(b->Output(), " for ECHO: "));

  // A server killed with a request under way: its unit returns the request to the other.
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(), 0);
  std::string started = File("started");
  auto call = Call("ECHO", {"n=99", "ms=2000", "started=" + started}, "dead-server");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(started); }));
  auto c = Serve({"--workers", "1"}, "c.log");
  a->Signal(SIGKILL);
  a->Wait();
  EXPECT_EQ(call->Wait(), 0) << call->Output();
  // The line is written just after the commit that the caller may already have seen.
  EXPECT_TRUE(WaitFor([&] { return Count(c->Output(), " for ECHO: ") == 1; })) << c->Output() << a->Output();
  unsetenv("VEXA_QUEUE_ENCIPHERED");
}

}  // namespace

// The secrets that open the queue stay with the server: its programs cannot read them.
TEST_F(ServeTest, ProgramsDoNotSeeTheQueueSecrets) {
  const char* secrets[] = {"VEXACRYPT_SECRET", "VEXACRYPT_SECRET_FILE", "VEXA_QUEUE_ENCIPHERED", "VEXA_QUEUE_PASSWORD",
                           "PGPASSWORD",       "NOTIFY_SOCKET",         "WATCHDOG_USEC"};
  for (const char* name : secrets) setenv(name, "do-not-show", 1);
  auto serve = Serve({"--workers", "1"}, "env.log");
  for (const char* name : secrets) unsetenv(name);
  std::string out;
  EXPECT_EQ(Tool({"call", target_, Req(), Ans(), "--service", "ENV", "--wait", "20000"}, &out), 0) << out;
  EXPECT_NE(out.find("seen             none"), std::string::npos) << out;
  EXPECT_NE(out.find("path             kept"), std::string::npos) << out;
}

// The database restarted under load, twice: the server reconnects by itself and serves on;
// every call is answered, or (refused while the database was down) told why in words.
TEST_F(ServeTest, ServingRidesThroughPostgresRestarts) {
  ASSERT_NO_FATAL_FAILURE(UsePostgres());
  auto serve = Serve({"--workers", "2"}, "restart.log");
  auto results = CallsDuring(3, 8, [&] {
    for (int r = 0; r < 2; ++r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      EXPECT_TRUE(RestartPg());
    }
  });
  int answered = AnsweredOrToldWhy(results, "queue database unreachable");
  std::printf("%d of %zu calls answered through two restarts\n", answered, results.size());
  auto after = Call("ECHO", {"n=after", "ms=1"}, "after", 20000);
  EXPECT_EQ(after->Wait(), 0) << after->Output();
  EXPECT_EQ(Depth(Req()), 0);
  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait(), 0) << serve->Output();
  EXPECT_NE(serve->Output().find("reconnection(s)"), std::string::npos) << serve->Output();
  unsetenv("VEXA_QUEUE_ENCIPHERED");
}

// The disk of an SQLite queue full under load: puts refused while it is full say so, the server
// keeps what it has taken and answers it once there is room again, and no request is run more
// than once (nor a crashing one more often than its limit).
TEST_F(ServeTest, ServingRidesThroughAFullDisk) {
  std::string mnt = File("disk");
  fs::create_directories(mnt);
  if (geteuid() != 0 || std::system(("mount -t tmpfs -o size=3m tmpfs " + mnt + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "mounting a small file system needs the superuser";
  struct Unmount {
    std::string dir;
    ~Unmount() { std::system(("umount -l " + dir + " 2>/dev/null").c_str()); }
  } unmount{mnt};
  std::string saved = std::getenv("OMRAMQ_CONFIG");
  std::ofstream(File("full.ini")) << "[QMgr]\nQMgrName=FULLQM\nDataFile=" << mnt << "/q.db\n";
  setenv("OMRAMQ_CONFIG", File("full.ini").c_str(), 1);
  target_ = "FULLQM";
  auto serve = Serve({"--workers", "2", "--max-backouts", "2"}, "full.log");
  std::unique_ptr<Proc> crash;
  auto results = CallsDuring(3, 6, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Fill what is left, hold it a while (a crashing request's backouts meet it too), then give
    // it back.
    std::system(("dd if=/dev/zero of=" + mnt + "/filler bs=64k 2>/dev/null").c_str());
    crash = Call("CRASH", {"n=crash"}, "crash", 40000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    fs::remove(mnt + "/filler");
  });
  int answered = AnsweredOrToldWhy(results, "queue database full");
  std::printf("%d of %zu calls answered around a full disk\n", answered, results.size());
  // Refused at its put while the disk was full, or run to its limit and answered with its crash.
  int crashed = crash->Wait();
  EXPECT_TRUE(crashed == 1 || crashed == 3) << crashed << ": " << crash->Output();
  auto after = Call("ECHO", {"n=after", "ms=1"}, "after", 20000);
  EXPECT_EQ(after->Wait(), 0) << after->Output();
  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait(), 0) << serve->Output();
  std::string log = serve->Output();
  // Each request's answer line at most once: its program never ran again after its run.
  std::map<std::string, int> answers;
  for (size_t p = log.find("request "); p != std::string::npos; p = log.find("request ", p + 1)) {
    size_t end = log.find(' ', p + 8);
    if (log.compare(end, 10, " for ECHO:") == 0) ++answers[log.substr(p + 8, end - p - 8)];
  }
  for (const auto& [serial, n] : answers) EXPECT_EQ(n, 1) << serial << "\n" << log;
  EXPECT_LE(Count(log, "crashed"), 2u) << log;
  EXPECT_EQ(Depth(Req()), 0);
  setenv("OMRAMQ_CONFIG", saved.c_str(), 1);
}

// A message that is no request while the dead-letter queue is full (a manager whose queues hold
// three messages): the server passes it over (saying so once), answers the request behind it,
// and dead-letters it once the dead-letter queue has room again.
TEST_F(ServeTest, AFullDeadLetterQueueDoesNotStopServing) {
  std::string ini = File("full.ini");
  std::ofstream(ini) << "[QMgr]\nQMgrName=QMF\nDataFile=" << File("full.db") << "\nMaxDepth=3\n";
  std::string saved = std::getenv("OMRAMQ_CONFIG");
  setenv("OMRAMQ_CONFIG", ini.c_str(), 1);
  target_ = "QMF";
  for (int i = 0; i < 3; ++i) PutOneMessage(Req() + ".DEAD", "an earlier dead letter");
  PutOneMessage(Req(), "not a packet at all");
  {
    auto serve = Serve({"--workers", "1"}, "full.log");
    auto call = Call("ECHO", {"n=7"}, "full.call");
    EXPECT_EQ(call->Wait(), 0) << call->Output() << serve->Output();
    EXPECT_EQ(Depth(Req()), 1);  // the message that is no request stays
    // Room again: it goes to the dead-letter queue at its next try.
    EXPECT_EQ(Tool({"queue", "get", target_, Req() + ".DEAD", "--out", File("taken")}), 0);
    EXPECT_TRUE(WaitFor([&] { return Depth(Req()) == 0; })) << serve->Output();
    EXPECT_EQ(Depth(Req() + ".DEAD"), 3);
    serve->Signal(SIGTERM);
    EXPECT_EQ(serve->Wait(), 0) << serve->Output();
    EXPECT_EQ(Count(serve->Output(), "cannot be dead-lettered: " + Req() + ".DEAD is full"), 1u) << serve->Output();
    EXPECT_NE(serve->Output().find("served 1 request(s): 1 answered"), std::string::npos) << serve->Output();
    EXPECT_NE(serve->Output().find(" 1 dead letter(s)"), std::string::npos) << serve->Output();
  }
  setenv("OMRAMQ_CONFIG", saved.c_str(), 1);
}

// What a program logs and prints while serving reaches the serve log, each line tagged with its
// request, control bytes escaped, and no more than a bounded amount of it per request.
TEST_F(ServeTest, ProgramLinesGoToTheServeLogTaggedAndBounded) {
  auto serve = Serve({"--workers", "1"}, "chatty.log");
  EXPECT_EQ(Call("CHATTY", {"n=5"}, "chatty1")->Wait(), 0);
  EXPECT_EQ(Call("CHATTY", {"n=6", "bulk=200000"}, "chatty2")->Wait(), 0);
  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait(), 0) << serve->Output();
  std::string log = serve->Output();
  for (const char* line :
       {" for CHATTY: log: [level 10000] CHATTY: checking account 5\n", " for CHATTY: output: printed on stdout\n",
        " for CHATTY: output: written on stderr\\x1b[31m\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " not in:\n" << log;
  EXPECT_NE(log.find("more bytes of log and output left out"), std::string::npos) << log.substr(0, 2000);
  EXPECT_LT(log.size(), 100000u);  // 200 kB written, at most 64 KiB kept
}

// A request's pieces are bounded in number, bytes and time: a sender that trickles its pieces
// (each within the 5 s the next piece is waited for) holds a slot no longer than the assembly
// time, and each request past a bound is dead-lettered with its reason while the server goes on.
TEST_F(ServeTest, RequestsInPiecesAreBoundedInCountBytesAndTime) {
  auto serve = Serve({"--workers", "1", "--assembly", "2", "--max-pieces", "100", "--max-request", "1"}, "bounds.log");
  // The pieces of a packet of `bodyBytes` as the packet library cuts them in a size mode (4: 3,958
  // body bytes a piece, 32: 31,874).
  auto pieces = [](size_t bodyBytes, const char* serial, const char* sizeMode) {
    void* h = nullptr;
    VEXAOP_Init(&h);
    VEXAOP_BeginWrite(h);
    VEXAOP_SetSystemParam(h, VEXA_PARAM_SERVICE_NAME, "ECHO");
    VEXAOP_SetSystemParam(h, VEXA_PARAM_SERIAL, serial);
    VEXAOP_SetSystemParam(h, VEXA_PARAM_SIZE_MODE, sizeMode);
    VEXAOP_SetValueStr(h, "pad", std::string(bodyBytes, 'p').c_str());
    VEXAOP_EndWrite(h);
    std::vector<std::string> out;
    std::vector<char> buf(40000);
    for (int k = 0;; ++k) {
      int len = 0;
      if (VEXAOP_FetchVEXAPacket(h, buf.data(), &len, k) != 0) break;
      out.emplace_back(buf.data(), static_cast<size_t>(len));
    }
    VEXAOP_Exit(h);
    return out;
  };
  OMRA_HCONN h = -1;
  int cc = 0, rs = 0;
  OMRA_Conn(target_.c_str(), &h, &cc, &rs);
  ASSERT_EQ(cc, OMRA_CC_OK) << "reason " << rs;
  auto put = [&](const std::string& msgId, int k, const std::string& data) {
    OMRA_OD od{};
    od.iObjectType = OMRA_OT_Q;
    std::snprintf(od.strObjectName, sizeof od.strObjectName, "%s", Req().c_str());
    OMRA_MD md{};
    std::snprintf(md.strMsgId, sizeof md.strMsgId, "%s", msgId.c_str());
    std::snprintf(md.strCorrelId, sizeof md.strCorrelId, "%d", k);
    md.iPriority = 5;
    OMRA_PMO pmo{};
    OMRA_Put1(h, &od, &md, &pmo, static_cast<long>(data.size()), data.data(), &cc, &rs);
    EXPECT_EQ(cc, OMRA_CC_OK) << "reason " << rs;
  };
  // Six pieces, one every 900 ms: the last is due 4.5 s after the first, well past the 2 s.
  auto trickled = pieces(20000, "trickle-1", "4");
  ASSERT_EQ(trickled.size(), 6u);
  for (int k = 0; k < 6; ++k) {
    if (k) std::this_thread::sleep_for(std::chrono::milliseconds(900));
    put("TRICKLE", k, trickled[static_cast<size_t>(k)]);
  }
  for (auto [id, size, mode] :
       {std::tuple<std::string, size_t, const char*>{"MANY", 420000, "4"}, {"LARGE", 1100000, "32"}}) {
    auto all = pieces(size, id.c_str(), mode);
    for (size_t k = 0; k < all.size(); ++k) put(id, static_cast<int>(k), all[k]);
  }
  OMRA_Disconn(&h, 0, &cc, &rs);
  // The server goes on: a request after them is answered.
  EXPECT_EQ(Call("ECHO", {"n=1"}, "after")->Wait(), 0);
  std::string list;
  EXPECT_TRUE(WaitFor([&] {
    Tool({"queue", "dead", "list", target_, Req() + ".DEAD"}, &list);
    return Count(list, "LARGE") > 0;
  })) << list;
  for (const char* reason : {"packet incomplete 2000 ms after its first piece", "packet has more than 100 pieces",
                             "makes the packet larger than 1048576 bytes"})
    EXPECT_NE(list.find(reason), std::string::npos) << reason << " not in:\n" << list;
  // Every piece of them follows them there, the trickled request's last one too, which came
  // after it was dead-lettered: nothing is left on the request queue.
  EXPECT_TRUE(WaitFor([&] { return Depth(Req()) == 0; })) << serve->Output();
  Tool({"queue", "dead", "list", target_, Req() + ".DEAD"}, &list);
  for (const char* all : {"TRICKLE  6 piece(s)", "MANY  107 piece(s)", "LARGE  35 piece(s)"})
    EXPECT_NE(list.find(all), std::string::npos) << all << " not in:\n" << list;
}

// A datagram socket of the test's own standing for the service manager's (NOTIFY_SOCKET): a
// path in the test's folder, or an abstract name ("@...").
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  // Every datagram received until one contains `until` (true), or limitMs passed (false).
  bool Until(const std::string& until, std::vector<std::string>* got, int limitMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      got->emplace_back(buf, static_cast<size_t>(n));
      if (got->back().find(until) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Started as a systemd service of Type=notify with a watchdog: READY=1 once it takes requests
// (its workers up, its presence record there), WATCHDOG=1 at half the watchdog's time, and
// STOPPING=1 when a signal stops it; nothing else before READY, nothing after STOPPING.
TEST_F(ServeTest, TellsTheServiceManagerReadyWatchdogAndStopping) {
  for (const std::string& name : {File("notify"), "@vexa-serve-test-" + std::to_string(getpid())}) {
    SCOPED_TRACE(name);
    NotifySocket manager(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    setenv("WATCHDOG_USEC", "400000", 1);  // pinged each 200 ms
    auto serve = Serve({"--workers", "2", "-v"}, "notify.log");
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    std::vector<std::string> got;
    ASSERT_TRUE(manager.Until("READY=1", &got)) << serve->Output();
    EXPECT_EQ(got.size(), 1u) << got[0];
    EXPECT_EQ(serve->Children().size(), 2u);  // both workers are up
    // Where libsystemd's headers are, so is the library: it speaks for the server.
#if __has_include(<systemd/sd-daemon.h>)
    const char* through = "telling the service manager through libsystemd's sd_notify";
#else
    const char* through = "telling the service manager through its socket directly";
#endif
    EXPECT_NE(serve->Output().find(through), std::string::npos) << serve->Output();
    std::string out;
    EXPECT_EQ(Tool({"call", target_, Req(), Ans(), "--service", "ECHO", "--wait", "20000"}, &out), 0) << out;
    got.clear();
    // Pinged again and again while it serves.
    ASSERT_TRUE(manager.Until("WATCHDOG=1", &got) && manager.Until("WATCHDOG=1", &got)) << serve->Output();
    serve->Signal(SIGTERM);
    got.clear();
    ASSERT_TRUE(manager.Until("STOPPING=1", &got)) << serve->Output();
    EXPECT_EQ(serve->Wait(), 0) << serve->Output();
    for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], "WATCHDOG=1");
    std::vector<std::string> after;
    EXPECT_FALSE(manager.Until("=", &after, 300)) << after[0];
  }
}

// --log-format json: every line (stdout and stderr) one JSON object with its time (RFC 3339,
// milliseconds), level, event and message, and the request's fields where they apply.
TEST_F(ServeTest, JsonLogIsOneObjectALineWithTheRequestsFields) {
  auto serve = Serve({"--workers", "1", "--log-format", "json", "-v", "--max-backouts", "1"}, "json.log");
  std::string out;
  EXPECT_EQ(Tool({"call", target_, Req(), Ans(), "--service", "ECHO", "--wait", "20000", "n=1"}, &out), 0) << out;
  EXPECT_EQ(Tool({"call", target_, Req(), Ans(), "--service", "CHATTY", "--wait", "20000"}, &out), 0) << out;
  EXPECT_EQ(Tool({"call", target_, Req(), Ans(), "--service", "NOPE", "--wait", "20000"}, &out), 3) << out;
  EXPECT_EQ(Tool({"call", target_, Req(), Ans(), "--service", "CRASH", "--wait", "20000"}, &out), 3) << out;
  serve->Signal(SIGTERM);
  ASSERT_EQ(serve->Wait(), 0) << serve->Output();
  std::map<std::string, std::vector<nlohmann::json>> events;
  std::istringstream lines(serve->Output());
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    EXPECT_TRUE(j["time"].is_string() && std::regex_match(j["time"].get<std::string>(), time)) << line;
    EXPECT_TRUE(j["level"] == "error" || j["level"] == "warning" || j["level"] == "info" || j["level"] == "debug")
        << line;
    EXPECT_TRUE(j["message"].is_string()) << line;
    ASSERT_TRUE(j["event"].is_string()) << line;
    events[j["event"]].push_back(j);
  }
  for (const char* e : {"serving", "worker_started", "request_taken", "program_started", "request_answered",
                        "program_output", "no_program", "request_dead_lettered", "stopping", "summary"})
    EXPECT_EQ(events.count(e), 1u) << e << " missing in:\n" << serve->Output();
  if (HasFailure()) return;
  const nlohmann::json& answered = events["request_answered"][0];
  EXPECT_EQ(answered["service"], "ECHO");
  EXPECT_TRUE(answered["serial"].is_string() && answered["duration_ms"].is_number()) << answered;
  EXPECT_FALSE(answered.contains("errno")) << answered;
  EXPECT_EQ(events["no_program"][0]["errno"], -1);
  EXPECT_EQ(events["request_dead_lettered"][0]["errno"], -2);
  EXPECT_EQ(events["request_dead_lettered"][0]["service"], "CRASH");
  EXPECT_EQ(events["program_output"][0]["service"], "CHATTY");
  EXPECT_NE(events["summary"][0]["message"].get<std::string>().find("served 4 request(s)"), std::string::npos);
}

// Under systemd (JOURNAL_STREAM names the log's file) the journal stamps each line: the text log
// leaves out its own timestamp and keeps the rest of each line.
TEST_F(ServeTest, TextLogLeavesTheTimeToTheJournal) {
  std::ofstream(File("journal.log")).flush();
  struct stat st {};
  ASSERT_EQ(stat(File("journal.log").c_str(), &st), 0);
  std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  auto serve = Serve({"--workers", "1", "--count", "1"}, "journal.log");
  unsetenv("JOURNAL_STREAM");
  std::string out;
  EXPECT_EQ(Tool({"call", target_, Req(), Ans(), "--service", "NOPE", "--wait", "20000"}, &out), 3) << out;
  ASSERT_EQ(serve->Wait(), 0) << serve->Output();
  std::string log = serve->Output();
  EXPECT_EQ(log.rfind("serving " + Req() + " on ", 0), 0u) << log;
  EXPECT_NE(log.find("\nrequest "), std::string::npos) << log;
  EXPECT_NE(log.find(": error answer -1: no program serves 'NOPE'\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nserved 1 request(s): "), std::string::npos) << log;
}

// One HTTP exchange with 127.0.0.1:port: sends request, returns all the server sent before it
// closed (bounded: 10 s).
std::string Http(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    if (!request.empty()) {
      EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    }
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

// --metrics: GET /metrics counts what the server did (Prometheus text format), GET /health says
// whether it takes requests, and nothing else is answered: other methods and paths, a request
// past the size bound, a client that sends nothing (closed, and the next one served).
TEST_F(ServeTest, MetricsAndHealthOverHttpAndNothingElse) {
  auto serve = Serve({"--workers", "1", "--metrics", "127.0.0.1:0"}, "metrics.log");
  std::smatch m;
  std::string log = serve->Output();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(metrics and health on http://127\.0\.0\.1:(\d+)/)"))) << log;
  int port = std::stoi(m[1]);
  std::string out;
  EXPECT_EQ(Tool({"call", target_, Req(), Ans(), "--service", "ECHO", "--wait", "20000"}, &out), 0) << out;
  EXPECT_EQ(Tool({"call", target_, Req(), Ans(), "--service", "NOPE", "--wait", "20000"}, &out), 3) << out;
  // Three runs that crash: two backed out, the third given up.
  EXPECT_EQ(Tool({"call", target_, Req(), Ans(), "--service", "CRASH", "--wait", "20000"}, &out), 3) << out;
  std::string metrics = Http(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(metrics.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << metrics;
  EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << metrics;
  std::string q = "queue=\"" + Req() + "\"", label = "{" + q + "} ";
  auto svc = [&](const char* service, const char* outcome) {
    return "vexa_serve_requests_total{" + q + ",service=\"" + service + "\",outcome=\"" + outcome + "\"} ";
  };
  for (const std::string& line :
       {"vexa_serve_up" + label + "1", "vexa_serve_workers" + label + "1",
        "vexa_serve_requests_taken_total" + label + "5", "vexa_serve_answers_total" + label + "3",
        "vexa_serve_error_answers_total" + label + "2", "vexa_serve_backouts_total" + label + "2",
        "vexa_serve_worker_restarts_total" + label + "3", "vexa_serve_queue_reachable" + label + "1",
        svc("ECHO", "answered") + "1", svc("NOPE", "no_program") + "1", svc("CRASH", "crashed") + "2",
        svc("CRASH", "dead_lettered") + "1", svc("CRASH", "answered") + "0",
        "vexa_serve_request_duration_seconds_count{" + q + ",service=\"ECHO\"} 1",
        "vexa_serve_request_duration_seconds_bucket{" + q + ",service=\"CRASH\",le=\"+Inf\"} 3",
        "vexa_serve_queue_depth{" + q + ",role=\"request\",name=\"" + Req() + "\"} 0",
        "vexa_serve_queue_depth{" + q + ",role=\"dead_letter\",name=\"" + Req() + ".DEAD\"} 1",
        std::string("# TYPE vexa_serve_answers_total counter"),
        std::string("# TYPE vexa_serve_request_duration_seconds histogram")})
    EXPECT_NE(metrics.find("\n" + line + "\n"), std::string::npos) << line << " not in:\n" << metrics;
  EXPECT_NE(metrics.find("\nvexa_serve_build_info{" + q + ",version=\""), std::string::npos) << metrics;
  // Prometheus's own checker accepts the page.
  std::ofstream(File("metrics.txt")) << metrics.substr(metrics.find("\r\n\r\n") + 4);
  std::string check = "promtool check metrics < " + File("metrics.txt") + " > " + File("promtool.out") + " 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << ReadAll(File("promtool.out"));
  std::string health = Http(port, "GET /health HTTP/1.1\r\n\r\n");
  EXPECT_NE(health.find("Content-Type: application/json"), std::string::npos) << health;
  EXPECT_NE(health.find("\r\n\r\n{\"status\":\"serving\",\"queue\":\"" + Req() + "\",\"queue_reachable\":true,"),
            std::string::npos)
      << health;
  struct Case {
    std::string request, status;
  };
  for (const Case& c : std::vector<Case>{
           {"GET /health HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
           {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
           {"GET /etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
           {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"GET /metrics HTTP/1.1\r\nX: " + std::string(8000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
           {"", "HTTP/1.1 408 Request Timeout"},  // nothing sent: closed after the time bound
       }) {
    SCOPED_TRACE(c.request.substr(0, 40));
    std::string reply = Http(port, c.request);
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply.substr(0, 300);
  }
  // While it drains it is no longer healthy (a program of 1.5 s keeps it draining).
  auto slow = Call("ECHO", {"ms=1500"}, "slow.out");
  EXPECT_TRUE(WaitFor([&] {
    return Http(port, "GET /metrics HTTP/1.1\r\n\r\n").find("vexa_serve_workers_busy" + label + "1") !=
           std::string::npos;
  }));
  serve->Signal(SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return Http(port, "GET /health HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 503", 0) == 0; }));
  EXPECT_EQ(slow->Wait(), 0) << slow->Output();
  EXPECT_EQ(serve->Wait(), 0) << serve->Output();
}
