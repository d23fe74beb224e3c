// Requests served per second by a real `vexa serve` running the sample program, at 1 and 2
// workers, over SQLite and PostgreSQL; beside them, in the same run, the bare queue work of one
// request: put and plain get, and put and get under a unit of work with its commit.
//
// A serve iteration takes one answer and puts one more request, keeping a window of requests
// waiting, so the server never runs dry; the rate counter is requests answered per second.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "omraxa.h"
#include "packetop.h"

using namespace omraxa_test;

namespace {

constexpr int kWindow = 16;  // requests waiting or under way

enum Backend { kSqlite = 0, kPg = 1 };

// A request packet for the sample program.
std::string Request(int n) {
  void* h = nullptr;
  VEXAOP_Init(&h);
  VEXAOP_BeginWrite(h);
  VEXAOP_SetSystemParam(h, 6, "ACCTQRY");
  VEXAOP_SetSystemParam(h, 3, ("BENCH-" + std::to_string(n)).c_str());
  char acct[] = "1001", amt[] = "5";
  VEXAOP_SetValueStr(h, "acct", acct);
  VEXAOP_SetValueStr(h, "amt", amt);
  VEXAOP_EndWrite(h);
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

std::string Target(Backend b) { return b == kSqlite ? "QM1" : Pg().host + ":" + Pg().port; }

// The queue password of the PostgreSQL backend, enciphered for serve's open string.
void EncipherPassword() {
  setenv("VEXACRYPT_SECRET", "serve-bench-secret-12345", 1);
  std::string cmd = std::string("printf '%s\\n' '") + PgPassword() + "' | " VEXA_TOOL " qpass " + PgUser();
  FILE* p = popen(cmd.c_str(), "r");
  char line[512] = "";
  if (p && std::fgets(line, sizeof line, p)) {
    std::string enc = line;
    while (!enc.empty() && (enc.back() == '\n' || enc.back() == '\r')) enc.pop_back();
    setenv("VEXA_QUEUE_ENCIPHERED", enc.c_str(), 1);
  }
  if (p) pclose(p);
}

// A `vexa serve` process for the benchmark, stopped (SIGTERM) with its scope.
class Server {
 public:
  Server(Backend b, int workers) {
    std::vector<std::string> args = {VEXA_TOOL,
                                     "serve",
                                     Target(b),
                                     "BENCH.REQ",
                                     "BENCH.ANS",
                                     "--workers",
                                     std::to_string(workers),
                                     "--idle",
                                     "0",
                                     "--cwa",
                                     "serve-bench",
                                     "--program",
                                     std::string("ACCTQRY=") + SAMPLE_LIB + ":ACCTQRY"};
    if (b == kPg) args.insert(args.end(), {"--user", PgUser()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (!freopen("/dev/null", "w", stdout)) _exit(120);
      execv(argv[0], argv.data());
      _exit(121);
    }
  }
  ~Server() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

void Serve(benchmark::State& state, Backend b) {
  if (b == kPg && Pg().host.empty()) return state.SkipWithError(PgError().c_str());
  if (b == kPg) EncipherPassword();
  ConnectClass req, ans;
  if (!Connect(req, b, "BENCH.REQ") || !Connect(ans, b, "BENCH.ANS")) return state.SkipWithError("open failed");
  req.EmptyQueue();
  ans.EmptyQueue();
  Server server(b, static_cast<int>(state.range(0)));
  std::string p = Request(1);
  std::vector<char> buf(32001);
  ans.SetWaitTime(30000);
  long len = 0;
  for (int i = 0; i < kWindow; ++i)
    if (req.Send(p.data(), static_cast<long>(p.size()), "", 0) != 0) return state.SkipWithError("send failed");
  // The first answer: the server is up.
  if (ans.Recv(buf.data(), 32000, &len, "") != 0) return state.SkipWithError("no answer from the server");
  for (auto _ : state) {
    if (req.Send(p.data(), static_cast<long>(p.size()), "", 0) != 0) return state.SkipWithError("send failed");
    if (ans.Recv(buf.data(), 32000, &len, "") != 0) return state.SkipWithError("no answer");
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The queue work of one request without a server: a put, then a plain get or a get under a
// unit of work and its commit.
void PutGet(benchmark::State& state, Backend b, bool unit) {
  if (b == kPg && Pg().host.empty()) return state.SkipWithError(PgError().c_str());
  ConnectClass c;
  if (!Connect(c, b, "BENCH.BARE")) return state.SkipWithError("open failed");
  c.EmptyQueue();
  OMRA_HCONN h;
  OMRA_HOBJ q;
  c.GetHandle(h, q);
  std::string p = Request(1);
  std::vector<char> buf(32001);
  for (auto _ : state) {
    OMRA_MD md{};
    OMRA_PMO pmo{};
    pmo.Options = OMRA_PMO_NEW_MSG_ID;
    int cc = 0, rs = 0;
    OMRA_Put(h, q, &md, &pmo, static_cast<long>(p.size()), p.data(), &cc, &rs);
    OMRA_GMO gmo{};
    gmo.Options = unit ? OMRA_GMO_SYNCPOINT : OMRA_GMO_NO_SYNCPOINT;
    long len = 0;
    OMRA_Get(h, q, &md, &gmo, 32000, buf.data(), &len, &cc, &rs);
    if (unit) OMRA_Cmit(h, &cc, &rs);
    if (rs != 0) return state.SkipWithError("queue failed");
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Sqlite_PlainPutGet(benchmark::State& s) { PutGet(s, kSqlite, false); }
void BM_Sqlite_UnitPutGet(benchmark::State& s) { PutGet(s, kSqlite, true); }
void BM_Sqlite_Serve(benchmark::State& s) { Serve(s, kSqlite); }
void BM_Postgres_PlainPutGet(benchmark::State& s) { PutGet(s, kPg, false); }
void BM_Postgres_UnitPutGet(benchmark::State& s) { PutGet(s, kPg, true); }
void BM_Postgres_Serve(benchmark::State& s) { Serve(s, kPg); }

BENCHMARK(BM_Sqlite_PlainPutGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Sqlite_UnitPutGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Sqlite_Serve)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Postgres_PlainPutGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Postgres_UnitPutGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Postgres_Serve)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
