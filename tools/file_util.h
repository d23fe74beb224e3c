// Files of the `vexa` tool (packets, CSV tables, keys): read and written whole, and every
// failure told with the path and the system's reason.
#pragma once

#include <cstddef>
#include <string>

namespace vexa::tool {

// Reads the whole file. False with *error = "cannot read '<path>': <system's reason>" (and the
// system's error number in *errnum when given).
bool ReadFile(const std::string& path, std::string* out, std::string* error, int* errnum = nullptr);
// Writes (replaces) the whole file. False with *error = "cannot write '<path>': <reason>".
bool WriteFile(const std::string& path, const char* data, size_t n, std::string* error);
inline bool WriteFile(const std::string& path, const std::string& data, std::string* error) {
  return WriteFile(path, data.data(), data.size(), error);
}

}  // namespace vexa::tool
