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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "json_util.h"
#include "luvocli.h"
#include "on_demand.h"
#include "quote_look_util.h"
#include "quote_record_util.h"
#include "quote_util.h"
#include "thread_safety.h"

// The quote client library, opened by the first quote command that calls into it.
#define LUVO(fn) VEXA_ON_DEMAND(VEXA_LUVOCLI_SONAME, fn)

namespace {

// The command's name, used in the declaration and as the prefix of every usage and error message
// printed here.
constexpr char kCmd[] = "quote";

using vexa::tool::ArgKind;
using vexa::tool::Parsed;

// The sub-commands that talk to a server.
#define VEXA_QUOTE_LIVE "watch|query|kline|record"

// Handed to ParseArgs in Run and to the registration below; each option's verbs string limits the
// sub-commands that accept it, and lo/hi give the range a number may take.
const vexa::tool::CommandDecl kDecl = {
    .name = kCmd,
    .summary = "watch, query, record and look at quotes of a quote server",
    .verbs = {{"watch", "--port N [--host ADDR] [--seconds S] [PROXY] [LOGIN] IDS",
               "subscribes and redraws a ten-level table every second for S seconds (0: until interrupted). "
               "Connection losses and returns are shown with their time; the exit status is 1 when the watch ends "
               "without a live connection."},
              {"query", "--port N [--host ADDR] [--json] [PROXY] [LOGIN] IDS",
               "prints the server's current quotes of IDS."},
              {"kline", "--port N [--host ADDR] [--bars N] [PROXY] [LOGIN] INSTRUMENT", "prints N bars."},
              {"record", "--port N [--host ADDR] [--seconds S] [--frames N] [PROXY] [LOGIN] --out FILE IDS",
               "logs in and subscribes as watch does and writes every frame received, exactly as it came and with "
               "its arrival time, to FILE (the login password is never written), for S seconds (0: until "
               "interrupted) or N frames (the login reply counts); reconnects and resumes after the last serial "
               "number. SIGINT/SIGTERM end it with the file complete. Replay it with vexa-quotesim --replay FILE."},
              {"dump", "FILE [--levels]",
               "prints a recording frame by frame: time, function code, compression, lengths and each quote item "
               "(instrument, the fields its masks select, depth, best levels; every level with --levels)."},
              {"report", "FILE [--gap-ms N] [--svg OUT.svg]",
               "sums a recording up: frames and items per second, gaps longer than N ms, reconnects, the largest "
               "frames, the compression ratio; --svg writes a chart of the rate with the gaps marked."}},
    .about =
        "IDS is a list of pool keys (market code followed by instrument id, e.g. Scu2409,Sal2409). INSTRUMENT "
        "is a pool key; the K-line query asks for the instrument ids starting with it.\n"
        "\n"
        "  PROXY:  --proxy socks4|socks5|http --proxy-host ADDR --proxy-port N\n"
        "          [--proxy-user U --proxy-password-env VAR]\n"
        "  LOGIN:  [--user U --password-env VAR]   (passwords are read from the environment)",
    .options = {{.name = "--port",
                 .kind = ArgKind::kNumber,
                 .placeholder = "N",
                 .help = "the server's port (required)",
                 .verbs = VEXA_QUOTE_LIVE,
                 .lo = 1,
                 .hi = 65535},
                {.name = "--host",
                 .kind = ArgKind::kText,
                 .placeholder = "ADDR",
                 .help = "the server's address",
                 .def = "127.0.0.1",
                 .verbs = VEXA_QUOTE_LIVE},
                {.name = "--seconds",
                 .kind = ArgKind::kNumber,
                 .placeholder = "S",
                 .help = "how long to watch or record (0: until interrupted)",
                 .def = "5",
                 .verbs = "watch|record",
                 .lo = 0,
                 .hi = 100000000},
                {.name = "--bars",
                 .kind = ArgKind::kNumber,
                 .placeholder = "N",
                 .help = "bars asked for",
                 .def = "5",
                 .verbs = "kline",
                 .lo = 1,
                 .hi = 500},
                {.name = "--frames",
                 .kind = ArgKind::kNumber,
                 .placeholder = "N",
                 .help = "stop after N frames (the login reply counts)",
                 .verbs = "record",
                 .lo = 1,
                 .hi = 2000000000},
                {.name = "--out",
                 .kind = ArgKind::kFile,
                 .placeholder = "FILE",
                 .help = "the recording written (required)",
                 .verbs = "record"},
                {.name = "--json",
                 .help =
                     "prints one JSON document instead: {\"quotes\": [{\"instrument\" (market code and id), "
                     "\"market\", \"id\", \"last\", \"open\", \"high\", \"low\", \"volume\", \"turnover\", "
                     "\"open_interest\", \"trading_day\", \"update_time\" (HHMMSS), \"update_ms\", \"bids\", \"asks\" "
                     "(ten levels each, best first: [{\"price\", \"volume\"}])}]} (see docs/tool-output.md)",
                 .verbs = "query"},
                {.name = "--proxy",
                 .kind = ArgKind::kChoice,
                 .placeholder = "KIND",
                 .help = "connect through a proxy of this kind (needs --proxy-host and --proxy-port)",
                 .verbs = VEXA_QUOTE_LIVE,
                 .choices = "socks4|socks5|http"},
                {.name = "--proxy-host",
                 .kind = ArgKind::kText,
                 .placeholder = "ADDR",
                 .help = "the proxy's address",
                 .verbs = VEXA_QUOTE_LIVE},
                {.name = "--proxy-port",
                 .kind = ArgKind::kNumber,
                 .placeholder = "N",
                 .help = "the proxy's port",
                 .verbs = VEXA_QUOTE_LIVE,
                 .lo = 1,
                 .hi = 65535},
                {.name = "--proxy-user",
                 .kind = ArgKind::kText,
                 .placeholder = "U",
                 .help = "the proxy's user",
                 .verbs = VEXA_QUOTE_LIVE},
                {.name = "--proxy-password-env",
                 .kind = ArgKind::kText,
                 .placeholder = "VAR",
                 .help = "the environment variable that holds the proxy's password",
                 .verbs = VEXA_QUOTE_LIVE},
                {.name = "--user",
                 .kind = ArgKind::kText,
                 .placeholder = "U",
                 .help = "the login user",
                 .verbs = VEXA_QUOTE_LIVE},
                {.name = "--password-env",
                 .kind = ArgKind::kText,
                 .placeholder = "VAR",
                 .help = "the environment variable that holds the login password",
                 .verbs = VEXA_QUOTE_LIVE},
                {.name = "-v",
                 .help = "also show the library's information and log messages",
                 .verbs = VEXA_QUOTE_LIVE,
                 .alias = "--verbose"},
                {.name = "--levels", .help = "every level of each quote item", .verbs = "dump"},
                {.name = "--gap-ms",
                 .kind = ArgKind::kNumber,
                 .placeholder = "N",
                 .help = "the shortest pause reported as a gap",
                 .def = "1000",
                 .verbs = "report",
                 .lo = 1,
                 .hi = 86400000},
                {.name = "--svg",
                 .kind = ArgKind::kFile,
                 .placeholder = "OUT.svg",
                 .help = "writes a chart of the rate",
                 .verbs = "report"}},
    .exitNotes =
        "A failed login, query or subscription, a watch that ends without a live connection, and a "
        "recording that cannot be written or read are status 1.",
};

// Filled by ReadOptions from the parsed arguments for the four sub-commands that talk to a server;
// dump and report never build one.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int seconds = 5;
  int bars = 5;
  // 1 for socks4, 2 for socks5, 3 for http, 0 for a direct connection; passed unchanged to
  // SetProxyParam and to the QuoteRoute of DiagnoseLogin and RecordQuotes.
  char proxyKind = 0;
  std::string proxyHost, proxyUser, proxyPassword, user, password;
  int proxyPort = 0;
  // The single positional argument: a comma-separated list of pool keys for watch, query and
  // record, or one pool key for kline.
  std::string target;
  bool verbose = false;
  std::string out;    // record: the recording's path
  int frames = 0;     // record: frame limit (0: none)
  bool json = false;  // query: one JSON document
};

