// vexa-quotesim: runs the quote server simulator on a loopback port until interrupted.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "quotesim/QuoteSim.h"
#include "quotesim/Recording.h"

namespace {

// Set only by OnSignal; RunScenario checks it once per 100 ms tick, so a SIGINT or SIGTERM ends
// the run within about a tenth of a second.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Returns 2 so a caller can return Usage() as its exit status; ParseArgs uses "Usage(), 0" for
// --help so that asking for help exits with 0.
int Usage() {
  std::fprintf(stderr,
               "usage: vexa-quotesim [--host ADDR] [--port N] [--user U --password P]\n"
               "                     [--packing plain|zlib|lzma|auto] [--fault KIND] [--seconds N]\n"
               "                     [--rate N] [--day-change S] [--clear-after S] [--echo] [--stats FILE]\n"
               "                     [--replay FILE [--speed N | --max] [--loop]]\n"
               "  --rate N         push frames per second to each subscribed client (default 5, 0: none)\n"
               "  --day-change S   switch to the next trading day after S seconds\n"
               "  --clear-after S  send the clear-all item after S seconds\n"
               "  --echo           answer requests and commands with their own body\n"
               "  --stats FILE     count quote pushes in FILE (two 64-bit counters: begun, completed),\n"
               "                   kept up to date even if the server is killed\n"
               "  --replay FILE    serve a recording (vexa quote record) instead of random quotes: each\n"
               "                   subscribed client gets the recorded frames in their recorded rhythm\n"
               "  --speed N        replay N times as fast (N may be a fraction, e.g. 0.5; default 1)\n"
               "  --max            replay as fast as each client reads\n"
               "  --loop           start the recording again after its end\n"
               "  KIND: drop, stall, empty, bad-order, bad-compression, huge-length, negative-length\n");
  return 2;
}

// A whole decimal number within [lo, hi], or a message naming the option, the value and the range.
bool ParseNumber(const std::string& option, const std::string& v, long lo, long hi, long* out) {
  // strtol reports overflow only through errno, so errno is cleared first and any ERANGE rejects
  // the value. For example, "70000" for --port exceeds 65535 and "12x" leaves *end at 'x'; both
  // print the message.
  errno = 0;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end || errno || n < lo || n > hi) {
    std::fprintf(stderr, "vexa-quotesim: %s %s: expected a whole number from %ld to %ld\n", option.c_str(), v.c_str(),
                 lo, hi);
    return false;
  }
  *out = n;
  return true;
}

// A replay speed: a positive decimal number up to a million.
bool ParseSpeed(const std::string& v, double* out) {
  errno = 0;
  char* end = nullptr;
  // The test !(d > 0) also rejects NaN, which fails every comparison; "0.5" passes, while "0" and
  // "-1" do not.
  double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end || errno || !(d > 0) || d > 1e6) {
    std::fprintf(stderr, "vexa-quotesim: --speed %s: expected a number above 0 and at most 1000000\n", v.c_str());
    return false;
  }
  *out = d;
  return true;
}

