/* An outside program built against the installed client library. */
#include <stdio.h>
#include <string.h>
#include <vexacall.h>

int main(void) {
  vexacall_client* client = NULL;
  char why[256];
  if (vexacall_open(NULL, "A", "B", NULL, &client, why, sizeof why) != VEXACALL_BAD_ARGUMENT || client) return 1;
  if (strcmp(vexacall_strerror(VEXACALL_NO_SERVER), "no live server reads the request queue") != 0) return 1;
  printf("vexacall consumer: %s\n", why);
  return 0;
}
