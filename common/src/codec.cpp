// Comm-area field codec: escaping at value, column and Pb level, field lookup, append, delete,
// and the small text helpers built on them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Misc.h"
#include "codec_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// When nonzero, '@' is escaped as "@40" at value level and at column level respectively; decoding
// accepts "@40" either way.
int g_nEncodeAtSymbol = 1;
int g_nEncodeAtSymbolCol = 1;
// When zero, API_SetValue rejects an empty value with 2 instead of storing "name=".
int g_nNullInputValuePass = 1;

namespace {

constexpr int kMaxName = 100;
const char kHex[] = "0123456789ABCDEF";

// Escape sequence for a byte, or 0 when the byte is stored as itself.
inline const char* ValueEscape(unsigned char c) {
  // '&' separates fields and '=' a name from its value, so both are always escaped in names and
  // values.
  switch (c) {
    case '%': return "@25";
    case '&': return "@26";
    case '=': return "@3D";
    case '@': return g_nEncodeAtSymbol ? "@40" : nullptr;
    default: return nullptr;
  }
}

inline const char* ColumnEscape(unsigned char c) {
  switch (c) {
    case ',': return "@2C";
    case '@': return g_nEncodeAtSymbolCol ? "@40" : nullptr;
    default: return nullptr;
  }
}

// Writes one byte, or its three-character escape; returns the position after it.
template <typename EscapeFn>
inline char* PutEscaped(EscapeFn esc, char c, char* dest) {
  const char* e = esc(static_cast<unsigned char>(c));
  if (!e) {
    *dest = c;
    return dest + 1;
  }
  dest[0] = e[0];
  dest[1] = e[1];
  dest[2] = e[2];
  return dest + 3;
}

// Copies plain bytes and escapes the rest. The scan looks at 16 bytes at a time and stores each
// block to the destination as it goes (the destination always has room for three times the
// input), since typical field text has few characters to escape.
template <typename EscapeFn>
char* EscapeRuns(const char* src, size_t n, char* dest, const char* specials, int nspecials, EscapeFn esc) {
  size_t i = 0;
#if defined(__SSE2__)
  // Unused slots repeat specials[0], so nspecials must be 1 to 4 and the extra comparison finds
  // nothing new.
  const __m128i s0 = _mm_set1_epi8(specials[0]);
  const __m128i s1 = _mm_set1_epi8(specials[nspecials > 1 ? 1 : 0]);
  const __m128i s2 = _mm_set1_epi8(specials[nspecials > 2 ? 2 : 0]);
  const __m128i s3 = _mm_set1_epi8(specials[nspecials > 3 ? 3 : 0]);
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, s0), _mm_cmpeq_epi8(v, s1)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, s2), _mm_cmpeq_epi8(v, s3)));
    // The block is stored before the mask is tested; on a hit dest advances only past the plain
    // bytes, and later writes overwrite the rest. With a special at k = 5, five bytes are kept,
    // its escape lands on the sixth, and the next load starts at i + 6.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest), v);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (!mask) {
      i += 16;
      dest += 16;
      continue;
    }
    size_t k = static_cast<size_t>(__builtin_ctz(mask));
    dest += k;
    i += k;
    dest = PutEscaped(esc, src[i++], dest);
  }
#endif
  // Handles the last fewer than 16 bytes, or all input without SSE2, byte by byte; the returned
  // pointer is at the terminator so callers can keep appending.
  for (; i < n; ++i) dest = PutEscaped(esc, src[i], dest);
  *dest = '\0';
  return dest;
}

// Plain character of a value-level escape "@xy", or -1.
inline int ValueUnescape(char a, char b) {
  if (a == '2') {
    if (b == '5') return '%';
    if (b == '6') return '&';
  } else if (a == '3' && b == 'D') {
    return '=';
  } else if (a == '4' && b == '0') {
    return '@';
  }
  return -1;
}

inline int ColumnUnescape(char a, char b) {
  if (a == '2' && b == 'C') return ',';
  if (a == '4' && b == '0') return '@';
  return -1;
}

