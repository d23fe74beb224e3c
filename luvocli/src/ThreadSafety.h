// Lock types of the quote client with clang's thread-safety annotations. Under clang with
// -Wthread-safety the compiler checks that state marked LUVO_GUARDED_BY is touched only with its
// lock held; under other compilers the annotations expand to nothing.
#ifndef LUVOCLI_THREAD_SAFETY_H
#define LUVOCLI_THREAD_SAFETY_H

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#if defined(__clang__)
#define LUVO_TSA(x) __attribute__((x))
#else
#define LUVO_TSA(x)
#endif

#define LUVO_CAPABILITY(name) LUVO_TSA(capability(name))
#define LUVO_SCOPED_CAPABILITY LUVO_TSA(scoped_lockable)
#define LUVO_GUARDED_BY(lock) LUVO_TSA(guarded_by(lock))
#define LUVO_PT_GUARDED_BY(lock) LUVO_TSA(pt_guarded_by(lock))
#define LUVO_REQUIRES(...) LUVO_TSA(requires_capability(__VA_ARGS__))
#define LUVO_EXCLUDES(...) LUVO_TSA(locks_excluded(__VA_ARGS__))
#define LUVO_ACQUIRE(...) LUVO_TSA(acquire_capability(__VA_ARGS__))
#define LUVO_RELEASE(...) LUVO_TSA(release_capability(__VA_ARGS__))
#define LUVO_NO_THREAD_SAFETY_ANALYSIS LUVO_TSA(no_thread_safety_analysis)

namespace luvo {

// std::mutex as a capability the analysis knows.
class LUVO_CAPABILITY("mutex") Mutex {
 public:
  void lock() LUVO_ACQUIRE() { m_mutex.lock(); }
  void unlock() LUVO_RELEASE() { m_mutex.unlock(); }
  // For condition variables, which need the standard type.
  std::mutex& native() { return m_mutex; }

 private:
  std::mutex m_mutex;
};

// Holds a Mutex for its scope; `native()` serves condition-variable waits, which release and
// take the lock again inside the wait.
class LUVO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) LUVO_ACQUIRE(m) : m_lock(m.native()) {}
  ~MutexLock() LUVO_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  std::unique_lock<std::mutex>& native() { return m_lock; }

 private:
  std::unique_lock<std::mutex> m_lock;
};

// Lock word taken by compare-and-swap 0 -> 1, sleeping 10 us between attempts. Used where the
// holder only copies a few words, so a sleeping waiter costs less than a kernel mutex.
class LUVO_CAPABILITY("spin lock") SpinWord {
 public:
  void lock() LUVO_ACQUIRE() {
    uint64_t expected = 0;
    while (!m_word.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      expected = 0;
      ::usleep(10);
    }
  }
  void unlock() LUVO_RELEASE() { m_word.store(0, std::memory_order_release); }
  bool held() const { return m_word.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<uint64_t> m_word{0};
};

// Holds a SpinWord for its scope, so an exception (a failed allocation while copying under
// the lock) releases it too.
class LUVO_SCOPED_CAPABILITY SpinGuard {
 public:
  explicit SpinGuard(SpinWord& w) LUVO_ACQUIRE(w) : m_word(w) { m_word.lock(); }
  ~SpinGuard() LUVO_RELEASE() { m_word.unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinWord& m_word;
};

// An access rule that is not a lock, as a capability: one thread owns the guarded state and
// asserts so where it uses it (AssertOwner: its code runs on that thread by construction);
// other threads hold it shared for a registered read (a scoped guard's AcquireShared and
// ReleaseShared, with whatever handshake the owner waits on). Costs nothing at run time.
class LUVO_CAPABILITY("role") Role {
 public:
  void AssertOwner() const LUVO_TSA(assert_capability()) {}
  void AcquireShared() const LUVO_TSA(acquire_shared_capability()) {}
  void ReleaseShared() const LUVO_TSA(release_shared_capability()) {}
};

}  // namespace luvo

#endif  // LUVOCLI_THREAD_SAFETY_H
