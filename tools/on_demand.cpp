// Libraries opened when a command first needs them.
#include "on_demand.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vexa::tool {
namespace {

struct OnDemand {
  const char* soname;
  const char* builtDir;  // where the build made it
};
const OnDemand kLibraries[] = {{VEXA_LUVOCLI_SONAME, VEXA_LUVOCLI_DIR}, {VEXA_ZQCRYPT_SONAME, VEXA_ZQCRYPT_DIR}};

// The folder of this program's file.
std::string ProgramDir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// dlopen of a bare name searches the run path of the object that calls it, which is not the tool
// when a sanitizer's runtime stands in for dlopen: then the tool looks where its run path points,
// beside an installed tree's libraries, and, only when it is the tool the build made (not an
// installed copy), where the build made the library.
void* Open(const char* soname) {
  if (void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL)) return h;
  std::string dir = ProgramDir();
  for (const OnDemand& l : kLibraries) {
    if (std::string(l.soname) != soname) continue;
    std::string installed = dir + "/" VEXA_BIN_TO_LIB "/" + soname;
    if (void* h = dlopen(installed.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    char built[PATH_MAX];
    if (!realpath(VEXA_TOOL_DIR, built) || dir != built) continue;
    if (void* h = dlopen((std::string(l.builtDir) + "/" + soname).c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  }
  return dlopen(soname, RTLD_NOW | RTLD_LOCAL);  // for dlerror()
}

}  // namespace

void* OnDemandSymbol(const char* soname, const char* symbol) {
  // Opened again each time a function is first looked up: the loader keeps one copy and counts.
  void* library = Open(soname);
  void* found = library ? dlsym(library, symbol) : nullptr;
  if (!found) {
    const char* why = dlerror();
    std::fprintf(stderr, "vexa: cannot use %s of %s: %s\n", symbol, soname, why ? why : "not found");
    std::exit(1);
  }
  return found;
}

void OpenOnDemandLibraries() {
  for (const OnDemand& l : kLibraries) Open(l.soname);
}

}  // namespace vexa::tool
