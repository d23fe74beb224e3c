// `vexa quote`: a small host of libluvocli.so. It connects to a quote server (directly or through
// a proxy), subscribes to instruments and shows a live ten-level table, and runs the one-shot
// quote and K-line queries; all of that goes through the library's exported functions. It also
// records the frames a server sends (over its own connection: the library hands out records,
// not frames) and shows recordings frame by frame or summed up.
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "json_util.h"
#include "luvocli.h"
#include "quote_look_util.h"
#include "quote_record_util.h"
#include "quote_util.h"

namespace {

const char kCmd[] = "quote";

const char kUsage[] =
    "usage: vexa quote watch --port N [--host ADDR] [--seconds S] [PROXY] [LOGIN] IDS\n"
    "       vexa quote query --port N [--host ADDR] [--json] [PROXY] [LOGIN] IDS\n"
    "       vexa quote kline --port N [--host ADDR] [--bars N] [PROXY] [LOGIN] INSTRUMENT\n"
    "       vexa quote record --port N [--host ADDR] [--seconds S] [--frames N] [PROXY] [LOGIN]\n"
    "                         --out FILE IDS\n"
    "       vexa quote dump FILE [--levels]\n"
    "       vexa quote report FILE [--gap-ms N] [--svg OUT.svg]\n"
    "\n"
    "IDS is a list of pool keys (market code followed by instrument id, e.g. Scu2409,Sal2409).\n"
    "INSTRUMENT is a pool key; the K-line query asks for the instrument ids starting with it.\n"
    "watch   subscribes and redraws a ten-level table every second for S seconds (default 5;\n"
    "        0: until interrupted). Connection losses and returns are shown with their time; the\n"
    "        exit status is 1 when the watch ends without a live connection\n"
    "query   prints the server's current quotes of IDS; --json prints one JSON document instead:\n"
    "        {\"quotes\": [{\"instrument\" (market code and id), \"market\", \"id\", \"last\", \"open\",\n"
    "        \"high\", \"low\", \"volume\", \"turnover\", \"open_interest\", \"trading_day\",\n"
    "        \"update_time\" (HHMMSS), \"update_ms\", \"bids\", \"asks\" (ten levels each, best first:\n"
    "        [{\"price\", \"volume\"}])}]} (see docs/tool-output.md)\n"
    "kline   prints N bars (default 5)\n"
    "record  logs in and subscribes as watch does and writes every frame received, exactly as it\n"
    "        came and with its arrival time, to FILE (the login password is never written), for\n"
    "        S seconds (default 5; 0: until interrupted) or N frames (the login reply counts);\n"
    "        reconnects and resumes after the last serial number. SIGINT/SIGTERM end it with the\n"
    "        file complete. Replay it with vexa-quotesim --replay FILE\n"
    "dump    prints a recording frame by frame: time, function code, compression, lengths and\n"
    "        each quote item (instrument, the fields its masks select, depth, best levels;\n"
    "        every level with --levels)\n"
    "report  sums a recording up: frames and items per second, gaps longer than N ms (default\n"
    "        1000), reconnects, the largest frames, the compression ratio; --svg writes a chart\n"
    "        of the rate with the gaps marked\n"
    "\n"
    "PROXY:  --proxy socks4|socks5|http --proxy-host ADDR --proxy-port N\n"
    "        [--proxy-user U --proxy-password-env VAR]\n"
    "LOGIN:  [--user U --password-env VAR]   (passwords are read from the environment)\n"
    "-v      also show the library's information and log messages\n";

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int seconds = 5;
  int bars = 5;
  char proxyKind = 0;
  std::string proxyHost, proxyUser, proxyPassword, user, password;
  int proxyPort = 0;
  std::string target;
  bool verbose = false;
  std::string out;    // record: the recording's path
  int frames = 0;     // record: frame limit (0: none)
  bool json = false;  // query: one JSON document
};

