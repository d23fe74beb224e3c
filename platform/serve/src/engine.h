// The engine of the server: a pool of worker processes running business programs, each request
// one unit of work on the queue.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"
#include "notify.h"
#include "stats.h"
#include "thread_safety.h"
#include "vexaserve.h"
#include "worker.h"

namespace vexa::serve {

class Engine {
 public:
  // entries: service -> entry point of a loaded program ("" = any other service).
  Engine(const ServerConfig& config, std::map<std::string, std::string> entries);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Connects one queue connection per worker and starts the workers. False with *error set.
  bool Open(std::string* error);
  // Serves until --count, idleness, a queue failure or a signal; returns the exit status.
  int Run();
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
    bool idle = true;  // its last look found the queue empty (its thread only)
  };

  void SlotLoop(Slot& s);
  // While the queue is empty, one idle slot at a time waits on it and the others wait for their
  // turn: an idle server looks at its queue as often with many workers as with one, and a put
  // wakes one slot, not every slot. True when the turn is the caller's (at once, or with wait
  // within a slice); the holder gives it back with EndWatch as soon as its look returns.
  bool BeginWatch(bool wait);
  void EndWatch();
  bool TakeRequest(Slot& s);
  void Dispatch(Slot& s, const std::string& entry);
  void AwaitAnswer(Slot& s);
  void HandleAnswer(Slot& s);
  void WorkerFailed(Slot& s, int errNo, const std::string& why);
  // The lines a program logged and wrote while serving a request, each tagged with the request.
  void LogProgramLines(const std::string& serial, const std::string& service, const std::string& log);
  void RestartIdleWorker(Slot& s);
  void StartWorker(Slot& s);
  // Ends a request that will not be run again: its pieces to the dead-letter queue, and an
  // error answer when it was a request. Commits.
  // ms: how long its last run took, for the log (-1: it did not run).
  // allPieces: the pieces of its message still on the request queue go with it.
  void GiveUp(Slot& s, int errNo, const std::string& why, bool answer, double ms = -1, bool allPieces = false);
  bool PutDeadLetters(Slot& s, const std::string& why);
  // Puts one dead letter (data behind its line) with md's ids, under the connection's unit; a
  // piece without a message id gets a new one.
  void PutDeadLetter(OMRA_HCONN h, OMRA_MD md, const std::string& data, int* cc, int* rs);
  // While the dead-letter queue is full, the requests that could not go there stay on the
  // request queue and are passed over. Finds the first request (its message id in *msgId) that is
  // not passed over, waiting up to the slice: 1 found, 0 none, -1 the queue failed (*error).
  int FindRequest(Slot& s, std::string* msgId, std::string* error);
  // True while requests are passed over; after kPassOverMs they are tried again.
  bool PassingOver();
  void PassOver(const std::string& msgId);
  // Takes every piece of message msgId still on the request queue into the dead-letter queue,
  // under the slot's unit.
  void DeadLetterPieces(Slot& s, const std::string& msgId, const std::string& why);
  // Pieces of messages dead-lettered lately that came after them follow them there.
  void SweepLatePieces(Slot& s);
  // Puts the answer whose text follows kAnswerRoom bytes of room in packet.
  bool PutAnswer(Slot& s, int errNo, std::string packet);
  // Begins, commits or backs out the slot's unit ("begin", "commit", "back"). A commit or backout
  // the queue could not do but still holds is done again until it can be; false when the unit
  // was not ended as asked (the request then returns to the queue).
  bool Unit(Slot& s, const char* op);
  // After a failure of the queue (reason): reconnects the slot with a capped back-off, or, for a
  // fault that cannot pass, stops the server. False when it did not reconnect.
  bool Reconnect(Slot& s, int reason, const std::string& what);
  // Sleeps ms, less when a second signal comes.
  void SleepUnlessAborted(int ms);
  // What a log line is about, for the JSON log: the event's name and, where they apply, the
  // request's serial and service, the program's run time and the error number answered.
  struct Event {
    Event(const char* n) : name(n) {}  // NOLINT(google-explicit-constructor): an event is named at each line
    Event(const char* n, const ReceivedPacket& r);
    Event& Ms(double v) {
      ms = v;
      return *this;
    }
    Event& Err(int v) {
      errNo = v;
      hasErrNo = true;
      return *this;
    }
    const char* name;
    std::string serial, service;
    double ms = -1;
    int errNo = 0;
    bool hasErrNo = false;
  };
  // A line on stdout at a LogLevel, after its timestamp (local time with milliseconds; none when
  // stdout is the journal's); with --log-format json, one JSON object.
  void Log(int level, const Event& ev, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  // A failure of the server itself, on stderr after its timestamp, at every level.
  void Warn(const Event& ev, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // Writes one line of the log (text without its newline) to out.
  void Emit(FILE* out, const char* level, const Event& ev, const std::string& text);
  // Milliseconds the slot's program has run so far.
  static double RunMs(const Slot& s);
  bool Stopping() const;
  // Renews the server's presence record when a beat has passed since the last renewal; the
  // first failure of a run of them is logged.
  void RenewPresence();
  int StopAtOnce(int signo);
  void Summary();
  // What the metrics endpoint answers for a path (/metrics, /health); called on its thread.
  MetricsEndpoint::Reply Metrics(const std::string& path);
  // The depths of the request, answer and dead-letter queues (-1: no such queue named) through
  // the endpoint's own connection, opened on first use and again after a failure. False when
  // the queue cannot be reached. On the endpoint's thread only.
  bool QueueDepths(std::array<int, 3>* depths);
  // The request, answer and dead-letter queues, in that order.
  std::array<const std::string*, 3> Queues() const;
  // Workers running a program now.
  int BusyWorkers() const;
  // Counts how the slot's request ended; its duration from its program's start when it ran.
  void Count(const Slot& s, ServeStats::Outcome outcome, bool ran);

  const ServerConfig& config_;
  const std::map<std::string, std::string> entries_;
  Notifier notifier_;               // the service manager, when one started the server
  std::atomic<bool> ready_{false};  // every slot takes requests
  MetricsEndpoint metrics_;         // stopped before the slots go: it reads them
  // stdout and stderr are the journal's (JOURNAL_STREAM names them): it stamps the time itself.
  bool outJournal_ = false, errJournal_ = false;
  std::vector<std::unique_ptr<Slot>> slots_;
  vexa::Mutex outMu_;                // one line at a time on stdout and stderr
  std::atomic<bool> failed_{false};  // the queue failed: stop
  std::atomic<bool> stop_{false};    // idle or --count reached: stop taking requests
  std::atomic<bool> abort_{false};   // second signal: leave at once
  int abortFd_ = -1;                 // readable once abort_ is set: wakes every slot waiting on its worker
  int wakeFd_ = -1;                  // wakes the main thread: a signal, a slot that ended
  std::atomic<int> reserved_{0};     // requests taken or being taken, against --count
  std::atomic<int64_t> lastTakeMs_{0};
  std::atomic<int> taken_{0}, answered_{0}, errors_{0}, crashes_{0}, timeouts_{0}, rollbacks_{0}, deadLetters_{0},
      malformed_{0}, reconnects_{0}, backouts_{0}, workerRestarts_{0};
  ServeStats stats_;
  std::unique_ptr<XaQueue> probe_;  // the metrics endpoint's queue connection (its thread only)
  std::atomic<unsigned> answerSeq_{0};
  const unsigned pid_;  // of the server, in the group ids of its answers
  vexa::Mutex watchMu_;
  std::condition_variable watchCv_;
  bool watched_ VEXA_GUARDED_BY(watchMu_) = false;  // an idle slot waits on the queue
  vexa::Mutex passMu_;
  // Message ids of requests the dead-letter queue had no room for; those already logged (each is
  // logged once); since when they are passed over.
  std::set<std::string> passedOver_ VEXA_GUARDED_BY(passMu_);
  std::set<std::string> toldOf_ VEXA_GUARDED_BY(passMu_);
  int64_t passingSinceMs_ VEXA_GUARDED_BY(passMu_) = 0;
  std::map<std::string, int64_t> rejected_ VEXA_GUARDED_BY(passMu_);  // ids dead-lettered as no request, and when
  // The presence record: its own connection (the slots' are busy with their units), the
  // server's id and the record's number; used by the main thread only.
  XaQueue presence_;
  bool presenceOpen_ = false;
  std::atomic<bool> presenceFailing_{false};  // read by the health check
  std::string presenceId_;
  std::string presenceHost_;  // "host=NAME", the record's word for this machine
  long presenceSeq_ = 0;
  int64_t presenceAtMs_ = 0;
};

}  // namespace vexa::serve
