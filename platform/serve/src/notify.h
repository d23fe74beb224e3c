// Readiness and the watchdog for a service manager: the notification protocol of systemd, one
// AF_UNIX datagram of "NAME=VALUE" lines to the socket named by NOTIFY_SOCKET (an abstract
// socket when the name starts with '@'). Without NOTIFY_SOCKET nothing is sent.
//
// Built where libsystemd's headers are, the notifications go through its sd_notify, the library
// opened only once a service manager asks for them: a server started from a terminal, and every
// other command of the tool, never loads it and the libraries it brings. Without it (or when it
// cannot be opened) the datagram is written here, to the same effect.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::serve {

class Notifier {
 public:
  // Reads NOTIFY_SOCKET, and WATCHDOG_USEC (when WATCHDOG_PID is unset or names this process).
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  bool Enabled() const { return fd_ >= 0; }
  // True when the notifications go through libsystemd's sd_notify.
  bool ThroughLibrary() const { return sdNotify_ != nullptr; }
  // Sends state ("READY=1", "STOPPING=1", "WATCHDOG=1", "STATUS=..."); false when it could not.
  bool Send(const std::string& state);
  // The interval the watchdog asks pings at (half its time-out), in ms; 0 when it asks none.
  int WatchdogPingMs() const { return pingMs_; }
  // Sends WATCHDOG=1 when a ping interval has passed since the last one (nowMs: steady clock).
  void PingWatchdog(int64_t nowMs);

 private:
  int fd_ = -1;
  std::string path_;  // the socket's address; a leading '@' stands for the abstract namespace
  int pingMs_ = 0;
  int64_t lastPingMs_ = -1;
  void* library_ = nullptr;                      // libsystemd, when opened
  int (*sdNotify_)(int, const char*) = nullptr;  // its sd_notify
};

}  // namespace vexa::serve
