// Worker processes of `vexa serve`: each runs business programs on the reference host, one
// request at a time, so that a program that crashes or hangs costs only its own process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "vexahost.h"

namespace vexa::tool {

struct WorkerAnswer {
  int errNo = 0;
  vexa::host::Result::Unit unit = vexa::host::Result::Unit::Untouched;
  std::string text;  // the joined answer comm area
};

// One worker process, forked from a single-threaded server that has loaded the programs into
// host; it talks to the server over a socket pair. Killed and reaped with its scope.
class Worker {
 public:
  Worker() = default;
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Forks the worker. An answer longer than answerLimit bytes is replaced by an error answer in
  // the worker, so the server never holds one. False with *error set.
  bool Start(vexa::host::Host& host, size_t answerLimit, std::string* error);
  // Hands a request to the worker; false when it is gone.
  bool Send(const std::string& entry, const std::string& request);
  // Reads the answer once fd() is readable; false when the worker is gone (then Reap()).
  bool Read(WorkerAnswer* answer);
  // Kills the worker (SIGKILL) and reaps it.
  void Kill();
  // Reaps an ended worker; says how it ended ("crashed (signal 11, ...)", "exited with status 3").
  std::string Reap();
  // Closes the socket, so an idle worker ends, then reaps it (killing it if it does not end).
  void Stop();
  int fd() const { return fd_; }
  // May be read from another thread (to kill the worker at once); changed only by the owner.
  pid_t pid() const { return pid_.load(); }

 private:
  std::atomic<pid_t> pid_{-1};
  int fd_ = -1;
};

}  // namespace vexa::tool
