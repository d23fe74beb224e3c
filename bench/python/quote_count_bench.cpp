// quote_count_bench HOST PORT IDS WARMUP SECONDS: the reference of quotes_bench.py. Logs in to a
// quote server through the client library's exports, subscribes IDS, and counts the quote records
// its data callback receives (a C callback that only counts). After WARMUP seconds it counts for
// SECONDS and prints "quotes N frames F seconds S quotes/s R".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "luvocli.h"

namespace {

std::atomic<long long> g_quotes{0}, g_frames{0};

int OnRecv(const char*, int count, void*) {
  g_quotes.fetch_add(count, std::memory_order_relaxed);
  g_frames.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: quote_count_bench HOST PORT IDS WARMUP SECONDS\n");
    return 2;
  }
  std::string host = argv[1], ids = argv[3];
  const double warmup = std::atof(argv[4]), seconds = std::atof(argv[5]);
  SetLinkParam(0, host.data(), std::atoi(argv[2]));
  SetLogTimeOut(10);
  SetFailTryCount(0);
  SetOnFtmdRecv(OnRecv, nullptr);
  if (InitComm() != 0) {
    std::fprintf(stderr, "cannot log in to %s:%s\n", argv[1], argv[2]);
    return 1;
  }
  if (AddSubScribe(ids.data()) != 0) {
    std::fprintf(stderr, "subscription refused\n");
    ExitComm();
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  const long long quotes0 = g_quotes.load(), frames0 = g_frames.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long long quotes = g_quotes.load() - quotes0, frames = g_frames.load() - frames0;
  const std::chrono::duration<double> took = Clock::now() - start;
  ExitComm();
  std::printf("quotes %lld frames %lld seconds %.3f quotes/s %.0f\n", quotes, frames, took.count(),
              double(quotes) / took.count());
  return 0;
}