// The options of the sub-commands that talk to a server: 0 with *o filled, else the usage error.
int ReadOptions(const Parsed& p, Options* o) {
  // Every option is read whatever the verb is, so fields of options the verb does not accept keep
  // whatever the parser returns for them.
  o->host = p.Text("--host");
  o->port = p.Number("--port");
  o->seconds = p.Number("--seconds");
  o->bars = p.Number("--bars");
  o->frames = p.Number("--frames");
  o->out = p.Text("--out");
  o->json = p.Has("--json");
  o->verbose = p.Has("-v");
  const std::string& kind = p.Text("--proxy");
  // Any other text, including an absent --proxy, gives 0, and 0 means no proxy everywhere below.
  o->proxyKind = kind == "socks4" ? 1 : kind == "socks5" ? 2 : kind == "http" ? 3 : 0;
  o->proxyHost = p.Text("--proxy-host");
  o->proxyPort = p.Number("--proxy-port");
  o->proxyUser = p.Text("--proxy-user");
  o->user = p.Text("--user");
  // Passwords come only from named environment variables, never from the argument list; naming a
  // variable that is not set is a usage error.
  for (std::string option : {"--password-env", "--proxy-password-env"}) {
    if (!p.Has(option)) continue;
    const char* env = std::getenv(p.Text(option).c_str());
    if (!env) return vexa::tool::UsageError(kCmd, "environment variable " + p.Text(option) + " is not set");
    (option == "--password-env" ? o->password : o->proxyPassword) = env;
  }
  // The positional checks come after the environment lookups, so an unset password variable is
  // reported before a missing --port or instrument list.
  if (p.pos.size() > 1) return vexa::tool::UsageError(kCmd, "more than one list given");
  if (o->port == 0) return vexa::tool::UsageError(kCmd, "--port is required");
  if (p.pos.empty()) return vexa::tool::UsageError(kCmd, "no instruments given");
  o->target = p.pos[0];
  // A proxy kind alone is not enough: without both its host and a port above zero the connection
  // could not be set up.
  if (o->proxyKind && (o->proxyHost.empty() || o->proxyPort <= 0))
    return vexa::tool::UsageError(kCmd, "--proxy needs --proxy-host and --proxy-port");
  return 0;
}

