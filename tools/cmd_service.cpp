// `vexa serve` and `vexa call`: requests travel as packets over the message queue to business
// programs that the reference host runs; answers travel back the same way.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "file_util.h"
#include "json_util.h"
#include "on_demand.h"
#include "packet_util.h"
#include "packetop.h"
#include "queue_util.h"
#include "vexacall.h"
#include "vexaserve.h"

namespace {

using namespace vexa::tool;
using namespace vexa::serve;

// The signal that interrupted a call (SIGINT, SIGTERM), 0 while none has.
std::atomic<int> g_callStop{0};
// Runs as the SIGINT and SIGTERM handler and only stores the signal number in the atomic;
// WaitAnswer polls it once a second. A second signal overwrites the first, so the exit status
// reflects the last one.
void OnCallStop(int signo) { g_callStop = signo; }

// Each command's name is also the prefix of every usage and error message that command prints.
constexpr char kServe[] = "serve";
constexpr char kCall[] = "call";

// Besides the command line, SettingArgs looks keys up in this table, so any option added here also
// becomes a settings-file key (config, status and json excepted). ParseArgs enforces each number's
// lo and hi, so later code takes the values as already in range.
const CommandDecl kServeDecl = {
    .name = kServe,
    .summary = "run business programs for requests from a queue",
    .verbs = {{"", "QMGR REQUEST-QUEUE ANSWER-QUEUE --program [SERVICE=]LIB.so:ENTRY ... [options]"}},
    .about =
        "Takes request packets from REQUEST-QUEUE, runs the business program named for the packet's service (a "
        "--program without SERVICE= runs every other service) on the reference host, and puts the answer "
        "packet on ANSWER-QUEUE with the request's serial and message id. Each request is one unit of work on "
        "the queue: taken, run and answered, or backed out (and taken again) when its program fails or the "
        "server dies. QMGR is a queue-manager name of $OMRAMQ_CONFIG, or address:port.\n"
        "\n"
        "Every log line starts with the local time (2026-12-13 04:55:12.345); a request's line ends with how "
        "long its program ran, in ms. Errors of the server itself go to stderr.\n"
        "\n"
        "SIGINT or SIGTERM: stop taking requests, finish and answer those under way, exit 0; a second signal "
        "stops at once (requests under way return to the queue).\n"
        "\n"
        "Error answers of the server: _ERRNO -1 no program for the service, -2 the program crashed, -3 it ran "
        "past the time-out, -4 it rolled back, -5 its answer was too large, -6 the request was backed out too "
        "often; each once the request has used its --max-backouts runs.",
    .options =
        {{.name = "--program",
          .kind = ArgKind::kText,
          .placeholder = "[SERVICE=]LIB.so:ENTRY",
          .help = "the business program of SERVICE, or of every other service (repeatable; at least one)",
          .repeatable = true},
         {.name = "--workers",
          .kind = ArgKind::kNumber,
          .placeholder = "N",
          .help = "worker processes running programs (default: the number of cores)",
          .lo = 1,
          .hi = 256},
         {.name = "--timeout",
          .kind = ArgKind::kNumber,
          .placeholder = "SECONDS",
          .help = "longest run of a program before its worker is killed; shorter when the request's lifetime (the "
                  "caller's wait) ends sooner",
          .def = "30",
          .lo = 0,
          .hi = 1000000,
          .zeroNoLimit = true},
         {.name = "--max-backouts",
          .kind = ArgKind::kNumber,
          .placeholder = "N",
          .help = "a request backed out this often goes to the dead-letter queue",
          .def = "3",
          .lo = 1,
          .hi = 1000},
         {.name = "--dead-queue",
          .kind = ArgKind::kText,
          .placeholder = "NAME",
          .help = "dead-letter queue (default REQUEST-QUEUE.DEAD); messages that are not requests go there at once, "
                  "each behind a line saying why"},
         {.name = "--max-answer",
          .kind = ArgKind::kNumber,
          .placeholder = "MIB",
          .help = "largest answer put; a larger one becomes an error answer",
          .def = "256",
          .lo = 1,
          .hi = kMaxPacketBytes >> 20},
         {.name = "--expiry",
          .kind = ArgKind::kNumber,
          .placeholder = "SECONDS",
          .help = "answers not taken within this time expire (0: never)",
          .def = "600",
          .lo = 0,
          .hi = 1000000,
          .zeroNoLimit = true},
         {.name = "--max-pieces",
          .kind = ArgKind::kNumber,
          .placeholder = "N",
          .help = "a request in more pieces is dead-lettered",
          .def = "100000",
          .lo = 1,
          .hi = 100000},
         {.name = "--max-request",
          .kind = ArgKind::kNumber,
          .placeholder = "MIB",
          .help = "a larger request is dead-lettered",
          .def = "256",
          .lo = 1,
          .hi = kMaxPacketBytes >> 20},
         {.name = "--assembly",
          .kind = ArgKind::kNumber,
          .placeholder = "SECONDS",
          .help = "a request whose pieces are not all there this long after its first is dead-lettered (0: only "
                  "the 5 s wait for each next piece); shorter when the request's lifetime is",
          .def = "30",
          .lo = 0,
          .hi = 86400,
          .zeroNoLimit = true},
         {.name = "--count",
          .kind = ArgKind::kNumber,
          .placeholder = "N",
          .help = "stop after N requests",
          .def = "0",
          .lo = 0,
          .hi = 1000000,
          .zeroNoLimit = true},
         {.name = "--idle",
          .kind = ArgKind::kNumber,
          .placeholder = "SECONDS",
          .help = "stop after this long without a request (0: never)",
          .def = "0",
          .lo = 0,
          .hi = 1000000,
          .zeroNoLimit = true},
         {.name = "--user",
          .kind = ArgKind::kText,
          .placeholder = "NAME",
          .help = "queue user; the enciphered password is read from VEXA_QUEUE_ENCIPHERED"},
         {.name = "--cwa",
          .kind = ArgKind::kText,
          .placeholder = "NAME",
          .help = "shared-memory name of the common work area"},
         {.name = "-v", .help = "log every step too (requests taken, programs started, workers)", .alias = "--verbose"},
         {.name = "-q", .help = "log errors only", .alias = "--quiet"},
         {.name = "--log-format",
          .kind = ArgKind::kChoice,
          .placeholder = "FORMAT",
          .help = "text: lines as above; json: one JSON object a line (time, level, event, and where they apply "
                  "service, serial, duration_ms, errno; then message, the text line's words), the same events",
          .def = "text",
          .choices = "text|json"},
         {.name = "--metrics",
          .kind = ArgKind::kText,
          .placeholder = "[HOST:]PORT",
          .help = "answers GET /metrics (requests by service and outcome, durations, queue depths, workers; "
                  "Prometheus text format) and GET /health (JSON; 200 while it takes requests and its queue answers, "
                  "else 503) over HTTP on HOST (an IP address, [v6] in brackets; default "
                  "127.0.0.1) and PORT (0: one the system chooses, named in the log), nothing else"},
         {.name = "--config",
          .kind = ArgKind::kFile,
          .placeholder = "FILE",
          .help = "reads settings from FILE: 'key = value' lines, each key a long option without its dashes "
                  "(workers = 4, program = ECHO=/opt/lib.so:ECHO, verbose = yes) or queue-manager, request-queue, "
                  "answer-queue for the three arguments; lines starting with # are comments; the command line wins"},
         {.name = "--status",
          .help = "prints whether a live server reads REQUEST-QUEUE (its record on the queue manager's VEXA.SERVERS "
                  "queue) instead of serving: QMGR REQUEST-QUEUE, or --config FILE; exit 0 when one does, 1 when none"},
         {.name = "--json",
          .help = "with --status: prints {\"queue_manager\", \"queue\", \"live\", \"servers\": [{\"pid\", \"host\", "
                  "\"state\", "
                  "\"workers\", \"workers_busy\", \"requests_taken\"}]} instead"}},
    .exitNotes =
        "SIGINT or SIGTERM ends the server with status 0 once the requests under way are answered. "
        "--status: 0 a live server reads the queue, 1 none does (or the queue failed).",
};

// --expiry has no default, so ReadCallArgs leaves CallArgs::expiry at -1 unless it is given.
// --wait 0 turns into the largest int in Send.
const CommandDecl kCallDecl = {
    .name = kCall,
    .summary = "send a request through a queue and print the answer",
    .verbs = {{"", "QMGR REQUEST-QUEUE ANSWER-QUEUE --service NAME [options] name=value ..."}},
    .about = "Sends one request packet and prints the answer's fields and result sets.",
    .options = {{.name = "--service",
                 .kind = ArgKind::kText,
                 .placeholder = "NAME",
                 .help = "the service called (8 bytes at most; required)"},
                {.name = "--csv",
                 .kind = ArgKind::kFile,
                 .placeholder = "FILE",
                 .help = "adds a result set from a CSV file (first line: column names)"},
                {.name = "--table",
                 .kind = ArgKind::kText,
                 .placeholder = "NAME",
                 .help = "name of that result set",
                 .def = "rows"},
                {.name = "--wait",
                 .kind = ArgKind::kNumber,
                 .placeholder = "MS",
                 .help = "how long to wait for the answer",
                 .def = "10000",
                 .lo = 0,
                 .hi = 86400000,
                 .zeroNoLimit = true},
                {.name = "--expiry",
                 .kind = ArgKind::kNumber,
                 .placeholder = "S",
                 .help =
                     "the request expires when not taken within S seconds (default: the wait; 0: never); a server runs "
                     "its program for no longer than what is left of it",
                 .lo = 0,
                 .hi = 1000000,
                 .zeroNoLimit = true},
                {.name = "--save-request",
                 .kind = ArgKind::kFile,
                 .placeholder = "FILE",
                 .help = "writes the request packet as sent (header and comm area, whole)"},
                {.name = "--save-answer",
                 .kind = ArgKind::kFile,
                 .placeholder = "FILE",
                 .help = "writes the answer packet as received, its pieces joined into one whole packet; 'vexa packet "
                         "decode FILE' reads either"},
                {.name = "--user",
                 .kind = ArgKind::kText,
                 .placeholder = "NAME",
                 .help = "queue user; the enciphered password is read from VEXA_QUEUE_ENCIPHERED"},
                {.name = "--summary", .help = "print one line per answer instead of the whole answer"},
                {.name = "--json",
                 .help = "print the answer as one JSON document: {\"service\", \"serial\", \"msg_id\", \"pieces\", "
                         "\"request_bytes\", \"answer_bytes\", \"ms\", \"error_number\", \"error_text\", \"fields\": "
                         "[{\"name\", \"value\"}], \"tables\": [{\"name\", \"columns\", \"rows\"}]} (with --summary "
                         "\"table_count\" and \"row_count\" in place of fields and tables); texts byte for byte (bytes "
                         "that are not UTF-8 as \\u00XX; see docs/tool-output.md). Errors still go to stderr."},
                {.name = "--queue-anyway",
                 .help =
                     "send even when no live server reads REQUEST-QUEUE (a running server keeps a record on the queue "
                     "manager's VEXA.SERVERS queue; without one the call fails at once)"}},
    .exitNotes = "An interrupted call exits 128+N and withdraws its request when no server has taken it yet.",
    .runsPrograms = true,
};

// The three positional arguments of serve and call: QMGR REQUEST-QUEUE ANSWER-QUEUE.
int CheckQueues(const char* cmd, const std::vector<std::string>& pos) {
  // Exactly three positionals. Only the QMGR is checked here, through TargetProblem; the queue
  // names pass as given.
  if (pos.size() != 3) return UsageError(cmd, "needs QMGR, REQUEST-QUEUE and ANSWER-QUEUE");
  if (std::string problem = TargetProblem(pos[0]); !problem.empty()) return UsageError(cmd, problem);
  return 0;
}

// The keys of the settings file that stand for the three arguments, in their order.
constexpr const char* kPositionalKeys[] = {"queue-manager", "request-queue", "answer-queue"};

// One "key = value" line of a settings file (at where) as command-line arguments (*out; nothing
// for a flag set to no), checked as the command line checks them. 0, else the usage error's status.
int SettingArgs(const std::string& key, const std::string& value, const std::string& where,
                std::vector<std::string>* out) {
  // Matches either the long name or the alias, so "verbose = yes" finds the -v entry. If several
  // options matched, the last one in the table would win.
  const Option* option = nullptr;
  for (const Option& o : kServeDecl.options)
    if ("--" + key == o.name || (o.alias && "--" + key == o.alias)) option = &o;
  // A settings file cannot name another file, and it cannot switch the server into --status mode
  // or JSON status output.
  if (!option || key == "config" || key == "status" || key == "json")
    return UsageError(kServe, where + ": unknown setting '" + Escaped(key) + "'");
  std::string written = "--" + key;
  // A flag takes yes or no. For example, "verbose = no" leaves *out empty and returns 0, and
  // "verbose = maybe" is a usage error.
  if (option->kind == ArgKind::kNone) {
    if (value == "no") return 0;
    if (value != "yes") return UsageError(kServe, where + ": " + key + " " + Escaped(value) + ": expected yes or no");
    *out = {written};
  } else {
    *out = {written, value};
  }
  // The single setting is parsed on its own so that a kind or range error names the file and line.
  // The parsed result is thrown away; the arguments are parsed again together in ParseServeArgs.
  Parsed checked;
  int rc = ParseArgs(kServeDecl, *out, &checked);
  // ParseArgs has already reported the problem, and this line adds where in the file it is.
  if (rc) PrintError(kServe, "in " + where);
  return rc;
}

// Reads the settings file into arguments that go before the command line's (*args), and the
// three arguments it names (*pos, by kPositionalKeys). A repeatable option the command line
// gives (given) is left out of the file's. 0, else the exit status (said on stderr).
int ReadSettings(const std::string& path, const Parsed& given, std::vector<std::string>* args,
                 std::vector<std::string>* pos) {
  std::string text, error;
  if (!ReadFile(path, &text, &error)) return Failed(kServe, error);
  // The size is checked after the whole file has been read.
  if (text.size() > (1u << 20)) return UsageError(kServe, "settings file '" + path + "' is larger than 1 MiB");
  std::string found[3];
  int lineNo = 0;
  // p moves past each newline, so a last line without a newline is still read (e is set to the
  // end), and the loop stops once p passes the end.
  for (size_t p = 0; p < text.size();) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(p, e - p);
    p = e + 1;
    ++lineNo;
    // Strips spaces, tabs and carriage returns, so files with CRLF line ends read the same. An
    // all-blank string becomes empty.
    auto trim = [](std::string t) {
      size_t b = t.find_first_not_of(" \t\r"), l = t.find_last_not_of(" \t\r");
      return b == std::string::npos ? std::string() : t.substr(b, l - b + 1);
    };
    line = trim(line);
    // A line is a comment only when # is its first character after trimming; a # later in the line
    // stays part of the value.
    if (line.empty() || line[0] == '#') continue;
    std::string where = "settings file '" + path + "', line " + std::to_string(lineNo);
    // The split is at the first '=', so a value may hold more. For example, "program =
    // ECHO=/opt/lib.so:ECHO" gives key "program" and value "ECHO=/opt/lib.so:ECHO".
    size_t eq = line.find('=');
    if (eq == std::string::npos) return UsageError(kServe, where + ": expected 'key = value'");
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    // An empty value is always an error, so a flag must be written as yes or no.
    if (value.empty()) return UsageError(kServe, where + ": " + Escaped(key) + " has no value");
    // The three positional keys fill their own slots instead of becoming options; a repeated one
    // keeps its last value.
    auto k = std::find(std::begin(kPositionalKeys), std::end(kPositionalKeys), key);
    if (k != std::end(kPositionalKeys)) {
      found[k - std::begin(kPositionalKeys)] = value;
      continue;
    }
    std::vector<std::string> these;
    if (int rc = SettingArgs(key, value, where, &these)) return rc;
    // Any --program on the command line replaces all of the file's. Without this, the repeatable
    // option would add to the file's programs instead of winning like other options do.
    bool repeated = !these.empty() && these[0] == "--program" && given.Has("--program");
    if (!repeated) args->insert(args->end(), these.begin(), these.end());
  }
  // Positional keys the file leaves out are skipped, so a file naming only some of them yields
  // fewer than three positionals, which CheckQueues rejects.
  for (const std::string& f : found)
    if (!f.empty()) pos->push_back(f);
  return 0;
}

