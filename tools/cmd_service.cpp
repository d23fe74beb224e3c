// `vexa serve` and `vexa call`: requests travel as packets over the message queue to business
// programs that the reference host runs; answers travel back the same way.
#include <sys/types.h>
#include <unistd.h>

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
#include "vexahost.h"

namespace {

using namespace vexa::tool;

const char kServeUsage[] =
    "usage: vexa serve QMGR REQUEST-QUEUE ANSWER-QUEUE --program [SERVICE=]LIB.so:ENTRY ...\n"
    "                  [--count N] [--idle SECONDS] [--user NAME] [--cwa NAME]\n"
    "\n"
    "Takes request packets from REQUEST-QUEUE, runs the business program named for the packet's\n"
    "service (a --program without SERVICE= runs every other service) on the reference host, and\n"
    "puts the answer packet on ANSWER-QUEUE with the request's serial.\n"
    "  --count N       stop after N requests (default: run until idle)\n"
    "  --idle SECONDS  stop after this long without a request (default 10)\n"
    "  --user NAME     queue user; the enciphered password is read from VEXA_QUEUE_ENCIPHERED\n"
    "  --cwa NAME      shared-memory name of the common work area\n"
    "QMGR is a queue-manager name of $OMRAMQ_CONFIG, or address:port.\n";

const char kCallUsage[] =
    "usage: vexa call QMGR REQUEST-QUEUE ANSWER-QUEUE --service NAME [options] name=value ...\n"
    "\n"
    "Sends one request packet and prints the answer's fields and result sets.\n"
    "  --csv FILE      adds a result set from a CSV file (first line: column names)\n"
    "  --table NAME    name of that result set (default: rows)\n"
    "  --wait MS       how long to wait for the answer (default 10000)\n"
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

int Serve(const std::vector<std::string>& args) {
  const char* cmd = "serve";
  std::vector<std::string> pos;
  std::map<std::string, std::string> programs;  // service -> lib.so:Entry ("" = any other)
  int count = -1, idle = 10;
  std::string user, cwa;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasNext = i + 1 < args.size();
    if (a == "--program" && hasNext) {
      std::string p = args[++i];
      size_t eq = p.find('=');
      programs[eq == std::string::npos ? "" : p.substr(0, eq)] = eq == std::string::npos ? p : p.substr(eq + 1);
    } else if (a == "--count" && hasNext) {
      count = std::atoi(args[++i].c_str());
      if (count <= 0) return UsageError(cmd, "--count takes a positive number");
    } else if (a == "--idle" && hasNext) {
      idle = std::atoi(args[++i].c_str());
      if (idle <= 0) return UsageError(cmd, "--idle takes a positive number of seconds");
    } else if (a == "--user" && hasNext) {
      user = args[++i];
    } else if (a == "--cwa" && hasNext) {
      cwa = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      return UsageError(cmd, "unknown or incomplete option '" + a + "'");
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 3) return UsageError(cmd, "needs QMGR, REQUEST-QUEUE and ANSWER-QUEUE");
  if (programs.empty()) return UsageError(cmd, "needs at least one --program");

  vexa::host::Options options;
  options.cwaName = cwa;
  options.log = nullptr;
  vexa::host::Host host(options);
  std::string error;
  if (!host.Open(&error)) return UsageError(cmd, error);
  std::map<std::string, std::string> entries;  // service -> entry name
  for (auto& [service, target] : programs) {
    std::string entry;
    if (!host.LoadTarget(target, &entry, &error)) return UsageError(cmd, error);
    if (entry.empty()) return UsageError(cmd, "'" + target + "' names no entry point (LIB.so:ENTRY)");
    entries[service] = entry;
  }
  XaQueue in;
  if (!in.Open(pos[0], pos[1], user, &error)) {
    std::fprintf(stderr, "vexa serve: %s\n", error.c_str());
    return 1;
  }
  std::printf("serving %s on %s, answers to %s\n", pos[1].c_str(), pos[0].c_str(), pos[2].c_str());
  std::fflush(stdout);
  int served = 0;
  while (count < 0 || served < count) {
    ReceivedPacket req;
    int rc = ReceivePacket(in.conn(), idle * 1000, &req, &error);
    if (rc == 1) {
      std::printf("no request for %d s: stopping\n", idle);
      break;
    }
    if (rc == 2) {
      std::fprintf(stderr, "vexa serve: %s\n", error.c_str());
      return 1;
    }
    std::string service = req.head.ServiceName;
    auto it = entries.find(service);
    if (it == entries.end()) it = entries.find("");
    vexa::host::Result result;
    if (it == entries.end())
      result.response = vexa::host::ErrorResponse(-1, "no program serves '" + service + "'");
    else
      result = host.Run(it->second, req.body);
    std::string answerText = result.Joined();

    Handle ans;
    VEXAOP_BeginWrite(ans.h);
    VEXAOP_SetCommArea(ans.h, answerText.c_str());
    VEXAOP_SetSystemParam(ans.h, 3, req.head.VEXASerial);
    VEXAOP_SetSystemParam(ans.h, 6, req.head.ServiceName);
    VEXAOP_SetSystemParam(ans.h, 13, std::to_string(result.errNo).c_str());
    VEXAOP_EndWrite(ans.h);  // marks the answer's last piece
    if (SendPacket(in.conn(), pos[2], ans.h, &error) != 0) {
      std::fprintf(stderr, "vexa serve: %s\n", error.c_str());
      return 1;
    }
    ++served;
    std::printf("request %s for %s: %zu bytes in %d piece(s) -> answer of %zu bytes%s\n", req.head.VEXASerial,
                service.c_str(), req.body.size(), req.pieces, answerText.size(),
                result.errNo ? (" (error " + std::to_string(result.errNo) + ")").c_str() : "");
    std::fflush(stdout);
  }
  std::printf("served %d request(s)\n", served);
  return 0;
}

int Call(const std::vector<std::string>& args) {
  const char* cmd = "call";
  std::vector<std::string> pos;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string service, csv, table = "rows", user;
  int waitMs = 10000;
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
  auto start = std::chrono::steady_clock::now();
  if (SendPacket(answers.conn(), pos[1], req.h, &error) != 0) {
    std::fprintf(stderr, "vexa call: %s\n", error.c_str());
    return 1;
  }
  int sent = VEXAOP_GetVEXAPacketLen(req.h);
  // Answers to other callers' requests (other serials) are not ours: skip them.
  ReceivedPacket ans;
  int waited = 0;
  for (;;) {
    // Waits in slices of a second, so a slow answer shows progress.
    int slice = waitMs - waited < 1000 ? waitMs - waited : 1000;
    int rc = ReceivePacket(answers.conn(), slice, &ans, &error);
    if (rc == 1) {
      waited += slice;
      if (waited >= waitMs) {
        std::fprintf(stderr, "%svexa call: no answer within %d ms\n", waited > 1000 ? "\n" : "", waitMs);
        return 1;
      }
      std::fprintf(stderr, waited == 1000 ? "waiting for the answer to %s ." : ".", serial.c_str());
      continue;
    }
    if (waited >= 1000) std::fprintf(stderr, "\n");
    if (rc == 2) {
      std::fprintf(stderr, "vexa call: %s\n", error.c_str());
      return 1;
    }
    if (serial == ans.head.VEXASerial) break;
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