// A whole number within [lo, hi] for `option`, or a usage error naming the value and the range.
bool Number(const std::string& option, const std::string& v, int lo, int hi, int* out, int* rc) {
  if (vexa::tool::ParseWhole(v, lo, hi, out)) return true;
  *rc = vexa::tool::UsageError(
      kCmd, option + " " + v + ": expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
  return false;
}

// Parses the options shared by the sub-commands; returns 0 or the usage error's code.
int Parse(const std::vector<std::string>& args, size_t from, Options* o) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    int rc = 0;
    if (a == "-v" || a == "--verbose") {
      o->verbose = true;
      continue;
    }
    if (a == "--json") {
      if (args[0] != "query") return vexa::tool::UsageError(kCmd, "--json goes with query");
      o->json = true;
      continue;
    }
    if (a == "--host" && value(&o->host)) continue;
    if (a == "--port" && value(&v)) {
      if (!Number(a, v, 1, 65535, &o->port, &rc)) return rc;
      continue;
    }
    if (a == "--seconds" && value(&v)) {
      if (!Number(a, v, 0, 100000000, &o->seconds, &rc)) return rc;
      continue;
    }
    if (a == "--out" && value(&o->out)) continue;
    if (a == "--frames" && value(&v)) {
      if (!Number(a, v, 1, 2000000000, &o->frames, &rc)) return rc;
      continue;
    }
    if (a == "--bars" && value(&v)) {
      if (!Number(a, v, 1, 500, &o->bars, &rc)) return rc;
      continue;
    }
    if (a == "--proxy" && value(&v)) {
      o->proxyKind = v == "socks4" ? 1 : v == "socks5" ? 2 : v == "http" ? 3 : 0;
      if (!o->proxyKind) return vexa::tool::UsageError(kCmd, "unknown proxy kind " + v);
      continue;
    }
    if (a == "--proxy-host" && value(&o->proxyHost)) continue;
    if (a == "--proxy-port" && value(&v)) {
      if (!Number(a, v, 1, 65535, &o->proxyPort, &rc)) return rc;
      continue;
    }
    if (a == "--proxy-user" && value(&o->proxyUser)) continue;
    if (a == "--user" && value(&o->user)) continue;
    if ((a == "--proxy-password-env" || a == "--password-env") && value(&v)) {
      const char* env = std::getenv(v.c_str());
      if (!env) return vexa::tool::UsageError(kCmd, "environment variable " + v + " is not set");
      (a == "--password-env" ? o->password : o->proxyPassword) = env;
      continue;
    }
    if (!a.empty() && a[0] == '-') return vexa::tool::UsageError(kCmd, "unknown or incomplete option " + a);
    if (!o->target.empty()) return vexa::tool::UsageError(kCmd, "more than one list given");
    o->target = a;
  }
  if (o->port == 0) return vexa::tool::UsageError(kCmd, "--port is required");
  if (o->target.empty()) return vexa::tool::UsageError(kCmd, "no instruments given");
  if (o->proxyKind && (o->proxyHost.empty() || o->proxyPort <= 0))
    return vexa::tool::UsageError(kCmd, "--proxy needs --proxy-host and --proxy-port");
  return 0;
}

// Latest record of every instrument and the status messages, written on the library's callback
// thread. The callback thread lives until the library is unloaded, after this program's own
// statics are gone, so the state it writes is never destroyed.
struct StatusEvent {
  std::chrono::system_clock::time_point at;
  int code;
  std::string text;  // as the library sent it (UTF-8 or GBK)
};
struct WatchState {
  std::mutex mu;
  std::map<std::string, tagInfoQuot> latest;
  std::vector<StatusEvent> events;
  unsigned long records = 0;
  std::chrono::steady_clock::time_point lastData{};
};
WatchState& g_state = *new WatchState;

volatile std::sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

int OnRecv(const char* data, int count, void*) {
  std::lock_guard<std::mutex> lock(g_state.mu);
  for (int i = 0; i < count; ++i) {
    tagInfoQuot q;
    std::memcpy(&q, data + size_t(i) * sizeof q, sizeof q);
    if (q.cMarket == '@') {
      g_state.latest.clear();  // the server cleared every quote
      continue;
    }
    g_state.latest[std::string(1, q.cMarket) + q.szInstrumentId] = q;
    ++g_state.records;
  }
  g_state.lastData = std::chrono::steady_clock::now();
  return 0;
}

