// The client library against a real `vexa serve` over the SQLite queue: many calls in flight
// from several threads, answers matched to their calls, and calls that give up taking their
// request back or dropping its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "packetop.h"
#include "proc.h"
#include "vexacall.h"

using namespace omraxa_test;
using serve_test::Proc;
namespace fs = std::filesystem;

namespace {

const std::string kProgs = TEST_PROGRAMS;

// A written request packet with the given fields.
struct Request {
  void* h = nullptr;
  Request(std::initializer_list<std::pair<const char*, std::string>> fields) {
    VEXAOP_Init(&h);
    VEXAOP_BeginWrite(h);
    for (auto& [n, v] : fields) VEXAOP_SetValueStr(h, n, v.c_str());
    VEXAOP_EndWrite(h);
  }
  ~Request() { VEXAOP_Exit(h); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
};

// A field of an answer's comm area.
std::string Field(const vexacall_answer& a, const char* name) {
  void* h = nullptr;
  VEXAOP_Init(&h);
  VEXAOP_SetCommArea(h, a.comm_area);
  char value[256] = "";
  VEXAOP_GetValue(h, name, value, sizeof value - 1);
  VEXAOP_Exit(h);
  return value;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SqliteSite();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    base_ = "C" + std::to_string(std::hash<std::string>()(name) % 100000);
    dir_ = fs::temp_directory_path() / ("client_" + std::to_string(getpid()) + "_" + base_);
    fs::create_directories(dir_);
    for (const std::string& q : {Req(), Ans()}) Tool({"queue", "empty", "QM1", q});
  }
  void TearDown() override {
    Tool({"host", "remove-cwa", "--cwa", "client-test-" + base_});
    fs::remove_all(dir_);
  }
  std::string Req() const { return base_ + ".REQ"; }
  std::string Ans() const { return base_ + ".ANS"; }

  int Tool(std::vector<std::string> args, std::string* out = nullptr) {
    Proc p(std::move(args), dir_ + "/tool.out");
    int rc = p.Wait();
    if (out) *out = p.Output();
    return rc;
  }
  long Depth(const std::string& queue) {
    std::string out;
    return Tool({"queue", "depth", "QM1", queue}, &out) == 0 ? std::atol(out.c_str()) : -1;
  }
  std::unique_ptr<Proc> Serve(int workers) {
    auto p = std::make_unique<Proc>(
        std::vector<std::string>{"serve", "QM1", Req(), Ans(), "--workers", std::to_string(workers), "--cwa",
                                 "client-test-" + base_, "--program", "ECHO=" + kProgs + ":ECHO"},
        dir_ + "/serve.log");
    EXPECT_TRUE(WaitFor([&] { return p->Output().find("serving ") != std::string::npos; })) << p->Output();
    return p;
  }
  vexacall_client* Open() {
    vexacall_client* c = nullptr;
    char why[512];
    EXPECT_EQ(vexacall_open("QM1", Req().c_str(), Ans().c_str(), nullptr, &c, why, sizeof why), VEXACALL_OK) << why;
    return c;
  }

  std::string base_, dir_;
};

// Eight threads, each with eight calls in flight on one client: every answer reaches its own call.
TEST_F(ClientTest, ManyCallsInFlightFromThreadsGetTheirOwnAnswers) {
  auto serve = Serve(2);
  vexacall_client* client = Open();
  ASSERT_NE(client, nullptr);
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        std::vector<vexacall_call*> calls;
        for (int k = 0; k < 8; ++k) {
          Request req({{"n", std::to_string(t * 1000 + round * 10 + k)}});
          vexacall_call* c = nullptr;
          EXPECT_EQ(vexacall_start(client, "ECHO", req.h, 30000, 0, &c), VEXACALL_PENDING) << vexacall_why(c);
          calls.push_back(c);
        }
        for (int k = 0; k < 8; ++k) {
          vexacall_call* c = calls[static_cast<size_t>(k)];
          EXPECT_EQ(vexacall_wait(c, -1), VEXACALL_OK) << vexacall_why(c);
          if (const vexacall_answer* a = vexacall_answer_of(c))
            right += Field(*a, "n") == std::to_string(t * 1000 + round * 10 + k);
          vexacall_free(c);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), 8 * 4 * 8);
  vexacall_close(client);
  EXPECT_EQ(Depth(Ans()), 0);
}

