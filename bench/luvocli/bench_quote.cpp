// Quote client speed: decoding push frames into the pool, the latency from the simulator's send
// to the host's receive callback beside a bare loopback one-way latency of the same bytes, and the
// sustained push rate a counting callback receives without loss.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ZqQuotCliPool.h"
#include "ZqThread.h"
#include "luvocli.h"
#include "quotesim/QuoteSim.h"
#include "../../tests/luvocli/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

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

// Arrival times of the latency run, written by whichever thread receives (the client's callback
// thread or the bare reader) into slots claimed by one atomic counter: no lock on the path.
struct Arrivals {
  std::vector<int64_t> at;
  std::atomic<size_t> count{0};
  std::atomic<bool> on{false};
  void Reset(size_t n) {
    on.store(false);
    at.assign(n, 0);
    count.store(0);
    on.store(true);
  }
  void Mark(int64_t now) {
    if (!on.load(std::memory_order_acquire)) return;
    size_t i = count.load(std::memory_order_relaxed);
    if (i < at.size()) {
      at[i] = now;
      count.store(i + 1, std::memory_order_release);
    }
  }
};
Arrivals g_client;

int OnRecv(const char*, int count, void*) {
  g_client.Mark(NowNs());
  g_received += count;
  return 0;
}

struct Client {
  std::unique_ptr<quotesim::Server> sim = std::make_unique<quotesim::Server>();
  bool ok = false;
  Client() {
    ok = sim->Start();
    std::string host = "127.0.0.1";
    SetOnFtmdRecv(OnRecv, nullptr);
    SetLinkParam(0, host.data(), sim->Port());
    ok = ok && InitComm() == 0;
    std::string ids = "Scu2409";
    ok = ok && AddSubScribe(ids.data()) == 0 && sim->WaitReceived(1, 5000);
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

constexpr int kWarmup = 1000;
constexpr int kMeasured = 10000;

// Sends kWarmup + kMeasured messages with `send`, paced the same way for both paths: after each
// send the sender sleeps (it never spins, so it does not take a core from the receiving threads)
// in 50 us steps until the message has arrived, at most 100 ms. Returns the one-way latencies of
// the measured messages (send start to the receiver's timestamp); warm-up messages are dropped.
template <class Send>
std::vector<int64_t> PacedRun(Arrivals& arrivals, Send send) {
  const int total = kWarmup + kMeasured;
  std::vector<int64_t> sentAt(size_t(total), 0), lat;
  arrivals.Reset(size_t(total));
  for (int i = 0; i < total; ++i) {
    sentAt[size_t(i)] = NowNs();
    send();
    auto until = Clock::now() + std::chrono::milliseconds(100);
    do std::this_thread::sleep_for(std::chrono::microseconds(50));
    while (arrivals.count.load(std::memory_order_acquire) <= size_t(i) && Clock::now() < until);
    if (arrivals.count.load(std::memory_order_acquire) <= size_t(i)) break;  // lost or too late
  }
  arrivals.on.store(false);
  size_t got = arrivals.count.load(std::memory_order_acquire);
  for (size_t i = kWarmup; i < got; ++i) lat.push_back(arrivals.at[i] - sentAt[i]);
  return lat;
}

void BM_PushLatency(benchmark::State& state) {
  Client& c = TheClient();
  if (!c.ok) return state.SkipWithError("client did not start");
  std::string body = OneItemPush(0x08, 0);
  std::vector<int64_t> lat, bare;
  for (auto _ : state) {
    // Through the client: the simulator frames and sends the push; the callback stamps it.
    lat = PacedRun(g_client, [&] { c.sim->PushRaw(body); });

    // Bare loopback: the same frame bytes, framed per send the same way, one way over a TCP pair
    // to a thread blocked in recv, as the client's receive thread is.
    // Plain names, not a structured binding: the reader thread's lambda captures them.
    std::pair<int, int> pair = luvotest::LoopbackPair();
    int s = pair.first, r = pair.second;
    const size_t wireSize = quotesim::EncodeFrame(0x12345, body, quotesim::Packing::kPlain).size();
    Arrivals bareArrivals;
    std::thread reader([&] {
      std::vector<char> buf(wireSize);
      for (;;) {
        size_t got = 0;
        while (got < wireSize) {
          ssize_t k = ::recv(r, buf.data() + got, buf.size() - got, 0);
          if (k <= 0) return;
          got += size_t(k);
        }
        bareArrivals.Mark(NowNs());
      }
    });
    bare = PacedRun(bareArrivals, [&] {
      std::string wire = quotesim::EncodeFrame(0x12345, body, quotesim::Packing::kPlain);
      ::send(s, wire.data(), wire.size(), 0);
    });
    ::shutdown(s, SHUT_RDWR);
    reader.join();
    ::close(r);
    ::close(s);
  }
  state.counters["p50_us"] = Percentile(lat, 0.5) / 1000;
  state.counters["p99_us"] = Percentile(lat, 0.99) / 1000;
  state.counters["max_us"] = Percentile(lat, 1.0) / 1000;
  state.counters["bare_p50_us"] = Percentile(bare, 0.5) / 1000;
  state.counters["bare_p99_us"] = Percentile(bare, 0.99) / 1000;
  state.counters["delivered"] = double(lat.size());
}
BENCHMARK(BM_PushLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// The frame queue's hand-off alone, paced as above: a producer thread puts a frame and a
// consumer waiting in GetData stamps it; the client path crosses this once per push.
void BM_FrameQueueHandoff(benchmark::State& state) {
  std::vector<int64_t> lat;
  for (auto _ : state) {
    luvo::CListenQue queue;
    Arrivals arrivals;
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
      while (!stop.load()) {
        luvo::CZipData* f = nullptr;
        if (queue.GetData(f, 100) && f) {
          arrivals.Mark(NowNs());
          delete f;
        }
      }
    });
    lat = PacedRun(arrivals, [&] { queue.Put(new luvo::CZipData()); });
    stop.store(true);
    consumer.join();
  }
  state.counters["p50_us"] = Percentile(lat, 0.5) / 1000;
  state.counters["p99_us"] = Percentile(lat, 0.99) / 1000;
  state.counters["delivered"] = double(lat.size());
}
BENCHMARK(BM_FrameQueueHandoff)->Iterations(1)->Unit(benchmark::kMillisecond);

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
    for (int i = 0; i < n; ++i) c.sim->PushRaw(body);
    for (int w = 0; w < 3000 && g_received.load() - start < n; ++w)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    lost = n - (g_received.load() - start);
  }
  state.counters["pushes/s"] = double(n) / seconds;
  state.counters["lost"] = double(lost);
}
BENCHMARK(BM_SustainedPushes)->Iterations(1)->Unit(benchmark::kMillisecond);

