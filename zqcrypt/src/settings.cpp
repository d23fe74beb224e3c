// Built-in keys. Each has a default value and can be replaced from the environment, read once when
// the library is loaded. Values are kept in memory only and never printed.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string.h>

#include "internal.h"

namespace zqcrypt {
namespace {

const char kDefaultDesKey[] = "QaylUnv4";
const char kDefaultAesKey[] = "ChihUiy_FDE_YglslUeuekcIvhKekydr";
constexpr uint32_t kDefaultPair[2] = {0x3A7C5E91u, 0xC4D2B86Fu};

Settings g_settings;

bool Printable(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) < 0x20 || static_cast<unsigned char>(s[i]) > 0x7e) return false;
  return true;
}

// "A,B": two 32-bit numbers, decimal or 0x-prefixed hexadecimal.
bool ParsePair(const char* s, uint32_t out[2]) {
  const char* p = s;
  for (int i = 0; i < 2; ++i) {
    if (*p < '0' || *p > '9') return false;  // no sign, no blanks
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, 0);
    if (errno != 0 || end == p || v > 0xFFFFFFFFull) return false;
    out[i] = static_cast<uint32_t>(v);
    p = end;
    if (i == 0 && *p++ != ',') return false;
  }
  return *p == 0;
}

// Reads the environment when the library is loaded; CurrentSettings() also makes sure of it in
// case another static initialiser calls in first.
bool LoadOnce() {
  static const bool loaded = (ReloadSettingsFromEnv(), true);
  return loaded;
}
[[maybe_unused]] const bool g_loaded_at_start = LoadOnce();

}  // namespace

void Wipe(void* p, size_t n) { explicit_bzero(p, n); }

const Settings& CurrentSettings() {
  LoadOnce();
  return g_settings;
}

void ReloadSettingsFromEnv() {
  Settings s;
  std::memcpy(s.des_key, kDefaultDesKey, 8);
  std::memcpy(s.aes_key, kDefaultAesKey, 32);
  s.pwd_pair[0] = kDefaultPair[0];
  s.pwd_pair[1] = kDefaultPair[1];
  if (const char* v = std::getenv("ZQCRYPT_DES_KEY"); v && std::strlen(v) == 8 && Printable(v, 8))
    std::memcpy(s.des_key, v, 8);
  if (const char* v = std::getenv("ZQCRYPT_AES_KEY"); v && std::strlen(v) == 32 && Printable(v, 32))
    std::memcpy(s.aes_key, v, 32);
  uint32_t pair[2];
  if (const char* v = std::getenv("ZQCRYPT_PWD_KEY"); v && ParsePair(v, pair)) {
    s.pwd_pair[0] = pair[0];
    s.pwd_pair[1] = pair[1];
  }
  g_settings = s;
  Wipe(&s, sizeof s);
}

}  // namespace zqcrypt
