// Test fixtures of the queue connector: a queue-manager file over SQLite databases in a
// temporary folder, a real PostgreSQL server started on a loopback port, and VEXA packets.
#pragma once
#include <chrono>
#include <string>
#include <thread>

namespace omraxa_test {

// Folder holding omramq.ini (queue managers QM1, QM2) and their databases; OMRAMQ_CONFIG points
// at the file. Created once per process.
const std::string& SqliteSite();

// A PostgreSQL server started for this process on 127.0.0.1 (stopped at exit), with the role
// PgUser() / PgPassword() and its own database. Empty host on failure (see PgError()).
struct PgServer {
  std::string host;
  std::string port;
};
const PgServer& Pg();
// True when the PostgreSQL server programs are installed.
bool PgInstalled();
// A second server like Pg() that also serves TLS with the given certificate and key (PEM files,
// copied into its folder), started by the first call (later calls return that server). Empty
// host on failure (see PgTlsError()).
const PgServer& PgTls(const std::string& certFile, const std::string& keyFile);
const std::string& PgTlsError();
// Restarts the PostgreSQL server (a fast shutdown: its sessions are ended), as an operator does
// for an upgrade; true once it accepts connections again.
bool RestartPg();
const char* PgUser();
const char* PgPassword();
const std::string& PgError();

// A version-1 packet: header with the given password field, then `bodyLen` body bytes of a
// pattern seeded by `seed`. The header's length field holds the body length (5 digits).
std::string MakePacket(long bodyLen, int seed, const char* password = "secret12");
// Body byte i of the pattern.
char PatternByte(long i, int seed);

// Starts fn in a child process (killed after timeoutSeconds); returns its pid.
int StartChild(int (*fn)(void*), void* arg, int timeoutSeconds = 120);
// Waits for a child; returns its exit status (fn's result), or -1 when it was killed.
int WaitChild(int pid);

// Polls cond every 10 ms until it holds (true) or limitMs pass (false).
template <class F>
bool WaitFor(F cond, int limitMs = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace omraxa_test