// Latest record of every instrument and the status messages, written on the library's callback
// thread. The callback thread lives until the library is unloaded, after this program's own
// statics are gone, so the state it writes is never destroyed.
struct StatusEvent {
  // Wall-clock time of arrival, for display through Clock.
  std::chrono::system_clock::time_point at;
  // The library's status code; Meaning turns some of them into words and Watch looks for the loss
  // codes among them.
  int code;
  std::string text;  // as the library sent it (UTF-8 or GBK)
};
// Written only by the two library callbacks and read by Draw and Watch, every access under mu.
struct WatchState {
  vexa::Mutex mu;
  // Keyed by market code plus instrument id, e.g. 'S' and "cu2409" give "Scu2409", the same form
  // as the IDS list; the ordered map makes Draw print books sorted by that key.
  std::map<std::string, tagInfoQuot> latest VEXA_GUARDED_BY(mu);
  std::vector<StatusEvent> events VEXA_GUARDED_BY(mu);
  // Counts stored quote items over the whole run; clear markers are not counted, and 0 makes Draw
  // say no data has arrived yet.
  unsigned long records VEXA_GUARDED_BY(mu) = 0;
  // Set after every receive callback, even one that held only a clear marker.
  std::chrono::steady_clock::time_point lastData VEXA_GUARDED_BY(mu){};
};
WatchState& g_state = *new WatchState;