// The command line with the settings file's before it (the last value of an option wins); the
// file's three arguments when the command line gives none. *effective: all of them, less
// --config (a worker is started with them, so it never reads the file again). 0, else the exit
// status.
int ParseServeArgs(const std::vector<std::string>& args, Parsed* p, std::vector<std::string>* effective) {
  *effective = args;
  // The first parse finds --config and records which options the command line gives. Without
  // --config, this parse is the result.
  if (int rc = ParseArgs(kServeDecl, args, p)) return rc;
  if (!p->Has("--config")) return 0;
  std::vector<std::string> all, pos;
  if (int rc = ReadSettings(p->Text("--config"), *p, &all, &pos)) return rc;
  // The command line's positionals replace the file's as a whole, never one by one.
  if (!p->pos.empty()) pos.clear();
  bool ended = false;  // after "--" every argument is a name
  // Copies the command line after the file's arguments, dropping --config and its value. After
  // "--", "--config" is only a name and is kept.
  for (size_t i = 0; i < args.size(); ++i) {
    ended = ended || args[i] == "--";
    if (!ended && args[i] == "--config") {
      ++i;
      continue;
    }
    all.push_back(args[i]);
  }
  // The file's arguments go after "--", so that a queue named "-x" stays a name.
  if (!pos.empty() && !ended) all.emplace_back("--");
  all.insert(all.end(), pos.begin(), pos.end());
  *p = Parsed();
  *effective = all;
  return ParseArgs(kServeDecl, all, p);
}

