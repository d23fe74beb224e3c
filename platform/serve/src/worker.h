// Worker processes of the server: each runs business programs on the reference host, one
// request at a time, so that a program that crashes or hangs costs only its own process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "packetop.h"
#include "vexahost.h"

namespace vexa::serve {

// Bytes before the text of a WorkerAnswer: room for the answer packet's header, which the
// server writes there, so that the text is never copied into a packet of its own.
constexpr size_t kAnswerRoom = VEXA_PACKET_HEAD_SIZE;

struct WorkerAnswer {
  int errNo = 0;
  vexa::host::Result::Unit unit = vexa::host::Result::Unit::Untouched;
  std::string packet;  // kAnswerRoom bytes of room, then the joined answer comm area
  std::string log;     // what the program logged and wrote to stdout and stderr, one line each
  size_t TextSize() const { return packet.size() - kAnswerRoom; }
};

// Most bytes of a program's log and output kept for one request; the rest is counted.
constexpr size_t kMaxProgramLog = 64 << 10;

// One worker process: the server's own program started again with the server's arguments, which
// loads the same programs and then serves the server over a socket pair (descriptor 3) instead
// of the queue. A fresh program rather than a fork, because the server runs threads. Killed and
// reaped with its scope.
class Worker {
 public:
  Worker() = default;
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the worker: this program with args (the server's command line, without the program
  // name). False with *error set.
  bool Start(const std::vector<std::string>& args, std::string* error);
  // In a process Start() started: true, with the socket's descriptor in *fd.
  static bool Started(int* fd);
  // The worker's life: runs each request the server hands over on host and hands the answer back,
  // until the server closes the socket. An answer longer than answerLimit bytes is replaced by an
  // error answer here, so the server never holds one.
  [[noreturn]] static void Run(int fd, vexa::host::Host& host, size_t answerLimit);
  // Hands a request to the worker, in one write; false when it is gone.
  bool Send(const std::string& entry, const std::string& request);
  // Reads the answer once fd() is readable, straight into answer->packet (a small answer in one
  // read); false when the worker is gone (then Reap()).
  bool Read(WorkerAnswer* answer);
  // Kills the worker (SIGKILL) and reaps it.
  void Kill();
  // Reaps an ended worker; says how it ended ("crashed (signal 11, ...)", "exited with status 3").
  std::string Reap();
  // Closes the socket, so an idle worker ends, then reaps it (killing it if it does not end
  // within a second).
  void Stop();
  int fd() const { return fd_; }
  // May be read from another thread (to kill the worker at once); changed only by the owner.
  pid_t pid() const { return pid_.load(); }

 private:
  std::atomic<pid_t> pid_{-1};
  int fd_ = -1;
};

}  // namespace vexa::serve
