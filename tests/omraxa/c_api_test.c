/* Compiled as C: the C entry points of omraxa.h are usable from C and link without C++ name
 * mangling. A separate program from the C++ tests so nothing C++ leaks into the check. */
#include <stdio.h>
#include <string.h>

#include "omraxa.h"

static int Check(int ok, const char* what) {
  if (!ok) fprintf(stderr, "failed: %s\n", what);
  return ok ? 0 : 1;
}

int main(void) {
  int failures = 0;
  void* handle = NULL;
  const VEXA_xa_switch_t* sw = VEXA_OMRAXA();
  failures += Check(sw == &omraswitch, "VEXA_OMRAXA returns the switch");
  failures += Check(strcmp(sw->name, "OMRA Offer") == 0, "switch name");
  failures += Check(sw->xa_init_entry == omra_OnePhaseInit, "init entry");
  failures += Check(omra_open(NULL, "QM,Q,,", 1, 0) == OMRA_XAER_INVAL, "null handle refused");
  failures += Check(omra_OnePhaseInit(&handle) == 0 && handle != NULL, "init creates a handle");
  failures += Check(omra_setopt(handle, "sendtime=5,receivetime=10", "") == 0, "option list");
  failures += Check(omra_close(handle, "", 1, 0) == 0, "close of a handle never opened");
  failures += Check(omra_OnePhaseExit(handle) == 0, "exit frees the handle");
  failures += Check(omra_OnePhaseExit(NULL) == 1, "exit of a null handle");
  return failures == 0 ? 0 : 1;
}
