// DeComplexCBC on any text and key: no crash, and the result fits the documented output size.
#include "fuzz_util.h"
#include "zqcrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string key = TakePiece(data, size, 40);
  std::string text(reinterpret_cast<const char*>(data), size);
  int n = static_cast<int>(size);
  std::vector<char> out = Exact(size * 3 / 4 + 1);
  int r = DeComplexCBC(text.c_str(), out.data(), n, key.data(), static_cast<int>(key.size()));
  ZQ_FUZZ_ASSERT(r >= -1 && r <= n * 3 / 4);
  return 0;
}
