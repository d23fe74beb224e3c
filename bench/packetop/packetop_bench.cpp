// Packet library speed: escaping against memcpy of the same buffer, result-set write and read at
// two sizes (growth must be linear), and cutting a large comm area into pieces.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "Misc.h"
#include "VEXAPacketOp.h"

namespace {

// 1 MiB of typical field text: words, digits, and a special character every ~200 bytes.
std::string TypicalText() {
  std::string s;
  const char* words[] = {"account ", "1001.25 ", "transfer ", "ACME Ltd ", "2026-12-12 ", "note "};
  for (int i = 0; s.size() < (1u << 20); ++i) {
    s += words[i % 6];
    if (i % 25 == 0) s += "&";
  }
  s.resize(1u << 20);
  return s;
}

void BM_Memcpy(benchmark::State& st) {
  std::string in = TypicalText();
  std::vector<char> out(in.size());
  for (auto _ : st) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * in.size());
}
BENCHMARK(BM_Memcpy);

void BM_Encode(benchmark::State& st) {
  std::string in = TypicalText();
  std::vector<char> out(3 * in.size() + 1);
  for (auto _ : st) {
    API_Encode(in.data(), out.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(st.iterations() * in.size());
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& st) {
  std::string plain = TypicalText();
  std::vector<char> enc(3 * plain.size() + 1), out(3 * plain.size() + 1);
  API_Encode(plain.data(), enc.data(), static_cast<int>(plain.size()));
  size_t n = std::strlen(enc.data());
  for (auto _ : st) {
    API_Decode(enc.data(), out.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(st.iterations() * n);
}
BENCHMARK(BM_Decode);

// The cell texts "v<row>_<col>" of the round trip, formatted once outside the timed loop.
std::vector<std::string> Cells(int rows) {
  std::vector<std::string> cells;
  cells.reserve(static_cast<size_t>(rows) * 10);
  for (int i = 1; i <= rows; ++i)
    for (int c = 1; c <= 10; ++c) cells.push_back("v" + std::to_string(i) + "_" + std::to_string(c));
  return cells;
}

// Writes rows x 10 columns, emits the packet, parses it in a second object and fetches every row.
void BM_ResultSetRoundTrip(benchmark::State& st) {
  const int rows = static_cast<int>(st.range(0));
  const char* cols = "c0,c1,c2,c3,c4,c5,c6,c7,c8,c9";
  const std::vector<std::string> cells = Cells(rows);
  std::vector<char> pkt;
  for (auto _ : st) {
    CVEXAPacketOp w, r;
    w.BeginWrite();
    w.RsCreate("bench", 10, cols);
    const std::string* cell = cells.data();
    for (int i = 1; i <= rows; ++i) {
      w.RsAddRow();
      for (int c = 1; c <= 10; ++c) w.RsSetCol(c, (cell++)->c_str());
      w.RsSaveRow();
    }
    w.EndWrite();
    pkt.resize(w.GetVEXAPacketLen() + 1);
    int len;
    w.GetVEXAPacket(pkt.data(), static_cast<int>(pkt.size()), len);
    r.PutVEXAPacket(pkt.data(), len);
    r.RsOpen();
    int fetched = 0;
    while (r.RsFetchRow() == 0) ++fetched;
    if (fetched != rows) st.SkipWithError("row count mismatch");
  }
  st.SetItemsProcessed(st.iterations() * rows);
}
BENCHMARK(BM_ResultSetRoundTrip)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A packet of n one-row result sets, built once per size.
std::vector<char> ManySetsPacket(int sets) {
  CVEXAPacketOp w;
  w.BeginWrite();
  char name[24];
  for (int i = 1; i <= sets; ++i) {
    std::snprintf(name, sizeof name, "t%d", i);
    if (i == 1)
      w.RsCreate(name, 2, "a,b");
    else
      w.RsNewTable(name, 2, "a,b");
    w.RsAddRow();
    w.RsSetCol(1, "x");
    w.RsSetCol(2, "y");
    w.RsSaveRow();
  }
  w.EndWrite();
  std::vector<char> pkt(static_cast<size_t>(w.GetVEXAPacketLen()) + 1);
  int len = 0;
  w.GetVEXAPacket(pkt.data(), static_cast<int>(pkt.size()), len);
  pkt.resize(static_cast<size_t>(len));
  return pkt;
}

// Walks every set of the packet with RsOpen/RsMore and fetches its row: time per set must stay flat
// from 10,000 to 100,000 sets.
void BM_ReadManySets(benchmark::State& st) {
  const int sets = static_cast<int>(st.range(0));
  std::vector<char> pkt = ManySetsPacket(sets);
  for (auto _ : st) {
    CVEXAPacketOp r;
    r.PutVEXAPacket(pkt.data(), static_cast<int>(pkt.size()));
    int seen = 0;
    for (int rc = r.RsOpen(); rc == 0; rc = r.RsMore()) {
      while (r.RsFetchRow() == 0) {
      }
      ++seen;
    }
    if (seen != sets) st.SkipWithError("set count mismatch");
  }
  st.SetItemsProcessed(st.iterations() * sets);
}
BENCHMARK(BM_ReadManySets)->Arg(10000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

// memcpy of the round trip's packet text, the baseline of BM_ResultSetRoundTrip in the same run.
void BM_MemcpyRoundTripText(benchmark::State& st) {
  const int rows = static_cast<int>(st.range(0));
  const std::vector<std::string> cells = Cells(rows);
  std::string text;
  for (int i = 0; i < rows; ++i) {
    text += "&_" + std::to_string(i + 1) + "=";
    for (int c = 0; c < 10; ++c) text += (c ? "," : "") + cells[static_cast<size_t>(i) * 10 + c];
  }
  std::vector<char> out(text.size());
  for (auto _ : st) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * rows);
  st.SetBytesProcessed(st.iterations() * text.size());
}
BENCHMARK(BM_MemcpyRoundTripText)->Arg(100000);

void BM_FetchPieces10MB(benchmark::State& st) {
  CVEXAPacketOp op;
  op.BeginWrite();
  std::string text = "_CA=2.3&blob=" + std::string(10 * 1000 * 1000, 'x');
  op.SetCommArea(text.c_str());
  op.SetSystemParam(14, std::to_string(st.range(0)).c_str());
  op.EndWrite();
  std::vector<char> piece(126 + 31874);
  for (auto _ : st) {
    int len, i = 0;
    while (op.FetchVEXAPacket(piece.data(), len, i) == 0) ++i;
    benchmark::DoNotOptimize(i);
  }
  st.SetBytesProcessed(st.iterations() * text.size());
}
BENCHMARK(BM_FetchPieces10MB)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
