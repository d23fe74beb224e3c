// SHA-256 and HMAC-SHA-256, small and self-contained.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vexacrypt {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t n);
  void Final(uint8_t out[32]);

 private:
  void Block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t buf_[64];
  size_t used_ = 0;
  uint64_t total_ = 0;
};

// HMAC-SHA-256 of the concatenation of the message parts.
void HmacSha256(const uint8_t* key, size_t keyLen, const std::string& msg, uint8_t out[32]);

}  // namespace vexacrypt
