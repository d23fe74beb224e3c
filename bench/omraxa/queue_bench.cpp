// Put and get of 100,000-byte packets (4 pieces each) through ConnectClass, beside bare
// inserts and deletes of the same rows, for the SQLite and the PostgreSQL backend.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "omraxa.h"

using namespace omraxa_test;

namespace {

// kPieces lists the row sizes the bare cases insert per packet. They sum to 100,378 bytes, each
// taken from the start of the same packet string.
constexpr long kPacket = 100000;
const long kPieces[] = {32000, 32000, 32000, 4378};  // header + body of each piece

// Each iteration makes one Send of kPacket bytes and then four Recv calls of up to 32,000 bytes.
// EmptyQueue first makes sure no earlier rows are received in place of these.
void PutGetPackets(benchmark::State& state, ConnectClass& c) {
  c.EmptyQueue();
  std::string p = MakePacket(kPacket - 126, 1);
  std::vector<char> buf(32001);
  for (auto _ : state) {
    if (c.Send(p.data(), kPacket, "", 0) != 0) state.SkipWithError("send failed");
    for (int k = 0; k < 4; ++k) {
      long len = 0;
      if (c.Recv(buf.data(), 32000, &len, "") != 0) state.SkipWithError("receive failed");
    }
  }
  // Four pieces are counted per iteration, over the timed interval.
  state.counters["pieces/s"] =
      benchmark::Counter(4.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

void BM_Sqlite_ConnectClass(benchmark::State& state) {
  // SqliteSite is called before Open; its return value is not needed here.
  SqliteSite();
  ConnectClass c;
  if (!c.Open("QM1", "BENCH.Q")) return state.SkipWithError("open failed");
  PutGetPackets(state, c);
}

// The same rows inserted and deleted with plain SQL in a WAL database of the same settings.
void BM_Sqlite_Bare(benchmark::State& state) {
  std::string path = SqliteSite() + "/bare.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  // CREATE TABLE IF NOT EXISTS keeps rows from an earlier run, so the DELETE starts each run with
  // an empty table.
  sqlite3_exec(
      db,
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY AUTOINCREMENT, queue TEXT, priority INTEGER, data BLOB);"
      "DELETE FROM t;",
      nullptr, nullptr, nullptr);
  sqlite3_stmt *ins, *sel, *del;
  sqlite3_prepare_v2(db, "INSERT INTO t(queue, priority, data) VALUES('BENCH.Q', 5, ?1)", -1, &ins, nullptr);
  // Rows are ordered by priority descending and then by id. Since every row has priority 5, the
  // oldest row is taken first.
  sqlite3_prepare_v2(db, "SELECT id, data FROM t WHERE queue = 'BENCH.Q' ORDER BY priority DESC, id LIMIT 1", -1, &sel,
                     nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM t WHERE id = ?1", -1, &del, nullptr);
  std::string p = MakePacket(kPacket - 126, 1);
  for (auto _ : state) {
    for (long n : kPieces) {
      // SQLITE_STATIC makes SQLite read p's buffer without copying it, which requires p to stay
      // alive through every step. It does, because p lives until the function returns.
      sqlite3_bind_blob(ins, 1, p.data(), static_cast<int>(n), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    for (int k = 0; k < 4; ++k) {
      sqlite3_step(sel);
      benchmark::DoNotOptimize(sqlite3_column_blob(sel, 1));
      // The id is read before sel is reset, because column values are valid only until the reset.
      // The row is then deleted by that id.
      sqlite3_bind_int64(del, 1, sqlite3_column_int64(sel, 0));
      sqlite3_reset(sel);
      sqlite3_step(del);
      sqlite3_reset(del);
    }
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  sqlite3_finalize(del);
  sqlite3_close(db);
  state.counters["pieces/s"] =
      benchmark::Counter(4.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

void BM_Postgres_ConnectClass(benchmark::State& state) {
  // Without a configured host, the case is skipped with the fixture's reason.
  if (Pg().host.empty()) return state.SkipWithError(PgError().c_str());
  ConnectClass c;
  if (!c.Open(Pg().host.c_str(), Pg().port.c_str(), PgUser(), PgPassword(), "BENCH.Q"))
    return state.SkipWithError("open failed");
  PutGetPackets(state, c);
}

void BM_Postgres_Bare(benchmark::State& state) {
  if (Pg().host.empty()) return state.SkipWithError(PgError().c_str());
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  // The database name passed is the user name.
  const char* vals[] = {Pg().host.c_str(), Pg().port.c_str(), PgUser(), PgPassword(), PgUser(), nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  // The empty notice processor drops server notices, such as the one CREATE TABLE IF NOT EXISTS
  // sends when the table already exists.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  PQclear(PQexec(c,
                 "CREATE TABLE IF NOT EXISTS bare(id bigserial PRIMARY KEY, queue text, priority int, data bytea);"
                 "DELETE FROM bare"));
  std::string p = MakePacket(kPacket - 126, 1);
  for (auto _ : state) {
    for (long n : kPieces) {
      const char* v[1] = {p.data()};
      int len[1] = {static_cast<int>(n)};
      // Format 1 sends the parameter as binary, so exactly n bytes of p go into the bytea. The
      // final 1 asks for binary results.
      int fmt[1] = {1};
      PQclear(PQexecParams(c, "INSERT INTO bare(queue, priority, data) VALUES('BENCH.Q', 5, $1)", 1, nullptr, v, len,
                           fmt, 1));
    }
    for (int k = 0; k < 4; ++k) {
      // A single statement finds the oldest highest-priority row, deletes it and returns its data.
      // The value is read before PQclear frees the result.
      PGresult* r = PQexec(c,
                           "DELETE FROM bare WHERE id = (SELECT id FROM bare WHERE queue = 'BENCH.Q'"
                           " ORDER BY priority DESC, id LIMIT 1) RETURNING data");
      benchmark::DoNotOptimize(PQgetvalue(r, 0, 0));
      PQclear(r);
    }
  }
  PQfinish(c);
  state.counters["pieces/s"] =
      benchmark::Counter(4.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

// The four cases are timed by wall clock, so waits inside the database count as well as this
// thread's CPU.
BENCHMARK(BM_Sqlite_Bare)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Sqlite_ConnectClass)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Postgres_Bare)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Postgres_ConnectClass)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
