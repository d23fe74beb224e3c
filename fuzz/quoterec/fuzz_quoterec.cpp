// A quote recording of arbitrary bytes, read as the viewers read it (record by record, each
// frame expanded and its items read) and loaded as the replaying simulator loads it. Nothing may
// crash, hang or allocate without bound; what is read must hold to the format.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quotesim/QuoteSim.h"
#include "quotesim/Recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  quotesim::RecordingReader reader;
  if (!reader.OpenMemory(bytes, size)) {
    if (reader.error().empty()) std::abort();  // a refusal always says why
    return 0;
  }
  quotesim::Record r;
  uint64_t last = 0;
  quotesim::RecordingReader::Next n;
  while ((n = reader.Read(&r)) == quotesim::RecordingReader::Next::kRecord) {
    if (r.offset_us < last) std::abort();
    last = r.offset_us;
    if (r.kind != quotesim::RecordKind::kFrame) continue;
    if (!quotesim::CheckFrameRecord(r.data).empty()) std::abort();
    quotesim::Frame f;
    size_t used = 0;
    if (quotesim::DecodeFrame(r.data.data(), r.data.size(), &f, &used) == quotesim::Decode::kOk) {
      quotesim::PushBody push = quotesim::ParsePush(f.body);
      if (push.has_serial && !push.terminated) std::abort();
    }
  }
  if (n == quotesim::RecordingReader::Next::kError && reader.error().empty()) std::abort();

  quotesim::RecordingReader again;
  quotesim::ReplaySource source;
  std::string error;
  if (again.OpenMemory(bytes, size) && !quotesim::LoadReplay(again, &source, &error) && error.empty()) std::abort();
  return 0;
}
