// Libraries opened when a command first needs them.
#include "on_demand.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace vexa::tool {

const char* const kOnDemandLibraries[2] = {VEXA_LUVOCLI_SONAME, VEXA_ZQCRYPT_SONAME};

void* OnDemandSymbol(const char* soname, const char* symbol) {
  // Opened again each time a function is first looked up: the loader keeps one copy and counts.
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  void* found = library ? dlsym(library, symbol) : nullptr;
  if (!found) {
    const char* why = dlerror();
    std::fprintf(stderr, "vexa: cannot use %s of %s: %s\n", symbol, soname, why ? why : "not found");
    std::exit(1);
  }
  return found;
}

void OpenOnDemandLibraries() {
  for (const char* soname : kOnDemandLibraries) dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

}  // namespace vexa::tool
