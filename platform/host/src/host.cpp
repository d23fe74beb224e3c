// The reference host: program loading, the LBMCA operations, and the shared common work area.
#include "vexahost.h"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace vexa::host {

struct Host::Invocation {
  Host* host = nullptr;
  Result* result = nullptr;
  Invocation* parent = nullptr;
  int depth = 0;
  int lockFd = -1;                        // own open file description: own lock owner
  std::vector<std::pair<int, int>> held;  // locked regions (offset, length)
  std::vector<void*> allocations;         // Malloc blocks not yet freed
  std::string currentXA;
};

std::string Result::Joined() const {
  std::string all;
  for (const auto& b : blocks) {
    if (!all.empty()) all += '&';
    all += b;
  }
  if (!response.empty()) {
    if (!all.empty()) all += '&';
    all += response;
  }
  return all;
}

std::string ErrorResponse(int errNo, const std::string& message) {
  std::string buf(3 * message.size() + 64, '\0');
  API_SetValue("_CA", "2.3", &buf[0], static_cast<int>(buf.size()), 0);
  API_SetValue("_ERRNO", std::to_string(errNo).c_str(), &buf[0], static_cast<int>(buf.size()), 0);
  API_SetValue("_ERRMSG", message.c_str(), &buf[0], static_cast<int>(buf.size()), 0);
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

namespace {

// Why a shared object must not be used, "" when it may: it belongs to another user, or another
// user may write it.
std::string ForeignObject(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (st.st_uid != geteuid()) return "belongs to uid " + std::to_string(st.st_uid) + " (mode " + mode + ")";
  if (st.st_mode & 0022) return "has mode " + std::string(mode) + ", writable by other users";
  return "";
}

// A program's entry point, looked up in its own library only: dlsym on a library's handle also
// finds what its dependencies define (any function of the C library), which is no program.
void* OwnSymbol(void* lib, const std::string& name) {
  void* sym = dlsym(lib, name.c_str());
  link_map* map = nullptr;
  Dl_info info{};
  if (!sym || dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || !map || dladdr(sym, &info) == 0) return nullptr;
  // dladdr names the object holding the symbol by the same name the loader keeps for it.
  return info.dli_fname && map->l_name && std::strcmp(info.dli_fname, map->l_name) == 0 ? sym : nullptr;
}

bool Overlaps(int off1, int len1, int off2, int len2) { return off1 < off2 + len2 && off2 < off1 + len1; }

void LogLine(Host::Invocation* inv, const std::string& line) {
  inv->result->log.push_back(line);
  if (std::FILE* f = inv->host->options().log) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fflush(f);
  }
}

}  // namespace

// The LBMCA operations. pHandle is the running Invocation.
struct HostOps {
  static Host::Invocation* Inv(void* h) { return static_cast<Host::Invocation*>(h); }

  static int System(void* h, int type, void* buffer, int& size) {
    Host::Invocation* inv = Inv(h);
    if (!inv || !buffer) return 1;
    Host* host = inv->host;
    switch (type) {
      case VEXA_SYS_XA_SELECT:
      case VEXA_SYS_XA_HANDLE: {
        auto* item = static_cast<XAItem*>(buffer);
        item->szXAName[sizeof item->szXAName - 1] = '\0';
        const auto& xa = host->options().xa;
        auto it = item->szXAName[0] ? xa.find(item->szXAName) : xa.begin();
        if (it == xa.end()) return 1;
        item->pHandle = it->second;
        if (type == VEXA_SYS_XA_SELECT) inv->currentXA = it->first;
        return 0;
      }
      case VEXA_SYS_CWA_ADDRESS: *static_cast<char**>(buffer) = host->Cwa(); return 0;
      case VEXA_SYS_CWA_SIZE: *static_cast<int*>(buffer) = host->CwaSize(); return 0;
      case VEXA_SYS_SYSID: *static_cast<int*>(buffer) = host->options().sysId; return 0;
      case VEXA_SYS_XA_CURRENT: {
        auto* item = static_cast<XAItem*>(buffer);
        std::snprintf(item->szXAName, sizeof item->szXAName, "%s", inv->currentXA.c_str());
        return 0;
      }
      case VEXA_SYS_XCTL_FAILED: std::memcpy(&inv->result->xctlFailure, buffer, sizeof(int)); return 0;
      case VEXA_SYS_WARNING: {
        WarningItem w;
        std::memcpy(&w, buffer, sizeof w);
        w.szName[sizeof w.szName - 1] = '\0';
        w.szDescription[sizeof w.szDescription - 1] = '\0';
        inv->result->warnings.push_back(w);
        LogLine(inv, "[warning " + std::to_string(w.nType) + "] " + w.szName + "=" + std::to_string(w.nValue) + " " +
                         w.szDescription);
        return 0;
      }
      default: return 1;
    }
  }

