// Every allocation of a packet's main paths fails in turn: writing fields and a result set,
// emitting the packet, parsing it and fetching its rows. Each call must return its documented
// code (or succeed), nothing may throw through the C interface, and nothing may leak.
#include <cstring>

#include "failing_alloc_run.h"
#include "packetop.h"

namespace {

char g_packet[1 << 16];

void Scenario(vexa::test::Run& run) {
  void* w = nullptr;
  if (run.Check("Init", VEXAOP_Init(&w), {1}) != 0) return;
  run.Check("BeginWrite", VEXAOP_BeginWrite(w), {1});
  char acct[] = "1001&=@";
  run.Check("SetValueStr", VEXAOP_SetValueStr(w, "acct", acct), {1});
  run.Check("SetValueInt", VEXAOP_SetValueInt(w, "n", 42), {1});
  run.Check("RsCreate", VEXAOP_RsCreate(w, "rows", 2, "id,memo"), {1, 2});
  char memo[] = "a,b@c";
  for (int i = 1; i <= 3; ++i) {
    run.Check("RsAddRow", VEXAOP_RsAddRow(w), {});
    run.Check("RsSetColByNameInt", VEXAOP_RsSetColByNameInt(w, "id", i), {-3});
    run.Check("RsSetColByIndex", VEXAOP_RsSetColByIndex(w, 2, memo), {-3});
    run.Check("RsSaveRow", VEXAOP_RsSaveRow(w), {1});
  }
  run.Check("RsNewTable", VEXAOP_RsNewTable(w, "more", 1, "x"), {1, 2});
  run.Check("RsAddRow", VEXAOP_RsAddRow(w), {});
  run.Check("RsSetColByIndex", VEXAOP_RsSetColByIndex(w, 1, memo), {-3});
  run.Check("RsSaveRow", VEXAOP_RsSaveRow(w), {1});
  run.Check("EndWrite", VEXAOP_EndWrite(w), {1});
  int len = 0;
  run.Check("GetVEXAPacket", VEXAOP_GetVEXAPacket(w, g_packet, sizeof g_packet, &len), {1});
  run.Check("Exit", VEXAOP_Exit(w), {});

  void* r = nullptr;
  if (run.Check("Init", VEXAOP_Init(&r), {1}) != 0) return;
  if (len > 0) run.Check("PutVEXAPacket", VEXAOP_PutVEXAPacket(r, g_packet, len), {1});
  char value[64];
  run.Check("GetValue", VEXAOP_GetValue(r, "acct", value, 63), {5});
  for (int rc = run.Check("RsOpen", VEXAOP_RsOpen(r), {7, 101}); rc == 0;
       rc = run.Check("RsMore", VEXAOP_RsMore(r), {1, 7, 101})) {
    while (run.Check("RsFetchRow", VEXAOP_RsFetchRow(r), {1, 4, 5}) == 0)
      run.Check("RsGetColByIndex", VEXAOP_RsGetColByIndex(r, 1, value, 63), {});
  }
  run.Check("Exit", VEXAOP_Exit(r), {});
}

}  // namespace

int main() { return vexa::test::FailEachAllocation("packetop", Scenario); }
