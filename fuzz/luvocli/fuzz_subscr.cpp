// Instrument list parsing (SubScrTreat) on arbitrary text, in each list mode.
#include <cstddef>
#include <cstdint>
#include <string>

#include "LuvoCliQuotRecv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static luvo::CLuvoCliQuotTreadApi api;  // no thread is started
  static luvo::CLuvoCliQuotRecv recv(&api);
  auto mode = static_cast<luvo::SubscrMode>(data[0] % 3);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  luvo::CZipData frame;
  recv.SubScrTreat(text.c_str(), frame, mode);
  // Every id appended is 1..32 id characters and its NUL.
  int len = frame.BodyLength();
  const char* b = frame.Body();
  for (int i = 0, start = 0; i < len; ++i)
    if (b[i] == 0) {
      if (i == start || i - start > 32) __builtin_trap();
      start = i + 1;
    }
  if (recv.SubscriptionList().size() > 100000) recv.ReSubScrInstrId(nullptr);
  return 0;
}