int OnErr(int code, const char* text, void*) {
  std::lock_guard<std::mutex> lock(g_state.mu);
  g_state.events.push_back({std::chrono::system_clock::now(), code, text ? text : ""});
  return 0;
}

std::string Clock(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// What a status message means for the connection, in words; empty for messages that are only
// information (shown with -v).
const char* Meaning(int code) {
  switch (code) {
    case -205: return "connection lost";
    case 16: return "connection back";
    case -222: return "receive failed";
    case -126: return "address failed";
    case -238: return "error";
    case 255: return "receive thread ended";
    default: return "";
  }
}

std::string EventLine(const StatusEvent& e) {
  const char* meaning = Meaning(e.code);
  return Clock(e.at) + "  " + (*meaning ? meaning : "info") + " [" + std::to_string(e.code) + "] " +
         vexa::tool::ForTerminal(e.text);
}

int Connect(const Options& o) {
  SetOnErr(OnErr, nullptr);
  SetOnFtmdRecv(OnRecv, nullptr);
  std::string host = o.host;
  SetLinkParam(0, host.data(), o.port);
  SetLogInfo(o.user.c_str(), o.password.c_str());
  SetLogTimeOut(5);
  if (o.proxyKind)
    SetProxyParam(o.proxyKind, o.proxyHost.c_str(), o.proxyPort, o.proxyUser.c_str(), o.proxyPassword.c_str());
  std::fprintf(stderr, "connecting to %s:%d%s ...\n", o.host.c_str(), o.port, o.proxyKind ? " through the proxy" : "");
  if (InitComm() != 0) {
    // The library reports only that no address accepted the login; find out which step fails.
    vexa::tool::QuoteRoute r{o.host,      o.port,          o.proxyKind, o.proxyHost, o.proxyPort,
                             o.proxyUser, o.proxyPassword, o.user,      o.password};
    std::string why = vexa::tool::DiagnoseLogin(r);
    if (why.empty()) why = "the login failed, but a second try by hand succeeded (the server may be overloaded)";
    std::fprintf(stderr, "vexa quote: cannot log in to %s:%d: %s\n", o.host.c_str(), o.port, why.c_str());
    ExitComm();
    return 1;
  }
  std::fprintf(stderr, "connected to %s\n", GetConnAddr());
  return 0;
}

void PrintRecord(const tagInfoQuot& q) {
  std::printf("%c%-10s last %10.2f  open %10.2f  high %10.2f  low %10.2f  vol %10.0f  oi %8d  day %d  %06d.%03d\n",
              q.cMarket, q.szInstrumentId, q.dLastPrice, q.dOpenPrice, q.dHighPrice, q.dLowPrice, q.dVolume,
              q.nOpenInterest, q.nTradingDay, q.nUpdateTime, int(q.nUpdateMillisec));
}

// A quote record for --json. The record is packed: its members are copied out, never bound by
// reference.
vexa::tool::Json QuoteJson(const tagInfoQuot& q) {
  using vexa::tool::Json;
  std::string market(1, q.cMarket), id(q.szInstrumentId, strnlen(q.szInstrumentId, sizeof q.szInstrumentId));
  auto levels = [](const tagQuotLevel* l) {
    Json out = Json::array();
    for (int i = 0; i < 10; ++i) out.push_back({{"price", double{l[i].dPrice}}, {"volume", int{l[i].nVolume}}});
    return out;
  };
  return {{"instrument", vexa::tool::JsonText(market + id)},
          {"market", vexa::tool::JsonText(market)},
          {"id", vexa::tool::JsonText(id)},
          {"last", double{q.dLastPrice}},
          {"open", double{q.dOpenPrice}},
          {"high", double{q.dHighPrice}},
          {"low", double{q.dLowPrice}},
          {"volume", double{q.dVolume}},
          {"turnover", double{q.dTurnover}},
          {"open_interest", int{q.nOpenInterest}},
          {"trading_day", int{q.nTradingDay}},
          {"update_time", int{q.nUpdateTime}},
          {"update_ms", int{q.nUpdateMillisec}},
          {"bids", levels(q.Bid)},
          {"asks", levels(q.Ask)}};
}

void PrintBook(const tagInfoQuot& q) {
  PrintRecord(q);
  std::printf("   %8s %12s | %-12s %8s\n", "bid vol", "bid", "ask", "ask vol");
  for (int i = 0; i < 10; ++i)
    std::printf("   %8d %12.2f | %-12.2f %8d\n", q.Bid[i].nVolume, q.Bid[i].dPrice, q.Ask[i].dPrice, q.Ask[i].nVolume);
}

const char* StateText(int state) { return state == 0 ? "connected" : state == 1 ? "reconnecting" : "not connected"; }

// One screen (or, off a terminal, one block of lines) of the watch: the header, the books, and
// the status lines seen since the last screen (on a terminal: the last few of them).
void Draw(const Options& o, int second, bool tty, size_t* shownEvents) {
  std::lock_guard<std::mutex> lock(g_state.mu);
  if (tty) std::printf("\x1b[H\x1b[2J");
  std::string age;
  auto now = std::chrono::steady_clock::now();
  if (g_state.records == 0) {
    age = "  no data yet";
  } else if (now - g_state.lastData > std::chrono::milliseconds(1500)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "  data %.1f s old", std::chrono::duration<double>(now - g_state.lastData).count());
    age = buf;
  }
  std::string limit = o.seconds > 0 ? "/" + std::to_string(o.seconds) : "";
  std::printf("== %d%s s  %s %s  %lu records received%s  %s\n", second, limit.c_str(), StateText(IsConneced()),
              GetConnAddr(), g_state.records, age.c_str(), TrafficStr());
  for (auto& kv : g_state.latest) PrintBook(kv.second);
  std::vector<const StatusEvent*> shown;
  for (size_t i = tty ? 0 : *shownEvents; i < g_state.events.size(); ++i)
    if (o.verbose || *Meaning(g_state.events[i].code)) shown.push_back(&g_state.events[i]);
  if (tty && shown.size() > 5) shown.erase(shown.begin(), shown.end() - 5);
  for (const StatusEvent* e : shown) std::printf("%s\n", EventLine(*e).c_str());
  *shownEvents = g_state.events.size();
  std::fflush(stdout);
}

