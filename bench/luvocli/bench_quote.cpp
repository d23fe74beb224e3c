// Quote client speed: decoding push frames into the pool, the latency from the simulator's send
// to the host's receive callback beside a bare loopback one-way latency of the same bytes, and the
// sustained push rate a counting callback receives without loss.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ZqQuotCliPool.h"
#include "luvocli.h"
#include "quotesim/QuoteSim.h"
#include "../../tests/luvocli/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Frames of 20 items over 1,000 instruments with the masks of an ordinary tick: the changed
// trade fields and five levels a side.
std::vector<std::string> TypicalFrames(int frames) {
  std::vector<std::string> out;
  quotesim::Quote q;
  q.asks = q.bids = 5;
  for (int f = 0; f < frames; ++f) {
    std::string body;
    for (int i = 0; i < 20; ++i) {
      q.market = 'S';
      q.id = "in" + std::to_string((f * 20 + i) % 1000);
      q.last = 1000 + i;
      q.volume = f;
      AppendItem(&body, q, 0x80, 0x02 | 0x04 | 0x08 | 0x10);
    }
    quotesim::EndPush(&body, uint32_t(f + 1));
    out.push_back(body);
  }
  return out;
}

void BM_DecodePushFrames(benchmark::State& state) {
  auto bodies = TypicalFrames(500);
  luvo::CZqQuotCliPool pool;
  luvo::CZipData frame;
  size_t i = 0;
  int64_t items = 0;
  for (auto _ : state) {
    const std::string& b = bodies[i++ % bodies.size()];
    frame.clear();
    frame.push_back(b.data(), int(b.size()));
    frame.SetFuncCode(luvo::kQuotePushCode);
    items += pool.GetRecvFivQuotbuf(frame);
  }
  state.counters["items/s"] = benchmark::Counter(double(items), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodePushFrames);

// --- end to end through the exports -------------------------------------------------------

std::atomic<int64_t> g_received{0};
std::atomic<int64_t> g_lastArrival{0};
std::mutex g_latMu;
std::vector<int64_t> g_arrivals;

int OnRecv(const char*, int count, void*) {
  int64_t now = NowNs();
  g_received += count;
  std::lock_guard<std::mutex> lock(g_latMu);
  g_arrivals.push_back(now);
  return 0;
}

struct Client {
  quotesim::Server sim;
  bool ok = false;
  Client() {
    ok = sim.Start();
    std::string host = "127.0.0.1";
    SetOnFtmdRecv(OnRecv, nullptr);
    SetLinkParam(0, host.data(), sim.Port());
    ok = ok && InitComm() == 0;
    std::string ids = "Scu2409";
    ok = ok && AddSubScribe(ids.data()) == 0 && sim.WaitReceived(1, 5000);
  }
};

Client& TheClient() {
  static Client c;
  return c;
}

// One push item for the cu2409 instrument with the given masks and levels, terminator and trailer.
std::string OneItemPush(uint8_t mask2, int levels) {
  std::string body;
  quotesim::Quote q;
  q.market = 'S';
  q.id = "cu2409";
  q.asks = q.bids = levels;
  AppendItem(&body, q, 0x80, mask2);
  quotesim::EndPush(&body, 1);
  return body;
}

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return double(v[size_t(p * double(v.size() - 1))]);
}

void BM_PushLatency(benchmark::State& state) {
  Client& c = TheClient();
  if (!c.ok) return state.SkipWithError("client did not start");
  std::string body = OneItemPush(0x08, 0);
  std::vector<int64_t> lat, bare;
  for (auto _ : state) {
    lat.clear();
    {
      std::lock_guard<std::mutex> lock(g_latMu);
      g_arrivals.clear();
    }
    const int n = 10000;
    for (int i = 0; i < n; ++i) {
      int64_t before = NowNs();
      size_t seen;
      { std::lock_guard<std::mutex> lock(g_latMu); seen = g_arrivals.size(); }
      c.sim.PushRaw(body);
      // Paced: the next push waits for this one to arrive (bounded).
      for (auto until = Clock::now() + std::chrono::milliseconds(100); Clock::now() < until;) {
        std::lock_guard<std::mutex> lock(g_latMu);
        if (g_arrivals.size() > seen) {
          lat.push_back(g_arrivals.back() - before);
          break;
        }
      }
    }
  }
  // Bare loopback: the same bytes one way over a TCP pair, send to recv.
  {
    auto [s, r] = luvotest::LoopbackPair();
    std::string wire = quotesim::EncodeFrame(0x12345, body, quotesim::Packing::kPlain);
    // A receiving thread blocked in recv, as the client's receive thread is: one way, one wake.
    std::atomic<int64_t> gotAt{0};
    std::thread reader([&] {
      std::vector<char> buf(wire.size());
      for (int i = 0; i < 10000; ++i) {
        size_t got = 0;
        while (got < wire.size()) {
          ssize_t k = ::recv(r, buf.data() + got, buf.size() - got, 0);
          if (k <= 0) return;
          got += size_t(k);
        }
        gotAt.store(NowNs());
      }
    });
    for (int i = 0; i < 10000; ++i) {
      int64_t before = NowNs();
      gotAt.store(0);
      ::send(s, wire.data(), wire.size(), 0);
      while (gotAt.load() == 0) {
      }
      bare.push_back(gotAt.load() - before);
    }
    reader.join();
    ::close(r);
    ::close(s);
  }
  state.counters["p50_us"] = Percentile(lat, 0.5) / 1000;
  state.counters["p99_us"] = Percentile(lat, 0.99) / 1000;
  state.counters["bare_p50_us"] = Percentile(bare, 0.5) / 1000;
  state.counters["bare_p99_us"] = Percentile(bare, 0.99) / 1000;
  state.counters["delivered"] = double(lat.size());
}
BENCHMARK(BM_PushLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SustainedPushes(benchmark::State& state) {
  Client& c = TheClient();
  if (!c.ok) return state.SkipWithError("client did not start");
  std::string body = OneItemPush(0x0e, 5);
  const int n = 100000;
  int64_t lost = 0;
  double seconds = 0;
  for (auto _ : state) {
    int64_t start = g_received.load();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) c.sim.PushRaw(body);
    for (int w = 0; w < 3000 && g_received.load() - start < n; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    lost = n - (g_received.load() - start);
  }
  state.counters["pushes/s"] = double(n) / seconds;
  state.counters["lost"] = double(lost);
}
BENCHMARK(BM_SustainedPushes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
