// The quote client's one clock: monotonic milliseconds for deadlines, heartbeat pacing and the
// receive-rate window.
#ifndef LUVOCLI_CLOCK_H
#define LUVOCLI_CLOCK_H

#include <atomic>
#include <chrono>
#include <cstdint>

namespace luvo {

using ClockSource = int64_t (*)();

// Monotonic milliseconds plus one: never 0, so callers keep 0 in an atomic as "not yet".
inline int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + 1;
}

// Replaces the clock in tests that would otherwise wait out real seconds; null restores it.
inline std::atomic<ClockSource> g_clockForTest{nullptr};
inline void SetClockForTest(ClockSource source) { g_clockForTest.store(source, std::memory_order_release); }

inline int64_t NowMs() {
  ClockSource source = g_clockForTest.load(std::memory_order_acquire);
  return source ? source() : SteadyMs();
}

}  // namespace luvo

#endif  // LUVOCLI_CLOCK_H
