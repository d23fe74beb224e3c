// The shared page beside an SQLite queue file ("<file>-wake"): wake-up counters that putters
// bump after a commit and getters wait on, and the lock that lets one writer at a time into the
// database without SQLite's sleep-and-retry.
#pragma once
#include <cstdint>
#include <string>

namespace omramq {

class WakePage {
 public:
  WakePage() = default;
  ~WakePage();
  WakePage(const WakePage&) = delete;
  WakePage& operator=(const WakePage&) = delete;

  // Opens (creating with mode fileMode) the page of the queue file at dbPath. False when it
  // cannot be had: the store then works without it (fallback looks, SQLite's own locking).
  bool Open(const std::string& dbPath, int fileMode);
  bool ok() const { return page_ != nullptr; }

  // The counter of a queue, read before looking at the queue.
  uint32_t Token(const std::string& queue) const;
  // Sleeps until the queue's counter differs from token, or ms have passed (spurious returns
  // are allowed: the caller looks again).
  void Wait(const std::string& queue, uint32_t token, int ms) const;
  // Wakes every waiter of a queue (after the commit that made a message visible there).
  void Ring(const std::string& queue) const;
  // Wakes every waiter of every queue.
  void RingAll() const;

  // Takes the writers' lock: every write transaction of every process on this file runs under
  // it. A holder that dies releases it (robust mutex). False (nothing held) without a page.
  bool LockWriter() const;
  void UnlockWriter() const;

 private:
  struct Page;
  uint32_t* Bell(const std::string& queue) const;
  Page* page_ = nullptr;
};

// Holds the writers' lock for a scope.
class WriterGuard {
 public:
  explicit WriterGuard(const WakePage& p) : p_(p), held_(p.LockWriter()) {}
  ~WriterGuard() {
    if (held_) p_.UnlockWriter();
  }
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;

 private:
  const WakePage& p_;
  bool held_;
};

}  // namespace omramq
