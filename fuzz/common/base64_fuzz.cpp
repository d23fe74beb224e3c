// Base64 decoding of arbitrary text, and encode/decode round trips.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Base64.h"

// Four text characters decode to at most three bytes, and three more bytes leave room for a
// partial group: 8 characters give an 8 * 3 / 4 + 3 = 9-byte buffer, and a reported count above
// that size traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CBase64 b;
  const char* text = reinterpret_cast<const char*>(data);
  std::vector<unsigned char> out(size * 3 / 4 + 3);
  int n = 0;
  b.Decode(text, static_cast<int>(size), out.data(), &n);
  if (static_cast<size_t>(n) > out.size()) __builtin_trap();
  unsigned char* owned;
  b.Decode1(text, static_cast<int>(size), &owned, &n);
  Base64::decode(std::string(text, size));

  char* enc;
  int len;
  // Encoding must succeed for every input, the empty one included. A fresh decoder must then give
  // back exactly size bytes equal to the input; the bytes are compared only when there are any.
  if (!b.Encode1(data, static_cast<int>(size), &enc, &len)) __builtin_trap();
  std::string e(enc, len);
  CBase64 c;
  if (!c.Decode1(e.data(), len, &owned, &n) || static_cast<size_t>(n) != size ||
      (size && std::memcmp(owned, data, size) != 0))
    __builtin_trap();
  if (Base64::decode(Base64::encode(std::string(text, size))) != std::string(text, size)) __builtin_trap();
  return 0;
}
