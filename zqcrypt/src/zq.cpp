// The ZQ family: one argument shape (method, input, n, output, size, key, key length) over all
// methods. Every output is checked against the declared size before anything is written.
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "internal.h"

using namespace zqcrypt;

namespace {

constexpr int kErr = -1;

bool NeedsKey(int method) {
  return method == ZQ_METHOD_DES || method == ZQ_METHOD_AES || method == ZQ_METHOD_SIMPLE ||
         method == ZQ_METHOD_COMPLEX;
}

// The methods of ZQEncrypt/ZQDecrypt and their text forms.
bool BinaryMethod(int method) {
  return method == ZQ_METHOD_DES || method == ZQ_METHOD_AES || method == ZQ_METHOD_BASE64 || method == ZQ_METHOD_SIMPLE;
}

bool BadArgs(int method, const void* in, int n, const void* out, int size, const void* key, int keylen) {
  if (in == nullptr || out == nullptr || n < 0 || size < 0) return true;
  return NeedsKey(method) && (key == nullptr || keylen < 0);
}

// Size tests as stated for each method; the exact-fit tests follow them.
bool FitsEncoded(long n, long size) { return size >= n + n / 3; }
// Both are lower bounds checked before the exact-length tests. For example, n = 9 needs size >= 12
// to encode, and n = 10 needs size >= 7 + 2 = 9 to decode.
bool FitsDecoded(long n, long size) { return size >= n * 3 / 4 + n % 4; }

const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }

// Texts for the simple method end at n bytes or their first zero byte.
std::string Text(const char* p, int n) { return std::string(p, strnlen(p, static_cast<size_t>(n))); }

// The length-based bound and the exact encoded length plus one terminator byte must both fit
// before EncodeBase64 writes anything, and its return value is passed straight back.
int Base64Encode(const char* in, int n, char* out, int size) {
  if (!FitsEncoded(n, size) || Base64EncodedLength(n) + 1 > size) return kErr;
  return EncodeBase64(U(in), out, n);
}

int Base64Decode(const char* in, int n, char* out, int size) {
  if (!FitsDecoded(n, size)) return kErr;
  // The exact decoded length comes from the input itself, so the output is checked before any
  // write. A negative m means Base64DecodedLength rejected the input.
  int m = Base64DecodedLength(in, n);
  if (m < 0 || m + 1 > size) return kErr;  // the decoded bytes and their terminating zero
  return DecodeBase64(in, U(out), n);
}

// Any size under 20 fails, even for an empty text. Key and text copies stop at n bytes or the
// first zero byte, and both copies are wiped. For example, a 25-character text makes 3 blocks, so
// it needs 3 * 20 + 1 = 61 bytes.
int SimpleEncode(const char* in, int n, char* out, int size, const char* key, int keylen) {
  if (size < 20) return kErr;
  try {
    std::string text = Text(in, n), k = Text(key, keylen);
    if ((text.size() + 9) / 10 * 20 + 1 > static_cast<size_t>(size)) return kErr;
    int r = ZQSimpleEn(text.c_str(), k.c_str(), out);
    Wipe(text.data(), text.size());
    Wipe(k.data(), k.size());
    return r;
  } catch (const std::bad_alloc&) {
    return kErr;
  }
}

int SimpleDecode(const char* in, int n, char* out, int size, const char* key, int keylen) {
  if (size < 10) return kErr;
  try {
    std::string text = Text(in, n), k = Text(key, keylen);
    // The scratch buffer holds up to 10 characters per 20-character block plus a terminator. For
    // example, 45 input characters make 3 blocks, so it needs 31 bytes. It is zero-filled and
    // wiped after use.
    std::vector<char> tmp((text.size() + 19) / 20 * 10 + 1, 0);
    int r = ZQSimpleDe(text.c_str(), k.c_str(), tmp.data());
    // The result is copied out only if it fits with its terminator; otherwise out is left
    // untouched.
    if (r >= 0 && r + 1 > size) r = kErr;
    if (r >= 0) std::memcpy(out, tmp.data(), r + 1);
    Wipe(tmp.data(), tmp.size());
    Wipe(k.data(), k.size());
    return r;
  } catch (const std::bad_alloc&) {
    return kErr;
  }
}

// DES goes to the DES routines and every other method goes to Rijndael, so callers pass only DES
// or AES. The cipher's own return value is the result.
int CipherRun(int method, bool decrypt, const char* in, int n, char* out, const char* key, int keylen) {
  if (method == ZQ_METHOD_DES)
    return decrypt ? DesDecrypt(U(in), n, U(key), keylen, U(out)) : DesEncrypt(U(in), n, U(key), keylen, U(out));
  return decrypt ? Rijndael_Decode(U(in), n, U(out), U(key), keylen)
                 : Rijndael_Encode(U(in), n, U(out), U(key), keylen);
}

