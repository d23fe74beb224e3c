/* quote_watch: prints live quotes from a quote server with libluvocli until SIGINT or SIGTERM.
 *
 *   QUOTE_PASSWORD=secret quote_watch HOST PORT USER INSTRUMENTS
 *
 * INSTRUMENTS is a list of pool keys, a market code followed by an instrument id, separated by
 * commas (for example Scu2409,Sal2409). The login password is read from the environment variable
 * QUOTE_PASSWORD (empty when unset), not from the command line, where other users could read it.
 * Each quote the server pushes is printed as one line; status messages of the library go to
 * standard error. Ctrl-C (SIGINT) or SIGTERM ends the watch: exit status 0. When the library
 * gives up reconnecting, the watch ends with exit status 1.
 *
 * Build against an installed tree:
 *   cc -std=c11 quote_watch.c -o quote_watch $(pkg-config --cflags --libs luvocli)
 *
 * The library's functions return 0 on success and -1 on failure.
 */
#define _POSIX_C_SOURCE 200809L /* sigaction, pipe */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <luvocli.h>

/* The signal handler only sets the flag and writes one byte into the pipe; the main thread
 * sleeps in read() on the other end. Library calls are never made from a signal handler. */
static volatile sig_atomic_t g_signal = 0;
static int g_wake[2] = {-1, -1};

static void Wake(char why) {
  int saved = errno;
  if (write(g_wake[1], &why, 1) < 0) {
    /* the pipe is full: the main thread has bytes to read already */
  }
  errno = saved;
}

static void OnSignal(int sig) {
  g_signal = sig;
  Wake('s');
}

/* Status messages, on the library's callback thread. Codes: 0 information, 16 reconnected,
 * 32 log line, 255 receive thread ended, negative: a failure (luvocli.h). */
static int OnStatus(int code, const char* text, void* user) {
  (void)user;
  if (code != 32) fprintf(stderr, "[%d] %s\n", code, text);
  if (code == 255) Wake('e'); /* the library gave up reconnecting (or the watch is ending) */
  return 0;
}

/* Quotes, on the library's callback thread: count records of 447 bytes, valid only during the
 * call. The records are packed, so each is copied out before its fields are read. */
static int OnQuotes(const char* data, int count, void* user) {
  (void)user;
  for (int i = 0; i < count; ++i) {
    tagInfoQuot q;
    memcpy(&q, data + (size_t)i * sizeof q, sizeof q);
    if (q.cMarket == '@' && strcmp(q.szInstrumentId, "DELALL") == 0) {
      printf("all quotes cleared by the server\n");
      continue;
    }
    printf("%c%s last %.2f bid %.2f x %d ask %.2f x %d volume %.0f time %06d.%03d\n", q.cMarket, q.szInstrumentId,
           q.dLastPrice, q.Bid[0].dPrice, (int)q.Bid[0].nVolume, q.Ask[0].dPrice, (int)q.Ask[0].nVolume, q.dVolume,
           (int)q.nUpdateTime, (int)q.nUpdateMillisec);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: QUOTE_PASSWORD=... %s HOST PORT USER INSTRUMENTS\n", argv[0]);
    return 2;
  }
  char* end = NULL;
  long port = strtol(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || port < 1 || port > 65535) {
    fprintf(stderr, "PORT must be a number from 1 to 65535\n");
    return 2;
  }
  const char* password = getenv("QUOTE_PASSWORD");
  setvbuf(stdout, NULL, _IOLBF, 0); /* one line at a time, also into a pipe or file */

  /* The self-pipe and the handlers come first: a signal may arrive while InitComm waits. */
  if (pipe(g_wake) != 0) {
    perror("pipe");
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, NULL) != 0 || sigaction(SIGTERM, &sa, NULL) != 0) {
    perror("sigaction");
    return 1;
  }

  /* Settings: callbacks, the server's address (kind 0), the login. Each returns 0 or -1. */
  if (SetOnErr(OnStatus, NULL) != 0 || SetOnFtmdRecv(OnQuotes, NULL) != 0 || SetLinkParam(0, argv[1], (int)port) != 0 ||
      SetLogInfo(argv[3], password ? password : "") != 0) {
    fprintf(stderr, "the client refused its settings\n");
    return 1;
  }
  /* InitComm starts the library's threads and blocks until the first login succeeded (0) or
   * every address failed (-1). */
  if (InitComm() != 0) {
    fprintf(stderr, "cannot log in to %s:%ld\n", argv[1], port);
    ExitComm();
    return 1;
  }
  fprintf(stderr, "connected to %s\n", GetConnAddr());
  /* The pooled quotes of the instruments arrive at once, then every change the server pushes. */
  if (AddSubScribe(argv[4]) != 0) {
    fprintf(stderr, "cannot subscribe to %s\n", argv[4]);
    ExitComm();
    return 1;
  }

  /* Sleep until a signal or the end of the receive thread writes into the pipe. */
  char why = 0;
  while (why == 0) {
    ssize_t n = read(g_wake[0], &why, 1);
    if (n < 0 && errno != EINTR) {
      perror("read");
      why = 'x';
    }
  }
  ExitComm(); /* stops the receive thread; the callback thread ends when the library unloads */
  if (why != 's') {
    fprintf(stderr, "the connection to %s:%ld was lost\n", argv[1], port);
    return 1;
  }
  fprintf(stderr, "stopped by signal %d\n", (int)g_signal);
  return 0;
}
