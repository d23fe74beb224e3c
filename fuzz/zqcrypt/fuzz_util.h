// Helpers shared by the zqcrypt fuzz targets.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define ZQ_FUZZ_ASSERT(cond)                                                 \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

// Takes a length-prefixed piece off the front of the input (one length byte, capped).
inline std::string TakePiece(const uint8_t*& data, size_t& size, size_t cap) {
  if (size == 0) return {};
  size_t n = data[0] % (cap + 1);
  ++data, --size;
  if (n > size) n = size;
  std::string s(reinterpret_cast<const char*>(data), n);
  data += n, size -= n;
  return s;
}

// A heap buffer of exactly n bytes, so the sanitizers see a write past the declared size.
inline std::vector<char> Exact(size_t n) { return std::vector<char>(n ? n : 1, 0); }
