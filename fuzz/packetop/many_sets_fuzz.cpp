// Thousands of result sets built from one fuzzed template (see many_sets.h), walked whole.
#include <cstdint>

#include "VEXAPacketOp.h"
#include "many_sets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  CVEXAPacketOp op;
  if (op.SetCommArea(vexa::fuzz::ManySets(data, size).c_str()) != 0) return 0;
  char v[64];
  for (int rc = op.RsOpen(); rc == 0; rc = op.RsMore()) {
    for (int rows = 0; op.RsFetchRow() == 0 && rows < 4; ++rows) op.RsGetCol(1, v, 63);
  }
  return 0;
}
