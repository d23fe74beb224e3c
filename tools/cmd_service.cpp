// `vexa serve` and `vexa call`: requests travel as packets over the message queue to business
// programs that the reference host runs; answers travel back the same way.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "packet_util.h"
#include "packetop.h"
#include "queue_util.h"
#include "server_util.h"
#include "vexahost.h"

namespace {

using namespace vexa::tool;

const char kServeUsage[] =
    "usage: vexa serve QMGR REQUEST-QUEUE ANSWER-QUEUE --program [SERVICE=]LIB.so:ENTRY ...\n"
    "                  [--workers N] [--timeout SECONDS] [--max-backouts N] [--dead-queue NAME]\n"
    "                  [--max-answer MIB] [--expiry SECONDS] [--count N] [--idle SECONDS]\n"
    "                  [--user NAME] [--cwa NAME]\n"
    "\n"
    "Takes request packets from REQUEST-QUEUE, runs the business program named for the packet's\n"
    "service (a --program without SERVICE= runs every other service) on the reference host, and\n"
    "puts the answer packet on ANSWER-QUEUE with the request's serial and message id.\n"
    "Each request is one unit of work on the queue: taken, run and answered, or backed out (and\n"
    "taken again) when its program fails or the server dies.\n"
    "  --workers N        worker processes running programs (default: the number of cores)\n"
    "  --timeout SECONDS  longest run of a program before its worker is killed (default 30);\n"
    "                     shorter when the request's lifetime (the caller's wait) ends sooner\n"
    "  --max-backouts N   a request backed out this often goes to the dead-letter queue (default 3)\n"
    "  --dead-queue NAME  dead-letter queue (default REQUEST-QUEUE.DEAD); messages that are not\n"
    "                     requests go there at once, each behind a line saying why\n"
    "  --max-answer MIB   largest answer put; a larger one becomes an error answer (default 256)\n"
    "  --expiry SECONDS   answers not taken within this time expire (default 600)\n"
    "  --count N          stop after N requests (default: run until idle)\n"
    "  --idle SECONDS     stop after this long without a request (default 10; 0 = never)\n"
    "  --user NAME        queue user; the enciphered password is read from VEXA_QUEUE_ENCIPHERED\n"
    "  --cwa NAME         shared-memory name of the common work area\n"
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
    "  --wait MS       how long to wait for the answer (default 10000)\n"
    "  --expiry S      the request expires when not taken within S seconds (default: the wait);\n"
    "                  a server runs its program for no longer than what is left of it\n"
    "  --user NAME     queue user; the enciphered password is read from VEXA_QUEUE_ENCIPHERED\n"
    "  --summary       print one line per answer instead of the whole answer\n"
    "Exit status: 0 answered without error, 1 answered with _ERRNO or no answer, 2 bad arguments.\n";

// Serial of a request: unique per process and call, so an answer can be matched to it.
std::string NewSerial() {
  static int seq = 0;
  char s[32];
  std::snprintf(s, sizeof s, "%d-%ld-%d", static_cast<int>(getpid()), static_cast<long>(std::time(nullptr)) % 100000,
                ++seq);
  return s;
}

// A positive whole number option (at most a million); false when the text is not one.
bool PositiveArg(const std::string& text, int min, int* value) { return ParseWhole(text, min, 1000000, value); }

int Serve(const std::vector<std::string>& args) {
  const char* cmd = "serve";
  std::vector<std::string> pos;
  std::map<std::string, std::string> programs;  // service -> lib.so:Entry ("" = any other)
  ServerConfig config;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  config.workers = cores > 0 ? static_cast<int>(cores) : 1;
  int maxAnswerMib = static_cast<int>(kMaxPacketBytes >> 20);
  std::string cwa;
  struct IntOption {
    const char* name;
    int* value;
    int min;
  };
  const IntOption intOptions[] = {
      {"--count", &config.count, 1},
      {"--idle", &config.idleSeconds, 0},
      {"--workers", &config.workers, 1},
      {"--timeout", &config.timeoutSeconds, 1},
      {"--max-backouts", &config.maxBackouts, 1},
      {"--max-answer", &maxAnswerMib, 1},
      {"--expiry", &config.expirySeconds, 1},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasNext = i + 1 < args.size();
    auto opt = std::find_if(std::begin(intOptions), std::end(intOptions), [&](auto& o) { return a == o.name; });
    if (opt != std::end(intOptions) && hasNext) {
      if (!PositiveArg(args[++i], opt->min, opt->value))
        return UsageError(cmd, a + " takes a whole number of at least " + std::to_string(opt->min));
    } else if (a == "--program" && hasNext) {
      std::string p = args[++i];
      size_t eq = p.find('=');
      programs[eq == std::string::npos ? "" : p.substr(0, eq)] = eq == std::string::npos ? p : p.substr(eq + 1);
    } else if (a == "--user" && hasNext) {
      config.user = args[++i];
    } else if (a == "--cwa" && hasNext) {
      cwa = args[++i];
    } else if (a == "--dead-queue" && hasNext) {
      config.deadQueue = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      return UsageError(cmd, "unknown or incomplete option '" + a + "'");
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 3) return UsageError(cmd, "needs QMGR, REQUEST-QUEUE and ANSWER-QUEUE");
  if (programs.empty()) return UsageError(cmd, "needs at least one --program");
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

  vexa::host::Options options;
  options.cwaName = cwa;
  options.log = nullptr;
  vexa::host::Host host(options);
  std::string error;
  if (!host.Open(&error)) return UsageError(cmd, error);
  for (auto& [service, target] : programs) {
    std::string entry;
    if (!host.LoadTarget(target, &entry, &error)) return UsageError(cmd, error);
    if (entry.empty()) return UsageError(cmd, "'" + target + "' names no entry point (LIB.so:ENTRY)");
    config.entries[service] = entry;
  }
  int workerFd = -1;
  if (Worker::Started(&workerFd)) Worker::Run(workerFd, host, config.maxAnswer);  // does not return
  config.args.assign(args.begin(), args.end());
  config.args.insert(config.args.begin(), "serve");
  Server::CatchSignals();
  Server server(config, host);
  if (!server.Open(&error)) {
    std::fprintf(stderr, "vexa serve: %s\n", error.c_str());
    return 1;
  }
  std::printf("serving %s on %s, answers to %s, %d worker(s)\n", pos[1].c_str(), pos[0].c_str(), pos[2].c_str(),
              config.workers);
  std::fflush(stdout);
  return server.Run();
}

int Call(const std::vector<std::string>& args) {
  const char* cmd = "call";
  std::vector<std::string> pos;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string service, csv, table = "rows", user;
  int waitMs = 10000, expiry = 0;
  bool summary = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasNext = i + 1 < args.size();
    if (a == "--service" && hasNext) {
      service = args[++i];
    } else if (a == "--csv" && hasNext) {
      csv = args[++i];
    } else if (a == "--table" && hasNext) {
      table = args[++i];
    } else if (a == "--user" && hasNext) {
      user = args[++i];
    } else if (a == "--wait" && hasNext) {
      waitMs = std::atoi(args[++i].c_str());
      if (waitMs <= 0) return UsageError(cmd, "--wait takes a positive number of milliseconds");
    } else if (a == "--expiry" && hasNext) {
      if (!PositiveArg(args[++i], 1, &expiry)) return UsageError(cmd, "--expiry takes a positive number of seconds");
    } else if (a == "--summary") {
      summary = true;
    } else if (!a.empty() && a[0] == '-') {
      return UsageError(cmd, "unknown or incomplete option '" + a + "'");
    } else if (pos.size() < 3) {
      pos.push_back(a);
    } else if (a.find('=') != std::string::npos) {
      fields.emplace_back(a.substr(0, a.find('=')), a.substr(a.find('=') + 1));
    } else {
      return UsageError(cmd, "expected name=value, got '" + a + "'");
    }
  }
  if (pos.size() != 3) return UsageError(cmd, "needs QMGR, REQUEST-QUEUE and ANSWER-QUEUE");
  if (service.empty()) return UsageError(cmd, "needs --service");

  Handle req;
  VEXAOP_BeginWrite(req.h);
  std::string serial = NewSerial();
  VEXAOP_SetSystemParam(req.h, 6, service.c_str());
  VEXAOP_SetSystemParam(req.h, 3, serial.c_str());
  if (!user.empty()) VEXAOP_SetSystemParam(req.h, 4, user.c_str());
  for (auto& [n, v] : fields) {
    int rc = VEXAOP_SetValueStr(req.h, n.c_str(), const_cast<char*>(v.c_str()));
    if (rc) return UsageError(cmd, "field '" + n + "' not stored (code " + std::to_string(rc) + ")");
  }
  if (!csv.empty() && AddCsv(req.h, csv, table) != 0) return 1;
  VEXAOP_EndWrite(req.h);

  std::string error;
  XaQueue answers;
  if (!answers.Open(pos[0], pos[2], user, &error)) {
    std::fprintf(stderr, "vexa call: %s\n", error.c_str());
    return 1;
  }
  answers->SetLifeTime(expiry > 0 ? expiry : (waitMs + 999) / 1000);
  auto start = std::chrono::steady_clock::now();
  if (SendPacket(answers.conn(), pos[1], req.h, &error) != 0) {
    std::fprintf(stderr, "vexa call: %s\n", error.c_str());
    return 1;
  }
  int sent = VEXAOP_GetVEXAPacketLen(req.h);
  // The answer carries the request's message id: take only that one, so that callers sharing
  // the answer queue never take (or throw away) each other's answers.
  std::string requestId = answers->GetMsgID();
  ReceivedPacket ans;
  int waited = 0;
  for (;;) {
    // Waits in slices of a second, so a slow answer shows progress.
    int slice = waitMs - waited < 1000 ? waitMs - waited : 1000;
    Receive rc = ReceivePacket(answers.conn(), slice, &ans, &error, requestId);
    if (rc == Receive::Nothing) {
      waited += slice;
      if (waited >= waitMs) {
        std::fprintf(stderr, "%svexa call: no answer within %d ms\n", waited > 1000 ? "\n" : "", waitMs);
        return 1;
      }
      std::fprintf(stderr, waited == 1000 ? "waiting for the answer to %s ." : ".", serial.c_str());
      continue;
    }
    if (waited >= 1000) std::fprintf(stderr, "\n");
    if (rc != Receive::Got) {
      std::fprintf(stderr, "vexa call: %s\n", error.c_str());
      return 1;
    }
    if (serial == ans.head.VEXASerial) break;
    // Same message id, other serial: not an answer to this request.
    std::fprintf(stderr, "vexa call: skipping an answer to request %s\n", ans.head.VEXASerial);
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Handle in;
  VEXAOP_SetCommArea(in.h, ans.body.c_str());
  int err = 0;
  char msg[512] = "";
  VEXAOP_GetErr(in.h, &err, msg, sizeof msg - 1);
  if (summary) {
    int tables = 0, rows = 0;
    for (int rc = VEXAOP_RsOpen(in.h); rc == 0; rc = VEXAOP_RsMore(in.h), ++tables)
      while (VEXAOP_RsFetchRow(in.h) == 0) ++rows;
    std::printf("%s: request %d bytes, answer %zu bytes in %d piece(s), %d table(s), %d row(s), %.1f ms%s%s\n",
                service.c_str(), sent, ans.body.size() + 126, ans.pieces, tables, rows, ms, err ? ", error: " : "",
                err ? msg : "");
  } else {
    std::printf("answer to %s (%d piece(s), %.1f ms):\n", serial.c_str(), ans.pieces, ms);
    PrintFields(in.h);
    PrintTables(in.h);
  }
  return err ? 1 : 0;
}

const vexa::tool::Command serveReg("serve", "run business programs for requests from a queue", kServeUsage, Serve);
const vexa::tool::Command callReg("call", "send a request through a queue and print the answer", kCallUsage, Call);

}  // namespace
