// A business program for the request-path benchmark (libvexa_bench_slow.so): SLOW1MS waits 1 ms,
// as a program waiting on a database or a service would, then answers one field. With it the
// workers of `vexa serve` are the bottleneck, not the queue.
#include <chrono>
#include <thread>

#include "lbmapi.h"

VEXA_PROGRAM(SLOW1MS) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  if (!h) VEXA_Abort(h, 3001, 1, "VEXA_Init: out of memory");
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "slept", "1");
  (void)VEXA_Exit(h);
}