// --metrics [HOST:]PORT into the configuration: 0, else the usage error's status.
int MetricsAddress(const std::string& text, ServerConfig* config) {
  // The split is at the last colon, so "[::1]:9100" gives host "[::1]" and port "9100". Text
  // without a colon is only a port, on 127.0.0.1.
  size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  // Brackets are removed only when both are present around something.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  // in6_addr is big enough for either family's result, which is only needed to test the address.
  in6_addr unused{};
  if (inet_pton(AF_INET, host.c_str(), &unused) != 1 && inet_pton(AF_INET6, host.c_str(), &unused) != 1)
    return UsageError(kServe, "--metrics " + Escaped(text) + ": expected [HOST:]PORT, HOST an IP address");
  // A port of 0 passes, and the help says the system then chooses one.
  if (!ParseWhole(port, 0, 65535, &config->metricsPort))
    return UsageError(
        kServe, "--metrics " + Escaped(text) + ": port " + Escaped(port) + ": expected a whole number from 0 to 65535");
  config->metricsHost = host;
  return 0;
}

// --status: whether a live server reads the request queue, and what each live one tells of
// itself. 0 one does, 1 none does (or the queue failed, said on stderr).
int Status(const Parsed& p) {
  // The answer queue is optional here and unused, so the same three arguments as serving also
  // work.
  const std::vector<std::string>& pos = p.pos;
  if (pos.size() < 2 || pos.size() > 3) return UsageError(kServe, "--status needs QMGR and REQUEST-QUEUE");
  if (std::string problem = TargetProblem(pos[0]); !problem.empty()) return UsageError(kServe, problem);
  XaQueue queue;
  std::string error;
  // Server records are read from the presence queue on the queue manager, not from the request
  // queue.
  if (!queue.Open(pos[0], kPresenceQueue, p.Text("--user"), &error)) return Failed(kServe, error);
  std::vector<std::map<std::string, std::string>> servers;
  // A negative count means the queue failed, and the error is in error.
  int live = LiveServers(queue.conn(), pos[1], &servers, &error);
  if (live < 0) return Failed(kServe, error);
  // A missing key gives -1 and a non-numeric value gives 0 (atoll). pid is therefore always
  // output, as -1 when a record lacks it.
  auto number = [](const std::map<std::string, std::string>& w, const char* key) {
    auto it = w.find(key);
    return it == w.end() ? -1LL : std::atoll(it->second.c_str());
  };
  if (p.Has("--json")) {
    Json list = Json::array();
    for (const auto& w : servers) {
      Json one = {{"pid", number(w, "pid")}};
      for (const char* key : {"host", "state"})
        if (w.count(key)) one[key] = JsonText(w.at(key));
      // The record's short keys are renamed in the JSON output: busy becomes workers_busy and
      // taken becomes requests_taken.
      for (auto [key, name] : {std::pair{"workers", "workers"}, {"busy", "workers_busy"}, {"taken", "requests_taken"}})
        if (w.count(key)) one[name] = number(w, key);
      list.push_back(one);
    }
    PrintJson(
        {{"queue_manager", JsonText(pos[0])}, {"queue", JsonText(pos[1])}, {"live", live > 0}, {"servers", list}});
    return live ? 0 : 1;
  }
  std::printf("%s %s on %s\n", live ? "a live server reads" : "no live server reads", Escaped(pos[1]).c_str(),
              Escaped(pos[0]).c_str());
  for (const auto& w : servers) {
    std::printf("  pid %lld", number(w, "pid"));
    if (w.count("host")) std::printf(" on %s", Escaped(w.at("host")).c_str());
    if (w.count("state")) std::printf(": %s", Escaped(w.at("state")).c_str());
    // The worker figures are printed only when the record has "workers"; busy or taken may still
    // show -1 if they are missing.
    if (w.count("workers"))
      std::printf(", %lld worker(s), %lld busy, %lld request(s) taken", number(w, "workers"), number(w, "busy"),
                  number(w, "taken"));
    std::printf("\n");
  }
  return live ? 0 : 1;
}

