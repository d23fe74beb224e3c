// Arbitrary bytes from a client, read as the simulator's session reads them: cut into frames
// (in pieces of varying size, as reads bring them), the first frame parsed as a login and the
// others' bodies as id lists. Nothing may crash, hang or keep more than the request limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quotesim/QuoteSim.h"

namespace {
// Small, so that inputs reach the refusals; the simulator's own limit is larger.
constexpr size_t kLimit = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of the pieces the rest arrives in (1 to 256 bytes).
  const size_t piece = size_t(data[0]) + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  quotesim::RequestReader reader(kLimit);
  bool first = true;
  while (left > 0) {
    size_t n = left < piece ? left : piece;
    reader.Append(bytes, n);
    bytes += n;
    left -= n;
    quotesim::Frame f;
    quotesim::RequestReader::Next next;
    while ((next = reader.Take(&f)) == quotesim::RequestReader::Next::kFrame) {
      if (f.body.size() + quotesim::kHeadSize > kLimit) std::abort();
      if (first) {
        quotesim::LoginRecord r;
        quotesim::ParseLogin(f, &r);
        first = false;
      } else {
        for (const std::string& id : quotesim::SplitIds(f.body))
          if (id.empty() || id.find('\0') != std::string::npos) std::abort();
      }
    }
    if (next == quotesim::RequestReader::Next::kRefused) {
      if (reader.problem().empty() || reader.Pending() != 0) std::abort();  // refusals say why
      return 0;
    }
    // What waits is one incomplete frame within the limit.
    if (reader.Pending() >= kLimit) std::abort();
  }
  return 0;
}