int Watch(const Options& o) {
  if (int rc = Connect(o)) return rc;
  std::string ids = o.target;
  if (AddSubScribe(ids.data()) != 0) {
    std::fprintf(stderr, "vexa quote: subscription of %s failed\n", ids.c_str());
    ExitComm();
    return 1;
  }
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  bool tty = ::isatty(STDOUT_FILENO);
  size_t shownEvents = 0;
  for (int s = 1; !g_interrupted && (o.seconds == 0 || s <= o.seconds); ++s) {
    for (int tick = 0; tick < 20 && !g_interrupted; ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Draw(o, s, tty, &shownEvents);
  }
  int state = IsConneced();
  ExitComm();
  if (state == 0) return 0;
  std::string since;
  {
    std::lock_guard<std::mutex> lock(g_state.mu);
    for (auto& e : g_state.events)
      if (e.code == -205 || e.code == -222) since = Clock(e.at);
  }
  std::fprintf(stderr, "vexa quote: the watch ended without a live connection to %s:%d (%s%s)\n", o.host.c_str(),
               o.port, StateText(state), since.empty() ? "" : (", lost at " + since).c_str());
  return 1;
}

// While it lives, what is written to standard output goes to standard error: the quote client
// prints lines of its own there (the MAC address it logs in with), which must not mix with a
// JSON document.
class StdoutToStderr {
 public:
  StdoutToStderr() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr() {
    std::fflush(stdout);
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

int Query(const Options& o) {
  std::vector<tagInfoQuot> out;
  int rc = 0;
  {
    std::optional<StdoutToStderr> quiet;
    if (o.json) quiet.emplace();
    if (int crc = Connect(o)) return crc;
    std::string ids = o.target;
    size_t slots = 2;
    for (char c : ids) slots += c == ',';
    out.resize(slots);
    std::memset(out.data(), 0, out.size() * sizeof(tagInfoQuot));
    rc = SearchInstrId(ids.data(), out.data());
    ExitComm();
  }
  if (rc != 0) {
    std::fprintf(stderr, "vexa quote: the query found nothing for %s\n", o.target.c_str());
    return 1;
  }
  vexa::tool::Json quotes = vexa::tool::Json::array();
  for (auto& q : out) {
    if (q.cMarket == 0) break;
    if (o.json)
      quotes.push_back(QuoteJson(q));
    else
      PrintRecord(q);
  }
  if (o.json) vexa::tool::PrintJson({{"quotes", std::move(quotes)}});
  return 0;
}

int OnKLine(int result, const char* message, int code, char* data, int length, void*) {
  if (result != 0) {
    std::fprintf(stderr, "vexa quote: K-line query failed: %s\n", message);
    return 0;
  }
  int n = length / int(sizeof(tagKLineBar));
  for (int i = 0; i < n; ++i) {
    tagKLineBar b;
    std::memcpy(&b, data + size_t(i) * sizeof b, sizeof b);
    std::printf("%c%s %d %06d  open %10.2f  high %10.2f  low %10.2f  last %10.2f  vol %8.0f  oi %d\n", b.cMarket,
                b.szInstrumentId, b.nTradingDay, b.nUpdateTime, b.dOpenPrice, b.dHighPrice, b.dLowPrice, b.dLastPrice,
                b.dVolume, b.nOpenInterest);
  }
  return 0;
}

int KLine(const Options& o) {
  if (o.target.size() < 2) return vexa::tool::UsageError(kCmd, "INSTRUMENT is a market code and an id");
  if (int rc = Connect(o)) return rc;
  std::string id = o.target.substr(1);
  int rc = GetKDataQuot(o.target[0], id.data(), OnKLine, nullptr, o.bars, 0, 0);
  ExitComm();
  return rc == 0 ? 0 : 1;
}

int Record(const Options& o) {
  if (o.out.empty()) return vexa::tool::UsageError(kCmd, "record needs --out FILE");
  vexa::tool::RecordOptions r;
  r.route = {o.host, o.port, o.proxyKind, o.proxyHost, o.proxyPort, o.proxyUser, o.proxyPassword, o.user, o.password};
  r.instruments = o.target;
  r.out = o.out;
  r.seconds = o.seconds;
  r.frames = o.frames;
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  return vexa::tool::RecordQuotes(r, &g_interrupted);
}

// dump FILE [--levels] / report FILE [--gap-ms N] [--svg OUT]
int Look(const std::string& sub, const std::vector<std::string>& args) {
  std::string file;
  bool levels = false;
  vexa::tool::ReportOptions report;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool more = i + 1 < args.size();
    int rc = 0;
    if (sub == "dump" && a == "--levels") {
      levels = true;
    } else if (sub == "report" && a == "--gap-ms" && more) {
      if (!Number(a, args[++i], 1, 86400000, &report.gapMs, &rc)) return rc;
    } else if (sub == "report" && a == "--svg" && more) {
      report.svgPath = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      return vexa::tool::UsageError(kCmd, "unknown or incomplete option " + a + " of " + sub);
    } else if (!file.empty()) {
      return vexa::tool::UsageError(kCmd, "more than one recording given");
    } else {
      file = a;
    }
  }
  if (file.empty()) return vexa::tool::UsageError(kCmd, sub + " needs a recording FILE");
  return sub == "dump" ? vexa::tool::DumpRecording(file, levels) : vexa::tool::ReportRecording(file, report);
}

int Run(const std::vector<std::string>& args) {
  const char* kSubs = " (watch, query, kline, record, dump, report)";
  if (args.empty()) return vexa::tool::UsageError(kCmd, std::string("missing sub-command") + kSubs);
  std::setlocale(LC_CTYPE, "");  // the terminal's encoding, for the library's status texts
  const std::string& sub = args[0];
  if (sub == "dump" || sub == "report") return Look(sub, args);
  if (sub != "watch" && sub != "query" && sub != "kline" && sub != "record")
    return vexa::tool::UsageError(kCmd, "unknown sub-command " + sub + kSubs);
  Options o;
  if (int rc = Parse(args, 1, &o)) return rc;
  if (sub == "watch") return Watch(o);
  if (sub == "query") return Query(o);
  if (sub == "kline") return KLine(o);
  return Record(o);
}

vexa::tool::Command reg("quote", "watch, query, record and look at quotes of a quote server", kUsage, Run);

}  // namespace