// ZQEncrypt and ZQDecrypt: methods 1, 3, 4 and 5 only.
int BinaryFamily(int method, bool decrypt, const char* in, int n, char* out, int size, const char* key, int keylen) {
  if (!BinaryMethod(method)) return kErr;
  if (BadArgs(method, in, n, out, size, key, keylen)) return kErr;
  switch (method) {
    case ZQ_METHOD_DES:
    // Cipher output is written into out at the input's length, so size must be at least n.
    case ZQ_METHOD_AES: return size >= n ? CipherRun(method, decrypt, in, n, out, key, keylen) : kErr;
    case ZQ_METHOD_BASE64: return decrypt ? Base64Decode(in, n, out, size) : Base64Encode(in, n, out, size);
    default: return decrypt ? SimpleDecode(in, n, out, size, key, keylen) : SimpleEncode(in, n, out, size, key, keylen);
  }
}

// Serialises the library's own use of the process-wide password-maker state.
std::mutex g_password_lock;

// The result is 24 digits in out, but the return value is the decoded length m. Whenever out is
// usable, it is zeroed first, so a failure leaves no stale bytes.
int TwoHs(const char* in, int n, char* out, int size, int method, const char* key, int keylen, const uint32_t* pair) {
  if (out != nullptr && size > 0) std::memset(out, 0, size);
  if (out == nullptr || size < 25) return kErr;  // 24 digits and their terminator
  // Out-of-range methods return 0 here, so the function carries on with an empty text.
  // StringMakePassword then pads that to eight spaces.
  int m = ZQDecode(method, in, n, out, size, key, keylen);
  if (m < 0) return m;
  try {
    // Only the text up to its first zero byte, and at most eight characters of it, reaches
    // StringMakePassword.
    std::string text(out, static_cast<size_t>(m));
    std::memset(out, 0, size);
    // A null pair falls back to the pair loaded into the settings from the environment or the
    // defaults.
    const uint32_t* p = pair != nullptr ? pair : CurrentSettings().pwd_pair;
    {
      // The lock spans both calls because StringMakePassword reads the shared state that
      // SetPasswordEnv has just rebuilt from the pair.
      std::lock_guard<std::mutex> lock(g_password_lock);
      SetPasswordEnv(p[0], p[1]);
      StringMakePassword(text.c_str(), out);
    }
    Wipe(text.data(), text.size());
    return m;
  } catch (const std::bad_alloc&) {
    return kErr;
  }
}

}  // namespace

