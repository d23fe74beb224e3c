// An arbitrary received packet through PutVEXAPacket, field reads, index access, binary values
// and a full result-set walk.
#include <cstdint>
#include <vector>

#include "VEXAPacketOp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Packets over 1 MiB are skipped.
  if (size > (1u << 20)) return 0;
  CVEXAPacketOp op;
  if (op.PutVEXAPacket(data, static_cast<int>(size)) != 0) return 0;
  char v[64];
  // Both reads use a 64-byte buffer, one with a limit of 63 and one with a limit of 8.
  op.GetValue("_CA", v, 63);
  op.GetValue("a", v, 8);
  int code;
  op.GetErrorCode(code);
  op.GetErrorMsg(v, 63);
  char n[32];
  // Indexes run from -1 to 5, so one index below the range is tried along with whatever fields the
  // packet holds.
  for (int i = -1; i < 6; ++i) op.GetValueAndNameByIndex(i, n, 31, v, 63);
  op.GetValueNum();
  unsigned char* bytes;
  long len;
  op.GetVal("img", &bytes, &len);
  int tables = 0;
  // At most 16 tables and 1000 rows per table are read, with three columns per row, whatever
  // counts the packet announces.
  for (int rc = op.RsOpen(); rc == 0 && tables < 16; rc = op.RsMore(), ++tables) {
    int rows = 0;
    while (op.RsFetchRow() == 0 && rows < 1000) {
      ++rows;
      for (int c = 1; c <= 3; ++c) {
        op.RsGetCol(c, v, 63);
        op.RsGetVal(c, &bytes, &len);
      }
    }
    // Scroll fetches come after the rows have run out, and one of them passes a negative second
    // argument.
    op.RsFetchRowScroll(2, 0);
    op.RsFetchRowScroll(6, -1);
    int k;
    op.RsGetRowNum(k);
    op.RsGetTableRowNum(tables + 1, k);
    op.RsGetColName(1, n, 31);
  }
  // One byte more than the reported length, with the full size passed as the limit.
  std::vector<char> out(op.GetVEXAPacketLen() + 1);
  int outLen;
  op.GetVEXAPacket(out.data(), static_cast<int>(out.size()), outLen);
  return 0;
}
