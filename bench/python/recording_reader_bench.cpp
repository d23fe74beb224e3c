// recording_reader_bench FILE [ROUNDS]: reads a quote recording in C++ as the client library
// would (every quote push applied to a quote pool, each item's whole record copied out) and
// prints "records N seconds S records/s R" for the best of ROUNDS rounds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QuoteRecording.h"
#include "QuoteWire.h"
#include "ZipData.h"
#include "ZqQuotCliPool.h"
#include "luvocli.h"

namespace {

namespace wire = luvo::wire;

// Records of one pass over the file; *sum gathers the last prices so nothing is optimised away.
long ReadOnce(const char* path, double* sum) {
  wire::RecordingReader reader;
  if (!reader.Open(path)) {
    std::fprintf(stderr, "%s: %s\n", path, reader.error().c_str());
    std::exit(1);
  }
  luvo::CZqQuotCliPool pool;
  luvo::CZipData frame;
  wire::Record record;
  long records = 0;
  while (reader.Read(&record) == wire::RecordingReader::Next::kRecord) {
    if (record.kind != wire::RecordKind::kFrame || record.data.size() <= size_t(wire::kFrameHeadSize)) continue;
    wire::FrameHead head = wire::ReadHead(record.data.data());
    if (head.code != wire::kQuotePush) continue;
    frame.clear();
    frame.push_back(record.data.data() + wire::kFrameHeadSize, int(record.data.size()) - wire::kFrameHeadSize);
    head.total = int32_t(record.data.size());
    wire::WriteHead(head, frame.m_pBuffer);
    const int count = pool.GetRecvbuf(frame);
    for (int i = 0; i < count; ++i) {
      tagInfoQuot q;
      std::memcpy(&q, frame.Body() + ptrdiff_t(i) * luvo::kRecordSize, sizeof q);
      *sum += q.dLastPrice;
    }
    records += count > 0 ? count : 0;
  }
  return records;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: recording_reader_bench FILE [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  double best = 1e30, sum = 0;
  long records = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    records = ReadOnce(argv[1], &sum);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  std::printf("records %ld seconds %.6f records/s %.0f (checksum %.1f)\n", records, best, double(records) / best, sum);
  return 0;
}