// Set by the SIGINT/SIGTERM handler; polled by Watch's loop and handed to RecordQuotes, which gets
// its address.
volatile std::sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

// data holds count records laid out back to back; each is copied into a local with memcpy so no
// record is read in place through a pointer that may be misaligned.
int OnRecv(const char* data, int count, void*) {
  vexa::MutexLock lock(g_state.mu);
  for (int i = 0; i < count; ++i) {
    tagInfoQuot q;
    std::memcpy(&q, data + size_t(i) * sizeof q, sizeof q);
    if (q.cMarket == '@') {
      g_state.latest.clear();  // the server cleared every quote
      continue;
    }
    // Later records for the same key replace earlier ones, so the map keeps only the newest quote
    // per instrument.
    g_state.latest[std::string(1, q.cMarket) + q.szInstrumentId] = q;
    ++g_state.records;
  }
  g_state.lastData = std::chrono::steady_clock::now();
  return 0;
}

// Every status message is kept, in arrival order and never trimmed; a null text is stored as
// empty, and Draw decides which to show.
int OnErr(int code, const char* text, void*) {
  vexa::MutexLock lock(g_state.mu);
  g_state.events.push_back({std::chrono::system_clock::now(), code, text ? text : ""});
  return 0;
}

// Local time as HH:MM:SS.mmm; the milliseconds are the epoch milliseconds modulo 1000, so a point
// 5.25 s past a minute prints seconds 05 and 250 ms.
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
  // A non-empty result makes Draw show the message even without -v; every code not listed here
  // counts as information only.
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

// Gives e.g. "12:00:01.250  connection lost [-205] text"; codes without a meaning are labelled
// "info", and the library's text goes through ForTerminal before it is printed.
std::string EventLine(const StatusEvent& e) {
  const char* meaning = Meaning(e.code);
  return Clock(e.at) + "  " + (*meaning ? meaning : "info") + " [" + std::to_string(e.code) + "] " +
         vexa::tool::ForTerminal(e.text);
}

// Callbacks are registered before InitComm so messages sent during the login are captured; the
// login timeout is 5, and the proxy is set only when one was asked for. Returns 0 once logged in,
// else 1 after ExitComm; after a 0, the caller must call ExitComm itself.
int Connect(const Options& o) {
  LUVO(SetOnErr)(OnErr, nullptr);
  LUVO(SetOnFtmdRecv)(OnRecv, nullptr);
  // A modifiable copy, because o is const and SetLinkParam is handed a char pointer.
  std::string host = o.host;
  LUVO(SetLinkParam)(0, host.data(), o.port);
  LUVO(SetLogInfo)(o.user.c_str(), o.password.c_str());
  LUVO(SetLogTimeOut)(5);
  if (o.proxyKind)
    LUVO(SetProxyParam)(o.proxyKind, o.proxyHost.c_str(), o.proxyPort, o.proxyUser.c_str(), o.proxyPassword.c_str());
  std::fprintf(stderr, "connecting to %s:%d%s ...\n", o.host.c_str(), o.port, o.proxyKind ? " through the proxy" : "");
  if (LUVO(InitComm)() != 0) {
    // The library reports only that no address accepted the login; find out which step fails.
    vexa::tool::QuoteRoute r{o.host,      o.port,          o.proxyKind, o.proxyHost, o.proxyPort,
                             o.proxyUser, o.proxyPassword, o.user,      o.password};
    // DiagnoseLogin repeats the connection steps itself; an empty answer means none of them failed
    // on this second try.
    std::string why = vexa::tool::DiagnoseLogin(r);
    if (why.empty()) why = "the login failed, but a second try by hand succeeded (the server may be overloaded)";
    vexa::tool::PrintErrorF(kCmd, "cannot log in to %s:%d: %s", o.host.c_str(), o.port, why.c_str());
    LUVO(ExitComm)();
    return 1;
  }
  // The address the library actually connected to, printed to standard error like the other
  // progress lines.
  std::fprintf(stderr, "connected to %s\n", LUVO(GetConnAddr)());
  return 0;
}

