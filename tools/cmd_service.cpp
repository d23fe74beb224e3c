// `vexa serve` and `vexa call`: requests travel as packets over the message queue to business
// programs that the reference host runs; answers travel back the same way.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "file_util.h"
#include "json_util.h"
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
void OnCallStop(int signo) { g_callStop = signo; }

const char kServeUsage[] =
    "usage: vexa serve QMGR REQUEST-QUEUE ANSWER-QUEUE --program [SERVICE=]LIB.so:ENTRY ...\n"
    "                  [--workers N] [--timeout SECONDS] [--max-backouts N] [--dead-queue NAME]\n"
    "                  [--max-answer MIB] [--expiry SECONDS] [--count N] [--idle SECONDS]\n"
    "                  [--max-pieces N] [--max-request MIB] [--assembly SECONDS]\n"
    "                  [--user NAME] [--cwa NAME] [-v | -q]\n"
    "\n"
    "Takes request packets from REQUEST-QUEUE, runs the business program named for the packet's\n"
    "service (a --program without SERVICE= runs every other service) on the reference host, and\n"
    "puts the answer packet on ANSWER-QUEUE with the request's serial and message id.\n"
    "Each request is one unit of work on the queue: taken, run and answered, or backed out (and\n"
    "taken again) when its program fails or the server dies.\n"
    "  --workers N        worker processes running programs, 1 to 256 (default: the number of cores)\n"
    "  --timeout SECONDS  longest run of a program before its worker is killed (default 30; 0: no\n"
    "                     limit); shorter when the request's lifetime (the caller's wait) ends sooner\n"
    "  --max-backouts N   a request backed out this often goes to the dead-letter queue (1 to 1000,\n"
    "                     default 3)\n"
    "  --dead-queue NAME  dead-letter queue (default REQUEST-QUEUE.DEAD); messages that are not\n"
    "                     requests go there at once, each behind a line saying why\n"
    "  --max-answer MIB   largest answer put, 1 to 256; a larger one becomes an error answer\n"
    "                     (default 256)\n"
    "  --expiry SECONDS   answers not taken within this time expire (default 600; 0: never)\n"
    "  --max-pieces N     a request in more pieces is dead-lettered (1 to 100000, default 100000)\n"
    "  --max-request MIB  a larger request is dead-lettered (1 to 256, default 256)\n"
    "  --assembly SECONDS a request whose pieces are not all there this long after its first is\n"
    "                     dead-lettered (default 30; 0: only the 5 s wait for each next piece);\n"
    "                     shorter when the request's lifetime is\n"
    "  --count N          stop after N requests (default 0: no limit)\n"
    "  --idle SECONDS     stop after this long without a request (default 0: never)\n"
    "  --user NAME        queue user; the enciphered password is read from VEXA_QUEUE_ENCIPHERED\n"
    "  --cwa NAME         shared-memory name of the common work area\n"
    "  -v                 log every step too (requests taken, programs started, workers)\n"
    "  -q                 log errors only\n"
    "Every log line starts with the local time (2026-12-13 04:55:12.345); a request's line ends\n"
    "with how long its program ran, in ms. Errors of the server itself go to stderr.\n"
    "QMGR is a queue-manager name of $OMRAMQ_CONFIG, or address:port.\n"
    "SIGINT or SIGTERM: stop taking requests, finish and answer those under way, exit 0; a second\n"
    "signal stops at once (requests under way return to the queue).\n"
    "Error answers of the server: _ERRNO -1 no program for the service, -2 the program crashed,\n"
    "-3 it ran past the time-out, -4 it rolled back, -5 its answer was too large, -6 the request\n"
    "was backed out too often; each once the request has used its --max-backouts runs.\n";

const char kCallUsage[] =
    "usage: vexa call QMGR REQUEST-QUEUE ANSWER-QUEUE --service NAME [options] name=value ...\n"
    "\n"
    "Sends one request packet and prints the answer's fields and result sets.\n"
    "  --csv FILE      adds a result set from a CSV file (first line: column names)\n"
    "  --table NAME    name of that result set (default: rows)\n"
    "  --wait MS       how long to wait for the answer (default 10000; 0: no limit)\n"
    "  --expiry S      the request expires when not taken within S seconds (default: the wait;\n"
    "                  0: never); a server runs its program for no longer than what is left of it\n"
    "  --save-request FILE  writes the request packet as sent (header and comm area, whole)\n"
    "  --save-answer FILE   writes the answer packet as received, its pieces joined into one\n"
    "                  whole packet; 'vexa packet decode FILE' reads either\n"
    "  --user NAME     queue user; the enciphered password is read from VEXA_QUEUE_ENCIPHERED\n"
    "  --summary       print one line per answer instead of the whole answer\n"
    "  --json          print the answer as one JSON document: {\"service\", \"serial\", \"msg_id\",\n"
    "                  \"pieces\", \"request_bytes\", \"answer_bytes\", \"ms\", \"error_number\",\n"
    "                  \"error_text\", \"fields\": [{\"name\", \"value\"}], \"tables\": [{\"name\",\n"
    "                  \"columns\", \"rows\"}]} (with --summary \"table_count\" and \"row_count\" in\n"
    "                  place of fields and tables); texts byte for byte (bytes that are not UTF-8\n"
    "                  as \\u00XX; see docs/tool-output.md). Errors still go to stderr.\n"
    "  --queue-anyway  send even when no live server reads REQUEST-QUEUE (a running server keeps a\n"
    "                  record on the queue manager's VEXA.SERVERS queue; without one the call\n"
    "                  fails at once)\n"
    "\n"
    "Exit status (the same as vexa host run's):\n" VEXA_PROGRAM_EXIT_STATUS
    "An interrupted call withdraws its request when no server has taken it yet.\n";

