// CZipData on arbitrary frames: the first 19 bytes are taken as the header (any lengths, flags
// and properties), the rest as the body, as a receiver would hold them. UnZip, append, the
// sender rule and clear must stay inside the buffer whatever the header claims.
#include <cstdint>
#include <cstring>

#include "ZipData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 19 || size > 1 << 20) return 0;
  luvo::CZipData f;
  f.push_back(nullptr, 0);
  int body = int(size - 19);
  char* dst = f.AppendSpace(body);
  if (!dst) return 0;
  std::memcpy(dst, data + 19, size_t(body));
  f.Commit(body);
  std::memcpy(f.m_pBuffer, data, 19);
  int rc = f.UnZip();
  if (rc == 0 && f.m_pHead->cCompress != 0) __builtin_trap();
  f.push_back(data, int(size < 64 ? size : 64));
  f.PrepareForSend();
  (void)f.UnZip();
  f.clear();
  f.push_back(data, int(size));
  return 0;
}