  static bool LoadLBM_Sync(void* h, char* program, char*& commArea, int& commLen, char* node, int flag, int timeout) {
    Host::Invocation* inv = Inv(h);
    if (!inv || !program) return false;
    ++inv->result->calls;
    std::string request;
    if (commArea && commLen > 0) request.assign(commArea, strnlen(commArea, static_cast<size_t>(commLen)));
    // The callee runs on this thread, so the timeout is not enforced here.
    Result r = inv->host->RunAt(program, request, inv);
    bool ran = r.found && (r.finished || r.aborted);
    std::string answer =
        ran ? r.Joined()
            : (r.response.empty() ? ErrorResponse(-1, std::string("no response from ") + program) : r.response);
    void* p = std::realloc(commArea, answer.size() + 1);
    if (!p) return false;
    commArea = static_cast<char*>(p);
    std::memcpy(commArea, answer.c_str(), answer.size() + 1);
    commLen = static_cast<int>(answer.size());
    return ran;
  }

  static bool WriteInternalQueue(void* h, char* data, int length, bool last) {
    Host::Invocation* inv = Inv(h);
    if (!inv || !data || length < 0) return false;
    std::string text(data, strnlen(data, static_cast<size_t>(length)));
    if (last) {
      inv->result->response = std::move(text);
      inv->result->finished = true;
    } else {
      inv->result->blocks.push_back(std::move(text));
    }
    return true;
  }

  static int VEXALog(void* h, int, int level, char* text) {
    Host::Invocation* inv = Inv(h);
    if (!inv) return -1;
    LogLine(inv, "[level " + std::to_string(level) + "] " + inv->result->program + ": " + (text ? text : ""));
    return 0;
  }

  static int Commit(void* h) {
    if (!h) return -1;
    ++Inv(h)->result->commits;
    Inv(h)->result->unit = Result::Unit::Commit;
    return 0;
  }

  static int RollBack(void* h) {
    if (!h) return -1;
    ++Inv(h)->result->rollbacks;
    Inv(h)->result->unit = Result::Unit::RollBack;
    return 0;
  }

  static void* Malloc(void* h, int bytes, bool) {
    Host::Invocation* inv = Inv(h);
    if (!inv || bytes <= 0) return nullptr;
    void* p = std::calloc(static_cast<size_t>(bytes), 1);
    if (p) inv->allocations.push_back(p);
    return p;
  }

  static void Free(void* h, void* pointer) {
    Host::Invocation* inv = Inv(h);
    if (!inv || !pointer) return;
    for (auto it = inv->allocations.begin(); it != inv->allocations.end(); ++it) {
      if (*it == pointer) {
        inv->allocations.erase(it);
        std::free(pointer);
        return;
      }
    }
  }

