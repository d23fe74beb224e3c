// DeCode and ZQSimpleDe on any text: no crash, bounded results; a decoded 40-character code
// encodes back to a code that decodes to the same text.
#include <cstring>

#include "fuzz_util.h"
#include "zqcrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  bool simple = data[0] & 1;
  ++data, --size;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (simple) {
    std::string key = text.substr(0, std::min<size_t>(size, 12));
    std::vector<char> out = Exact((std::strlen(text.c_str()) + 19) / 20 * 10 + 1);
    int r = ZQSimpleDe(text.c_str(), key.c_str(), out.data());
    ZQ_FUZZ_ASSERT(r >= 0 && static_cast<size_t>(r) < out.size());
    return 0;
  }
  std::vector<char> out = Exact(std::strlen(text.c_str()) + 41);
  int r = DeCode(text.c_str(), out.data());
  ZQ_FUZZ_ASSERT(r == 0 || r == 99 || r == -1);
  if (r == 0) {
    ZQ_FUZZ_ASSERT(std::strlen(out.data()) <= 12);
    char code[41], back[41];
    ZQ_FUZZ_ASSERT(EnCode(out.data(), code) == 0);
    ZQ_FUZZ_ASSERT(DeCode(code, back) == 0);
    ZQ_FUZZ_ASSERT(std::strcmp(back, out.data()) == 0);
  }
  return 0;
}