// Maps two zeroed 64-bit counters shared with whoever reads FILE.
std::atomic<uint64_t>* MapCounters(const std::string& path) {
  // O_TRUNC and then ftruncate to 16 bytes give a file of two zero counters, so a reader never
  // sees counts from an earlier run.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  void* p = nullptr;
  if (::ftruncate(fd, 2 * sizeof(uint64_t)) == 0)
    p = ::mmap(nullptr, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  // p stays null when ftruncate failed and mmap was never called, so both cases return nullptr.
  if (!p || p == MAP_FAILED) return nullptr;
  // Placement new builds the two atomics in the shared mapping, value-initialized to zero. Because
  // the mapping is MAP_SHARED, every increment lands in the file and survives a killed server.
  return new (p) std::atomic<uint64_t>[2] {};
}

// What the command line asks for.
struct Settings {
  quotesim::Options opt;
  quotesim::Fault fault = quotesim::Fault::kNone;
  // A value of 0 turns the feature off: seconds 0 runs until a signal, and dayChange or clearAfter
  // 0 never fire.
  int seconds = 0, dayChange = 0, clearAfter = 0;
  std::string replayPath;
  // These flags tell explicit options from defaults: LoadRecording keeps push_rate only when
  // --rate was given, and ParseArgs checks --speed against --replay and --max.
  bool rateGiven = false, speedGiven = false;
};

// Chosen as -1 so that it can never equal an exit status (0, 1 or 2).
constexpr int kGoOn = -1;

// One option with its value; kGoOn, or the exit status for a bad one.
int TakeOption(const std::string& a, const std::string& v, Settings* s) {
  quotesim::Options& opt = s->opt;
  long n = 0;
  if (a == "--host") {
    opt.host = v;
  } else if (a == "--port") {
    if (!ParseNumber(a, v, 0, 65535, &n)) return 2;
    opt.port = static_cast<uint16_t>(n);
  } else if (a == "--user") {
    opt.user = v;
  } else if (a == "--password") {
    opt.password = v;
  } else if (a == "--seconds" || a == "--rate" || a == "--day-change" || a == "--clear-after") {
    // The bound INT_MAX / 10 keeps the "* 10" in RunScenario from overflowing an int.
    if (!ParseNumber(a, v, 0, a == "--rate" ? 1000 : INT_MAX / 10, &n)) return 2;
    s->rateGiven = s->rateGiven || a == "--rate";
    (a == "--seconds"      ? s->seconds
     : a == "--rate"       ? opt.push_rate
     : a == "--day-change" ? s->dayChange
                           : s->clearAfter) = static_cast<int>(n);
  } else if (a == "--stats") {
    opt.push_counters = MapCounters(v);
    if (!opt.push_counters) {
      std::fprintf(stderr, "vexa-quotesim: --stats %s: %s\n", v.c_str(), std::strerror(errno));
      return 1;
    }
  } else if (a == "--replay") {
    s->replayPath = v;
  } else if (a == "--speed") {
    if (!ParseSpeed(v, &opt.replay_speed)) return 2;
    s->speedGiven = true;
  } else if (a == "--packing") {
    if (!quotesim::ParsePacking(v, &opt.packing)) return Usage();
  } else if (a == "--fault") {
    if (!quotesim::ParseFault(v, &s->fault)) return Usage();
  } else {
    return Usage();
  }
  return kGoOn;
}

// The whole command line; kGoOn, or the exit status.
int ParseArgs(int argc, char** argv, Settings* s) {
  // Set before the loop so that a --rate anywhere on the line overrides it.
  s->opt.push_rate = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return Usage(), 0;
    // These three take no value, so the index does not skip ahead for them.
    if (a == "--echo" || a == "--max" || a == "--loop") {
      (a == "--echo" ? s->opt.echo_requests : a == "--max" ? s->opt.replay_max : s->opt.replay_loop) = true;
      continue;
    }
    // An option that needs a value but is the last argument is a usage error.
    if (i + 1 >= argc) return Usage();
    if (int rc = TakeOption(a, argv[++i], s); rc != kGoOn) return rc;
  }
  // Checked after the whole line is read, so the order of --replay, --speed, --max and --loop does
  // not matter.
  if (s->replayPath.empty() && (s->speedGiven || s->opt.replay_max || s->opt.replay_loop)) {
    std::fprintf(stderr, "vexa-quotesim: --speed, --max and --loop go with --replay FILE\n");
    return 2;
  }
  if (s->speedGiven && s->opt.replay_max) {
    std::fprintf(stderr, "vexa-quotesim: --speed and --max exclude each other\n");
    return 2;
  }
  return kGoOn;
}