// A number option of a table: its range, and whether 0 means "no limit".
struct IntOption {
  const char* name;
  int* value;
  int min, max;
  bool zeroNoLimit;
};

// Reads args[i] when it is one of options (and its value, moving i): 1 read, 0 not one of them,
// -1 bad (*rc set to the usage error).
int TakeNumber(const char* cmd, const std::vector<std::string>& args, size_t& i, const IntOption* begin,
               const IntOption* end, int* rc) {
  const IntOption* opt = std::find_if(begin, end, [&](const IntOption& o) { return args[i] == o.name; });
  if (opt == end) return 0;
  if (i + 1 >= args.size()) {
    *rc = UsageError(cmd, args[i] + " needs a value");
    return -1;
  }
  ++i;
  return NumberOption(cmd, opt->name, args[i], opt->min, opt->max, opt->value, rc, opt->zeroNoLimit) ? 1 : -1;
}

// The three positional arguments of serve and call: QMGR REQUEST-QUEUE ANSWER-QUEUE.
int CheckQueues(const char* cmd, const std::vector<std::string>& pos) {
  if (pos.size() != 3) return UsageError(cmd, "needs QMGR, REQUEST-QUEUE and ANSWER-QUEUE");
  if (std::string problem = TargetProblem(pos[0]); !problem.empty()) return UsageError(cmd, problem);
  return 0;
}

int Serve(const std::vector<std::string>& args) {
  const char* cmd = "serve";
  std::vector<std::string> pos;
  ServerConfig config;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  config.workers = cores > 0 ? static_cast<int>(cores < 256 ? cores : 256) : 1;
  int maxAnswerMib = static_cast<int>(kMaxPacketBytes >> 20);
  int maxRequestMib = maxAnswerMib, assemblySeconds = config.requestLimits.assemblyMs / 1000;
  int count = 0;
  const IntOption intOptions[] = {
      {"--count", &count, 0, 1000000, true},
      {"--idle", &config.idleSeconds, 0, 1000000, true},
      {"--workers", &config.workers, 1, 256, false},
      {"--timeout", &config.timeoutSeconds, 0, 1000000, true},
      {"--max-backouts", &config.maxBackouts, 1, 1000, false},
      {"--max-answer", &maxAnswerMib, 1, maxAnswerMib, false},
      {"--expiry", &config.expirySeconds, 0, 1000000, true},
      {"--max-pieces", &config.requestLimits.maxPieces, 1, config.requestLimits.maxPieces, false},
      {"--max-request", &maxRequestMib, 1, maxAnswerMib, false},
      {"--assembly", &assemblySeconds, 0, 86400, true},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasNext = i + 1 < args.size();
    int rc = 0;
    if (int taken = TakeNumber(cmd, args, i, std::begin(intOptions), std::end(intOptions), &rc)) {
      if (taken < 0) return rc;
    } else if (a == "-v" || a == "--verbose") {
      config.logLevel = kLogDetail;
    } else if (a == "-q" || a == "--quiet") {
      config.logLevel = kLogErrors;
    } else if (a == "--program" && hasNext) {
      const std::string& p = args[++i];
      size_t eq = p.find('=');
      config.programs[eq == std::string::npos ? "" : p.substr(0, eq)] = eq == std::string::npos ? p : p.substr(eq + 1);
    } else if (a == "--user" && hasNext) {
      config.user = args[++i];
    } else if (a == "--cwa" && hasNext) {
      config.cwaName = args[++i];
    } else if (a == "--dead-queue" && hasNext) {
      config.deadQueue = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      return UsageError(cmd, "unknown or incomplete option '" + Escaped(a) + "'");
    } else {
      pos.push_back(a);
    }
  }
  if (int rc = CheckQueues(cmd, pos)) return rc;
  if (config.programs.empty()) return UsageError(cmd, "needs at least one --program");
  config.count = count > 0 ? count : -1;
  config.qmgr = pos[0];
  config.requestQueue = pos[1];
  config.answerQueue = pos[2];
  if (config.deadQueue.empty()) config.deadQueue = config.requestQueue + ".DEAD";
  if (config.deadQueue == config.requestQueue)
    return UsageError(cmd, "the dead-letter queue must not be the request queue");
  if (config.deadQueue.size() > 47)  // the queue library's longest name
    return UsageError(
        cmd, "dead-letter queue name '" + config.deadQueue + "' is longer than 47 characters: use --dead-queue");
  config.maxAnswer = static_cast<size_t>(maxAnswerMib) << 20;
  config.requestLimits.maxBytes = static_cast<size_t>(maxRequestMib) << 20;
  config.requestLimits.assemblyMs = assemblySeconds * 1000;
  config.args.assign(args.begin(), args.end());
  config.args.insert(config.args.begin(), "serve");  // a worker is `vexa serve` started again

  Server server(std::move(config));
  std::string error;
  if (!server.Load(&error)) return UsageError(cmd, error);
  int rc = server.Run(&error);
  if (!error.empty()) PrintError(cmd, error);
  return rc;
}