int Serve(const std::vector<std::string>& args) {
  const char* cmd = kServe;
  Parsed p;
  std::vector<std::string> effective;
  if (int rc = ParseServeArgs(args, &p, &effective)) return rc;
  // --status is handled before the three-queue check, because it needs only QMGR and
  // REQUEST-QUEUE.
  if (p.Has("--status")) return Status(p);
  if (p.Has("--json")) return UsageError(cmd, "--json goes with --status");
  const std::vector<std::string>& pos = p.pos;
  if (int rc = CheckQueues(cmd, pos)) return rc;
  ServerConfig config;
  // The text before the first '=' is the service, and without '=' the key is empty, which stands
  // for every other service. For example, "ECHO=/a.so:ECHO" sets programs["ECHO"] = "/a.so:ECHO".
  // A later --program for the same service replaces an earlier one.
  for (const std::string& program : p.All("--program")) {
    size_t eq = program.find('=');
    config.programs[eq == std::string::npos ? "" : program.substr(0, eq)] =
        eq == std::string::npos ? program : program.substr(eq + 1);
  }
  if (config.programs.empty()) return UsageError(cmd, "needs at least one --program");
  // sysconf returns -1 on failure, which gives one worker. The count is capped at 256, the same
  // ceiling --workers allows.
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  config.workers = p.Has("--workers") ? p.Number("--workers")
                   : cores > 0        ? static_cast<int>(cores < 256 ? cores : 256)
                                      : 1;
  config.timeoutSeconds = p.Number("--timeout");
  config.maxBackouts = p.Number("--max-backouts");
  config.expirySeconds = p.Number("--expiry");
  config.idleSeconds = p.Number("--idle");
  config.requestLimits.maxPieces = p.Number("--max-pieces");
  config.user = p.Text("--user");
  config.cwaName = p.Text("--cwa");
  config.deadQueue = p.Text("--dead-queue");
  if (p.Has("-v")) config.logLevel = kLogDetail;
  // Checked after -v, so -q wins when both are given.
  if (p.Has("-q")) config.logLevel = kLogErrors;
  config.jsonLog = p.Text("--log-format") == "json";
  if (p.Has("--metrics"))
    if (int rc = MetricsAddress(p.Text("--metrics"), &config)) return rc;
  int count = p.Number("--count"), maxAnswerMib = p.Number("--max-answer"), maxRequestMib = p.Number("--max-request");
  int assemblySeconds = p.Number("--assembly");
  // --count 0 (no limit) is passed on as -1.
  config.count = count > 0 ? count : -1;
  config.qmgr = pos[0];
  config.requestQueue = pos[1];
  config.answerQueue = pos[2];
  // For example, request queue "APP.REQ" gets dead-letter queue "APP.REQ.DEAD", and that derived
  // name is then held to the same two checks below.
  if (config.deadQueue.empty()) config.deadQueue = config.requestQueue + ".DEAD";
  if (config.deadQueue == config.requestQueue)
    return UsageError(cmd, "the dead-letter queue must not be the request queue");
  if (config.deadQueue.size() > 47)  // the queue library's longest name
    return UsageError(
        cmd, "dead-letter queue name '" + config.deadQueue + "' is longer than 47 characters: use --dead-queue");
  // The cast comes before the shift so that the result is computed in size_t; 256 MiB gives
  // 268435456 bytes.
  config.maxAnswer = static_cast<size_t>(maxAnswerMib) << 20;
  config.requestLimits.maxBytes = static_cast<size_t>(maxRequestMib) << 20;
  // The largest --assembly, 86400 s, gives 86400000 ms, which still fits an int.
  config.requestLimits.assemblyMs = assemblySeconds * 1000;
  // The effective arguments hold no --config, so a worker started with them never rereads the
  // file, and a change to the file cannot split server and workers.
  config.args = effective;
  config.args.insert(config.args.begin(), "serve");  // a worker is `vexa serve` started again

  // config is moved into the server and must not be used after this line.
  Server server(std::move(config));
  std::string error;
  // The programs (in the server and in each worker) find every library of the platform loaded.
  vexa::tool::OpenOnDemandLibraries();
  // A program that cannot be loaded is reported as a usage error before anything runs.
  if (!server.Load(&error)) return UsageError(cmd, error);
  int rc = server.Run(&error);
  // Run may leave an error text even when rc is 0, and it is printed in either case.
  if (!error.empty()) PrintError(cmd, error);
  return rc;
}

