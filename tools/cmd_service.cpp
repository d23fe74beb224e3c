// `vexa serve` and `vexa call`: requests travel as packets over the message queue to business
// programs that the reference host runs; answers travel back the same way.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "file_util.h"
#include "packet_util.h"
#include "packetop.h"
#include "queue_util.h"
#include "vexaserve.h"

namespace {

using namespace vexa::tool;
using namespace vexa::serve;

// The signal that interrupted a call (SIGINT, SIGTERM), 0 while none has.
std::atomic<int> g_callStop{0};
void OnCallStop(int signo) { g_callStop = signo; }

// Takes back the pieces of request msgId from queue, if no server has taken its first piece:
// true when it was withdrawn.
bool Withdraw(ConnectClass& c, const std::string& queue, const std::string& msgId) {
  OMRA_HCONN h;
  OMRA_HOBJ unused;
  c.GetHandle(h, unused);
  OMRA_OD od{};
  od.iObjectType = OMRA_OT_Q;
  std::snprintf(od.strObjectName, sizeof od.strObjectName, "%s", queue.c_str());
  OMRA_HOBJ q = OMRA_HOBJ_NONE;
  int cc = 0, rs = 0;
  OMRA_Open(h, &od, 0, &q, &cc, &rs);
  if (cc == OMRA_CC_FAILED) return false;
  bool withdrawn = false;
  for (int k = 0; k < 100000; ++k) {
    OMRA_MD md{};
    std::memcpy(md.strMsgId, msgId.data(), std::min(msgId.size(), sizeof md.strMsgId));
    std::snprintf(md.strCorrelId, sizeof md.strCorrelId, "%d", k);
    OMRA_GMO gmo{};
    gmo.Options = OMRA_GMO_ACCEPT_TRUNCATED | OMRA_GMO_NO_SYNCPOINT;
    gmo.MatchOptions = OMRA_MO_MSG_ID | OMRA_MO_CORREL_ID;
    long len = 0;
    char byte;
    OMRA_Get(h, q, &md, &gmo, 1, &byte, &len, &cc, &rs);
    if (cc == OMRA_CC_FAILED) break;  // no more pieces (or, for the first, a server has it)
    if (k == 0) withdrawn = true;
  }
  OMRA_Close(h, &q, 0, &cc, &rs);
  return withdrawn;
}

const char kServeUsage[] =
    "usage: vexa serve QMGR REQUEST-QUEUE ANSWER-QUEUE --program [SERVICE=]LIB.so:ENTRY ...\n"
    "                  [--workers N] [--timeout SECONDS] [--max-backouts N] [--dead-queue NAME]\n"
    "                  [--max-answer MIB] [--expiry SECONDS] [--count N] [--idle SECONDS]\n"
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
    "Exit status: 0 answered without error, 1 answered with _ERRNO or no answer, 2 bad arguments,\n"
    "130 interrupted (Ctrl-C; the request is withdrawn when no server has taken it).\n";

// Serial of a request: unique per process and call, so an answer can be matched to it.
std::string NewSerial() {
  static int seq = 0;
  char s[32];
  std::snprintf(s, sizeof s, "%d-%ld-%d", static_cast<int>(getpid()), static_cast<long>(std::time(nullptr)) % 100000,
                ++seq);
  return s;
}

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
  int count = 0;
  const IntOption intOptions[] = {
      {"--count", &count, 0, 1000000, true},
      {"--idle", &config.idleSeconds, 0, 1000000, true},
      {"--workers", &config.workers, 1, 256, false},
      {"--timeout", &config.timeoutSeconds, 0, 1000000, true},
      {"--max-backouts", &config.maxBackouts, 1, 1000, false},
      {"--max-answer", &maxAnswerMib, 1, maxAnswerMib, false},
      {"--expiry", &config.expirySeconds, 0, 1000000, true},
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
  bool summary = false;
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

  Handle req;
  VEXAOP_BeginWrite(req.h);
  std::string serial = NewSerial();
  VEXAOP_SetSystemParam(req.h, 6, service.c_str());
  VEXAOP_SetSystemParam(req.h, 3, serial.c_str());
  if (!user.empty()) VEXAOP_SetSystemParam(req.h, 4, user.c_str());
  for (auto& [n, v] : fields) {
    int rc = VEXAOP_SetValueStr(req.h, n.c_str(), const_cast<char*>(v.c_str()));
    if (rc) return UsageError(cmd, "field '" + Escaped(n) + "' not stored (code " + std::to_string(rc) + ")");
  }
  if (!csv.empty() && AddCsv(cmd, req.h, csv, table) != 0) return 1;
  VEXAOP_EndWrite(req.h);
  std::string packet(static_cast<size_t>(VEXAOP_GetVEXAPacketLen(req.h)) + 1, '\0');
  int packetLen = 0;
  VEXAOP_GetVEXAPacket(req.h, packet.data(), static_cast<int>(packet.size()), &packetLen);
  packet.resize(static_cast<size_t>(packetLen));

  std::string error;
  XaQueue answers;
  if (!answers.Open(pos[0], pos[2], user, &error)) {
    PrintError(cmd, error);
    return 1;
  }
  // The request lives as long as the caller waits, unless --expiry says otherwise (0: for ever).
  answers->SetLifeTime(expiry >= 0 ? expiry : (waitMs + 999) / 1000);
  auto start = std::chrono::steady_clock::now();
  // Ctrl-C or SIGTERM from here on withdraws the request (or drops its answer): no SA_RESTART, so
  // a wait returns early and the loop below sees the flag within a second.
  struct sigaction sa {};
  sa.sa_handler = OnCallStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (SendPacket(answers.conn(), pos[1], packet, &error) != 0) {
    PrintError(cmd, error);
    return 1;
  }
  // Saved as sent (once it was): the whole packet, header and comm area, which the queue cut
  // into pieces as needed. `vexa packet decode` and `vexa queue put` read it.
  if (!SavePacket(cmd, saveRequest, packet, "--save-request")) return 1;
  int sent = packetLen;
  // The answer carries the request's message id: take only that one, so that callers sharing
  // the answer queue never take (or throw away) each other's answers.
  std::string requestId = answers->GetMsgID();
  ReceivedPacket ans;
  long long waited = 0;
  for (;;) {
    if (int signo = g_callStop.load()) {
      // Interrupted: the request is taken back unless a server has it; then its answer, when it
      // comes, expires unread.
      bool withdrawn = Withdraw(answers.conn(), pos[1], requestId);
      std::fprintf(
          stderr, "%svexa call: interrupted: request %s %s\n", waited >= 1000 ? "\n" : "", serial.c_str(),
          withdrawn ? "withdrawn (no server had taken it)" : "is being run by a server; its answer will be discarded");
      return 128 + signo;
    }
    // Waits in slices of a second, so a slow answer shows progress.
    int slice = waitMs == 0 || waitMs - waited >= 1000 ? 1000 : static_cast<int>(waitMs - waited);
    Receive rc = ReceivePacket(answers.conn(), slice, &ans, &error, requestId);
    if (rc == Receive::Nothing) {
      waited += slice;
      if (waitMs > 0 && waited >= waitMs) {
        std::fprintf(stderr, "%svexa call: no answer within %d ms\n", waited > 1000 ? "\n" : "", waitMs);
        return 1;
      }
      std::fprintf(stderr, waited == 1000 ? "waiting for the answer to %s ." : ".", serial.c_str());
      continue;
    }
    if (rc == Receive::Failed && (waitMs == 0 || waited < waitMs)) {
      // The queue broke off (a database restarting): the answer is put whenever the server can,
      // so the call reconnects and waits on for it, within its time.
      std::fprintf(stderr, "%svexa call: %s; reconnecting to wait on\n", waited >= 1000 ? "\n" : "", error.c_str());
      for (int delay = 50; !answers->IsConnect() && (waitMs == 0 || waited < waitMs);
           delay = std::min(delay * 2, 1000)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        waited += delay;
        answers->ReOpen();
      }
      continue;
    }
    if (waited >= 1000) std::fprintf(stderr, "\n");
    if (rc != Receive::Got) {
      PrintError(cmd, error);
      return 1;
    }
    if (serial == ans.head.VEXASerial) break;
    // Same message id, other serial: not an answer to this request.
    std::fprintf(stderr, "vexa call: skipping an answer to request %s\n", Escaped(ans.head.VEXASerial).c_str());
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The answer as received: one piece as it is, several joined into one whole packet.
  if (!saveAnswer.empty() && !ans.heads.empty()) {
    std::string whole = ans.pieces == 1 ? ans.heads[0] + ans.body : WholePacket(ans.heads[0], ans.head.EOP, ans.body);
    if (!SavePacket(cmd, saveAnswer, whole, "--save-answer")) return 1;
  }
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
                Escaped(service).c_str(), sent, ans.body.size() + 126, ans.pieces, tables, rows, ms,
                err ? ", error: " : "", err ? Escaped(msg).c_str() : "");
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
