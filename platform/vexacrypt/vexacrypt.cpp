// Password enciphering keyed by the site secret: a 3-byte random nonce, the password XORed with
// an HMAC-SHA-256 key stream bound to nonce and user, and a 3-byte tag, in URL-safe Base64.
#include "vexacrypt.h"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "sha256.h"

namespace vexacrypt {
namespace {

// Sizes in bytes of the nonce at the front of the raw form and of the tag at its end; a raw form
// is nonce, enciphered password, tag, so even an empty password gives 6 raw bytes.
constexpr size_t kNonce = 3, kTag = 3;
// Sixty-four symbols, so each character carries 6 bits; Decode takes a character's value from its
// position here.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char kDefaultSecret[] = "vexa-site-secret";

// Wipes a string's bytes before it is released.
struct Wipe {
  // Declared after the string it clears, so it is destroyed first and wipes the bytes while they
  // are still owned.
  std::string& s;
  ~Wipe() {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  }
};

// An empty first line counts as no secret, so Secret falls through to the next source.
bool FirstLine(const char* path, std::string& out) {
  std::ifstream in(path);
  if (!in || !std::getline(in, out)) return false;
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return !out.empty();
}

// Every call reads the sources again, so a changed secret applies to the next call; an empty
// VEXACRYPT_SECRET counts as unset.
std::string Secret(bool* isDefault) {
  std::string s;
  const char* env = std::getenv("VEXACRYPT_SECRET");
  const char* file = std::getenv("VEXACRYPT_SECRET_FILE");
  if (isDefault) *isDefault = false;
  if (env && *env) return env;
  if (file && *file && FirstLine(file, s)) return s;
  if (FirstLine("/etc/vexacrypt/secret", s)) return s;
  if (isDefault) *isDefault = true;
  return kDefaultSecret;
}

// HMAC keyed by the fixed label over the secret, so the key is always 32 bytes whatever the
// secret's length.
void Key(uint8_t key[32]) {
  std::string secret = Secret(nullptr);
  Wipe w{secret};
  static const char label[] = "vexacrypt-key-1";
  HmacSha256(reinterpret_cast<const uint8_t*>(label), sizeof label - 1, secret, key);
}

// The leading 'S' here and 'T' in Tag keep the key stream and the tag from ever hashing the same
// message.
void Stream(const uint8_t key[32], const uint8_t* nonce, const char* user, uint8_t out[32]) {
  std::string m = "S";
  m.append(reinterpret_cast<const char*>(nonce), kNonce);
  m += user;
  HmacSha256(key, 32, m, out);
}

// A user name has no NUL, so the separator fixes where the user ends and the password begins.
void Tag(const uint8_t key[32], const uint8_t* nonce, const char* user, const std::string& plain, uint8_t out[32]) {
  std::string m = "T";
  m.append(reinterpret_cast<const char*>(nonce), kNonce);
  m += user;
  m.push_back('\0');
  m += plain;
  Wipe w{m};
  HmacSha256(key, 32, m, out);
}

// No padding; leftover bits are zero-filled into one last symbol. Example: 24 bytes give 192 bits,
// exactly 32 characters; 7 bytes give 56 bits, 9 full symbols plus one for the last 2 bits.
std::string Encode(const uint8_t* p, size_t n) {
  std::string s;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i], bits += 8;
    while (bits >= 6) s += kAlphabet[(acc >> (bits - 6)) & 63], bits -= 6;
  }
  if (bits > 0) s += kAlphabet[(acc << (6 - bits)) & 63];
  return s;
}

// Drops fewer than 8 trailing bits; false on a character outside the alphabet or more than cap
// bytes.
bool Decode(const char* s, uint8_t* out, size_t cap, size_t& n) {
  uint32_t acc = 0;
  int bits = 0;
  n = 0;
  for (; *s; ++s) {
    const char* q = std::strchr(kAlphabet, *s);
    if (!q) return false;
    acc = (acc << 6) | uint32_t(q - kAlphabet), bits += 6;
    if (bits >= 8) {
      if (n == cap) return false;
      out[n++] = uint8_t(acc >> (bits - 8)), bits -= 8;
    }
  }
  return true;
}

}  // namespace
}  // namespace vexacrypt

using namespace vexacrypt;

extern "C" int DecryptPassword(const char* user, const char* enciphered, char* plain, int maxLength) {
  // Cleared first, so every failure leaves plain empty.
  if (plain && maxLength >= 0) plain[0] = '\0';
  if (!user || !enciphered || !plain || maxLength < 0) return 1;
  if (*enciphered == '\0') return 0;  // no password given
  if (std::strlen(enciphered) > VEXACRYPT_MAX_ENCIPHERED) return 2;
  uint8_t raw[32];
  size_t n = 0;
  // At most 32 characters decode to at most 24 bytes, well within raw.
  if (!Decode(enciphered, raw, sizeof raw, n) || n < kNonce + kTag) return 2;
  size_t len = n - kNonce - kTag;
  uint8_t key[32], ks[32], tag[32];
  Key(key);
  Stream(key, raw, user, ks);
  std::string p(len, '\0');
  Wipe w{p};
  // Deciphered before the check because the tag is computed over the plain password.
  for (size_t i = 0; i < len; ++i) p[i] = char(raw[kNonce + i] ^ ks[i]);
  Tag(key, raw, user, p, tag);
  std::memset(key, 0, sizeof key);
  uint8_t diff = 0;
  // Collects every byte's difference without stopping at the first mismatch.
  for (size_t i = 0; i < kTag; ++i) diff |= uint8_t(tag[i] ^ raw[kNonce + len + i]);
  if (diff || p.find('\0') != std::string::npos) return 3;
  // Checked only after the tag, so 4 means the form itself was genuine.
  if (len > size_t(maxLength)) return 4;
  std::memcpy(plain, p.data(), len);
  plain[len] = '\0';
  return 0;
}

extern "C" int EncryptPassword(const char* user, const char* plain, char* out, int outSize) {
  if (out && outSize > 0) out[0] = '\0';
  if (!user || !plain || !out) return 1;
  size_t len = std::strlen(plain);
  if (len > VEXACRYPT_MAX_PLAIN) return 4;
  if (outSize < VEXACRYPT_MAX_ENCIPHERED + 1) return 5;
  // 24 bytes, the largest raw form, which encodes to exactly VEXACRYPT_MAX_ENCIPHERED characters.
  uint8_t raw[kNonce + VEXACRYPT_MAX_PLAIN + kTag];
  if (getrandom(raw, kNonce, 0) != ssize_t(kNonce)) return 6;
  uint8_t key[32], ks[32], tag[32];
  Key(key);
  Stream(key, raw, user, ks);
  for (size_t i = 0; i < len; ++i) raw[kNonce + i] = uint8_t(plain[i]) ^ ks[i];
  Tag(key, raw, user, plain, tag);
  std::memset(key, 0, sizeof key);
  std::memcpy(raw + kNonce + len, tag, kTag);
  std::string s = Encode(raw, kNonce + len + kTag);
  // Copies the terminating NUL too: at most 33 bytes, which outSize was checked to hold.
  std::memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

extern "C" int VexaCryptUsingDefaultSecret(void) {
  bool d = false;
  std::string s = Secret(&d);
  Wipe w{s};
  return d ? 1 : 0;
}
