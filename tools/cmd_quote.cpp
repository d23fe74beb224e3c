// `vexa quote`: a small host of libluvocli.so. It connects to a quote server (directly or through
// a proxy), subscribes to instruments and shows a live ten-level table, and runs the one-shot
// quote and K-line queries. Everything goes through the library's exported functions.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "luvocli.h"

namespace {

const char kCmd[] = "quote";

const char kUsage[] =
    "usage: vexa quote watch --port N [--host ADDR] [--seconds S] [PROXY] [LOGIN] IDS\n"
    "       vexa quote query --port N [--host ADDR] [PROXY] [LOGIN] IDS\n"
    "       vexa quote kline --port N [--host ADDR] [--bars N] [PROXY] [LOGIN] INSTRUMENT\n"
    "\n"
    "IDS is a list of pool keys (market code followed by instrument id, e.g. Scu2409,Sal2409).\n"
    "INSTRUMENT is a pool key; the K-line query asks for the instrument ids starting with it.\n"
    "watch   subscribes and redraws a ten-level table every second for S seconds (default 5)\n"
    "query   prints the server's current quotes of IDS\n"
    "kline   prints N bars (default 5)\n"
    "\n"
    "PROXY:  --proxy socks4|socks5|http --proxy-host ADDR --proxy-port N\n"
    "        [--proxy-user U --proxy-password-env VAR]\n"
    "LOGIN:  [--user U --password-env VAR]   (passwords are read from the environment)\n";

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int seconds = 5;
  int bars = 5;
  char proxyKind = 0;
  std::string proxyHost, proxyUser, proxyPassword, user, password;
  int proxyPort = 0;
  std::string target;
};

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
    if (a == "--host" && value(&o->host)) continue;
    if (a == "--port" && value(&v)) {
      o->port = std::atoi(v.c_str());
      continue;
    }
    if (a == "--seconds" && value(&v)) {
      o->seconds = std::atoi(v.c_str());
      continue;
    }
    if (a == "--bars" && value(&v)) {
      o->bars = std::atoi(v.c_str());
      continue;
    }
    if (a == "--proxy" && value(&v)) {
      o->proxyKind = v == "socks4" ? 1 : v == "socks5" ? 2 : v == "http" ? 3 : 0;
      if (!o->proxyKind) return vexa::tool::UsageError(kCmd, "unknown proxy kind " + v);
      continue;
    }
    if (a == "--proxy-host" && value(&o->proxyHost)) continue;
    if (a == "--proxy-port" && value(&v)) {
      o->proxyPort = std::atoi(v.c_str());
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
  if (o->port <= 0 || o->port > 65535) return vexa::tool::UsageError(kCmd, "--port is required");
  if (o->target.empty()) return vexa::tool::UsageError(kCmd, "no instruments given");
  if (o->proxyKind && (o->proxyHost.empty() || o->proxyPort <= 0))
    return vexa::tool::UsageError(kCmd, "--proxy needs --proxy-host and --proxy-port");
  return 0;
}

// Latest record of every instrument, written on the library's callback thread. The callback
// thread lives until the library is unloaded, after this program's own statics are gone, so the
// state it writes is never destroyed.
struct WatchState {
  std::mutex mu;
  std::map<std::string, tagInfoQuot> latest;
  std::vector<std::string> status;
  unsigned long records = 0;
};
WatchState& g_state = *new WatchState;
std::mutex& g_mu = g_state.mu;
std::map<std::string, tagInfoQuot>& g_latest = g_state.latest;
std::vector<std::string>& g_status = g_state.status;
unsigned long& g_records = g_state.records;

int OnRecv(const char* data, int count, void*) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (int i = 0; i < count; ++i) {
    tagInfoQuot q;
    std::memcpy(&q, data + size_t(i) * sizeof q, sizeof q);
    if (q.cMarket == '@') {
      g_latest.clear();  // the server cleared every quote
      continue;
    }
    g_latest[std::string(1, q.cMarket) + q.szInstrumentId] = q;
    ++g_records;
  }
  return 0;
}

int OnErr(int code, const char* text, void*) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_status.push_back("[" + std::to_string(code) + "] " + (text ? text : ""));
  return 0;
}

int Connect(const Options& o) {
  SetOnErr(OnErr, nullptr);
  SetOnFtmdRecv(OnRecv, nullptr);
  std::string host = o.host;
  SetLinkParam(0, host.data(), o.port);
  SetLogInfo(o.user.c_str(), o.password.c_str());
  SetLogTimeOut(5);
  SetFailTryCount(3);
  if (o.proxyKind)
    SetProxyParam(o.proxyKind, o.proxyHost.c_str(), o.proxyPort, o.proxyUser.c_str(), o.proxyPassword.c_str());
  std::fprintf(stderr, "connecting to %s:%d%s ...\n", o.host.c_str(), o.port, o.proxyKind ? " through the proxy" : "");
  if (InitComm() != 0) {
    std::fprintf(stderr, "vexa quote: cannot log in to %s:%d\n", o.host.c_str(), o.port);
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

void PrintBook(const tagInfoQuot& q) {
  PrintRecord(q);
  std::printf("   %8s %12s | %-12s %8s\n", "bid vol", "bid", "ask", "ask vol");
  for (int i = 0; i < 10; ++i)
    std::printf("   %8d %12.2f | %-12.2f %8d\n", q.Bid[i].nVolume, q.Bid[i].dPrice, q.Ask[i].dPrice, q.Ask[i].nVolume);
}

int Watch(const Options& o) {
  if (int rc = Connect(o)) return rc;
  std::string ids = o.target;
  if (AddSubScribe(ids.data()) != 0) {
    std::fprintf(stderr, "vexa quote: subscription failed\n");
    ExitComm();
    return 1;
  }
  bool tty = ::isatty(STDOUT_FILENO);
  for (int s = 1; s <= o.seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard<std::mutex> lock(g_mu);
    if (tty) std::printf("\x1b[H\x1b[2J");
    std::printf("== %d/%d s  %lu records received  %s  %s\n", s, o.seconds, g_records, GetConnAddr(), TrafficStr());
    for (auto& kv : g_latest) PrintBook(kv.second);
    std::fflush(stdout);
  }
  ExitComm();
  return 0;
}

int Query(const Options& o) {
  if (int rc = Connect(o)) return rc;
  std::string ids = o.target;
  size_t slots = 2;
  for (char c : ids) slots += c == ',';
  std::vector<tagInfoQuot> out(slots);
  std::memset(out.data(), 0, out.size() * sizeof(tagInfoQuot));
  int rc = SearchInstrId(ids.data(), out.data());
  if (rc != 0) {
    std::fprintf(stderr, "vexa quote: the query found nothing for %s\n", ids.c_str());
  } else {
    for (auto& q : out) {
      if (q.cMarket == 0) break;
      PrintRecord(q);
    }
  }
  ExitComm();
  return rc == 0 ? 0 : 1;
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

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return vexa::tool::UsageError(kCmd, "missing sub-command (watch, query, kline)");
  Options o;
  if (int rc = Parse(args, 1, &o)) return rc;
  if (args[0] == "watch") return Watch(o);
  if (args[0] == "query") return Query(o);
  if (args[0] == "kline") return KLine(o);
  return vexa::tool::UsageError(kCmd, "unknown sub-command " + args[0]);
}

vexa::tool::Command reg("quote", "watch live quotes and query the quote server through libluvocli", kUsage, Run);

}  // namespace
