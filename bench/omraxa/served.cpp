/*
 * Starts and stops the `vexa serve` child process for the benchmarks and builds what that process
 * and the clients need: the target per backend, request packets made with the packet library, and
 * an enciphered PostgreSQL queue password placed in the environment. BackendProblem has to run
 * before Server for PostgreSQL, because the forked child only inherits the environment variables
 * already set at fork time.
 */
#include "served.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fixtures.h"
#include "packetop.h"

using namespace omraxa_test;

namespace serve_bench {

namespace {

// SQLite is reached through queue manager QM1; PostgreSQL is addressed as host:port from the
// fixtures.
std::string Target(Backend b) { return b == kSqlite ? "QM1" : Pg().host + ":" + Pg().port; }

// The queue password of the PostgreSQL backend, enciphered for serve's open string.
void EncipherPassword() {
  // Set before popen so that both the tool and any later server child inherit it.
  setenv("VEXACRYPT_SECRET", "serve-bench-secret-12345", 1);
  // The password reaches `vexa qpass` on standard input, single-quoted and ending in a newline;
  // the tool's first output line is taken as the enciphered text.
  std::string cmd = std::string("printf '%s\\n' '") + PgPassword() + "' | " VEXA_TOOL " qpass " + PgUser();
  FILE* p = popen(cmd.c_str(), "r");
  char line[512] = "";
  // If the tool cannot start or prints nothing, VEXA_QUEUE_ENCIPHERED stays unset and no error is
  // reported.
  if (p && std::fgets(line, sizeof line, p)) {
    std::string enc = line;
    while (!enc.empty() && (enc.back() == '\n' || enc.back() == '\r')) enc.pop_back();
    setenv("VEXA_QUEUE_ENCIPHERED", enc.c_str(), 1);
  }
  if (p) pclose(p);
}

}  // namespace

std::string BackendProblem(Backend b) {
  if (b == kSqlite) {
    SqliteSite();
    return "";
  }
  // No host means the fixtures' server did not start; their error text is returned, or a generic
  // one if it is empty.
  if (Pg().host.empty()) return PgError().empty() ? "no PostgreSQL server" : PgError();
  // A function-local static is initialised once, so only the first PostgreSQL call enciphers.
  static bool enciphered = (EncipherPassword(), true);
  (void)enciphered;
  return "";
}

std::string Request(const std::string& service, int n) {
  void* h = nullptr;
  VEXAOP_Init(&h);
  VEXAOP_BeginWrite(h);
  VEXAOP_SetSystemParam(h, 6, service.c_str());
  VEXAOP_SetSystemParam(h, 3, ("BENCH-" + std::to_string(n)).c_str());
  char acct[] = "1001", amt[] = "5";
  VEXAOP_SetValueStr(h, "acct", acct);
  VEXAOP_SetValueStr(h, "amt", amt);
  VEXAOP_EndWrite(h);
  // One extra byte of room for a terminator; the string is then cut to the length the call
  // reports.
  std::string p(static_cast<size_t>(VEXAOP_GetVEXAPacketLen(h)) + 1, '\0');
  int len = 0;
  VEXAOP_GetVEXAPacket(h, p.data(), static_cast<int>(p.size()), &len);
  p.resize(static_cast<size_t>(len));
  VEXAOP_Exit(h);
  return p;
}

bool Connect(ConnectClass& c, Backend b, const char* queue) {
  if (b == kSqlite) {
    SqliteSite();
    return c.Open("QM1", queue);
  }
  return c.Open(Pg().host.c_str(), Pg().port.c_str(), PgUser(), PgPassword(), queue);
}

std::string SampleProgram() { return std::string("ACCTQRY=") + SAMPLE_LIB + ":ACCTQRY"; }

Server::Server(Backend b, int workers, const std::string& requestQueue, const std::string& answerQueue,
               const std::vector<std::string>& programs, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {
      VEXA_TOOL, "serve", Target(b), requestQueue, answerQueue, "--workers", std::to_string(workers),
      "--idle",  "0",     "--cwa",   "serve-bench"};
  for (const std::string& p : programs) args.insert(args.end(), {"--program", p});
  if (b == kPg) args.insert(args.end(), {"--user", PgUser()});
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers point into the strings in args, which stay alive in the child until execv
  // replaces it.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Flushing first keeps buffered stdio output from being written twice, once by each process.
  std::fflush(nullptr);
  // A failed fork leaves pid_ at -1, which the destructor skips.
  pid_ = fork();
  if (pid_ == 0) {
    // Exit codes 120 and 121 mark a failed redirect or exec in the child.
    if (!freopen("/dev/null", "w", stdout)) _exit(120);
    execv(argv[0], argv.data());
    _exit(121);
  }
}

Server::~Server() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Waiting reaps the child so no zombie outlives the benchmark; its exit status is discarded.
  waitpid(pid_, nullptr, 0);
}

}  // namespace serve_bench
