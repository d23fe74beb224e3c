// XA open strings and option lists from any bytes: no crash, no connection ever made (every
// queue operation is switched to fail before it reaches storage or the network).
#include <cstdint>
#include <cstring>
#include <string>

#include "omraxa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    OMRA_InjectFault("*", 2059, 1 << 30);
    return true;
  }();
  (void)init;
  std::string s(reinterpret_cast<const char*>(data), size);
  s = s.c_str();  // stop at the first NUL, as a C caller's text would
  void* h = nullptr;
  omra_OnePhaseInit(&h);
  int rc = omra_open(h, s.c_str(), 0, 0);
  if (rc == 0) __builtin_trap();  // nothing can connect here
  omra_setopt(h, s.c_str(), "");
  size_t comma = s.find(',');
  if (comma != std::string::npos) omra_setopt(h, s.substr(0, comma).c_str(), s.c_str() + comma + 1);
  omra_close(h, s.c_str(), 0, 0);
  omra_OnePhaseExit(h);
  return 0;
}