// Writes a packet that --save-request or --save-answer asked for; false (said on stderr) when
// it cannot be written.
bool SavePacket(const char* cmd, const std::string& path, const std::string& packet, const char* what) {
  if (path.empty()) return true;
  std::string error;
  if (WriteFile(path, packet, &error)) return true;
  PrintError(cmd, std::string(what) + ": " + error);
  return false;
}

int Call(const std::vector<std::string>& args) {
  const char* cmd = "call";
  std::vector<std::string> pos;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string service, csv, table = "rows", user, saveRequest, saveAnswer;
  int waitMs = 10000, expiry = -1;
  bool summary = false, queueAnyway = false, json = false;
  const IntOption intOptions[] = {
      {"--wait", &waitMs, 0, 86400000, true},
      {"--expiry", &expiry, 0, 1000000, true},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasNext = i + 1 < args.size();
    int rc = 0;
    if (int taken = TakeNumber(cmd, args, i, std::begin(intOptions), std::end(intOptions), &rc)) {
      if (taken < 0) return rc;
    } else if (a == "--service" && hasNext) {
      service = args[++i];
    } else if (a == "--csv" && hasNext) {
      csv = args[++i];
    } else if (a == "--table" && hasNext) {
      table = args[++i];
    } else if (a == "--user" && hasNext) {
      user = args[++i];
    } else if (a == "--save-request" && hasNext) {
      saveRequest = args[++i];
    } else if (a == "--save-answer" && hasNext) {
      saveAnswer = args[++i];
    } else if (a == "--summary") {
      summary = true;
    } else if (a == "--queue-anyway") {
      queueAnyway = true;
    } else if (a == "--json") {
      json = true;
    } else if (!a.empty() && a[0] == '-') {
      return UsageError(cmd, "unknown or incomplete option '" + Escaped(a) + "'");
    } else if (pos.size() < 3) {
      pos.push_back(a);
    } else if (a.find('=') != std::string::npos) {
      fields.emplace_back(a.substr(0, a.find('=')), a.substr(a.find('=') + 1));
    } else {
      return UsageError(cmd, "expected name=value, got '" + Escaped(a) + "'");
    }
  }
  if (int rc = CheckQueues(cmd, pos)) return rc;
  if (service.empty()) return UsageError(cmd, "needs --service");

  if (service.size() > 8) return UsageError(cmd, "a service name has at most 8 bytes");

  Handle req;
  VEXAOP_BeginWrite(req.h);
  if (!user.empty()) VEXAOP_SetSystemParam(req.h, 4, user.c_str());
  for (auto& [n, v] : fields) {
    int rc = VEXAOP_SetValueStr(req.h, n.c_str(), const_cast<char*>(v.c_str()));
    if (rc) return UsageError(cmd, "field '" + Escaped(n) + "' not stored (code " + std::to_string(rc) + ")");
  }
  if (!csv.empty() && AddCsv(cmd, req.h, csv, table) != 0) return 1;
  VEXAOP_EndWrite(req.h);

  vexacall_client* client = nullptr;
  char why[1024] = "";
  if (vexacall_open(pos[0].c_str(), pos[1].c_str(), pos[2].c_str(), user.c_str(), &client, why, sizeof why) !=
      VEXACALL_OK) {
    PrintError(cmd, why);
    return 1;
  }
  std::unique_ptr<vexacall_client, void (*)(vexacall_client*)> closer(client, vexacall_close);
  auto start = std::chrono::steady_clock::now();
  // Ctrl-C or SIGTERM from here on withdraws the request (or drops its answer): no SA_RESTART, so
  // a wait returns early and the loop below sees the flag within a second.
  struct sigaction sa {};
  sa.sa_handler = OnCallStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The request lives as long as the caller waits, unless --expiry says otherwise (0: for ever).
  int timeoutMs = waitMs > 0 ? waitMs : std::numeric_limits<int>::max();
  vexacall_call* raw = nullptr;
  int rc = vexacall_start_for(client, service.c_str(), req.h, timeoutMs, expiry,
                              queueAnyway ? VEXACALL_QUEUE_ANYWAY : 0, &raw);
  std::unique_ptr<vexacall_call, void (*)(vexacall_call*)> call(raw, vexacall_free);
  if (!raw) throw std::bad_alloc();
  if (rc != VEXACALL_PENDING) {
    PrintError(cmd, vexacall_why(raw));
    return 1;
  }
  // Saved as sent (once it was): the whole packet, header and comm area, which the queue cut
  // into pieces as needed. `vexa packet decode` and `vexa queue put` read it.
  size_t sent = 0;
  const char* sentPacket = vexacall_request_packet(raw, &sent);
  if (!SavePacket(cmd, saveRequest, std::string(sentPacket, sent), "--save-request")) return 1;
  std::string serial = vexacall_serial(raw);
  int waited = 0;
  // Waits in slices of a second, so a slow answer shows progress.
  while ((rc = vexacall_wait(raw, 1000)) == VEXACALL_PENDING) {
    if (int signo = g_callStop.load()) {
      vexacall_cancel(raw);
      std::fprintf(stderr, "%svexa call: interrupted: request %s %s\n", waited ? "\n" : "", serial.c_str(),
                   std::strstr(vexacall_why(raw), "taken back")
                       ? "withdrawn (no server had taken it)"
                       : "is being run by a server; its answer will be discarded");
      return 128 + signo;
    }
    std::fprintf(stderr, ++waited == 1 ? "waiting for the answer to %s ." : ".", serial.c_str());
  }
  if (waited) std::fprintf(stderr, "\n");
  const vexacall_answer* ans = vexacall_answer_of(raw);
  if (!ans) {
    PrintError(cmd, vexacall_why(raw));
    return 1;
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The answer as received: one piece as it is, several joined into one whole packet.
  if (!saveAnswer.empty()) {
    std::string first(ans->header, 126), body(ans->comm_area, ans->comm_area_len);
    std::string whole = ans->pieces == 1 ? first + body : WholePacket(first, ans->last_eop, body);
    if (!SavePacket(cmd, saveAnswer, whole, "--save-answer")) return 1;
  }
  Handle in;
  VEXAOP_SetCommArea(in.h, ans->comm_area);
  int err = ans->error_number;
  const char* msg = ans->error_text;
  if (json) {
    Json doc = {
        {"service", JsonText(service)},   {"serial", JsonText(serial)}, {"msg_id", JsonText(vexacall_msg_id(raw))},
        {"pieces", ans->pieces},          {"request_bytes", sent},      {"answer_bytes", ans->comm_area_len + 126},
        {"ms", std::round(ms * 10) / 10}, {"error_number", err},        {"error_text", JsonText(msg)}};
    std::vector<TableData> tables = ReadTables(in.h);
    if (summary) {
      size_t rows = 0;
      for (const auto& t : tables) rows += t.rows.size();
      doc["table_count"] = tables.size();
      doc["row_count"] = rows;
    } else {
      doc["fields"] = FieldsJson(ReadFields(in.h));
      doc["tables"] = TablesJson(tables);
    }
    PrintJson(doc);
  } else if (summary) {
    int tables = 0, rows = 0;
    for (int rc = VEXAOP_RsOpen(in.h); rc == 0; rc = VEXAOP_RsMore(in.h), ++tables)
      while (VEXAOP_RsFetchRow(in.h) == 0) ++rows;
    std::printf("%s: request %zu bytes, answer %zu bytes in %d piece(s), %d table(s), %d row(s), %.1f ms%s%s\n",
                Escaped(service).c_str(), sent, ans->comm_area_len + 126, ans->pieces, tables, rows, ms,
                err ? ", error: " : "", err ? Escaped(msg).c_str() : "");
  } else {
    std::printf("answer to %s (%d piece(s), %.1f ms):\n", serial.c_str(), ans->pieces, ms);
    PrintFields(in.h);
    PrintTables(in.h);
  }
  std::fflush(stdout);  // the answer before the error line, as a terminal shows them
  return err ? ErrorAnswer(cmd, err, msg) : kExitAnswered;
}

const vexa::tool::Command serveReg("serve", "run business programs for requests from a queue", kServeUsage, Serve);
const vexa::tool::Command callReg("call", "send a request through a queue and print the answer", kCallUsage, Call);

}  // namespace
