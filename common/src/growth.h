// How the comm-area buffers grow: one rule for every writer.
#pragma once
#include <cstddef>

namespace vexa {

// The capacity for a buffer of cap bytes that must hold need bytes: cap when it already does;
// else need plus margin, and at least half again as much as before, so that a long run of
// appends copies the text a bounded number of times.
constexpr size_t GrowCapacity(size_t cap, size_t need, size_t margin) noexcept {
  if (need <= cap) return cap;
  size_t want = need + margin;
  size_t geometric = cap + cap / 2;
  return want > geometric ? want : geometric;
}

static_assert(GrowCapacity(100, 100, 10) == 100);
static_assert(GrowCapacity(100, 101, 10) == 150);
static_assert(GrowCapacity(100, 200, 10) == 210);

}  // namespace vexa
