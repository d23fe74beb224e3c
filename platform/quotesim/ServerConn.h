// One client connection of the simulator, shared by its files: the listener and sessions
// (Server.cpp), the market (Market.cpp), the faults (Faults.cpp) and the replay (Replay.cpp).
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "quotesim/QuoteSim.h"

namespace quotesim {

struct Server::Conn {
  int fd = -1;
  std::atomic<bool> push{false};  // a push session (plain login or login with a list)
  vexa::Mutex send_mu;            // held for one frame's bytes on the wire
  std::thread thread;
  std::atomic<bool> logged_in{false};
  std::atomic<bool> open{true};
  std::atomic<bool> done{false};  // Serve has returned
  // Replay (Serve thread until the replay thread starts, which then owns them).
  std::thread replay_thread;
  bool replay_started = false;
  size_t replay_from = 0;
  std::string identity;
  void Close() {
    if (open.exchange(false)) ::shutdown(fd, SHUT_RDWR);
  }
};

// Sends the bytes whole; false when the connection fails first.
bool SendAll(int fd, const char* p, size_t n);

}  // namespace quotesim
