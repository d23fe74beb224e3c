// The service manager's notification protocol: through libsystemd's sd_notify where the build
// has it, else written directly as a datagram to NOTIFY_SOCKET.
#include "notify.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(VEXA_HAVE_LIBSYSTEMD)
#include <systemd/sd-daemon.h>
#endif

namespace vexa::serve {

Notifier::Notifier() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path || std::strlen(path) >= sizeof(sockaddr_un{}.sun_path)) return;
  if (path[0] != '/' && path[0] != '@') return;
  path_ = path;
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
#if defined(VEXA_HAVE_LIBSYSTEMD)
  library_ = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library_) sdNotify_ = reinterpret_cast<decltype(&sd_notify)>(dlsym(library_, "sd_notify"));
  if (library_ && !sdNotify_) {
    dlclose(library_);
    library_ = nullptr;
  }
#endif
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  if (usec && (!pid || std::atol(pid) == static_cast<long>(getpid()))) {
    long long us = std::atoll(usec);
    // Pinged at half the watchdog's time-out, as the protocol recommends; at least each 10 ms.
    if (us > 0) pingMs_ = static_cast<int>(us / 2000 > 10 ? (us / 2000 < 3600000 ? us / 2000 : 3600000) : 10);
  }
}

Notifier::~Notifier() {
  if (fd_ >= 0) close(fd_);
  if (library_) dlclose(library_);
}

bool Notifier::Send(const std::string& state) {
  if (fd_ < 0) return false;
  if (sdNotify_) return sdNotify_(0, state.c_str()) > 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract: the name's length counts, no terminator
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
  ssize_t sent = sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  return sent == static_cast<ssize_t>(state.size());
}

void Notifier::PingWatchdog(int64_t nowMs) {
  // A wait may end a little early: a ping a tenth early is on time.
  if (pingMs_ <= 0 || (lastPingMs_ >= 0 && nowMs - lastPingMs_ < pingMs_ - pingMs_ / 10)) return;
  if (Send("WATCHDOG=1")) lastPingMs_ = nowMs;
}

}  // namespace vexa::serve