// Server restarts: the simulator is stopped, stays away for `outage` ms, and comes back on the
// same port; measured is the time from its return to the first push delivered to the callback.
// The client's reconnect waits grow by 300 ms per failed attempt (0, 0, 0.3, 0.6 s ... after an
// outage of 500 ms the attempt that finds the server comes 0.9 s after the loss), so the figure
// is that schedule's remaining wait plus the login and the first push.
void BM_ReconnectAfterRestart(benchmark::State& state) {
  Client& c = TheClient();
  if (!c.ok) return state.SkipWithError("client did not start");
  const int outageMs = int(state.range(0));
  std::string body = OneItemPush(0x08, 0);
  std::vector<int64_t> back;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      uint16_t port = c.sim->Port();
      c.sim->Stop();
      for (int w = 0; w < 5000 && IsConneced() == 0; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(outageMs));
      quotesim::Options o;
      o.port = port;
      c.sim = std::make_unique<quotesim::Server>(o);
      if (!c.sim->Start()) return state.SkipWithError("the simulator could not take its port again");
      int64_t t0 = NowNs();
      int64_t start = g_received.load();
      while (g_received.load() == start && NowNs() - t0 < 10'000'000'000) {
        c.sim->PushRaw(body);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (g_received.load() == start) return state.SkipWithError("the client did not come back within 10 s");
      back.push_back(NowNs() - t0);
    }
  }
  state.counters["median_ms"] = Percentile(back, 0.5) / 1e6;
  state.counters["max_ms"] = Percentile(back, 1.0) / 1e6;
}
BENCHMARK(BM_ReconnectAfterRestart)->Arg(0)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
