// Requests served per second by a real `vexa serve` running the sample program, at 1 and 2
// workers, over SQLite and PostgreSQL; beside them, in the same run, the bare queue work of one
// request: put and plain get, and put and get under a unit of work with its commit.
//
// BM_Sqlite_ServeObserved is BM_Sqlite_Serve with what an operator turns on under a service
// manager: the metrics endpoint (counting every request by service, outcome and duration) and
// the JSON log.
//
// A serve iteration takes one answer and puts one more request, keeping a window of requests
// waiting, so the server never runs dry; the rate counter is requests answered per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "omraxa.h"
#include "served.h"

using namespace serve_bench;

namespace {

constexpr int kWindow = 16;  // requests waiting or under way

void Serve(benchmark::State& state, Backend b, const std::vector<std::string>& extra = {}) {
  if (std::string problem = BackendProblem(b); !problem.empty()) return state.SkipWithError(problem.c_str());
  ConnectClass req, ans;
  if (!Connect(req, b, "BENCH.REQ") || !Connect(ans, b, "BENCH.ANS")) return state.SkipWithError("open failed");
  req.EmptyQueue();
  ans.EmptyQueue();
  Server server(b, static_cast<int>(state.range(0)), "BENCH.REQ", "BENCH.ANS", {SampleProgram()}, extra);
  std::string p = Request("ACCTQRY", 1);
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
  if (std::string problem = BackendProblem(b); !problem.empty()) return state.SkipWithError(problem.c_str());
  ConnectClass c;
  if (!Connect(c, b, "BENCH.BARE")) return state.SkipWithError("open failed");
  c.EmptyQueue();
  OMRA_HCONN h;
  OMRA_HOBJ q;
  c.GetHandle(h, q);
  std::string p = Request("ACCTQRY", 1);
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
void BM_Sqlite_ServeObserved(benchmark::State& s) {
  Serve(s, kSqlite, {"--metrics", "127.0.0.1:0", "--log-format", "json"});
}
void BM_Postgres_PlainPutGet(benchmark::State& s) { PutGet(s, kPg, false); }
void BM_Postgres_UnitPutGet(benchmark::State& s) { PutGet(s, kPg, true); }
void BM_Postgres_Serve(benchmark::State& s) { Serve(s, kPg); }

BENCHMARK(BM_Sqlite_PlainPutGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Sqlite_UnitPutGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Sqlite_Serve)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Sqlite_ServeObserved)->ArgName("workers")->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Postgres_PlainPutGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Postgres_UnitPutGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Postgres_Serve)->ArgName("workers")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
