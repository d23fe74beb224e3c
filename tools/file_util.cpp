// Files of the `vexa` tool, read and written with the system's reason for every failure.
#include "file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command.h"

namespace vexa::tool {

namespace {
std::string Failure(const char* what, const std::string& path, int err) {
  return std::string("cannot ") + what + " '" + Escaped(path) + "': " + std::strerror(err);
}
}  // namespace

bool ReadFile(const std::string& path, std::string* out, std::string* error, int* errnum) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (errnum) *errnum = errno;
    *error = Failure("read", path, errno);
    return false;
  }
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  int err = std::ferror(f) ? errno : 0;  // a folder opens, but reading it fails with EISDIR
  std::fclose(f);
  if (err) {
    if (errnum) *errnum = err;
    *error = Failure("read", path, err);
    return false;
  }
  return true;
}

bool WriteFile(const std::string& path, const char* data, size_t n, std::string* error) {
  // What the tool writes may hold requests, answers or keys: a new file is the user's alone.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    *error = Failure("write", path, errno);
    return false;
  }
  int err = std::fwrite(data, 1, n, f) == n ? 0 : errno;
  if (std::fclose(f) != 0 && !err) err = errno;
  if (err) {
    *error = Failure("write", path, err);
    return false;
  }
  return true;
}

}  // namespace vexa::tool