// Writes a packet that --save-request or --save-answer asked for; false (said on stderr) when
// it cannot be written.
bool SavePacket(const char* cmd, const std::string& path, const std::string& packet, const char* what) {
  // An empty path means the packet was not asked for, which counts as success.
  if (path.empty()) return true;
  std::string error;
  if (WriteFile(path, packet, &error)) return true;
  PrintError(cmd, std::string(what) + ": " + error);
  return false;
}

// What `vexa call` was asked for.
struct CallArgs {
  // The first three positionals, in command-line order.
  std::vector<std::string> queues;  // QMGR REQUEST-QUEUE ANSWER-QUEUE
  // Field names and values in command-line order, each split at its first '='.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string service, csv, table, user, saveRequest, saveAnswer;
  // A waitMs of 0 means the wait has no limit; Send turns it into the largest int.
  int waitMs = 0, expiry = -1;  // expiry -1: the wait
  bool summary = false, queueAnyway = false, json = false;
};

// Fills *a from the command line: 0, or the usage error's status.
int ReadCallArgs(const std::vector<std::string>& args, CallArgs* a) {
  Parsed p;
  if (int rc = ParseArgs(kCallDecl, args, &p)) return rc;
  // The first three positionals are always queues, even when they hold '='. Every later one must
  // be name=value, and its value may contain further '=' signs.
  for (const std::string& arg : p.pos) {
    size_t eq = arg.find('=');
    if (a->queues.size() < 3)
      a->queues.push_back(arg);
    else if (eq != std::string::npos)
      a->fields.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    else
      return UsageError(kCall, "expected name=value, got '" + Escaped(arg) + "'");
  }
  if (int rc = CheckQueues(kCall, a->queues)) return rc;
  a->service = p.Text("--service");
  if (a->service.empty()) return UsageError(kCall, "needs --service");
  // The limit is in bytes, not characters, so a multi-byte UTF-8 name reaches it sooner.
  if (a->service.size() > 8) return UsageError(kCall, "a service name has at most 8 bytes");
  a->csv = p.Text("--csv");
  a->table = p.Text("--table");
  a->user = p.Text("--user");
  a->saveRequest = p.Text("--save-request");
  a->saveAnswer = p.Text("--save-answer");
  a->waitMs = p.Number("--wait");
  if (p.Has("--expiry")) a->expiry = p.Number("--expiry");
  a->summary = p.Has("--summary");
  a->queueAnyway = p.Has("--queue-anyway");
  a->json = p.Has("--json");
  return 0;
}

