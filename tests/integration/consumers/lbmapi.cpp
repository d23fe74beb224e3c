// An outside program built against the installed lbmapi with pkg-config only.
#include <cstdio>
#include <cstring>
#include <string>

#include "lbmapi.h"

static std::string g_answer;
// Keeps only the block passed with last set, which here is the whole answer handed over at exit.
static bool Queue(void*, char* data, int len, bool last) {
  if (last) g_answer.assign(data, static_cast<size_t>(len));
  return true;
}

int main() {
  LBMCA ca;
  std::memset(&ca, 0, sizeof ca);
  char request[] = "_CA=2.3&who=Ann";
  ca.pInData = request;
  ca.nInLen = static_cast<int>(sizeof request - 1);
  ca.WriteInternalQueue = &Queue;
  LBMHANDLE h = VEXA_Init(&ca);
  char who[4096];
  if (VEXA_GetValue(h, "who", who) != 0) return 1;
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "hello", who);
  VEXA_Exit(h);
  std::printf("%s\n", g_answer.c_str());
  // The answer keeps the request's version and adds an empty _SYSID and _ENDIAN=0 before the
  // written field, each field closed by '&'.
  return g_answer == "_CA=2.3&_SYSID=&_ENDIAN=0&hello=Ann&" ? 0 : 1;
}
