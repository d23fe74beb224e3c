// Decoders of the query session's replies on arbitrary bodies: the quote-query reply into a
// bounded number of slots, and the K-line reply into bar records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "LuvoCliQuotRecv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool kline = data[0] & 1;
  luvo::CZipData frame;
  frame.push_back(data + 1, int(size - 1));
  if (kline) {
    std::vector<tagKLineBar> bars;
    int n = luvo::DecodeKLineReply(frame, 'S', "cu", &bars, nullptr);
    if (n >= 0 && size_t(n) != bars.size()) __builtin_trap();
  } else {
    tagInfoQuot slots[4];
    std::memset(slots, 0, sizeof slots);
    int n = luvo::DecodeQueryReply(frame, slots, 3, nullptr, nullptr);
    if (n < 0 || n > 3 || slots[3].cMarket != 0) __builtin_trap();
  }
  return 0;
}