extern "C" {

int ZQEncrypt(int method, const char* in, int n, char* out, int size, const char* key, int keylen) {
  return BinaryFamily(method, false, in, n, out, size, key, keylen);
}

int ZQDecrypt(int method, const char* in, int n, char* out, int size, const char* key, int keylen) {
  return BinaryFamily(method, true, in, n, out, size, key, keylen);
}

int ZQEncryptText(int method, const char* in, int n, char* out, int size, const char* key, int keylen) {
  if (!BinaryMethod(method)) return kErr;
  if (BadArgs(method, in, n, out, size, key, keylen)) return kErr;
  if (method == ZQ_METHOD_SIMPLE) return SimpleEncode(in, n, out, size, key, keylen);
  if (method == ZQ_METHOD_BASE64) return Base64Encode(in, n, out, size);
  // These checks run before the cipher writes, so the in-place text form is sure to fit. For
  // example, n = 16 needs size >= 21 and Base64EncodedLength(16) + 1.
  if (!FitsEncoded(n, size) || Base64EncodedLength(n) + 1 > size) return kErr;
  // Anything but exactly n cipher bytes is treated as failure, since the text conversion reads n
  // bytes.
  if (CipherRun(method, false, in, n, out, key, keylen) != n) return kErr;
  return Hex2Base64(U(out), out, n);  // replaces the cipher bytes by their text
}

// The input is not const because Base642Hex overwrites it with cipher bytes.
int ZQDecryptText(int method, char* in, int n, char* out, int size, const char* key, int keylen) {
  if (!BinaryMethod(method)) return kErr;
  if (BadArgs(method, in, n, out, size, key, keylen)) return kErr;
  if (method == ZQ_METHOD_SIMPLE) return SimpleDecode(in, n, out, size, key, keylen);
  if (!FitsDecoded(n, size)) return kErr;
  // Empty input gives an empty, terminated output without calling any decoder.
  if (n == 0) {
    if (size < 1) return kErr;
    out[0] = 0;
    return 0;
  }
  if (method == ZQ_METHOD_BASE64) return Base64Decode(in, n, out, size);
  int m = Base642Hex(in, U(in), n);  // in place: the caller's buffer keeps the cipher bytes
  if (m < 0) return kErr;
  // Only the m decoded cipher bytes are decrypted, not the n text characters.
  return CipherRun(method, true, in, m, out, key, keylen);
}

int ZQEncode(int method, const char* in, int n, char* out, int size, const char* key, int keylen) {
  // Out-of-range methods return 0, not an error, and write nothing.
  if (method <= ZQ_METHOD_NONE || method > ZQ_METHOD_COMPLEX) return 0;
  if (BadArgs(method, in, n, out, size, key, keylen)) return kErr;
  switch (method) {
    case ZQ_METHOD_DES:
    case ZQ_METHOD_AES: return size >= n ? CipherRun(method, false, in, n, out, key, keylen) : kErr;
    case ZQ_METHOD_MD5V:
      // The digest is 16 raw bytes with no terminator, and the return value is always 16.
      if (size < 16) return kErr;
      MD5Encode(U(in), n, U(out));
      return 16;
    case ZQ_METHOD_BASE64: return Base64Encode(in, n, out, size);
    case ZQ_METHOD_SIMPLE: return SimpleEncode(in, n, out, size, key, keylen);
    default: {
      if (!FitsEncoded(n, size)) return kErr;
      // The complex method's size check counts at least 16 input bytes. For example, n = 5 still
      // needs Base64EncodedLength(16) + 1 bytes. The check is skipped when the input is empty or
      // starts with a zero byte.
      long work = n < 16 ? 16 : n;
      if (n > 0 && in[0] != 0 && Base64EncodedLength(work) + 1 > size) return kErr;
      return EnComplexCBC(in, out, n, key, keylen);
    }
  }
}

int ZQDecode(int method, const char* in, int n, char* out, int size, const char* key, int keylen) {
  if (method <= ZQ_METHOD_NONE || method > ZQ_METHOD_COMPLEX) return 0;
  // The one-way result comes before any argument check, so null pointers still get ZQ_ERR_ONE_WAY.
  if (method == ZQ_METHOD_MD5V) return ZQ_ERR_ONE_WAY;
  if (BadArgs(method, in, n, out, size, key, keylen)) return kErr;
  switch (method) {
    case ZQ_METHOD_DES:
    case ZQ_METHOD_AES: return size >= n ? CipherRun(method, true, in, n, out, key, keylen) : kErr;
    case ZQ_METHOD_BASE64: return Base64Decode(in, n, out, size);
    case ZQ_METHOD_SIMPLE: return SimpleDecode(in, n, out, size, key, keylen);
    default: {
      if (!FitsDecoded(n, size)) return kErr;
      // Empty complex input returns 0 and leaves out unwritten.
      if (n == 0) return 0;
      int m = Base64DecodedLength(in, n);
      if (m < 0 || m + 1 > size) return kErr;
      return DeComplexCBC(in, out, n, key, keylen);
    }
  }
}

int ZQReEncode(const char* in, int n, char* out, int size, int method_from, const char* key_from, int keylen_from,
               int method_to, const char* key_to, int keylen_to) {
  // out serves as scratch for the decoded bytes before it receives the final encoding.
  int m = ZQDecode(method_from, in, n, out, size, key_from, keylen_from);
  if (m < 0) return m;
  // This check is needed because ZQDecode returns 0 for an out-of-range method without checking
  // out or size.
  if (out == nullptr || size < 0) return kErr;
  try {
    std::vector<char> tmp(out, out + m);
    tmp.push_back(0);  // never empty, so its data is a valid pointer for ZQEncode
    // The buffer is cleared so no decoded bytes outlive the re-encoding, even if ZQEncode then
    // fails.
    std::memset(out, 0, size);
    int r = ZQEncode(method_to, tmp.data(), m, out, size, key_to, keylen_to);
    Wipe(tmp.data(), tmp.size());
    return r;
  } catch (const std::bad_alloc&) {
    return kErr;
  }
}

int ZQ2HsReEncode(const char* in, int n, char* out, int size, int method, const char* key, int keylen) {
  return TwoHs(in, n, out, size, method, key, keylen, nullptr);
}

int ZQ2HsReEncodeExt(const char* in, int n, char* out, int size, int method, const char* key, int keylen,
                     const uint32_t* pair) {
  return TwoHs(in, n, out, size, method, key, keylen, pair);
}

}  // extern "C"