// The request packet: the user, the fields and the CSV result set. 0, else the exit status.
int BuildRequest(const CallArgs& a, void* h) {
  VEXAOP_BeginWrite(h);
  // The user goes into the packet only when --user is given.
  if (!a.user.empty()) VEXAOP_SetSystemParam(h, 4, a.user.c_str());
  for (auto& [n, v] : a.fields) {
    int rc = VEXAOP_SetValueStr(h, n.c_str(), const_cast<char*>(v.c_str()));
    if (rc) return UsageError(kCall, "field '" + Escaped(n) + "' not stored (code " + std::to_string(rc) + ")");
  }
  // AddCsv reports its own error, so only the exit status 1 is returned here.
  if (!a.csv.empty() && AddCsv(kCall, h, a.csv, a.table) != 0) return 1;
  VEXAOP_EndWrite(h);
  return 0;
}

using ClientPtr = std::unique_ptr<vexacall_client, void (*)(vexacall_client*)>;
using CallPtr = std::unique_ptr<vexacall_call, void (*)(vexacall_call*)>;

// Waits for the answer in slices of a second, so that a slow answer shows progress and Ctrl-C or
// SIGTERM withdraws the request (or drops its answer). 0 when the wait ended, else 128+signal.
int WaitAnswer(vexacall_call* call, const std::string& serial) {
  // Counts the seconds that stayed pending, for the progress dots and for whether a closing
  // newline is needed.
  int waited = 0;
  // Each wait lasts at most a second. The loop ends on any result other than pending, including a
  // failure, which Send then reads from vexacall_answer_of.
  while (vexacall_wait(call, 1000) == VEXACALL_PENDING) {
    // The flag is checked after every slice, so a signal is acted on within about a second.
    if (int signo = g_callStop.load()) {
      vexacall_cancel(call);
      if (waited) std::fprintf(stderr, "\n");
      PrintError(kCall, "interrupted: request " + serial + " " +
                            (std::strstr(vexacall_why(call), "taken back")
                                 ? "withdrawn (no server had taken it)"
                                 : "is being run by a server; its answer will be discarded"));
      return 128 + signo;
    }
    // The first dot comes with the serial, and each later second adds one dot to the same stderr
    // line.
    std::fprintf(stderr, ++waited == 1 ? "waiting for the answer to %s ." : ".", serial.c_str());
  }
  if (waited) std::fprintf(stderr, "\n");
  return 0;
}

