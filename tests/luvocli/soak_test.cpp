// A trading day of server restarts, through the exports: the real simulator program is killed
// (SIGKILL) and stopped (SIGTERM) in turn, 20 times, each outage shorter than the reconnect
// schedule; the client must come back every time, lose no quote that the simulator sent, and
// keep its threads, open files and memory flat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "client_fixture.h"
#include "test_util.h"

using luvotest::ClientTest;

namespace {

// A port below the kernel's range of outgoing ports: the client's own connection attempts can
// then never be given this port and connect to themselves while the server is away.
uint16_t PortBelowOutgoingRange() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 200; ++i) {
    uint16_t p = uint16_t(10000 + rng() % uint32_t(std::max(1000, low - 10000)));
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = luvotest::Loopback(p);
    bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) return p;
  }
  return 0;
}

// What one simulator process counted: push frames begun and completed.
struct Sent {
  uint64_t begun = 0, completed = 0;
};
Sent ReadCounters(const std::string& path) {
  Sent s;
  std::ifstream in(path, std::ios::binary);
  uint64_t v[2] = {};
  if (in.read(reinterpret_cast<char*>(v), sizeof v)) s = {v[0], v[1]};
  return s;
}

struct Usage {
  size_t threads = 0, fds = 0;
  long rss_kb = 0;
};
Usage Measure() {
  Usage u;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++u.threads;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++u.fds;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::atol(line.c_str() + 6);
  return u;
}

class Simulator {
 public:
  bool Start(uint16_t port, const std::string& stats) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      std::string p = std::to_string(port);
      ::execl(QUOTESIM_COMMAND, QUOTESIM_COMMAND, "--port", p.c_str(), "--rate", "50", "--stats", stats.c_str(),
              "--seconds", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (luvotest::CanConnect(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  ~Simulator() { Stop(SIGKILL); }

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST_F(ClientTest, TwentyServerRestartsLoseNothingAndLeakNothing) {
  const uint16_t port = PortBelowOutgoingRange();
  ASSERT_NE(port, 0);
  char tmpl[] = "/tmp/luvosoakXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::string host = "127.0.0.1";
  ASSERT_EQ(api_.SetLinkParam(0, host.data(), port), 0);  // default fail-try count

  constexpr int kRestarts = 20;
  std::vector<std::string> stats;
  Usage warm;
  Simulator sim;
  for (int run = 0; run <= kRestarts; ++run) {
    SCOPED_TRACE("simulator run " + std::to_string(run));
    stats.push_back(dir + "/stats." + std::to_string(run));
    ASSERT_TRUE(sim.Start(port, stats.back()));
    if (run == 0) {
      ASSERT_EQ(api_.InitComm(), 0);
      std::string ids = "Scu2409";
      ASSERT_EQ(api_.AddSubScribe(ids.data()), 0);
    } else {
      ASSERT_TRUE(rec_.WaitCount(16, size_t(run), 20000)) << "not back after the restart";
    }
    // Quotes flow again before the next fault.
    size_t before = rec_.Records().size();
    ASSERT_TRUE(rec_.WaitRecords(before + 5, 20000));
    EXPECT_EQ(api_.IsConneced(), 0);
    if (run == 3) warm = Measure();
    if (run == kRestarts) break;
    sim.Stop(run % 2 == 0 ? SIGKILL : SIGTERM);
    ASSERT_TRUE(rec_.WaitCount(-205, size_t(run) + 1, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 50 * (run % 8)));  // the outage
  }
  Usage end = Measure();
  sim.Stop(SIGTERM);
  ASSERT_TRUE(rec_.WaitCount(-205, kRestarts + 1, 20000));
  EXPECT_EQ(api_.ExitComm(), 0);

  // Every push the simulators completed arrived, once: at least what they completed, at most what
  // they began (a push cut short by SIGKILL may or may not have reached the socket).
  Sent total;
  for (auto& path : stats) {
    Sent s = ReadCounters(path);
    total.begun += s.begun;
    total.completed += s.completed;
  }
  size_t received = rec_.Records().size();
  std::printf("%zu quotes received over %d server runs (%llu pushes completed, %llu begun)\n", received, kRestarts + 1,
              static_cast<unsigned long long>(total.completed), static_cast<unsigned long long>(total.begun));
  EXPECT_GE(received, total.completed);
  EXPECT_LE(received, total.begun);
  // "连接失败，接收线程退出" never came: the client did not give up.
  EXPECT_FALSE(rec_.HasMessage(
      -205, "\xc1\xac\xbd\xd3\xca\xa7\xb0\xdc\xa3\xac\xbd\xd3\xca\xd5\xcf\xdf\xb3\xcc\xcd\xcb\xb3\xf6"));
  EXPECT_EQ(end.threads, warm.threads);
  EXPECT_EQ(end.fds, warm.fds);
  EXPECT_LT(end.rss_kb - warm.rss_kb, 8 * 1024) << "resident memory grew";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
