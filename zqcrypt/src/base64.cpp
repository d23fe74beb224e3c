// Base64 with the standard alphabet and '=' padding, no line breaks.
#include <array>
#include <climits>

#include "internal.h"

namespace {

// A character's position in this string is its 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte; everything outside the alphabet (bytes above 127 included) decodes as 0.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

// Counts a group's bytes from its padding: "QQ==" gives 1, "QUI=" gives 2, anything else 3. Every
// group is checked, not only the last.
inline int GroupBytes(const char* g) { return g[2] == '=' ? 1 : g[3] == '=' ? 2 : 3; }

}  // namespace

namespace zqcrypt {
// Exact byte count that DecodeBase64 writes, not counting its terminating zero; -1 for null, empty
// or a length that is not a multiple of 4.
int Base64DecodedLength(const char* in, int n) {
  if (in == nullptr || n <= 0 || n % 4 != 0) return -1;
  int count = 0;
  for (int i = 0; i < n; i += 4) count += GroupBytes(in + i);
  return count;
}
}  // namespace zqcrypt

extern "C" {

int EncodeBase64(const unsigned char* in, char* out, int n) {
  // The text's length must itself fit the int result.
  constexpr int kMaxInput = (INT_MAX / 4) * 3;
  // out needs 4*ceil(n/3)+1 chars. Example: n = 5 gives 8 chars and a zero.
  if (in == nullptr || out == nullptr || n < 0 || n > kMaxInput) return -1;
  char* o = out;
  int i = 0;
  // Each 3 bytes form a 24-bit value that splits into four 6-bit indices.
  for (; i + 3 <= n; i += 3, o += 4) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  // One leftover byte gives two chars and "==", and two leftover bytes give three chars and "=".
  if (n - i == 1) {
    o[0] = kAlphabet[in[i] >> 2];
    o[1] = kAlphabet[(in[i] & 3) << 4];
    o[2] = o[3] = '=';
    o += 4;
  } else if (n - i == 2) {
    o[0] = kAlphabet[in[i] >> 2];
    o[1] = kAlphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
    o[2] = kAlphabet[(in[i + 1] & 15) << 2];
    o[3] = '=';
    o += 4;
  }
  *o = 0;
  // The count leaves out the terminating zero.
  return static_cast<int>(o - out);
}

int DecodeBase64(const char* in, unsigned char* out, int n) {
  if (in == nullptr || out == nullptr || n <= 0 || n % 4 != 0) return -1;
  int count = 0;
  for (int i = 0; i < n; i += 4) {
    const char* g = in + i;
    // Characters outside the alphabet, '=' included, add zero bits.
    uint32_t v = (uint32_t(kDecode[static_cast<unsigned char>(g[0])]) << 18) |
                 (uint32_t(kDecode[static_cast<unsigned char>(g[1])]) << 12) |
                 (uint32_t(kDecode[static_cast<unsigned char>(g[2])]) << 6) | kDecode[static_cast<unsigned char>(g[3])];
    int k = GroupBytes(g);
    out[count++] = static_cast<unsigned char>(v >> 16);
    if (k > 1) out[count++] = static_cast<unsigned char>(v >> 8);
    if (k > 2) out[count++] = static_cast<unsigned char>(v);
  }
  // out needs room for Base64DecodedLength bytes plus this zero.
  out[count] = 0;
  return count;
}

}  // extern "C"