// Copies the plain runs between '@' and replaces each known escape; an '@' with an unknown pair is
// kept and scanning resumes at the next byte, so "@@40" gives "@@". memmove lets dest be src
// itself, as output never runs ahead of input.
template <typename UnescapeFn>
char* UnescapeRuns(const char* src, size_t len, char* dest, UnescapeFn un) {
  size_t i = 0;
  while (i < len) {
    const char* at = static_cast<const char*>(std::memchr(src + i, '@', len - i));
    // An escape must lie wholly inside the first len bytes.
    if (!at || static_cast<size_t>(at - src) + 2 >= len) break;
    size_t pos = static_cast<size_t>(at - src);
    if (pos > i) {
      std::memmove(dest, src + i, pos - i);
      dest += pos - i;
    }
    int c = un(src[pos + 1], src[pos + 2]);
    if (c >= 0) {
      *dest++ = static_cast<char>(c);
      i = pos + 3;
    } else {
      *dest++ = '@';
      i = pos + 1;
    }
  }
  if (i < len) {
    std::memmove(dest, src + i, len - i);
    dest += len - i;
  }
  *dest = '\0';
  return dest;
}

// Uppercase only; any other character counts as 0, so "@8z" in a Pb text decodes to 0x80.
inline int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

namespace vexa {

// dest needs 3 * n + 1 bytes. The special count leaves '@' out when it is not escaped, so the
// vector scan does not stop on it.
char* EncodeValue(const char* src, size_t n, char* dest) {
  static const char specials[] = {'%', '&', '=', '@'};
  // Lambdas give each level its own instantiation, so the per-byte test is inlined.
  return EscapeRuns(src, n, dest, specials, g_nEncodeAtSymbol ? 4 : 3, [](unsigned char c) { return ValueEscape(c); });
}

char* EncodeColumn(const char* src, size_t n, char* dest) {
  static const char specials[] = {',', '@'};
  return EscapeRuns(src, n, dest, specials, g_nEncodeAtSymbolCol ? 2 : 1,
                    [](unsigned char c) { return ColumnEscape(c); });
}

size_t EscapedColumnLength(const char* s, size_t n) noexcept {
  size_t extra = 0;
  for (size_t i = 0; i < n; ++i)
    if (ColumnEscape(static_cast<unsigned char>(s[i]))) extra += 2;
  return n + extra;
}

char* DecodeValue(const char* src, size_t len, char* dest) {
  return UnescapeRuns(src, len, dest, [](char a, char b) { return ValueUnescape(a, b); });
}

char* DecodeColumn(const char* src, size_t len, char* dest) {
  return UnescapeRuns(src, len, dest, [](char a, char b) { return ColumnUnescape(a, b); });
}

// Returns 0 when found, 1 when not, 2 with no text and 4 for a name over 100 characters. The name
// is escaped as stored names are; the value stays escaped and runs to the next '&' or the end. An
// empty name selects the whole text.
int FindField(const char* name, const char* comm, size_t commLen, const char** value, size_t* valueLen,
              const char** fieldStart, bool* ampPreceded) {
  if (!comm) return 2;
  if (!name || !*name) {
    *value = comm;
    *valueLen = commLen;
    if (fieldStart) *fieldStart = comm;
    if (ampPreceded) *ampPreceded = false;
    return 0;
  }
  size_t nameLen = std::strlen(name);
  if (nameLen > kMaxName) return 4;
  // "&" + escaped name + "="; the escaped name is at most 3 * 100 characters.
  char pattern[3 * kMaxName + 4];
  pattern[0] = '&';
  char* end = EncodeValue(name, nameLen, pattern + 1);
  *end++ = '=';
  size_t patLen = static_cast<size_t>(end - pattern);
  // An '&'-preceded occurrence anywhere wins over one at the very start of the text.
  const char* hit = static_cast<const char*>(memmem(comm, commLen, pattern, patLen));
  const char* v;
  bool amp = hit != nullptr;
  // In "id=1&id=2" the name "id" finds "&id=" and so the value "2"; in "xid=1" neither match
  // succeeds.
  if (hit) {
    v = hit + patLen;
  } else if (commLen >= patLen - 1 && std::memcmp(comm, pattern + 1, patLen - 1) == 0) {
    hit = comm;
    v = comm + patLen - 1;
  } else {
    return 1;
  }
  size_t tail = commLen - static_cast<size_t>(v - comm);
  const char* stop = static_cast<const char*>(std::memchr(v, '&', tail));
  *value = v;
  *valueLen = stop ? static_cast<size_t>(stop - v) : tail;
  // fieldStart is the '&' of an '&' match or the start of the text, which DeleteField relies on.
  if (fieldStart) *fieldStart = hit;
  if (ampPreceded) *ampPreceded = amp;
  return 0;
}

// Returns 0, or 100 when the decoded value is longer than max and was cut; out needs max + 1
// bytes.
int CopyValueCut(const char* v, size_t len, char* out, size_t max) noexcept {
  if (len <= max) {
    DecodeValue(v, len, out);
    return 0;
  }
  // Escapes may shrink the value below max: decode it whole before cutting.
  char* tmp = static_cast<char*>(std::malloc(len + 1));
  // Without memory only the first max escaped bytes are decoded, and an escape cut there stays
  // raw.
  if (!tmp) {
    DecodeValue(v, max, out);
    return 100;
  }
  DecodeValue(v, len, tmp);
  size_t plain = std::strlen(tmp);
  size_t n = plain < max ? plain : max;
  std::memcpy(out, tmp, n);
  out[n] = '\0';
  std::free(tmp);
  return plain > max ? 100 : 0;
}

// Writes "&_", the decimal n and '=', terminated, and returns the length without the terminator:
// -12 gives "&_-12=" and 6. out needs 24 bytes for the longest value.
int RowKey(char* out, long long n) noexcept {
  // Called for every row written and read, where printf would cost more than the row itself.
  char digits[24];
  int k = 0;
  bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the most negative value from overflowing.
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  do digits[k++] = static_cast<char>('0' + u % 10);
  while ((u /= 10) != 0);
  int len = 0;
  out[len++] = '&';
  out[len++] = '_';
  if (neg) out[len++] = '-';
  while (k) out[len++] = digits[--k];
  out[len++] = '=';
  out[len] = '\0';
  return len;
}

// Returns 5 and leaves value unchanged when the copy cannot be allocated; value must be at most
// max characters long.
int PbDecodeInPlace(char* value, size_t max) noexcept {
  char* tmp = static_cast<char*>(std::malloc(max + 1));
  if (!tmp) return 5;
  API_PbDecode(value, tmp);
  std::strcpy(value, tmp);
  std::free(tmp);
  return 0;
}

// Removes one occurrence, the one FindField reports, with its separating '&', and updates *len;
// returns 1 for bad arguments or no match.
int DeleteField(const char* name, char* buf, size_t* len) {
  if (!buf || !name || !*name) return 1;
  const char* v;
  size_t vlen;
  const char* start;
  bool amp;
  if (FindField(name, buf, *len, &v, &vlen, &start, &amp) != 0) return 1;
  char* field = buf + (start - buf);
  char* next = buf + (v - buf) + vlen;  // the '&' after the value, or the terminator
  size_t rest = static_cast<size_t>(buf + *len - next);
  // "a=1&b=2&c=3" without b: the match starts at index 3 and next at 7, so "&c=3" and its
  // terminator move to index 3. "a=1&b=2" without a moves "b=2" and its terminator (rest = 4) to
  // the start.
  if (amp) {
    // Move the text from the next '&' over the match, or cut at the match's '&'.
    std::memmove(field, next, rest + 1);
    *len = static_cast<size_t>(field - buf) + rest;
  } else if (rest) {
    // A match at the start: the text after the next '&' moves to the start.
    std::memmove(buf, next + 1, rest);
    *len = rest - 1;
  } else {
    buf[0] = '\0';
    *len = 0;
  }
  return 0;
}

char* TrimLeft(char* s, bool tabs) {
  if (!s) return s;
  size_t i = 0;
  while (s[i] == ' ' || (tabs && s[i] == '\t')) ++i;
  if (i) std::memmove(s, s + i, std::strlen(s + i) + 1);
  return s;
}

char* TrimRight(char* s, bool tabs) {
  if (!s) return s;
  size_t n = std::strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || (tabs && s[n - 1] == '\t'))) s[--n] = '\0';
  return s;
}

}  // namespace vexa

