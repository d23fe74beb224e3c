// The simple method (a keyed scramble of short texts into capital letters) and the password
// maker (a 16-round cipher of the Blowfish family turning 8 characters into 24 digits).
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace zqcrypt {
#include "pi_tables.inc"
}  // namespace zqcrypt

using namespace zqcrypt;

namespace {

// ---- Simple method ------------------------------------------------------------------------

const char kSimplePad[] = "#%&*+-=?@^";  // no digits or letters: dropped when decrypting
const char kSimpleKeyPad[] = "8167679541";
const unsigned char kPair0[2] = {0x5A, 0xC3};  // stands for (T[-1], T[-2]) at position 0
const unsigned char kPair1[2] = {0x3C, 0x96};  // stands for (T[0], T[-1]) at position 1

void SimpleKey(const char* key, unsigned char k[10]) {
  size_t n = strnlen(key, 10);
  std::memcpy(k, key, n);
  std::memcpy(k + n, kSimpleKeyPad, 10 - n);
}

// The two preceding characters of position i, with the fixed pairs at positions 0 and 1.
inline unsigned Prev(const unsigned char* t, int i) {
  if (i == 0) return kPair0[0] ^ kPair0[1];
  if (i == 1) return kPair1[0] ^ kPair1[1];
  return t[i - 1] ^ t[i - 2];
}

bool IsDigitOrLetter(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ---- Password maker -----------------------------------------------------------------------

// P-array followed directly by the four S-boxes, so that the round function's word Q[i] is
// g_state[17 + i] (Q[0] = P[17], then S-box 0 to S-box 3).
uint32_t g_state[18 + 4 * 256];
uint32_t* const g_P = g_state;
const uint32_t* const g_Q = g_state + 17;

}  // namespace

extern "C" {

int strencrypt0(const char* text, const char* key, char* out) {
  if (text == nullptr || key == nullptr || out == nullptr) return -1;
  unsigned char k[10], t[10], bits[80], moved[80];
  SimpleKey(key, k);
  size_t n = strnlen(text, 10), pad = 10 - n;
  for (size_t i = 0; i < pad; ++i) t[i] = static_cast<unsigned char>(kSimplePad[pad - 1 - i]);
  std::memcpy(t + pad, text, n);
  for (int i = 0; i < 10; ++i) {
    unsigned v = (t[i] ^ k[i] ^ Prev(t, i)) & 0xFF;
    for (int b = 0; b < 8; ++b) bits[8 * i + b] = (v >> (7 - b)) & 1;
  }
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 16; ++c) moved[5 * c + r] = bits[16 * r + c];
  for (int i = 0; i < 20; ++i) {
    const unsigned char* q = moved + 4 * i;
    out[i] = static_cast<char>('A' + ((q[0] << 3) | (q[1] << 2) | (q[2] << 1) | q[3]));
  }
  out[20] = 0;
  Wipe(k, sizeof k);
  Wipe(t, sizeof t);
  return 20;
}

int strdecrypt0(const char* block, const char* key, char* out) {
  if (block == nullptr || key == nullptr || out == nullptr) return -1;
  unsigned char k[10], t[10], bits[80], moved[80];
  SimpleKey(key, k);
  size_t n = strnlen(block, 20);  // a short last block is read only up to its end
  for (int i = 0; i < 20; ++i) {
    unsigned v = i < static_cast<int>(n) ? (static_cast<unsigned char>(block[i]) - 'A') & 15 : 0;
    for (int b = 0; b < 4; ++b) moved[4 * i + b] = (v >> (3 - b)) & 1;
  }
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 16; ++c) bits[16 * r + c] = moved[5 * c + r];
  char* end = out + std::strlen(out);
  int appended = 0;
  for (int i = 0; i < 10; ++i) {
    unsigned v = 0;
    for (int b = 0; b < 8; ++b) v = (v << 1) | bits[8 * i + b];
    t[i] = static_cast<unsigned char>(v ^ k[i] ^ Prev(t, i));
    if (IsDigitOrLetter(t[i])) end[appended++] = static_cast<char>(t[i]);
  }
  end[appended] = 0;
  Wipe(k, sizeof k);
  Wipe(t, sizeof t);
  return appended;
}

