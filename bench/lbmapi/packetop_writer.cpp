// The packet library's result-set writer, for comparison with the runtime's in one run.
#include <cstdio>

#include "packetop.h"

namespace {
// These are the same cells as the runtime benchmark, so both writers emit equal rows. Column c
// takes kCells[c - 1], so cols must not exceed 10.
const char* const kCells[] = {"", "CNY", "1234.56", "alpha", "2026-12-12", "x,y", "42", "trader01", "O", "note@1"};
}

// The calls follow WriteRows on the packet library's handle. The length is read before
// VEXAOP_Exit, the last call made on h.
std::size_t PacketopWriteRows(int rows, int cols) {
  void* h = nullptr;
  VEXAOP_Init(&h);
  VEXAOP_BeginWrite(h);
  VEXAOP_RsCreate(h, "bench", cols, "id,cur,amount,name,date,pair,qty,trader,side,memo");
  char id[16];
  for (int r = 1; r <= rows; ++r) {
    VEXAOP_RsAddRow(h);
    std::snprintf(id, sizeof id, "%d", r);
    VEXAOP_RsSetColByIndex(h, 1, id);
    for (int c = 2; c <= cols; ++c) VEXAOP_RsSetColByIndex(h, c, const_cast<char*>(kCells[c - 1]));
    VEXAOP_RsSaveRow(h);
  }
  VEXAOP_EndWrite(h);
  int len = 0;
  VEXAOP_GetCommLen(h, &len);
  VEXAOP_Exit(h);
  return static_cast<std::size_t>(len);
}