extern "C" {

// A trailing underscore selects column level and Str reads a terminated string; a negative len
// counts as 0.
void API_Encode(const char* src, char* dest, int len) { vexa::EncodeValue(src, len > 0 ? len : 0, dest); }
void API_EncodeStr(const char* src, char* dest) { vexa::EncodeValue(src, std::strlen(src), dest); }
void API_Encode_(const char* src, char* dest, int len) { vexa::EncodeColumn(src, len > 0 ? len : 0, dest); }
void API_EncodeStr_(const char* src, char* dest) { vexa::EncodeColumn(src, std::strlen(src), dest); }
void API_Decode(const char* src, char* dest, int len) { vexa::DecodeValue(src, len > 0 ? len : 0, dest); }
void API_DecodeStr(const char* src, char* dest) { vexa::DecodeValue(src, std::strlen(src), dest); }
void API_Decode_(const char* src, char* dest, int len) { vexa::DecodeColumn(src, len > 0 ? len : 0, dest); }
void API_DecodeStr_(const char* src, char* dest) { vexa::DecodeColumn(src, std::strlen(src), dest); }

// '@' becomes "@25" and each byte from 0x80 up becomes '@' and two uppercase hex digits, so 0xC3
// gives "@C3"; result needs three times the input plus one.
char* API_PbEncode(const char* src, char* result) {
  char* d = result;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(src); *s; ++s) {
    if (*s == '@') {
      *d++ = '@';
      *d++ = '2';
      *d++ = '5';
    } else if (*s >= 0x80) {
      *d++ = '@';
      *d++ = kHex[*s >> 4];
      *d++ = kHex[*s & 15];
    } else {
      *d++ = static_cast<char>(*s);
    }
  }
  *d = '\0';
  return result;
}

