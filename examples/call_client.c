/* Calls a service that `vexa serve` runs, with the client library (vexacall) and the packet
 * library: several requests in flight on one client, each answer read as it comes.
 *
 *   call_client QMGR REQUEST-QUEUE ANSWER-QUEUE SERVICE NAME=VALUE ... [-- NAME=VALUE ...]
 *
 * Each group of fields (groups are parted by --) is one request; all are sent first, then the
 * answers are waited for, and each answer's fields are printed.
 * Exit status: 0 every answer good, 1 an error answer or a failed call, 2 bad arguments. */
#include <packetop.h>
#include <stdio.h>
#include <string.h>
#include <vexacall.h>

#define MAX_CALLS 16

/* Prints every field of an answer (the ones the packet library keeps to itself start with _). */
static void PrintAnswer(const vexacall_answer* a) {
  void* h = NULL;
  if (VEXAOP_Init(&h) != 0) return;
  VEXAOP_SetCommArea(h, a->comm_area);
  for (int i = 1; i <= VEXAOP_GetValueNum(h); ++i) {
    char name[64] = "", value[512] = "";
    if (VEXAOP_GetValueAndNameByIndex(h, i, name, sizeof name, value, sizeof value) == 0 && name[0] != '_')
      printf("  %s = %s\n", name, value);
  }
  VEXAOP_Exit(h);
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s QMGR REQUEST-QUEUE ANSWER-QUEUE SERVICE NAME=VALUE ... [-- NAME=VALUE ...]\n", argv[0]);
    return 2;
  }
  char why[512];
  vexacall_client* client = NULL;
  if (vexacall_open(argv[1], argv[2], argv[3], NULL, &client, why, sizeof why) != VEXACALL_OK) {
    fprintf(stderr, "cannot open the client: %s\n", why);
    return 1;
  }
  vexacall_call* calls[MAX_CALLS];
  int n = 0, status = 0;
  for (int i = 5; i <= argc && n < MAX_CALLS; ++i) {
    /* One request per group of fields: written, sent, and left to the library. */
    void* req = NULL;
    VEXAOP_Init(&req);
    VEXAOP_BeginWrite(req);
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
      char name[64];
      const char* eq = strchr(argv[i], '=');
      if (!eq || eq == argv[i] || (size_t)(eq - argv[i]) >= sizeof name) {
        fprintf(stderr, "'%s' is not NAME=VALUE\n", argv[i]);
        VEXAOP_Exit(req);
        vexacall_close(client);
        return 2;
      }
      memcpy(name, argv[i], (size_t)(eq - argv[i]));
      name[eq - argv[i]] = '\0';
      VEXAOP_SetValueStr(req, name, eq + 1);
    }
    VEXAOP_EndWrite(req);
    int rc = vexacall_start(client, argv[4], req, 30000, 0, &calls[n]);
    VEXAOP_Exit(req);
    if (!calls[n]) break; /* out of memory */
    if (rc != VEXACALL_PENDING) fprintf(stderr, "request %d not sent: %s\n", n + 1, vexacall_why(calls[n]));
    ++n;
  }
  for (int k = 0; k < n; ++k) {
    int rc = vexacall_wait(calls[k], -1);
    const vexacall_answer* a = vexacall_answer_of(calls[k]);
    printf("answer %d: %s\n", k + 1, vexacall_why(calls[k]));
    if (a) PrintAnswer(a);
    if (rc != VEXACALL_OK) status = 1;
    vexacall_free(calls[k]);
  }
  vexacall_close(client);
  return status;
}