  static int SetRange(int fd, int cmd, int type, int off, int len) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = static_cast<short>(type);
    fl.l_whence = SEEK_SET;
    fl.l_start = off;
    fl.l_len = len;
    return fcntl(fd, cmd, &fl);
  }

  // Offset of a region inside the work area, or -1 when it does not lie wholly inside.
  static int Region(Host::Invocation* inv, const char* address, int length) {
    if (!inv || !inv->host->Cwa() || !address || length <= 0) return -1;
    long long off = address - inv->host->Cwa();
    return off < 0 || off + length > inv->host->CwaSize() ? -1 : static_cast<int>(off);
  }

  // 0 locked; 1 held elsewhere (no-wait flag); 2 bad region or no work area; 3 would wait on a
  // region held by a calling program of this invocation (it could never be released); 4 system error.
  static int Lock(void* h, char* address, int length, int flag) {
    Host::Invocation* inv = Inv(h);
    int off = Region(inv, address, length);
    if (off < 0) return 2;
    Host* host = inv->host;
    for (Host::Invocation* a = inv->parent; a; a = a->parent)
      for (auto& r : a->held)
        if (Overlaps(off, length, r.first, r.second)) return flag ? 1 : 3;
    if (inv->lockFd < 0) {
      int fd = shm_open(host->CwaName().c_str(), O_RDWR | O_CLOEXEC, 0600);
      struct stat st;
      if (fd >= 0 && (fstat(fd, &st) < 0 || !ForeignObject(st).empty())) {  // replaced since it was opened
        close(fd);
        fd = -1;
      }
      if (fd < 0) return 4;
      inv->lockFd = fd;
    }
    int rc;
    do rc = SetRange(inv->lockFd, flag ? F_OFD_SETLK : F_OFD_SETLKW, F_WRLCK, off, length);
    while (rc < 0 && errno == EINTR && !flag);
    if (rc < 0) return errno == EAGAIN || errno == EACCES || errno == EINTR ? 1 : 4;
    inv->held.emplace_back(off, length);
    return 0;
  }

  // 0 released; 1 the region is not held by this invocation; 2 bad region.
  static int UnLock(void* h, char* address, int length) {
    Host::Invocation* inv = Inv(h);
    int off = Region(inv, address, length);
    if (off < 0) return 2;
    for (auto it = inv->held.begin(); it != inv->held.end(); ++it) {
      if (it->first == off && it->second == length) {
        inv->held.erase(it);
        SetRange(inv->lockFd, F_OFD_SETLK, F_UNLCK, off, length);
        // Regions still held that overlap the released one are taken again.
        for (auto& r : inv->held)
          if (Overlaps(r.first, r.second, off, length)) SetRange(inv->lockFd, F_OFD_SETLK, F_WRLCK, r.first, r.second);
        return 0;
      }
    }
    return 1;
  }
};

Host::Host(Options options) : options_(std::move(options)) {
  cwaName_ = options_.cwaName.empty() ? "/vexahost-" + std::to_string(getuid()) : options_.cwaName;
  if (cwaName_[0] != '/') cwaName_ = "/" + cwaName_;
}

Host::~Host() {
  if (cwa_) munmap(cwa_, static_cast<size_t>(cwaSize_));
  for (void* lib : libraries_) dlclose(lib);
}

