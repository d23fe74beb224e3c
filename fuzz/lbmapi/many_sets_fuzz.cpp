// Thousands of result sets built from one fuzzed template (see many_sets.h), walked whole.
#include <cstdint>
#include <cstring>
#include <string>

#include "lbmapi.h"
#include "many_sets.h"

namespace {
// Reports success for every queued write and keeps nothing, so the answer written at VEXA_Exit
// goes nowhere.
bool Queue(void*, char*, int, bool) { return true; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs over 4096 bytes are skipped, because the 20,000 sets each repeat the three parts and
  // the request grows with the input.
  if (size > 4096) return 0;
  std::string request = vexa::fuzz::ManySets(data, size);
  LBMCA ca;
  std::memset(&ca, 0, sizeof ca);
  ca.pInData = &request[0];
  ca.nInLen = static_cast<int32_t>(request.size());
  ca.WriteInternalQueue = &Queue;
  LBMHANDLE h = VEXA_Init(&ca);
  if (!h) return 0;
  char v[64];
  for (int rc = VEXA_RsOpen(h); rc == 0; rc = VEXA_RsMore(h)) {
    // A set gets at most five fetches, so the time goes into moving between sets, not into long
    // row lists.
    for (int rows = 0; VEXA_RsFetchRow(h) == 0 && rows < 4; ++rows) VEXA_RsGetColN(h, 1, v, 63);
  }
  int keep = 0;
  VEXA_SetOptions(h, VEXA_OPT_RETURN_MODE, &keep, 4);
  VEXA_Exit(h);
  return 0;
}
