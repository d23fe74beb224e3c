// Arbitrary file contents through the configuration reader.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "Misc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the path is built once per process, and the process id keeps fuzzing processes that
  // run side by side from writing the same file.
  static const std::string path = "/tmp/vexa_config_fuzz_" + std::to_string(getpid()) + ".ini";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  char value[33];
  int n;
  // Each string read gets a limit of 32 on a 33-byte buffer, one byte more than the limit passed.
  API_ReadConfigString(path.c_str(), "db", "host", value, 32);
  API_ReadConfigInt(path.c_str(), "x", "port", &n);
  API_ReadOMRAConfigString(path.c_str(), "beta", "Port", value, 32);
  for (int i = 0; i < 3; ++i) API_EnumerateConfigSection(path.c_str(), i, value, 32);
  std::remove(path.c_str());
  return 0;
}