bool Host::Open(std::string* error) {
  if (cwa_) return true;
  int fd = -1;
  auto fail = [&](const char* what) {
    int err = errno;
    if (error) *error = std::string(what) + " " + cwaName_ + ": " + std::strerror(err);
    if (fd >= 0) close(fd);
    // Every failure after the object was made removes it again: nothing is left behind.
    if (created_) shm_unlink(cwaName_.c_str());
    created_ = false;
    return false;
  };
  if (options_.cwaSize <= 0) {
    errno = EINVAL;
    return fail("work area size");
  }
  // Made here, or opened as another process made it: only the maker may remove it on failure.
  fd = shm_open(cwaName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  created_ = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = shm_open(cwaName_.c_str(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return fail("shm_open");
  struct stat st;
  if (fstat(fd, &st) < 0) return fail("fstat");
  // One made in advance by someone else is not used: its owner could read and change the
  // counters, hold the locks for ever or shrink it under the programs (they would die of SIGBUS).
  if (std::string why = ForeignObject(st); !why.empty()) {
    close(fd);
    if (error)
      *error = "work area " + cwaName_ + " " + why + ": not used (it must be this user's and writable by no other)";
    return false;
  }
  if (st.st_size < options_.cwaSize && ftruncate(fd, options_.cwaSize) < 0) return fail("ftruncate");
  size_t size = st.st_size > options_.cwaSize ? static_cast<size_t>(st.st_size) : static_cast<size_t>(options_.cwaSize);
  if (size > 0x7fffffff) size = 0x7fffffff;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail("mmap");
  close(fd);
  cwa_ = static_cast<char*>(p);
  cwaSize_ = static_cast<int>(size);
  return true;
}

bool Host::DiscardCreatedCwa() {
  if (!created_) return false;
  created_ = false;
  if (cwa_) munmap(cwa_, static_cast<size_t>(cwaSize_));
  cwa_ = nullptr;
  cwaSize_ = 0;
  return shm_unlink(cwaName_.c_str()) == 0;
}

bool Host::RemoveCwa(const std::string& name) {
  std::string n = name.empty() || name[0] == '/' ? name : "/" + name;
  return shm_unlink(n.c_str()) == 0;
}

void Host::Register(const std::string& name, ProgramEntry entry) { programs_[name] = entry; }

bool Host::Load(const std::string& path, std::string* error) {
  // A bare file name would make dlopen search the library path instead of the file meant.
  std::string p = path.find('/') == std::string::npos ? "./" + path : path;
  void* lib = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    if (error) *error = dlerror();
    return false;
  }
  libraries_.push_back(lib);
  return true;
}

bool Host::LoadTarget(const std::string& target, std::string* name, std::string* error) {
  size_t colon = target.rfind(':');
  std::string path = colon == std::string::npos ? target : target.substr(0, colon);
  std::string entry = colon == std::string::npos ? "" : target.substr(colon + 1);
  if (path.empty()) {
    if (error) *error = "no shared object in '" + target + "'";
    return false;
  }
  if (!Load(path, error)) return false;
  if (!entry.empty()) {
    void* sym = OwnSymbol(libraries_.back(), entry);
    if (!sym) {
      if (error) *error = "no entry point '" + entry + "' in " + path;
      return false;
    }
    programs_[entry] = reinterpret_cast<ProgramEntry>(sym);
  }
  if (name) *name = entry;
  return true;
}

ProgramEntry Host::Find(const std::string& name) {
  auto it = programs_.find(name);
  if (it != programs_.end()) return it->second;
  if (name.empty()) return nullptr;
  for (auto lib = libraries_.rbegin(); lib != libraries_.rend(); ++lib) {
    if (void* sym = OwnSymbol(*lib, name)) {
      auto entry = reinterpret_cast<ProgramEntry>(sym);
      programs_[name] = entry;
      return entry;
    }
  }
  return nullptr;
}

Result Host::Run(const std::string& program, const std::string& request) { return RunAt(program, request, nullptr); }

Result Host::RunAt(const std::string& program, const std::string& request, Invocation* parent) {
  Result result;
  result.program = program;
  int depth = parent ? parent->depth + 1 : 0;
  if (depth > options_.maxDepth) {
    result.response = ErrorResponse(-1, "call depth above " + std::to_string(options_.maxDepth));
    return result;
  }
  ProgramEntry entry = Find(program);
  if (!entry) {
    result.response = ErrorResponse(-1, "program not found: " + program);
    return result;
  }
  result.found = true;
  if (!cwa_) Open(nullptr);

  Invocation inv;
  inv.host = this;
  inv.result = &result;
  inv.parent = parent;
  inv.depth = depth;
  if (parent) inv.currentXA = parent->currentXA;

  LBMCA ca;
  std::memset(&ca, 0, sizeof ca);
  ca.nVersion = 1;
  std::snprintf(ca.szName, sizeof ca.szName, "%s", program.c_str());
  // The request lives in a heap buffer of its own, as a server would deliver it.
  char* in = static_cast<char*>(std::malloc(request.size() + 1));
  if (!in) {
    result.response = ErrorResponse(-1, "out of memory");
    return result;
  }
  std::memcpy(in, request.data(), request.size());
  in[request.size()] = '\0';
  ca.pInData = in;
  ca.nInLen = static_cast<int32_t>(request.size());
  ca.pHandle = &inv;
  ca.System = &HostOps::System;
  ca.LoadLBM_Sync = &HostOps::LoadLBM_Sync;
  ca.WriteInternalQueue = &HostOps::WriteInternalQueue;
  ca.VEXALog = &HostOps::VEXALog;
  ca.Commit = &HostOps::Commit;
  ca.RollBack = &HostOps::RollBack;
  ca.Malloc = &HostOps::Malloc;
  ca.Free = &HostOps::Free;
  ca.Lock = &HostOps::Lock;
  ca.UnLock = &HostOps::UnLock;

  Invocation* saved = current_;
  current_ = &inv;
  try {
    entry(&ca);
  } catch (const CLBMException& e) {
    result.errNo = e.ErrorNo();
    result.errLevel = e.ErrorLevel();
    result.errMsg = e.ErrorMsg();
    // A transfer of control ends with this exception after its final response was handed over.
    if (!result.finished) {
      result.aborted = true;
      result.response = ErrorResponse(e.ErrorNo(), e.ErrorMsg());
    }
  } catch (const std::exception& e) {
    result.aborted = true;
    result.errNo = -1;
    result.errMsg = std::string("program failed: ") + e.what();
    result.response = ErrorResponse(-1, result.errMsg);
  } catch (...) {
    result.aborted = true;
    result.errNo = -1;
    result.errMsg = "program failed with an unknown exception";
    result.response = ErrorResponse(-1, result.errMsg);
  }
  current_ = saved;
  std::free(in);
  for (void* p : inv.allocations) std::free(p);
  if (inv.lockFd >= 0) close(inv.lockFd);  // releases every region still locked
  return result;
}

}  // namespace vexa::host