// "%25" or "@25" becomes '%', and '%' or '@' before 8, 9 or A-F and one more character becomes
// that byte; the output is never longer than the input.
char* API_PbDecode(const char* src, char* result) {
  char* d = result;
  const char* s = src;
  while (*s) {
    if ((*s == '%' || *s == '@') && s[1] == '2' && s[2] == '5') {
      *d++ = '%';
      s += 3;
    } else if ((*s == '%' || *s == '@') && ((s[1] >= '8' && s[1] <= '9') || (s[1] >= 'A' && s[1] <= 'F')) &&
               s[2] != '\0') {
      *d++ = API_GetHexChr(s + 1);
      s += 3;
    } else {
      *d++ = *s++;
    }
  }
  *d = '\0';
  return result;
}

char API_GetHexChr(const char* p) { return static_cast<char>(HexNibble(p[0]) * 16 + HexNibble(p[1])); }

// Points *ppValue into comm at the still escaped, unterminated value and gives its length; return
// codes are FindField's.
int API_FindValueByName(const char* name, char** ppValue, int* pnLen, const char* comm) {
  if (!comm) return 2;
  const char* v = nullptr;
  size_t len = 0;
  int rc = vexa::FindField(name, comm, std::strlen(comm), &v, &len, nullptr, nullptr);
  if (rc == 0) {
    if (ppValue) *ppValue = const_cast<char*>(v);
    if (pnLen) *pnLen = static_cast<int>(len);
  }
  return rc;
}

// Codes: 1 for no value buffer or no field, 2 for no text, 3 for nNum <= 0, 4 for a long name, 100
// for a cut value. value needs nNum + 1 bytes; an empty name copies the raw text undecoded.
int API_GetValueN(const char* name, char* value, int nNum, const char* comm) {
  if (!value) return 1;
  if (!comm) return 2;
  if (nNum <= 0) return 3;
  value[0] = '\0';
  size_t commLen = std::strlen(comm);
  if (!name || !*name) {
    size_t n = commLen < static_cast<size_t>(nNum) ? commLen : static_cast<size_t>(nNum);
    std::memcpy(value, comm, n);
    value[n] = '\0';
    return commLen > static_cast<size_t>(nNum) ? 100 : 0;
  }
  const char* v;
  size_t len;
  int rc = vexa::FindField(name, comm, commLen, &v, &len, nullptr, nullptr);
  if (rc != 0) return rc;
  return vexa::CopyValueCut(v, len, value, static_cast<size_t>(nNum));
}

int API_GetValue(const char* name, char* value, int nMax, const char* comm, int nPb) {
  int rc = API_GetValueN(name, value, nMax, comm);
  if (rc != 0 || !nPb) return rc;
  return vexa::PbDecodeInPlace(value, static_cast<size_t>(nMax));
}

// Appends "&name=value", both escaped, or replaces the whole text when the name is empty. Returns
// 1 when buf is missing, size is not positive or the text or replacement does not fit, 2 for a
// rejected value.
int API_SetValue(const char* name, const char* value, char* buf, int size, int nDelKey) {
  if (!buf) return 1;
  size_t len = std::strlen(buf);
  if (size <= 0 || len >= static_cast<size_t>(size)) return 1;
  if (!name || !*name) {
    if (!value) return 2;
    size_t vlen = std::strlen(value);
    // The replacement must fit the buffer; the text is kept as it was otherwise.
    if (vlen >= static_cast<size_t>(size)) return 1;
    std::memmove(buf, value, vlen + 1);
    return 0;
  }
  // Deletion runs before the value check, so a rejected value still removes the old field; only
  // one occurrence goes.
  if (nDelKey) vexa::DeleteField(name, buf, &len);
  if (!value || (!*value && !g_nNullInputValuePass)) return 2;
  char* p = buf + len;
  if (len) *p++ = '&';
  p = vexa::EncodeValue(name, std::strlen(name), p);
  *p++ = '=';
  vexa::EncodeValue(value, std::strlen(value), p);
  return 0;
}

int API_DelKey(const char* name, char* buf) {
  if (!buf) return 1;
  size_t len = std::strlen(buf);
  return vexa::DeleteField(name, buf, &len);
}