// What the answer came with, for printing.
struct Answered {
  // The answer of the call; Call builds this from the CallPtr, which it keeps for as long as the
  // answer is printed.
  const vexacall_answer* ans;
  std::string serial, msgId;
  size_t sent;  // bytes of the request packet
  double ms;    // from sending to the answer
};

// Prints one of three forms: JSON (whole or summary), a one-line text summary, or the fields and
// tables in full.
void PrintAnswer(const CallArgs& a, const Answered& r, void* in) {
  const vexacall_answer* ans = r.ans;
  int err = ans->error_number;
  const char* msg = ans->error_text;
  if (a.json) {
    // answer_bytes adds the 126-byte header (the length Call copies from ans->header) to the comm
    // area. ms is rounded to one decimal: 12.345 becomes 123.45, rounds to 123, and gives 12.3.
    Json doc = {{"service", JsonText(a.service)},   {"serial", JsonText(r.serial)},
                {"msg_id", JsonText(r.msgId)},      {"pieces", ans->pieces},
                {"request_bytes", r.sent},          {"answer_bytes", ans->comm_area_len + 126},
                {"ms", std::round(r.ms * 10) / 10}, {"error_number", err},
                {"error_text", JsonText(msg)}};
    // The tables are read once and serve either the counts or the full list.
    std::vector<TableData> tables = ReadTables(in);
    if (a.summary) {
      size_t rows = 0;
      for (const auto& t : tables) rows += t.rows.size();
      doc["table_count"] = tables.size();
      doc["row_count"] = rows;
    } else {
      doc["fields"] = FieldsJson(ReadFields(in));
      doc["tables"] = TablesJson(tables);
    }
    PrintJson(doc);
  } else if (a.summary) {
    int tables = 0, rows = 0;
    // Each result set that opens or follows counts as one table, and the rows are added across all
    // sets. For example, sets of 2 and 3 rows give 2 tables and 5 rows.
    for (int rc = VEXAOP_RsOpen(in); rc == 0; rc = VEXAOP_RsMore(in), ++tables)
      while (VEXAOP_RsFetchRow(in) == 0) ++rows;
    std::printf("%s: request %zu bytes, answer %zu bytes in %d piece(s), %d table(s), %d row(s), %.1f ms%s%s\n",
                Escaped(a.service).c_str(), r.sent, ans->comm_area_len + 126, ans->pieces, tables, rows, r.ms,
                err ? ", error: " : "", err ? Escaped(msg).c_str() : "");
  } else {
    std::printf("answer to %s (%d piece(s), %.1f ms):\n", r.serial.c_str(), ans->pieces, r.ms);
    PrintFields(in);
    PrintTables(in);
  }
}

