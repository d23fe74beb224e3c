// Enciphered passwords from any bytes: no crash; a deciphered text fits the caller's buffer.
#include <cstdint>
#include <cstring>
#include <string>

#include "vexacrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  size_t cut = s.find('\n');
  // Text before the first newline is the user. Without a newline the user is empty and the whole
  // input is the enciphered text.
  std::string user = cut == std::string::npos ? "" : s.substr(0, cut);
  std::string enc = cut == std::string::npos ? s : s.substr(cut + 1);
  user = user.c_str();
  enc = enc.c_str();
  char plain[32];
  // The 'x' fill makes a text written without a terminator show up as a length above 31.
  std::memset(plain, 'x', sizeof plain);
  int rc = DecryptPassword(user.c_str(), enc.c_str(), plain, 31);
  if (rc == 0 && std::strlen(plain) > 31) __builtin_trap();
  char small[6];
  DecryptPassword(user.c_str(), enc.c_str(), small, 5);
  // Even with a limit of 5, the 6-byte buffer must hold a NUL, whatever the return code.
  if (std::memchr(small, 0, sizeof small) == nullptr) __builtin_trap();
  return 0;
}
