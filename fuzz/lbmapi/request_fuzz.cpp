// Arbitrary request text through request loading, field reads and a full result-set walk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lbmapi.h"

namespace {

// Returned through System as the common work area, along with its size.
char g_cwa[64];

// Answers only the work-area address and size queries; any other type leaves buf as it is and
// still returns 0.
int System(void*, int type, void* buf, int&) {
  if (type == VEXA_SYS_CWA_ADDRESS) *static_cast<char**>(buf) = g_cwa;
  if (type == VEXA_SYS_CWA_SIZE) *static_cast<int*>(buf) = sizeof g_cwa;
  return 0;
}
bool Queue(void*, char*, int, bool) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string request(reinterpret_cast<const char*>(data), size);
  LBMCA ca;
  std::memset(&ca, 0, sizeof ca);
  ca.pInData = &request[0];
  // The length comes from the input size, so NUL bytes inside the input are passed along as well.
  ca.nInLen = static_cast<int32_t>(size);
  ca.System = &System;
  ca.WriteInternalQueue = &Queue;
  // The handle is not checked, so every call below, VEXA_Exit included, also runs with a null
  // handle.
  LBMHANDLE h = VEXA_Init(&ca);

  static char value[4096];
  // The names include the empty one and several that start with an underscore; each is read once
  // without a limit and once with a limit of 16.
  for (const char* name : {"a", "_CA", "_ERRNO", "_RC", "_TL", "_1", ""}) {
    VEXA_GetValue(h, name, value);
    VEXA_GetValueN(h, name, value, 16);
  }
  unsigned char* bytes = nullptr;
  long n = 0;
  VEXA_GetVal(h, "b", &bytes, &n);
  VEXA_GetVal(h, "_BLOB_1_1", &bytes, &n);
  for (int p = 0; p <= 13; ++p) VEXA_GetSystemParam(h, p, value, 32);
  int code = 0;
  VEXA_GetErrCode(h, &code);
  VEXA_GetErrMsg(h, value, 64);

  // Bounded walk: a hostile header may announce any number of rows and sets.
  int sets = 0;
  // At most 16 sets, 256 fetches per set and 8 columns per row, so a header that announces huge
  // counts still ends quickly.
  for (int rc = VEXA_RsOpen(h); rc == 0 && sets < 16; rc = VEXA_RsMore(h), ++sets) {
    int cols = 0;
    VEXA_RsGetColNum(h, &cols);
    VEXA_RsGetColNames(h, value, sizeof value);
    VEXA_RsGetCursorName(h, value, 32);
    VEXA_RsGetTableRowNum(h, 1, &code);
    VEXA_RsGetTableColNum(h, 1, &code);
    for (int row = 0; row < 256; ++row) {
      int frc = VEXA_RsFetchRow(h);
      // Only 1 ends the rows of a set; any other failing code still reads the columns and fetches
      // again, up to the row limit.
      if (frc == 1) break;
      for (int c = 1; c <= cols && c <= 8; ++c) {
        VEXA_RsGetColN(h, c, value, 100);
        VEXA_RsGetVal(h, c, &bytes, &n);
        VEXA_RsGetColName(h, c, value, 40);
      }
    }
  }
  VEXA_Exit(h);
  // Both global switches are set to 1 after each input, so every input starts with the same
  // values.
  g_nEncodeAtSymbol = g_nEncodeAtSymbolCol = 1;
  return 0;
}
