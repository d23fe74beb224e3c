// Opening a PostgreSQL store: the PostgreSQL client is loaded only by a process that connects to
// a queue manager by address. Its store is the module libomramq_pg.so, installed beside this
// library and looked up there (not on the loader's search path), then kept loaded.
#include <dlfcn.h>

#include <string>

#include "omramq.h"
#include "store.h"
#include "thread_safety.h"

namespace omramq {

namespace {

using OpenFn = Store* (*)(const PgOpenArgs*, int*);

void SetErrorTextC(const char* text) { SetErrorText(text ? text : ""); }

// Folder of this library ("" when it cannot be told).
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&SetErrorTextC), &info) == 0 || !info.dli_fname) return "";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The module's entry point once loaded, or why it could not be: the first use decides for the
// life of the process.
struct Module {
  vexa::Mutex mu;
  OpenFn open VEXA_GUARDED_BY(mu) = nullptr;
  std::string loadError VEXA_GUARDED_BY(mu);
};

OpenFn LoadModule(std::string& error) {
  static Module m;
  vexa::MutexLock lock(m.mu);
  if (m.open || !m.loadError.empty()) {
    error = m.loadError;
    return m.open;
  }
  std::string path = OwnFolder() + "libomramq_pg.so";
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // never closed: its stores may live on
  if (h) m.open = reinterpret_cast<OpenFn>(dlsym(h, "omramq_pg_open_v2"));
  if (!m.open) {
    const char* e = dlerror();
    m.loadError = "PostgreSQL queue support cannot be loaded (" + path + "): " + (e ? e : "no entry point");
  }
  error = m.loadError;
  return m.open;
}

}  // namespace

std::unique_ptr<Store> OpenPgStore(const PgSettings& settings, int& reason) {
  std::string error;
  OpenFn open = LoadModule(error);
  if (!open) {
    SetErrorText(error);
    reason = OMRA_RC_Q_MGR_NOT_AVAILABLE;
    return nullptr;
  }
  PgOpenArgs args{settings, &SetErrorTextC};
  reason = 0;
  return std::unique_ptr<Store>(open(&args, &reason));
}

}  // namespace omramq