// An error answer, and the failures that never reach a server, each with its own code.
TEST_F(ClientTest, ErrorsHaveCodesAndCauses) {
  auto serve = Serve(1);
  vexacall_client* client = Open();
  ASSERT_NE(client, nullptr);
  vexacall_call* c = nullptr;
  EXPECT_EQ(vexacall_invoke(client, "NOSUCH", nullptr, 20000, 0, &c), VEXACALL_ERROR_ANSWER) << vexacall_why(c);
  ASSERT_NE(vexacall_answer_of(c), nullptr);
  EXPECT_EQ(vexacall_answer_of(c)->error_number, -1);
  EXPECT_NE(std::string(vexacall_why(c)).find("no program serves"), std::string::npos) << vexacall_why(c);
  vexacall_free(c);

  struct Case {
    const char* service;
    int timeoutMs;
    int want;
  } cases[] = {
      {nullptr, 1000, VEXACALL_BAD_ARGUMENT},
      {"", 1000, VEXACALL_BAD_ARGUMENT},
      {"TOOLONGNAME", 1000, VEXACALL_BAD_ARGUMENT},
      {"ECHO", 0, VEXACALL_BAD_ARGUMENT},
  };
  for (const Case& k : cases) {
    vexacall_call* bad = nullptr;
    EXPECT_EQ(vexacall_start(client, k.service, nullptr, k.timeoutMs, 0, &bad), k.want)
        << (k.service ? k.service : "(null)");
    EXPECT_EQ(vexacall_status(bad), k.want);
    EXPECT_STRNE(vexacall_why(bad), "");
    EXPECT_EQ(vexacall_answer_of(bad), nullptr);
    vexacall_free(bad);
  }
  EXPECT_EQ(Depth(Req()), 0);
  vexacall_close(client);

  char why[256];
  vexacall_client* none = nullptr;
  EXPECT_EQ(vexacall_open("NOSUCHQM", "A", "B", nullptr, &none, why, sizeof why), VEXACALL_UNREACHABLE);
  EXPECT_NE(std::string(why).find("NOSUCHQM"), std::string::npos) << why;
}

// No server reads the queue: the call fails within about a second and sends nothing, unless
// asked to queue anyway; then a time-out or a cancel takes the request back.
TEST_F(ClientTest, WithoutAServerCallsFailFastOrAreTakenBack) {
  vexacall_client* client = Open();
  ASSERT_NE(client, nullptr);
  vexacall_call* c = nullptr;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vexacall_invoke(client, "ECHO", nullptr, 30000, 0, &c), VEXACALL_NO_SERVER);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // a hang, not a speed check
  EXPECT_NE(std::string(vexacall_why(c)).find("no live server reads " + Req()), std::string::npos) << vexacall_why(c);
  vexacall_free(c);
  EXPECT_EQ(Depth(Req()), 0);

  EXPECT_EQ(vexacall_invoke(client, "ECHO", nullptr, 300, VEXACALL_QUEUE_ANYWAY, &c), VEXACALL_TIMED_OUT);
  EXPECT_NE(std::string(vexacall_why(c)).find("taken back"), std::string::npos) << vexacall_why(c);
  vexacall_free(c);
  EXPECT_EQ(vexacall_start(client, "ECHO", nullptr, 30000, VEXACALL_QUEUE_ANYWAY, &c), VEXACALL_PENDING);
  EXPECT_EQ(vexacall_cancel(c), VEXACALL_CANCELLED);
  EXPECT_EQ(vexacall_wait(c, 0), VEXACALL_CANCELLED);
  vexacall_free(c);
  // Closing ends a call still waiting, and takes its request back too.
  EXPECT_EQ(vexacall_start(client, "ECHO", nullptr, 30000, VEXACALL_QUEUE_ANYWAY, &c), VEXACALL_PENDING);
  vexacall_close(client);
  EXPECT_EQ(vexacall_status(c), VEXACALL_CLOSED);
  vexacall_free(c);
  EXPECT_EQ(Depth(Req()), 0);
}

// A call cancelled while a server runs its request: the answer, when it comes, is taken and
// dropped, not left on the answer queue; the next call gets its own answer.
TEST_F(ClientTest, ALateAnswerIsDropped) {
  auto serve = Serve(1);
  vexacall_client* client = Open();
  ASSERT_NE(client, nullptr);
  std::string started = dir_ + "/started";
  Request slow({{"n", "1"}, {"ms", "800"}, {"started", started}});
  vexacall_call* c = nullptr;
  ASSERT_EQ(vexacall_start(client, "ECHO", slow.h, 30000, 0, &c), VEXACALL_PENDING);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(started); }));
  EXPECT_EQ(vexacall_cancel(c), VEXACALL_CANCELLED);
  EXPECT_NE(std::string(vexacall_why(c)).find("answer will be dropped"), std::string::npos) << vexacall_why(c);
  vexacall_free(c);
  Request next({{"n", "2"}});
  ASSERT_EQ(vexacall_invoke(client, "ECHO", next.h, 30000, 0, &c), VEXACALL_OK) << vexacall_why(c);
  EXPECT_EQ(Field(*vexacall_answer_of(c), "n"), "2");
  vexacall_free(c);
  EXPECT_TRUE(WaitFor([&] { return Depth(Ans()) == 0; }, 10000)) << "the late answer was left on the queue";
  vexacall_close(client);
}

// The C++ layer: a call's answer, and the cause of a failed open as an exception.
TEST_F(ClientTest, CppLayer) {
  auto serve = Serve(1);
  vexa::call::Client client("QM1", Req(), Ans());
  Request req({{"n", "42"}});
  vexa::call::Call call = client.Invoke("ECHO", req.h, 20000);
  ASSERT_EQ(call.Status(), VEXACALL_OK) << call.Why();
  EXPECT_EQ(Field(call.Answer(), "n"), "42");
  EXPECT_THROW(vexa::call::Client("NOSUCHQM", "A", "B"), std::runtime_error);
}

}  // namespace
