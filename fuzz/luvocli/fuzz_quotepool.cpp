// Quote pool decoders on arbitrary push bodies: the first byte picks how the body is used
// (a push frame, one item decoded into a record, or a local lookup of the pooled keys).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ZqQuotCliPool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static luvo::CZqQuotCliPool pool;  // state carries over between inputs, as in a long session
  uint8_t mode = data[0] % 3;
  ++data;
  --size;
  luvo::CZipData frame;
  frame.push_back(data, int(size));
  if (mode == 0) {
    frame.SetFuncCode(luvo::kQuotePushCode);
    int n = pool.GetRecvFivQuotbuf(frame);
    if (n > 0 && frame.BodyLength() != n * luvo::kRecordSize) __builtin_trap();
  } else if (mode == 1 && size >= 3) {
    tagInfoQuot rec;
    std::memset(&rec, 0, sizeof rec);
    frame.m_nReadPos = 3;
    luvo::CZqQuotCliPool::GetBufQuot10(frame, char(data[0]), char(data[1]), char(data[2]), &rec);
    if (frame.m_nReadPos > frame.BodyLength()) __builtin_trap();
  } else {
    int n = pool.SearchLocaQuot(frame);
    if (n < 0 || (n > 0 && frame.BodyLength() != n * luvo::kRecordSize)) __builtin_trap();
  }
  return 0;
}
