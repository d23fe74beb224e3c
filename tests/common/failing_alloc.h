// Allocation-failure harness for test programs: this process's malloc family fails the n-th
// allocation after Arm(n) and counts live blocks, so a test can run a scenario for n = 1, 2, ...
// and check that every call returns its documented code, nothing crashes and nothing leaks.
// operator new draws on malloc, so C++ allocations fail (throw) at the same points.
// Link failing_alloc.cpp into the test program; it cannot be combined with a sanitizer's allocator.
#pragma once
#include <cstddef>

namespace vexa::test {

// The n-th allocation from now fails (n >= 1); every other one succeeds.
void ArmAllocationFailure(long n);
// Stops failing; returns whether the armed failure was reached.
bool DisarmAllocationFailure();
// Blocks allocated and not yet freed, counted from the start of the process.
long LiveAllocations();

}  // namespace vexa::test
