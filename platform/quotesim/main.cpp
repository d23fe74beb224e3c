// vexa-quotesim: runs the quote server simulator on a loopback port until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "quotesim/QuoteSim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: vexa-quotesim [--host ADDR] [--port N] [--user U --password P]\n"
               "                     [--packing plain|zlib|lzma|auto] [--fault KIND] [--seconds N]\n"
               "                     [--rate N] [--day-change S] [--clear-after S] [--echo]\n"
               "  --rate N         push frames per second to each subscribed client (default 5, 0: none)\n"
               "  --day-change S   switch to the next trading day after S seconds\n"
               "  --clear-after S  send the clear-all item after S seconds\n"
               "  --echo           answer requests and commands with their own body\n"
               "  KIND: drop, stall, empty, bad-order, bad-compression, huge-length, negative-length\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quotesim::Options opt;
  quotesim::Fault fault = quotesim::Fault::kNone;
  int seconds = 0, dayChange = 0, clearAfter = 0;
  opt.push_rate = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return Usage(), 0;
    if (a == "--echo") {
      opt.echo_requests = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--host") opt.host = v;
    else if (a == "--port") opt.port = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (a == "--user") opt.user = v;
    else if (a == "--password") opt.password = v;
    else if (a == "--seconds") seconds = std::atoi(v.c_str());
    else if (a == "--rate") opt.push_rate = std::atoi(v.c_str());
    else if (a == "--day-change") dayChange = std::atoi(v.c_str());
    else if (a == "--clear-after") clearAfter = std::atoi(v.c_str());
    else if (a == "--packing") {
      if (!quotesim::ParsePacking(v, &opt.packing)) return Usage();
    } else if (a == "--fault") {
      if (!quotesim::ParseFault(v, &fault)) return Usage();
    } else {
      return Usage();
    }
  }
  quotesim::Server server(opt);
  if (!server.Start()) {
    std::fprintf(stderr, "vexa-quotesim: cannot listen on %s:%u: %s\n", opt.host.c_str(), opt.port,
                 std::strerror(errno));
    return 1;
  }
  server.InjectFault(fault);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("quotesim listening on %s:%u\n", opt.host.c_str(), server.Port());
  std::fflush(stdout);
  for (int ticks = 0; !g_stop && (seconds <= 0 || ticks < seconds * 10); ++ticks) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (dayChange > 0 && ticks + 1 == dayChange * 10) {
      server.ChangeTradingDay(opt.trading_day + 1);
      std::printf("quotesim: trading day %d\n", opt.trading_day + 1);
      std::fflush(stdout);
    }
    if (clearAfter > 0 && ticks + 1 == clearAfter * 10) {
      std::printf("quotesim: clear-all sent to %d clients\n", server.ClearAll());
      std::fflush(stdout);
    }
  }
  server.Stop();
  std::printf("quotesim stopped after %zu connections, %zu logins, %llu pushes\n", server.Connections(),
              server.Logins().size(), static_cast<unsigned long long>(server.PushesSent()));
  return 0;
}