// Loads the recording to replay, if any; kGoOn, or the exit status.
int LoadRecording(Settings* s) {
  if (s->replayPath.empty()) return kGoOn;
  auto source = std::make_shared<quotesim::ReplaySource>();
  std::string error;
  if (!quotesim::LoadReplay(s->replayPath, source.get(), &error)) {
    std::fprintf(stderr, "vexa-quotesim: cannot replay %s\n", error.c_str());
    return 1;
  }
  if (source->truncated)
    std::fprintf(stderr,
                 "vexa-quotesim: %s is cut short (its recorder was stopped hard); replaying its %zu whole frames\n",
                 s->replayPath.c_str(), source->frames.size());
  s->opt.replay = source;
  // A replay with no explicit --rate sends no random pushes; with --rate given, both kinds are
  // sent.
  if (!s->rateGiven) s->opt.push_rate = 0;  // the recording is the market
  return kGoOn;
}

void PrintListening(const Settings& s, const quotesim::Server& server) {
  const quotesim::Options& opt = s.opt;
  std::printf("quotesim listening on %s:%u\n", opt.host.c_str(), server.Port());
  if (opt.replay) {
    const auto& frames = opt.replay->frames;
    // Frame offsets are in microseconds. For example, a first frame at 0 and a last at 2500000
    // print 2.500 s.
    double span = frames.empty() ? 0 : double(frames.back().offset_us - frames.front().offset_us) / 1e6;
    char pace[64] = "as fast as clients read";
    if (!opt.replay_max) std::snprintf(pace, sizeof pace, "at speed %g", opt.replay_speed);
    std::printf("quotesim replaying %s: %zu frames over %.3f s recorded from %s, %s%s\n", s.replayPath.c_str(),
                frames.size(), span, opt.replay->server.c_str(), pace, opt.replay_loop ? ", looped" : "");
  }
  std::fflush(stdout);
}

// Runs the scenario (day change, clear-all) until the time is up or a signal comes.
void RunScenario(const Settings& s, quotesim::Server& server) {
  // One tick is 100 ms, so --seconds 3 ends after 30 ticks.
  for (int ticks = 0; !g_stop && (s.seconds <= 0 || ticks < s.seconds * 10); ++ticks) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The check runs after the sleep, so tick k ends (k + 1) × 100 ms into the run. --day-change 2
    // fires at ticks == 19, two seconds in, and the equality makes it fire only once.
    if (s.dayChange > 0 && ticks + 1 == s.dayChange * 10) {
      server.ChangeTradingDay(s.opt.trading_day + 1);
      std::printf("quotesim: trading day %d\n", s.opt.trading_day + 1);
      std::fflush(stdout);
    }
    if (s.clearAfter > 0 && ticks + 1 == s.clearAfter * 10) {
      std::printf("quotesim: clear-all sent to %d clients\n", server.ClearAll());
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  // Parsing and loading come before the server is built, because the Server takes s.opt, including
  // replay, at construction.
  if (int rc = ParseArgs(argc, argv, &s); rc != kGoOn) return rc;
  if (int rc = LoadRecording(&s); rc != kGoOn) return rc;
  quotesim::Server server(s.opt);
  if (!server.Start()) {
    std::fprintf(stderr, "vexa-quotesim: cannot listen on %s:%u: %s\n", s.opt.host.c_str(), s.opt.port,
                 std::strerror(errno));
    return 1;
  }
  // The fault is applied only once the server is listening.
  server.InjectFault(s.fault);
  // Until these handlers are installed, SIGINT and SIGTERM keep their default action of ending the
  // process.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  PrintListening(s, server);
  RunScenario(s, server);
  // The server is stopped before the totals are printed, so the printed counts are final.
  server.Stop();
  std::printf("quotesim stopped after %zu connections, %zu logins, %llu pushes, %llu frames replayed\n",
              server.Connections(), server.Logins().size(), static_cast<unsigned long long>(server.PushesSent()),
              static_cast<unsigned long long>(server.FramesReplayed()));
  return 0;
}
