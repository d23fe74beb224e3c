// Standard Base64 codec used for binary comm-area values.
#include <cstdlib>
#include <cstring>
#include <string>

#include "Base64.h"

namespace {

// A 6-bit value indexes its character here; DecodeTable holds the inverse.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its 6-bit value, or -1 for any byte outside the alphabet, '=' and whitespace
// included; it is filled once during static initialization.
struct DecodeTable {
  signed char v[256];
  DecodeTable() {
    std::memset(v, -1, sizeof v);
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
};
const DecodeTable kDecode;

// Rounds up to whole 4-character groups: 4 bytes give 4 * ((4 + 2) / 3) = 8 characters, one full
// group and one padded.
size_t EncodedLength(size_t n) { return 4 * ((n + 2) / 3); }

// Writes exactly EncodedLength(n) characters and no terminator; callers add one where they need
// it.
void EncodeBlock(const unsigned char* s, size_t n, char* d) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3, d += 4) {
    unsigned v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = kAlphabet[(v >> 6) & 63];
    d[3] = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    unsigned v = s[i] << 16;
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = d[3] = '=';
  } else if (n - i == 2) {
    unsigned v = (s[i] << 16) | (s[i + 1] << 8);
    d[0] = kAlphabet[v >> 18];
    d[1] = kAlphabet[(v >> 12) & 63];
    d[2] = kAlphabet[(v >> 6) & 63];
    d[3] = '=';
  }
}

// Skips characters outside the alphabet; a group of k valid characters gives floor(6k/8) bytes.
size_t DecodeSkipping(const unsigned char* s, size_t n, unsigned char* d) {
  size_t out = 0;
  unsigned acc = 0;
  int k = 0;
  for (size_t i = 0; i < n; ++i) {
    // Padding and line breaks fall out here, so they neither end a group nor shift its bits.
    int c = kDecode.v[s[i]];
    if (c < 0) continue;
    acc = (acc << 6) | static_cast<unsigned>(c);
    if (++k == 4) {
      d[out++] = static_cast<unsigned char>(acc >> 16);
      d[out++] = static_cast<unsigned char>(acc >> 8);
      d[out++] = static_cast<unsigned char>(acc);
      acc = 0;
      k = 0;
    }
  }
  // The last 18 or 12 bits are shifted up to a full 24 so the complete bytes sit on top; a single
  // leftover character (6 bits) yields nothing.
  if (k == 3) {
    acc <<= 6;
    d[out++] = static_cast<unsigned char>(acc >> 16);
    d[out++] = static_cast<unsigned char>(acc >> 8);
  } else if (k == 2) {
    acc <<= 12;
    d[out++] = static_cast<unsigned char>(acc >> 16);
  }
  return out;
}

}  // namespace

// m_pBuffer is the storage shared by Encode1 and Decode1, so each call may move it and invalidate
// the pointer the previous call returned.
CBase64::CBase64() : m_pBuffer(nullptr) {}

CBase64::~CBase64() { std::free(m_pBuffer); }

int CBase64::EncodeGetRequiredLength(int n) {
  return n < 0 ? 0 : static_cast<int>(EncodedLength(static_cast<size_t>(n)));
}

// Four characters never give more than three bytes, so the input length is an upper bound.
int CBase64::DecodeGetRequiredLength(int n) { return n; }

bool CBase64::Encode(const unsigned char* src, int n, char* dest, int* capacity) {
  if (!src || !dest || !capacity || n < 0) return false;
  if (*capacity < EncodeGetRequiredLength(n)) return false;
  EncodeBlock(src, static_cast<size_t>(n), dest);
  return true;
}

// No capacity is checked: dest must hold DecodeGetRequiredLength(n) bytes. A zero or negative n
// writes nothing and still succeeds.
bool CBase64::Decode(const char* src, int n, unsigned char* dest, int* written) {
  if (!src || !dest || !written) return false;
  *written =
      n > 0
          ? static_cast<int>(DecodeSkipping(reinterpret_cast<const unsigned char*>(src), static_cast<size_t>(n), dest))
          : 0;
  return true;
}

bool CBase64::Encode1(const unsigned char* src, int n, char** out, int* len) {
  if (!out || !len) return false;
  *out = nullptr;
  if (n < 0 || (!src && n > 0)) return false;
  int need = EncodeGetRequiredLength(n);
  *len = need;
  // The extra byte holds the terminator; on failure realloc keeps the old buffer, which m_pBuffer
  // still owns.
  void* p = std::realloc(m_pBuffer, static_cast<size_t>(need) + 1);
  if (!p) return false;
  m_pBuffer = static_cast<unsigned char*>(p);
  char* text = reinterpret_cast<char*>(m_pBuffer);
  text[need] = '\0';
  if (n > 0) EncodeBlock(src, static_cast<size_t>(n), text);
  *out = text;
  return true;
}

bool CBase64::Decode1(const char* src, int n, unsigned char** out, int* count) {
  if (!out || !count) return false;
  *out = nullptr;
  *count = 0;
  if (!src || n < 0) return false;
  // n bytes bound the decoded size; asking for at least 1 keeps the size passed to realloc
  // nonzero.
  void* p = std::realloc(m_pBuffer, n > 0 ? static_cast<size_t>(n) : 1);
  if (!p) return false;
  m_pBuffer = static_cast<unsigned char*>(p);
  *out = m_pBuffer;
  return Decode(src, n, m_pBuffer, count);
}

int CBase64::DecodeChar(char c) { return kDecode.v[static_cast<unsigned char>(c)]; }

std::string Base64::encode(std::string data) {
  std::string out(EncodedLength(data.size()), '\0');
  EncodeBlock(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

// Reads fixed 4-character groups: a character outside the alphabet counts as zero bits and a group
// cut short at the end counts as padded. '=' in the third place ends decoding after one byte, in
// the fourth after two, so "TQ==" gives one byte and text after padding is dropped.
std::string Base64::decode(std::string text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size(); i += 4) {
    auto val = [&](size_t k) -> unsigned {
      if (i + k >= text.size()) return 0;
      int v = kDecode.v[s[i + k]];
      return v < 0 ? 0u : static_cast<unsigned>(v);
    };
    auto ch = [&](size_t k) -> int { return i + k < text.size() ? s[i + k] : '='; };
    out.push_back(static_cast<char>((val(0) << 2) | (val(1) >> 4)));
    if (ch(2) == '=') break;
    out.push_back(static_cast<char>(((val(1) & 15) << 4) | (val(2) >> 2)));
    if (ch(3) == '=') break;
    out.push_back(static_cast<char>(((val(2) & 3) << 6) | val(3)));
  }
  return out;
}