// Sends the request and waits for its answer: 0 with *call holding the answer, else the exit
// status.
int Send(const CallArgs& a, vexacall_client* client, void* request, CallPtr* call) {
  // Ctrl-C or SIGTERM from here on withdraws the request (or drops its answer): no SA_RESTART, so
  // a wait returns early and WaitAnswer sees the flag within a second.
  struct sigaction sa {};
  // sa is zero-initialised, so sa_flags has no SA_RESTART, which is what lets a blocked wait
  // return on the signal.
  sa.sa_handler = OnCallStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The request lives as long as the caller waits, unless --expiry says otherwise (0: for ever).
  int timeoutMs = a.waitMs > 0 ? a.waitMs : std::numeric_limits<int>::max();
  vexacall_call* raw = nullptr;
  int rc = vexacall_start_for(client, a.service.c_str(), request, timeoutMs, a.expiry,
                              a.queueAnyway ? VEXACALL_QUEUE_ANYWAY : 0, &raw);
  // The call is owned before any check, so it is freed on every return, failed start included.
  call->reset(raw);
  // A start that produces no call object at all is treated as running out of memory.
  if (!raw) throw std::bad_alloc();
  // Any start result other than pending is a failure, and its reason is held by the call.
  if (rc != VEXACALL_PENDING) return Failed(kCall, vexacall_why(raw));
  // Saved as sent (once it was): the whole packet, header and comm area, which the queue cut
  // into pieces as needed. `vexa packet decode` and `vexa queue put` read it.
  size_t sent = 0;
  // The packet as sent is copied into a string before it is written.
  const char* sentPacket = vexacall_request_packet(raw, &sent);
  if (!SavePacket(kCall, a.saveRequest, std::string(sentPacket, sent), "--save-request")) return 1;
  // A nonzero result is 128+signal from an interrupt, and it becomes the exit status.
  if (int stopped = WaitAnswer(raw, vexacall_serial(raw))) return stopped;
  // The wait has ended but without an answer (for example, it timed out), so the call's reason is
  // reported.
  if (!vexacall_answer_of(raw)) return Failed(kCall, vexacall_why(raw));
  return 0;
}

// Parses, builds the request, opens the client, sends and waits, optionally saves the answer, then
// prints it. The exit status is kExitAnswered, or ErrorAnswer's status when the answer carries an
// error number.
int Call(const std::vector<std::string>& args) {
  CallArgs a;
  if (int rc = ReadCallArgs(args, &a)) return rc;
  Handle req;
  if (int rc = BuildRequest(a, req.h)) return rc;
  vexacall_client* client = nullptr;
  // vexacall_open writes its failure reason into this buffer, up to its size.
  char why[1024] = "";
  if (vexacall_open(a.queues[0].c_str(), a.queues[1].c_str(), a.queues[2].c_str(), a.user.c_str(), &client, why,
                    sizeof why) != VEXACALL_OK)
    return Failed(kCall, why);
  // closer is declared before call, so call is destroyed first and the call is always freed before
  // its client is closed.
  ClientPtr closer(client, vexacall_close);
  // The clock starts before Send, so ms covers sending, queueing and the program's run.
  auto start = std::chrono::steady_clock::now();
  CallPtr call(nullptr, vexacall_free);
  if (int rc = Send(a, client, req.h, &call)) return rc;
  // sent and ms start at 0 and are filled in on the next two lines.
  Answered r{vexacall_answer_of(call.get()), vexacall_serial(call.get()), vexacall_msg_id(call.get()), 0, 0};
  vexacall_request_packet(call.get(), &r.sent);
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The answer as received: one piece as it is, several joined into one whole packet.
  if (!a.saveAnswer.empty()) {
    // The first 126 bytes of the answer are its header, followed by the comm area joined from all
    // pieces.
    std::string first(r.ans->header, 126), body(r.ans->comm_area, r.ans->comm_area_len);
    // A single piece is saved as header and body. Several are rebuilt into one whole packet using
    // the last piece's end-of-packet data.
    std::string whole = r.ans->pieces == 1 ? first + body : WholePacket(first, r.ans->last_eop, body);
    if (!SavePacket(kCall, a.saveAnswer, whole, "--save-answer")) return 1;
  }
  Handle in;
  // The reading handle points at the answer's comm area, which the fields and tables are printed
  // from.
  VEXAOP_SetCommArea(in.h, r.ans->comm_area);
  PrintAnswer(a, r, in.h);
  std::fflush(stdout);  // the answer before the error line, as a terminal shows them
  int err = r.ans->error_number;
  // An error number in the answer decides the exit status through ErrorAnswer, after the answer
  // itself has been printed.
  return err ? ErrorAnswer(kCall, err, r.ans->error_text) : kExitAnswered;
}

// Both commands are registered by constructing these objects at static initialisation, with their
// option tables and entry functions.
const vexa::tool::Command serveReg(kServeDecl, Serve);
const vexa::tool::Command callReg(kCallDecl, Call);

}  // namespace
