// Allocation failure on demand for tests of the "no memory" paths: replaces the global operator
// new and delete (every form) of the program that includes this header, counts live blocks, and
// fails the n-th allocation after FailNth(n). Include it in exactly one file of a test program.
//
// The usual loop: run the operation once to warm up lazily built statics, then for n = 1, 2, ...
// arm FailNth(n), run the operation, check its result is success or the documented failure code,
// and check Live() is back where it started; stop at the first n that no longer fails anything.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace failalloc {

struct State {
  std::atomic<long> countdown{0};  // allocations left before the failing one; 0: none fails
  std::atomic<long> failures{0};
  std::atomic<long> live{0};
};
inline State g_state;

// The n-th allocation from now (1: the next one) fails; later ones succeed again.
inline void FailNth(long n) {
  g_state.failures.store(0);
  g_state.countdown.store(n);
}
inline void Off() { g_state.countdown.store(0); }
// True when the armed allocation was reached (and failed).
inline bool Fired() { return g_state.failures.load() > 0; }
inline long Live() { return g_state.live.load(); }

// True when this allocation is the one to fail.
inline bool ShouldFail() {
  long left = g_state.countdown.load(std::memory_order_relaxed);
  while (left > 0) {
    if (g_state.countdown.compare_exchange_weak(left, left - 1)) {
      if (left != 1) return false;
      g_state.failures.fetch_add(1);
      return true;
    }
  }
  return false;
}

inline void* Allocate(std::size_t size, std::size_t align) {
  if (ShouldFail()) return nullptr;
  if (size == 0) size = 1;
  void* p;
  if (align > alignof(std::max_align_t))
    p = std::aligned_alloc(align, (size + align - 1) / align * align);
  else
    p = std::malloc(size);
  if (p) g_state.live.fetch_add(1);
  return p;
}

inline void Release(void* p) {
  if (!p) return;
  g_state.live.fetch_sub(1);
  std::free(p);
}

inline void* AllocateOrThrow(std::size_t size, std::size_t align) {
  void* p = Allocate(size, align);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace failalloc

void* operator new(std::size_t n) { return failalloc::AllocateOrThrow(n, 0); }
void* operator new[](std::size_t n) { return failalloc::AllocateOrThrow(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return failalloc::AllocateOrThrow(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return failalloc::AllocateOrThrow(n, std::size_t(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return failalloc::Allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return failalloc::Allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return failalloc::Allocate(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return failalloc::Allocate(n, std::size_t(a));
}
void operator delete(void* p) noexcept { failalloc::Release(p); }
void operator delete[](void* p) noexcept { failalloc::Release(p); }
void operator delete(void* p, std::size_t) noexcept { failalloc::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { failalloc::Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { failalloc::Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { failalloc::Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { failalloc::Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { failalloc::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { failalloc::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { failalloc::Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { failalloc::Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { failalloc::Release(p); }

namespace failalloc {

// Runs `step` with the n-th allocation failing, for n = 1, 2, ... until a run reaches no armed
// allocation; `step` checks its own results. Returns the number of failing runs, or -1 when a
// run left blocks allocated (a leak) and reports n through *leakAt.
template <class Step>
long ForEachFailure(Step&& step, long* leakAt, long limit = 100000) {
  step();  // warm-up: statics built on first use stay for the process
  for (long n = 1; n <= limit; ++n) {
    long before = Live();
    FailNth(n);
    step();
    Off();
    if (Live() != before) {
      *leakAt = n;
      return -1;
    }
    if (!Fired()) return n - 1;
  }
  return limit;
}

}  // namespace failalloc