void PrintRecord(const tagInfoQuot& q) {
  // %06d pads the HHMMSS time, so 93005 prints as 093005; the millisecond field is converted to
  // int to match %d.
  std::printf("%c%-10s last %10.2f  open %10.2f  high %10.2f  low %10.2f  vol %10.0f  oi %8d  day %d  %06d.%03d\n",
              q.cMarket, q.szInstrumentId, q.dLastPrice, q.dOpenPrice, q.dHighPrice, q.dLowPrice, q.dVolume,
              q.nOpenInterest, q.nTradingDay, q.nUpdateTime, int(q.nUpdateMillisec));
}

// A quote record for --json. The record is packed: its members are copied out, never bound by
// reference.
vexa::tool::Json QuoteJson(const tagInfoQuot& q) {
  using vexa::tool::Json;
  // The id ends at its first NUL or at the end of the array, whichever comes first; the market is
  // the single code character.
  std::string market(1, q.cMarket), id(q.szInstrumentId, strnlen(q.szInstrumentId, sizeof q.szInstrumentId));
  // Always exactly ten levels, index 0 being the best price.
  auto levels = [](const tagQuotLevel* l) {
    Json out = Json::array();
    for (int i = 0; i < 10; ++i) out.push_back({{"price", double{l[i].dPrice}}, {"volume", int{l[i].nVolume}}});
    return out;
  };
  // Text goes through JsonText while numbers are stored as they are; the keys match the document
  // described by --json.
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

// One record line, then ten rows pairing bid level i with ask level i, best levels on the first
// row.
void PrintBook(const tagInfoQuot& q) {
  PrintRecord(q);
  std::printf("   %8s %12s | %-12s %8s\n", "bid vol", "bid", "ask", "ask vol");
  for (int i = 0; i < 10; ++i)
    std::printf("   %8d %12.2f | %-12.2f %8d\n", q.Bid[i].nVolume, q.Bid[i].dPrice, q.Ask[i].dPrice, q.Ask[i].nVolume);
}

// Maps IsConneced's result: 0 connected, 1 reconnecting, any other value not connected; Watch's
// exit status depends on 0.
const char* StateText(int state) { return state == 0 ? "connected" : state == 1 ? "reconnecting" : "not connected"; }

// One screen (or, off a terminal, one block of lines) of the watch: the header, the books, and
// the status lines seen since the last screen (on a terminal: the last few of them).
void Draw(const Options& o, int second, bool tty, size_t* shownEvents) {
  // The lock is held for the whole screen, library calls included, so callbacks wait and the
  // books, count and events printed belong to one moment.
  vexa::MutexLock lock(g_state.mu);
  // Cursor home and clear screen, sent only to a terminal so redirected output stays plain text.
  if (tty) std::printf("\x1b[H\x1b[2J");
  std::string age;
  auto now = std::chrono::steady_clock::now();
  // Empty while data is fresh; after 1.5 s with no callback it reads e.g. "  data 3.2 s old".
  if (g_state.records == 0) {
    age = "  no data yet";
  } else if (now - g_state.lastData > std::chrono::milliseconds(1500)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "  data %.1f s old", std::chrono::duration<double>(now - g_state.lastData).count());
    age = buf;
  }
  // With --seconds 5 the header reads "== 3/5 s" on the third draw; with 0 only "== 3 s".
  std::string limit = o.seconds > 0 ? "/" + std::to_string(o.seconds) : "";
  std::printf("== %d%s s  %s %s  %lu records received%s  %s\n", second, limit.c_str(), StateText(LUVO(IsConneced)()),
              LUVO(GetConnAddr)(), g_state.records, age.c_str(), LUVO(TrafficStr)());
  for (auto& kv : g_state.latest) PrintBook(kv.second);
  std::vector<const StatusEvent*> shown;
  // A terminal was just cleared, so every event is scanned again and only the last five kept;
  // elsewhere only events after *shownEvents are scanned, so each line is printed once. Without -v
  // only events with a meaning pass.
  for (size_t i = tty ? 0 : *shownEvents; i < g_state.events.size(); ++i)
    if (o.verbose || *Meaning(g_state.events[i].code)) shown.push_back(&g_state.events[i]);
  if (tty && shown.size() > 5) shown.erase(shown.begin(), shown.end() - 5);
  for (const StatusEvent* e : shown) std::printf("%s\n", EventLine(*e).c_str());
  *shownEvents = g_state.events.size();
  std::fflush(stdout);
}

