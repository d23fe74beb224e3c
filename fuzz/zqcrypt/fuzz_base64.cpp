// DecodeBase64 and Base642Hex on any bytes: no crash, counts within bounds, and a valid text
// re-encodes to something that decodes to the same bytes.
#include <cstring>

#include "fuzz_util.h"
#include "zqcrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  int n = static_cast<int>(size);
  std::vector<unsigned char> out(size * 3 / 4 + 1);
  int m = DecodeBase64(text.c_str(), out.data(), n);
  ZQ_FUZZ_ASSERT(m == -1 || (m >= 0 && m <= n * 3 / 4));
  std::vector<unsigned char> out2(size * 3 / 4 + 1);
  int m2 = Base642Hex(text.c_str(), out2.data(), n);
  ZQ_FUZZ_ASSERT(m2 == m || (m2 == -1 && (size == 0 || text[0] == 0)));
  if (m > 0) {
    std::vector<char> enc(static_cast<size_t>(m + 2) / 3 * 4 + 1);
    int e = Hex2Base64(out.data(), enc.data(), m);
    ZQ_FUZZ_ASSERT(e >= 0);
    std::vector<unsigned char> back(static_cast<size_t>(e) * 3 / 4 + 1);
    ZQ_FUZZ_ASSERT(DecodeBase64(enc.data(), back.data(), e) == m);
    ZQ_FUZZ_ASSERT(std::memcmp(back.data(), out.data(), m) == 0);
  }
  return 0;
}
