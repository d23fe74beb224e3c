// Lock types shared by every part that holds a lock, with clang's thread-safety annotations. Under clang with
// -Wthread-safety the compiler checks that state marked VEXA_GUARDED_BY is touched only with its
// lock held; under other compilers the annotations expand to nothing.
#ifndef VEXA_THREAD_SAFETY_H
#define VEXA_THREAD_SAFETY_H

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#if defined(__clang__)
#define VEXA_TSA(x) __attribute__((x))
#else
#define VEXA_TSA(x)
#endif

#define VEXA_CAPABILITY(name) VEXA_TSA(capability(name))
#define VEXA_SCOPED_CAPABILITY VEXA_TSA(scoped_lockable)
#define VEXA_GUARDED_BY(lock) VEXA_TSA(guarded_by(lock))
#define VEXA_PT_GUARDED_BY(lock) VEXA_TSA(pt_guarded_by(lock))
#define VEXA_REQUIRES(...) VEXA_TSA(requires_capability(__VA_ARGS__))
#define VEXA_EXCLUDES(...) VEXA_TSA(locks_excluded(__VA_ARGS__))
#define VEXA_ACQUIRE(...) VEXA_TSA(acquire_capability(__VA_ARGS__))
#define VEXA_RELEASE(...) VEXA_TSA(release_capability(__VA_ARGS__))
#define VEXA_NO_THREAD_SAFETY_ANALYSIS VEXA_TSA(no_thread_safety_analysis)

namespace vexa {

// std::mutex as a capability the analysis knows.
class VEXA_CAPABILITY("mutex") Mutex {
 public:
  void lock() VEXA_ACQUIRE() { m_mutex.lock(); }
  void unlock() VEXA_RELEASE() { m_mutex.unlock(); }
  // For condition variables, which need the standard type.
  std::mutex& native() { return m_mutex; }

 private:
  std::mutex m_mutex;
};

// Holds a Mutex for its scope; `native()` serves condition-variable waits, which release and
// take the lock again inside the wait.
class VEXA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) VEXA_ACQUIRE(m) : m_lock(m.native()) {}
  ~MutexLock() VEXA_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  std::unique_lock<std::mutex>& native() { return m_lock; }
  // Lets go of the lock for a while (a call that must not hold it) and takes it again.
  void Unlock() VEXA_RELEASE() { m_lock.unlock(); }
  void Lock() VEXA_ACQUIRE() { m_lock.lock(); }

 private:
  std::unique_lock<std::mutex> m_lock;
};

// Lock word taken by compare-and-swap 0 -> 1, sleeping 10 us between attempts. Used where the
// holder only copies a few words, so a sleeping waiter costs less than a kernel mutex.
class VEXA_CAPABILITY("spin lock") SpinWord {
 public:
  void lock() VEXA_ACQUIRE() {
    uint64_t expected = 0;
    while (!m_word.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      expected = 0;
      ::usleep(10);
    }
  }
  void unlock() VEXA_RELEASE() { m_word.store(0, std::memory_order_release); }
  bool held() const { return m_word.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<uint64_t> m_word{0};
};

// Holds a SpinWord for its scope, so an exception (a failed allocation while copying under
// the lock) releases it too.
class VEXA_SCOPED_CAPABILITY SpinGuard {
 public:
  explicit SpinGuard(SpinWord& w) VEXA_ACQUIRE(w) : m_word(w) { m_word.lock(); }
  ~SpinGuard() VEXA_RELEASE() { m_word.unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinWord& m_word;
};

// An access rule that is not a lock, as a capability: one thread owns the guarded state and
// asserts so where it uses it (AssertOwner: its code runs on that thread by construction);
// other threads hold it shared for a registered read (a scoped guard's AcquireShared and
// ReleaseShared, with whatever handshake the owner waits on). Costs nothing at run time.
class VEXA_CAPABILITY("role") Role {
 public:
  void AssertOwner() const VEXA_TSA(assert_capability()) {}
  void AcquireShared() const VEXA_TSA(acquire_shared_capability()) {}
  void ReleaseShared() const VEXA_TSA(release_shared_capability()) {}
};

}  // namespace vexa

#endif  // VEXA_THREAD_SAFETY_H
