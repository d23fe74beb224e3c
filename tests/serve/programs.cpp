// Business programs for the tests of `vexa serve`, each misbehaving in one way on request.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "lbmapi.h"

namespace {

std::string Field(LBMHANDLE h, const char* name) {
  char v[4097] = "";
  VEXA_GetValue(h, name, v);
  return v;
}

// Answers the request's "n" and the worker's pid.
void Answer(LBMHANDLE h, const std::string& n) {
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "n", n.c_str());
  VEXA_SetValue(h, "pid", std::to_string(getpid()).c_str());
  VEXA_Exit(h);
}

[[noreturn]] void Forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

// ECHO: sleeps "ms" milliseconds and answers "n". With "started", only the first run sleeps: it
// makes that file first, so a test knows the request is under way.
VEXA_PROGRAM(ECHO) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  std::string started = Field(h, "started");
  bool first = started.empty() || access(started.c_str(), F_OK) != 0;
  if (!started.empty() && first) std::ofstream(started) << getpid();
  int ms = std::atoi(Field(h, "ms").c_str());
  if (ms > 0 && first) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  Answer(h, Field(h, "n"));
}

// CRASH: a segmentation fault, unless the file named by "heal" exists.
VEXA_PROGRAM(CRASH) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  std::string heal = Field(h, "heal");
  if (heal.empty() || access(heal.c_str(), F_OK) != 0) raise(SIGSEGV);
  Answer(h, Field(h, "n"));
}

// LOOP: never ends.
VEXA_PROGRAM(LOOP) {
  VEXA_Init(pLBMCA);
  Forever();
}

// ROLLBACK: rolls its unit of work back, then answers.
VEXA_PROGRAM(ROLLBACK) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  VEXA_RollBack(h);
  Answer(h, Field(h, "n"));
}

// LOCKLOOP: takes bytes 100..107 of the common work area, then never ends.
VEXA_PROGRAM(LOCKLOOP) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  if (VEXA_LockCwa(h, 100, 8) != 0) VEXA_Abort(h, 7, 1, "lock failed");
  Forever();
}

// LOCKED: takes the same bytes (waiting for them), releases them and answers.
VEXA_PROGRAM(LOCKED) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  if (VEXA_LockCwa(h, 100, 8) != 0) VEXA_Abort(h, 7, 1, "lock failed");
  VEXA_UnLockCwa(h, 100, 8);
  Answer(h, Field(h, "n"));
}

// FORK: starts a child that lives on after it (for "secs" seconds; its pid written to the file
// named by "child"), then never ends.
VEXA_PROGRAM(FORK) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  std::string child = Field(h, "child");
  int secs = std::atoi(Field(h, "secs").c_str());
  pid_t pid = fork();
  if (pid == 0) {
    sleep(static_cast<unsigned>(secs));
    _exit(0);
  }
  std::ofstream(child + ".tmp") << pid;
  std::rename((child + ".tmp").c_str(), child.c_str());
  Forever();
}

// BIG: answers a field of "size" bytes.
VEXA_PROGRAM(BIG) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  std::string big(static_cast<size_t>(std::atol(Field(h, "size").c_str())), 'x');
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "big", big.c_str());
  VEXA_Exit(h);
}

// ENV: answers "seen" with the names of the queue's secrets (and of the service manager's
// socket) that the program can read.
VEXA_PROGRAM(ENV) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  std::string seen;
  for (const char* name : {"VEXACRYPT_SECRET", "VEXACRYPT_SECRET_FILE", "VEXA_QUEUE_ENCIPHERED", "VEXA_QUEUE_PASSWORD",
                           "PGPASSWORD", "VEXA_SERVE_WORKER", "NOTIFY_SOCKET", "WATCHDOG_USEC"})
    if (std::getenv(name)) seen += std::string(seen.empty() ? "" : ",") + name;
  VEXA_BeginWrite(h);
  VEXA_SetValue(h, "seen", seen.empty() ? "none" : seen.c_str());
  VEXA_SetValue(h, "path", std::getenv("PATH") ? "kept" : "lost");
  VEXA_Exit(h);
}

// CHATTY: logs a line, writes one to stdout and one to stderr, then "bulk" more bytes of output
// (beyond what the server keeps of one request), and answers.
VEXA_PROGRAM(CHATTY) {
  LBMHANDLE h = VEXA_Init(pLBMCA);
  VEXA_PrintStatus(h, "checking account %s", Field(h, "n").c_str());
  std::printf("printed on stdout\n");
  std::fprintf(stderr, "written on stderr\x1b[31m\n");
  std::string bulk(static_cast<size_t>(std::atol(Field(h, "bulk").c_str())), 'b');
  if (!bulk.empty()) std::fwrite(bulk.data(), 1, bulk.size(), stdout);
  Answer(h, Field(h, "n"));
}
