// The transaction server behind `vexa serve`: a pool of worker processes running business
// programs, each request one unit of work on the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "queue_util.h"
#include "vexahost.h"
#include "worker_util.h"

namespace vexa::tool {

// How much the server logs: errors only (-q), also one line per request and the start and the
// end (default), or also the detail of every step (-v).
enum LogLevel { kLogErrors = 0, kLogRequests = 1, kLogDetail = 2 };

struct ServerConfig {
  std::string qmgr, requestQueue, answerQueue, deadQueue, user;
  std::map<std::string, std::string> entries;  // service -> entry point ("" = any other service)
  int workers = 1;
  int timeoutSeconds = 30;  // 0 = no time-out of the server's own (the request's lifetime holds)
  int maxBackouts = 3;
  size_t maxAnswer = kMaxPacketBytes;
  int expirySeconds = 600;        // 0 = answers never expire
  int count = -1;                 // requests to take before stopping; -1 = no limit
  int idleSeconds = 0;            // 0 = never stop for idleness
  int logLevel = kLogRequests;    // LogLevel
  std::vector<std::string> args;  // the server's command line: a worker is started with it
};

// Error numbers of the server's own answers.
enum ServerError {
  kNoProgram = -1,
  kCrashed = -2,
  kTimedOut = -3,
  kRolledBack = -4,
  kAnswerTooLarge = -5,
  kBackedOutTooOften = -6,
};

class Server {
 public:
  // host has its programs loaded; it must outlive the server.
  Server(ServerConfig config, vexa::host::Host& /*host*/) : config_(std::move(config)) {}
  // Connects one queue connection per worker and starts the workers. False with *error set.
  bool Open(std::string* error);
  // Serves until --count, idleness, a queue failure or a signal; returns the exit status.
  int Run();
  // "2026-12-13 04:55:12.345": the local time, as every log line starts.
  static std::string Timestamp();
  // Installs the SIGINT/SIGTERM handlers Run() reacts to.
  static void CatchSignals();

 private:
  // A slot is a thread with a queue connection of its own (one unit of work at a time) and a
  // worker process; the slots' queue work goes on side by side.
  struct Slot {
    std::unique_ptr<XaQueue> queue;
    Worker worker;
    std::atomic<bool> busy{false};
    ReceivedPacket request;
    std::chrono::steady_clock::time_point started;   // the program's run, for its duration
    std::chrono::steady_clock::time_point deadline;  // time_point::max(): none
    long long timeoutMs = 0;                         // of the request under way; 0: none
    std::thread thread;
    std::atomic<bool> ended{false};
  };

  void SlotLoop(Slot& s);
  bool TakeRequest(Slot& s);
  void Dispatch(Slot& s, const std::string& entry);
  void AwaitAnswer(Slot& s);
  void HandleAnswer(Slot& s);
  void WorkerFailed(Slot& s, int errNo, const std::string& why);
  void RestartIdleWorker(Slot& s);
  void StartWorker(Slot& s);
  // Ends a request that will not be run again: its pieces to the dead-letter queue, and an
  // error answer when it was a request. Commits.
  // ms: how long its last run took, for the log (-1: it did not run).
  void GiveUp(Slot& s, int errNo, const std::string& why, bool answer, double ms = -1);
  bool PutDeadLetters(Slot& s, const std::string& why);
  bool PutAnswer(Slot& s, int errNo, std::string text);
  bool Unit(Slot& s, const char* op);
  // A line on stdout at a LogLevel, after its timestamp (local time with milliseconds).
  void Log(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // A failure of the server itself, on stderr after its timestamp, at every level.
  void Warn(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Milliseconds the slot's program has run so far.
  static double RunMs(const Slot& s);
  bool Stopping() const;
  int StopAtOnce(int signo);
  void Summary();

  ServerConfig config_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::mutex outMu_;                 // one line at a time on stdout and stderr
  std::atomic<bool> failed_{false};  // the queue failed: stop
  std::atomic<bool> stop_{false};    // idle or --count reached: stop taking requests
  std::atomic<bool> abort_{false};   // second signal: leave at once
  std::atomic<int> reserved_{0};     // requests taken or being taken, against --count
  std::atomic<int64_t> lastTakeMs_{0};
  std::atomic<int> taken_{0}, answered_{0}, errors_{0}, crashes_{0}, timeouts_{0}, rollbacks_{0}, deadLetters_{0},
      malformed_{0};
  std::atomic<unsigned> answerSeq_{0};
};

}  // namespace vexa::tool