char* API_ltrim(char* s) { return vexa::TrimLeft(s, true); }

char* API_rtrim(char* s) { return vexa::TrimRight(s, true); }

char* API_alltrim(char* s) { return API_ltrim(API_rtrim(s)); }

// dest needs len + 1 bytes: strncpy leaves no terminator when src is len or more characters long.
char* API_strncpy_alltrim(char* dest, const char* src, int len) {
  if (!dest) return dest;
  if (len < 0) len = 0;
  std::strncpy(dest, src ? src : "", static_cast<size_t>(len));
  dest[len] = '\0';
  return API_alltrim(dest);
}

// Writes exactly w zero-padded characters and no terminator: 42 with w = 5 gives "00042", and
// 12345 with w = 3 gives "123".
int API_int2str(char* dest, int v, int w) {
  if (w > 30) return 1;
  if (w <= 0) return 0;
  char tmp[48];
  std::snprintf(tmp, sizeof tmp, "%0*d", w, v);
  std::memcpy(dest, tmp, static_cast<size_t>(w));
  return 0;
}

int API_atoi_n(const char* src, int len) {
  if (!src || len <= 0) return 0;
  if (len > 29) len = 29;
  char tmp[30];
  size_t n = strnlen(src, static_cast<size_t>(len));
  std::memcpy(tmp, src, n);
  tmp[n] = '\0';
  return std::atoi(tmp);
}

// Packs 6 bits per character with 0x40 set, low bits first, so each character lies in 0x40..0x7F:
// byte 0xFF alone gives 0x7F, 0x43. Unused characters of a short last group stay zero; a full last
// group is not terminated.
void API_BinaryToAscii(const unsigned char* b, char* t, int n) {
  if (n <= 0) return;
  std::memset(t, 0, static_cast<size_t>((n + 2) / 3) * 4);
  int i = 0;
  for (; i + 3 <= n; i += 3, t += 4) {
    t[0] = static_cast<char>(0x40 | (b[i] & 0x3F));
    t[1] = static_cast<char>(0x40 | (b[i] >> 6) | ((b[i + 1] & 0x0F) << 2));
    t[2] = static_cast<char>(0x40 | (b[i + 1] >> 4) | ((b[i + 2] & 0x03) << 4));
    t[3] = static_cast<char>(0x40 | (b[i + 2] >> 2));
  }
  int r = n - i;
  if (r >= 1) {
    unsigned char b1 = r == 2 ? b[i + 1] : 0;
    t[0] = static_cast<char>(0x40 | (b[i] & 0x3F));
    t[1] = static_cast<char>(0x40 | (b[i] >> 6) | ((b1 & 0x0F) << 2));
    if (r == 2) t[2] = static_cast<char>(0x40 | (b1 >> 4));
  }
}

// Uses the low 6 bits of each character; 4 characters give 3 bytes, 3 leftover give 2, and 2 or 1
// give 1. 0x7F, 0x43 gives 0x3F | 3 << 6 = 0xFF. Returns the byte count.
int API_AsciiToBinary(const char* text, unsigned char* b) {
  size_t len = std::strlen(text);
  size_t q = len / 4, r = len % 4;
  size_t count = 3 * q + (r == 1 || r == 2 ? 1 : r == 3 ? 2 : 0);
  std::memset(b, 0, count);
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  for (size_t g = 0; g < q + (r ? 1 : 0); ++g) {
    const unsigned char* c = t + 4 * g;
    size_t have = g < q ? 4 : r;
    unsigned c0 = c[0] & 0x3F, c1 = have > 1 ? c[1] & 0x3F : 0, c2 = have > 2 ? c[2] & 0x3F : 0,
             c3 = have > 3 ? c[3] & 0x3F : 0;
    unsigned char* o = b + 3 * g;
    size_t outBytes = have == 4 ? 3 : have == 3 ? 2 : 1;
    unsigned char bytes[3] = {static_cast<unsigned char>(c0 | ((c1 & 3) << 6)),
                              static_cast<unsigned char>((c1 >> 2) | ((c2 & 0x0F) << 4)),
                              static_cast<unsigned char>((c2 >> 4) | (c3 << 2))};
    std::memcpy(o, bytes, outBytes);
  }
  return static_cast<int>(count);
}

// First byte in memory of 0x0100: 0 on a little-endian machine, 1 on a big-endian one.
char GetCurrentEndianType(void) {
  uint16_t v = 0x0100;
  char first;
  std::memcpy(&first, &v, 1);
  return first;
}

}  // extern "C"