int Watch(const Options& o) {
  // Each failure path after a successful Connect calls ExitComm before returning.
  if (int rc = Connect(o)) return rc;
  std::string ids = o.target;
  if (LUVO(AddSubScribe)(ids.data()) != 0) {
    vexa::tool::PrintErrorF(kCmd, "subscription of %s failed", ids.c_str());
    LUVO(ExitComm)();
    return 1;
  }
  // Handlers are installed only once the subscription stands; an interrupt before that keeps the
  // default action.
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  bool tty = ::isatty(STDOUT_FILENO);
  size_t shownEvents = 0;
  // Each second is twenty 50 ms sleeps so an interrupt is seen within about 50 ms; the screen is
  // still drawn once more after an interrupt before the loop ends.
  for (int s = 1; !g_interrupted && (o.seconds == 0 || s <= o.seconds); ++s) {
    for (int tick = 0; tick < 20 && !g_interrupted; ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Draw(o, s, tty, &shownEvents);
  }
  // Read before ExitComm tears the connection down, since the exit status reports the state at the
  // end of the watch.
  int state = LUVO(IsConneced)();
  LUVO(ExitComm)();
  if (state == 0) return 0;
  std::string since;
  {
    vexa::MutexLock lock(g_state.mu);
    // Ends as the time of the last loss or receive-failure event, if any, even when a "connection
    // back" came after it.
    for (auto& e : g_state.events)
      if (e.code == -205 || e.code == -222) since = Clock(e.at);
  }
  vexa::tool::PrintErrorF(kCmd, "the watch ended without a live connection to %s:%d (%s%s)", o.host.c_str(), o.port,
                          StateText(state), since.empty() ? "" : (", lost at " + since).c_str());
  return 1;
}

// While it lives, what is written to standard output goes to standard error: the quote client
// prints lines of its own there (the MAC address it logs in with), which must not mix with a
// JSON document.
class StdoutToStderr {
 public:
  // Pending stdout data is flushed first so it still reaches the real output; if dup fails nothing
  // is redirected and the destructor restores nothing.
  StdoutToStderr() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  // Flushing before dup2 sends everything buffered while redirected to standard error, not to the
  // restored output.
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

// The braced scope ends the redirection and the connection before anything is printed, so the JSON
// document reaches the real standard output; an early return from Connect also ends it.
int Query(const Options& o) {
  std::vector<tagInfoQuot> out;
  int rc = 0;
  {
    std::optional<StdoutToStderr> quiet;
    if (o.json) quiet.emplace();
    if (int crc = Connect(o)) return crc;
    std::string ids = o.target;
    size_t slots = 2;
    // One slot more than there are ids, e.g. "Scu2409,Sal2409" has one comma and gets 3 slots;
    // zeroing them leaves a terminating record whose market is 0.
    for (char c : ids) slots += c == ',';
    out.resize(slots);
    std::memset(out.data(), 0, out.size() * sizeof(tagInfoQuot));
    // A non-zero result is reported as nothing found, after the connection is already closed.
    rc = LUVO(SearchInstrId)(ids.data(), out.data());
    LUVO(ExitComm)();
  }
  if (rc != 0) {
    vexa::tool::PrintErrorF(kCmd, "the query found nothing for %s", o.target.c_str());
    return 1;
  }
  vexa::tool::Json quotes = vexa::tool::Json::array();
  for (auto& q : out) {
    // The first zeroed slot marks the end of what the library filled in.
    if (q.cMarket == 0) break;
    if (o.json)
      quotes.push_back(QuoteJson(q));
    else
      PrintRecord(q);
  }
  if (o.json) vexa::tool::PrintJson({{"quotes", std::move(quotes)}});
  return 0;
}

// On failure the message is printed and 0 returned; on success only whole bars are printed, so a
// length of 2.5 bars prints 2, each copied out with memcpy before use.
int OnKLine(int result, const char* message, int code, char* data, int length, void*) {
  if (result != 0) {
    vexa::tool::PrintErrorF(kCmd, "K-line query failed: %s", message);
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
  // Checked after ReadOptions, so the port and list were already validated; "Scu2409" splits into
  // market 'S' and id "cu2409", which the query treats as a prefix.
  if (o.target.size() < 2) return vexa::tool::UsageError(kCmd, "INSTRUMENT is a market code and an id");
  if (int rc = Connect(o)) return rc;
  std::string id = o.target.substr(1);
  int rc = LUVO(GetKDataQuot)(o.target[0], id.data(), OnKLine, nullptr, o.bars, 0, 0);
  LUVO(ExitComm)();
  // Any non-zero result from the query becomes exit status 1, after ExitComm.
  return rc == 0 ? 0 : 1;
}

int Record(const Options& o) {
  // --out is required only here; record does not use the library's entry points, RecordQuotes
  // makes its own connection.
  if (o.out.empty()) return vexa::tool::UsageError(kCmd, "record needs --out FILE");
  vexa::tool::RecordOptions r;
  r.route = {o.host, o.port, o.proxyKind, o.proxyHost, o.proxyPort, o.proxyUser, o.proxyPassword, o.user, o.password};
  r.instruments = o.target;
  r.out = o.out;
  r.seconds = o.seconds;
  r.frames = o.frames;
  // Handlers are installed before recording starts, so an interrupt lets RecordQuotes finish the
  // file instead of killing the process.
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  return vexa::tool::RecordQuotes(r, &g_interrupted);
}

// dump FILE [--levels] / report FILE [--gap-ms N] [--svg OUT]
int Look(const Parsed& p) {
  // dump and report read a file only, so they skip ReadOptions and need neither --port nor
  // password variables.
  if (p.pos.size() > 1) return vexa::tool::UsageError(kCmd, "more than one recording given");
  if (p.pos.empty()) return vexa::tool::UsageError(kCmd, p.verb + " needs a recording FILE");
  // Any verb other than dump reaching here is report.
  if (p.verb == "dump") return vexa::tool::DumpRecording(p.pos[0], p.Has("--levels"));
  vexa::tool::ReportOptions report;
  report.gapMs = p.Number("--gap-ms");
  report.svgPath = p.Text("--svg");
  return vexa::tool::ReportRecording(p.pos[0], report);
}

int Run(const std::vector<std::string>& args) {
  Parsed p;
  // A non-zero result from argument parsing is returned as the exit status before anything else
  // runs.
  if (int rc = vexa::tool::ParseArgs(kDecl, args, &p)) return rc;
  // Only the character type category follows the environment, so the library's status texts are
  // handled in the terminal's encoding.
  std::setlocale(LC_CTYPE, "");  // the terminal's encoding, for the library's status texts
  if (p.verb == "dump" || p.verb == "report") return Look(p);
  Options o;
  if (int rc = ReadOptions(p, &o)) return rc;
  if (p.verb == "watch") return Watch(o);
  if (p.verb == "query") return Query(o);
  if (p.verb == "kline") return KLine(o);
  // Any verb not matched above is handled by Record.
  return Record(o);
}

// A namespace-scope object built from the declaration and Run, constructed during static
// initialization before main.
vexa::tool::Command reg(kDecl, Run);

}  // namespace
