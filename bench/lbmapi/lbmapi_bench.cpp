// Response writing and reading speed of the business-program runtime, beside the packet
// library's writer in the same run when it is built.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lbmapi.h"

#ifdef VEXA_BENCH_PACKETOP
// Defined in packetop_writer.cpp (its header declares its own ColumnInfo).
std::size_t PacketopWriteRows(int rows, int cols);
#endif

namespace {

// Every row has ten columns. kCells[c - 1] gives the text of column c for c from 2 to 10, and
// kCells[0] is never read because column 1 carries the row number.
constexpr int kCols = 10;
const char* const kCells[kCols] = {"", "CNY", "1234.56", "alpha", "2026-12-12", "x,y", "42", "trader01", "O", "note@1"};

// This is set as the context's WriteInternalQueue. It ignores its arguments and returns true for
// every call.
bool Queue(void*, char*, int, bool) { return true; }

// Context zeroes an LBMCA and points its input at the request text. Because ca.pInData points into
// request's buffer, the Context must outlive any CLBMAPI built on &ca.
struct Context {
  LBMCA ca;
  std::string request;
  explicit Context(std::string req = "_CA=2.3&a=1") : request(std::move(req)) {
    // The memset leaves every field that the three lines below do not set at zero.
    std::memset(&ca, 0, sizeof ca);
    ca.pInData = &request[0];
    ca.nInLen = static_cast<int>(request.size());
    ca.WriteInternalQueue = &Queue;
  }
};

// Writes rows x 10 columns with option 30 at 0 (no blocks); returns the response's length, and
// its text when asked.
std::size_t WriteRows(int rows, std::string* out = nullptr) {
  Context ctx;
  CLBMAPI api(&ctx.ca);
  api.InitVEXA();
  int zero = 0;
  api.SetOption(30, &zero, 4);
  api.BeginWrite();
  api.RsCreate("bench", kCols, "id,cur,amount,name,date,pair,qty,trader,side,memo");
  char id[16];
  // Rows are numbered from 1, and the row number goes into column 1 as decimal text. For example,
  // row 42 becomes "42"; any int fits in the 16 bytes of id.
  for (int r = 1; r <= rows; ++r) {
    api.RsAddRow();
    std::snprintf(id, sizeof id, "%d", r);
    api.RsSetCol(1, id);
    // Columns 2 to 10 get the same fixed cells on every row, so only column 1 differs from row to
    // row.
    for (int c = 2; c <= kCols; ++c) api.RsSetCol(c, kCells[c - 1]);
    api.RsSaveRow();
  }
  // The length and the text are read only after ExitVEXA.
  api.ExitVEXA(nullptr, 0);
  int len = 0;
  api.GetCommLen(len);
  if (out) {
    char* text = nullptr;
    api.GetCommArea(&text);
    // The text is copied by the length GetCommLen reported, not up to a terminator.
    out->assign(text, static_cast<std::size_t>(len));
  }
  return static_cast<std::size_t>(len);
}

void BM_WriteRows(benchmark::State& state) {
  int rows = static_cast<int>(state.range(0));
  std::size_t bytes = 0;
  // bytes holds the length from the last iteration; every iteration writes the same rows.
  for (auto _ : state) bytes = WriteRows(rows);
  // An iteration-invariant rate multiplies rows by the iteration count and divides by the time.
  // For example, 10,000 rows over 50 iterations in 2 s gives 250,000 rows/s.
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteRows)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReadRows(benchmark::State& state) {
  int rows = static_cast<int>(state.range(0));
  std::string response;
  // The response is written once, outside the timed loop. The Context below then holds it as the
  // host's input to every read.
  WriteRows(rows, &response);
  char cell[64];
  Context ctx(response);  // the request as the host holds it
  for (auto _ : state) {
    // A fresh CLBMAPI is made each pass over the same ca, so every pass reads from the start of
    // the text.
    CLBMAPI api(&ctx.ca);
    api.InitVEXA();
    int seen = 0;
    if (api.RsOpen() == 0) {
      while (api.RsFetchRow() == 0) {
        // Column values are read into the 64-byte cell, with 63 given as the size.
        for (int c = 1; c <= kCols; ++c) api.RsGetCol(c, cell, 63);
        ++seen;
      }
    }
    if (seen != rows) state.SkipWithError("rows lost");
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadRows)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A response of n one-row sets walked with RsOpen/RsMore: time per set must stay flat from
// 10,000 to 100,000 sets.
void BM_ReadManySets(benchmark::State& state) {
  const int sets = static_cast<int>(state.range(0));
  std::string text = "_CA=2.3";
  // Each set holds one row. For k = 3 the loop appends "&_RS_3=t3;2;a,b;3&_3=x,y&_EORS_3=3".
  for (int k = 1; k <= sets; ++k) {
    std::string n = std::to_string(k);
    text += "&_RS_" + n + "=t" + n + ";2;a,b;" + n + "&_" + n + "=x,y&_EORS_" + n + "=" + n;
  }
  Context ctx(text);
  for (auto _ : state) {
    CLBMAPI api(&ctx.ca);
    api.InitVEXA();
    int seen = 0;
    // RsOpen starts on the first set and RsMore moves to each later one. The walk ends at the
    // first nonzero return, after each set's rows have been fetched.
    for (int rc = api.RsOpen(); rc == 0; rc = api.RsMore()) {
      while (api.RsFetchRow() == 0) {
      }
      ++seen;
    }
    if (seen != sets) state.SkipWithError("sets lost");
  }
  state.SetItemsProcessed(state.iterations() * sets);
}
BENCHMARK(BM_ReadManySets)->Arg(10000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

#ifdef VEXA_BENCH_PACKETOP
void BM_PacketopWriteRows(benchmark::State& state) {
  int rows = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(PacketopWriteRows(rows, kCols));
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PacketopWriteRows)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
#endif

// 2,000 plain fields, each set with remove-first: every call scans the whole text once.
void BM_SetValue2000(benchmark::State& state) {
  std::vector<std::string> names, values;
  // The values differ per field. For example, i = 2 gives "value-15838", and the largest, for i =
  // 1999, is 15,830,081, which fits in an int.
  for (int i = 0; i < 2000; ++i) {
    names.push_back("field" + std::to_string(i));
    values.push_back("value-" + std::to_string(i * 7919));
  }
  for (auto _ : state) {
    // A new Context and CLBMAPI each iteration mean every pass starts from an empty response.
    Context ctx;
    CLBMAPI api(&ctx.ca);
    api.InitVEXA();
    api.BeginWrite();
    for (int i = 0; i < 2000; ++i) api.SetValue(names[i].c_str(), values[i].c_str());
    int len = 0;
    api.GetCommLen(len);
    benchmark::DoNotOptimize(len);
  }
}
BENCHMARK(BM_SetValue2000)->Unit(benchmark::kMillisecond);

// Baseline: copying a response of 100,000 rows once.
void BM_MemcpyResponse(benchmark::State& state) {
  std::string response;
  WriteRows(100000, &response);
  std::vector<char> dest(response.size());
  for (auto _ : state) {
    std::memcpy(dest.data(), response.data(), response.size());
    // ClobberMemory keeps the copy into dest from being treated as unused.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * response.size()));
}
BENCHMARK(BM_MemcpyResponse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