int ZQSimpleEn(const char* text, const char* key, char* out) {
  if (text == nullptr || key == nullptr || out == nullptr) return -1;
  size_t len = std::strlen(text);
  out[0] = 0;  // an empty text gives an empty, terminated output
  for (size_t i = 0; i < len; i += 10) strencrypt0(text + i, key, out + 2 * i);
  return static_cast<int>((len + 9) / 10 * 20);
}

int ZQSimpleDe(const char* text, const char* key, char* out) {
  if (text == nullptr || key == nullptr || out == nullptr) return -1;
  size_t len = std::strlen(text);
  out[0] = 0;
  // Each block appends at the current end of the text, so a block whose characters were
  // dropped leaves no gap.
  for (size_t i = 0; i < len; i += 20) strdecrypt0(text + i, key, out);
  return static_cast<int>(std::strlen(out));
}

char* strrev(char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  for (size_t i = 0; i < n / 2; ++i) {
    char c = text[i];
    text[i] = text[n - 1 - i];
    text[n - 1 - i] = c;
  }
  return text;
}

uint32_t F(uint32_t x) {
  unsigned x0 = x & 255, x1 = (x >> 8) & 255, x2 = (x >> 16) & 255, x3 = x >> 24;
  return ((g_Q[x0] + g_Q[256 + x1]) ^ g_Q[512 + x2]) + g_Q[768 + x3];
}

void DoEncrypt(uint32_t left, uint32_t right, uint32_t* out_left, uint32_t* out_right) {
  uint32_t l = left, r = right;
  for (int i = 0; i < 16; ++i) {
    uint32_t t = F(l ^ g_P[i]);
    l = r ^ t;
    r = t;
  }
  uint32_t tmp = l;  // exchange the halves back
  l = r;
  r = tmp;
  r ^= g_P[16];
  l ^= g_P[17];
  if (out_left) *out_left = l;
  if (out_right) *out_right = r;
}

void SetPwd(uint32_t a, uint32_t b) {
  std::memcpy(g_state + 18, kBlowfishS, sizeof kBlowfishS);
  for (int i = 0; i < 18; ++i) g_P[i] = kBlowfishP[i] ^ (i % 2 == 0 ? a : b);
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18 + 4 * 256; i += 2) {
    DoEncrypt(l, r, &l, &r);
    g_state[i] = l;
    g_state[i + 1] = r;
  }
}

void SetPasswordEnv(uint32_t a, uint32_t b) { SetPwd(a, b); }

int MakePassword(const unsigned char* a, const unsigned char* b, char* out) {
  if (a == nullptr || b == nullptr || out == nullptr) return -1;
  for (int i = 0; i < 4; ++i) std::snprintf(out + 3 * i, 4, "%03d", a[i]);
  for (int i = 0; i < 4; ++i) std::snprintf(out + 12 + 3 * i, 4, "%03d", b[i]);
  return 0;
}

int StringMakePassword(const char* text, char* out) {
  if (text == nullptr || out == nullptr) return -1;
  unsigned char c[8];
  std::memset(c, ' ', 8);
  std::memcpy(c, text, strnlen(text, 8));
  uint32_t l = c[0] | (uint32_t(c[1]) << 8) | (uint32_t(c[2]) << 16) | (uint32_t(c[3]) << 24);
  uint32_t r = c[4] | (uint32_t(c[5]) << 8) | (uint32_t(c[6]) << 16) | (uint32_t(c[7]) << 24);
  DoEncrypt(l, r, &l, &r);
  unsigned char a[4], b[4];
  for (int i = 0; i < 4; ++i) {
    a[i] = uint8_t(l >> (8 * i));
    b[i] = uint8_t(r >> (8 * i));
  }
  Wipe(c, sizeof c);
  return MakePassword(a, b, out);
}

}  // extern "C"
