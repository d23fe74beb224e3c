// Interposes malloc, calloc, realloc and free on glibc's own entry points (see failing_alloc.h).
#include "failing_alloc.h"

#include <atomic>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<long> g_countdown{0};  // 0: disarmed; k > 0: the k-th allocation from now fails
std::atomic<bool> g_reached{false};
std::atomic<long> g_live{0};

bool FailNow() {
  long k = g_countdown.load(std::memory_order_relaxed);
  if (k <= 0) return false;
  if (g_countdown.fetch_sub(1, std::memory_order_relaxed) != 1) return false;
  g_reached.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace

namespace vexa::test {

void ArmAllocationFailure(long n) {
  g_reached = false;
  g_countdown = n;
}

bool DisarmAllocationFailure() {
  g_countdown = 0;
  return g_reached.load();
}

long LiveAllocations() { return g_live.load(); }

}  // namespace vexa::test

extern "C" {

void* malloc(size_t n) {
  if (FailNow()) return nullptr;
  void* p = __libc_malloc(n);
  if (p) ++g_live;
  return p;
}

void* calloc(size_t count, size_t size) {
  if (FailNow()) return nullptr;
  void* p = __libc_calloc(count, size);
  if (p) ++g_live;
  return p;
}

void* realloc(void* old, size_t n) {
  if (!old) return malloc(n);
  if (n == 0) {
    free(old);
    return nullptr;
  }
  if (FailNow()) return nullptr;  // the old block stays valid, as realloc promises
  return __libc_realloc(old, n);
}

void free(void* p) {
  if (!p) return;
  --g_live;
  __libc_free(p);
}

}  // extern "C"
