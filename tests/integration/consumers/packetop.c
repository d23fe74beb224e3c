/* An outside program built against the installed packetop with pkg-config. */
#include <packetop.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  void* op;
  if (VEXAOP_Init(&op) != 0) return 1;
  VEXAOP_BeginWrite(op);
  VEXAOP_SetValueStr(op, "acct", "1001");
  VEXAOP_EndWrite(op);
  char buf[256];
  int len = 0;
  int rc = VEXAOP_GetVEXAPacket(op, buf, sizeof buf, &len);
  VEXAOP_Exit(op);
  if (rc != 0 || len != 126 + (int)strlen("_CA=2.3&acct=1001&")) return 1;
  printf("packetop consumer: %d-byte packet\n", len);
  return 0;
}
