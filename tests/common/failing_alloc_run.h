// Runs a scenario of C-interface calls once for every allocation it makes, failing that one
// allocation, and checks the documented codes, exceptions and leaks (see failing_alloc.h).
#pragma once
#include <cstdio>
#include <exception>
#include <initializer_list>

#include "failing_alloc.h"

namespace vexa::test {

// One run of a scenario. Check() records each call's code: until the first failure code every
// call must return one of its documented codes; after it, calls only have to return.
class Run {
 public:
  explicit Run(long n) : n_(n) {}
  // Returns rc; a code outside allowed (while no call has failed yet) fails the run.
  int Check(const char* what, int rc, std::initializer_list<int> allowed) {
    last_ = what;
    if (failed_) return rc;
    if (rc == 0) return rc;
    for (int a : allowed)
      if (rc == a) {
        failed_ = true;
        return rc;
      }
    std::fprintf(stderr, "allocation %ld: %s returned %d, not a documented code\n", n_, what, rc);
    ok_ = false;
    failed_ = true;
    return rc;
  }
  void Fail(const char* what) {
    std::fprintf(stderr, "allocation %ld: %s\n", n_, what);
    ok_ = false;
  }
  bool ok() const { return ok_; }
  const char* last() const { return last_; }

 private:
  long n_;
  const char* last_ = "the start";
  bool failed_ = false;
  bool ok_ = true;
};

// Calls scenario(run) for n = 1, 2, ... failing the n-th allocation, until a run reaches no
// failure (every allocation of the scenario has then been failed once). Returns the exit code.
template <typename Scenario>
int FailEachAllocation(const char* name, Scenario scenario) {
  int bad = 0;
  long n = 1;
  for (;; ++n) {
    Run run(n);
    long before = LiveAllocations();
    ArmAllocationFailure(n);
    try {
      scenario(run);
    } catch (...) {
      std::fprintf(stderr, "allocation %ld: an exception crossed the C interface after %s\n", n, run.last());
      run.Fail("the run was cut short");
    }
    bool reached = DisarmAllocationFailure();
    if (long leaked = LiveAllocations() - before; leaked != 0) {
      std::fprintf(stderr, "allocation %ld: %ld blocks leaked\n", n, leaked);
      bad = 1;
    }
    if (!run.ok()) bad = 1;
    if (!reached) break;
  }
  std::printf("%s: %ld allocations failed in turn, %s\n", name, n - 1, bad ? "FAILED" : "ok");
  return bad;
}

}  // namespace vexa::test
