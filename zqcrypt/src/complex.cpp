// The complex method: a key digest spread into an AES-256 key, CBC with a short final block, and
// Base64 around it; plus the Base64 wrappers that allow the output to be the input buffer.
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "internal.h"

namespace zqcrypt {

const unsigned char kComplexKeyTable[32] = {0x5A, 0x71, 0x8B, 0x17, 0xC4, 0x5E, 0x92, 0x3A, 0x6D, 0xF1, 0x08,
                                            0xB7, 0x4C, 0xE3, 0x29, 0x75, 0x1E, 0xA0, 0xD8, 0x63, 0x3F, 0x94,
                                            0xCB, 0x02, 0x7A, 0xE6, 0x51, 0xBD, 0x86, 0x1C, 0x4F, 0xA9};

// The padding alphabet is assembled from pieces when first needed, so that it does not stand in
// the binary as one string.
const char* ComplexPadAlphabet() {
  static const std::string alphabet = [] {
    static const char* const kPieces[] = {"Kq7mWx2", "PzR9tLc", "4VnB8hJ", "d3FsG6y"};
    std::string s;
    for (const char* p : kPieces) s += p;
    return s;
  }();
  return alphabet.c_str();
}

}  // namespace zqcrypt

using namespace zqcrypt;

namespace {

// D = MD5v(key) for keys of 32 bytes or more, else MD5v of the key padded to 32 characters;
// K = the key table spread with D.
bool DeriveKeys(const char* key, int keylen, unsigned char d[16], unsigned char k[32]) {
  if (keylen >= 32) {
    MD5Encode(reinterpret_cast<const unsigned char*>(key), keylen, d);
  } else {
    char text[33] = {0}, padded[33] = {0};
    if (keylen > 0) std::memcpy(text, key, keylen);
    ZQInitKey00(text, padded);
    MD5Encode(reinterpret_cast<const unsigned char*>(padded), 32, d);
    Wipe(text, sizeof text);
    Wipe(padded, sizeof padded);
  }
  return ZQInitKey01(d, 16, k) == 32;
}

int CbcRun(bool decrypt, const unsigned char* in, unsigned char* out, int n, const unsigned char* key, int keybits,
           const unsigned char* iv) {
  if (in == nullptr || out == nullptr || key == nullptr || n < 0) return -1;
  CRijndael aes;
  if (aes.set_key(key, keybits) != 0) return -1;
  unsigned char v[16], x[16];
  if (iv != nullptr) {
    std::memcpy(v, iv, 16);
  } else {
    std::memset(x, 0, 16);
    aes.encrypt(x, v);
  }
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    if (!decrypt) {
      for (int j = 0; j < 16; ++j) x[j] = in[i + j] ^ v[j];
      aes.encrypt(x, out + i);
      std::memcpy(v, out + i, 16);
    } else {
      unsigned char c[16];
      std::memcpy(c, in + i, 16);  // out may be in
      aes.decrypt(c, x);
      for (int j = 0; j < 16; ++j) out[i + j] = x[j] ^ v[j];
      std::memcpy(v, c, 16);
    }
  }
  if (i < n) {
    aes.encrypt(v, x);
    for (int j = 0; i + j < n; ++j) out[i + j] = in[i + j] ^ x[j];
  }
  Wipe(x, sizeof x);
  Wipe(v, sizeof v);
  return n;
}

}  // namespace

extern "C" {

int ZQInitKey00(const char* keytext, char* out) {
  if (keytext == nullptr || out == nullptr) return -1;
  size_t k = strnlen(keytext, 32);
  if (k >= 32) return 0;
  const char* alphabet = ComplexPadAlphabet();
  char tmp[33];
  std::memcpy(tmp, keytext, k);
  for (size_t j = 0; j < 32 - k; ++j) {
    // Bytes are taken unsigned so that characters above 127 stay inside the alphabet.
    unsigned char c = static_cast<unsigned char>(keytext[k == 0 ? 0 : j % k]);
    tmp[k + j] = alphabet[c % 28];
  }
  tmp[32] = 0;
  std::memcpy(out, tmp, 33);
  Wipe(tmp, sizeof tmp);
  return 32;
}

int ZQInitKey01(const unsigned char* digest, int m, unsigned char* out) {
  if (digest == nullptr || out == nullptr || m <= 0) return -1;
  for (int j = 0; j < 32; ++j) out[j] = kComplexKeyTable[j] ^ digest[j % m];
  return 32;
}

void XorBlock(unsigned char* buf, const unsigned char* data, int len) {
  if (buf == nullptr || data == nullptr) return;
  for (int i = 0; i < len; ++i) buf[i] ^= data[i];
}

int EncryptCBC(const unsigned char* in, unsigned char* out, int n, const unsigned char* key, int keybits,
               const unsigned char* iv) {
  return CbcRun(false, in, out, n, key, keybits, iv);
}

int DecryptCBC(const unsigned char* in, unsigned char* out, int n, const unsigned char* key, int keybits,
               const unsigned char* iv) {
  return CbcRun(true, in, out, n, key, keybits, iv);
}

int Hex2Base64(const unsigned char* in, char* out, int n) {
  if (in == nullptr || out == nullptr || n < 0) return -1;
  if (n == 0) {  // an empty copy has no data pointer to hand on
    out[0] = 0;
    return 0;
  }
  try {
    std::vector<unsigned char> tmp(in, in + n);  // out may be in
    return EncodeBase64(tmp.data(), out, n);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int Base642Hex(const char* in, unsigned char* out, int n) {
  if (in == nullptr || out == nullptr || n <= 0 || in[0] == 0 || n % 4 != 0) return -1;
  try {
    std::vector<char> tmp(in, in + n);  // out may be in
    return DecodeBase64(tmp.data(), out, n);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int EnComplexCBC(const char* text, char* out, int n, const char* key, int keylen) {
  if (text == nullptr || n == 0 || text[0] == 0) return 0;
  if (out == nullptr || n < 0 || key == nullptr || keylen < 0) return -1;
  size_t len = n < 16 ? 16 : static_cast<size_t>(n);
  try {
    std::vector<unsigned char> buf(len + 1, 0);
    std::memcpy(buf.data(), text, n);
    unsigned char d[16], k[32];
    DeriveKeys(key, keylen, d, k);
    EncryptCBC(buf.data(), buf.data(), static_cast<int>(len), k, 256, d);
    Wipe(d, sizeof d);
    Wipe(k, sizeof k);
    return Hex2Base64(buf.data(), out, static_cast<int>(len));
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int DeComplexCBC(const char* b64, char* out, int n, const char* key, int keylen) {
  if (b64 == nullptr || n == 0) return 0;
  if (out == nullptr || n < 0 || key == nullptr || keylen < 0) return -1;
  int m = Base64DecodedLength(b64, n);
  if (m < 0) return -1;  // not Base64: refused rather than used as a length
  try {
    std::vector<unsigned char> buf(static_cast<size_t>(m) + 1, 0);
    if (Base642Hex(b64, buf.data(), n) != m) return -1;
    unsigned char d[16], k[32];
    DeriveKeys(key, keylen, d, k);
    DecryptCBC(buf.data(), reinterpret_cast<unsigned char*>(out), m, k, 256, d);
    out[m] = 0;
    Wipe(d, sizeof d);
    Wipe(k, sizeof k);
    Wipe(buf.data(), buf.size());
    return static_cast<int>(std::strlen(out));
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

}  // extern "C"
