// What the benchmarks of `vexa serve` share: the two queue backends of the test fixtures, request
// packets, and a server process started for a benchmark and stopped with its scope.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "omraxa.h"

namespace serve_bench {

enum Backend { kSqlite = 0, kPg = 1 };

// Why the backend cannot be used ("" when it can): the PostgreSQL server of the fixtures did not
// start. For PostgreSQL, it also enciphers the queue password for the server's open string.
std::string BackendProblem(Backend b);

// A request packet for service `service`, with serial BENCH-n and the sample program's fields.
std::string Request(const std::string& service, int n);

// Opens `queue` on the backend's queue manager (QM1 of the SQLite site, or the PostgreSQL server).
bool Connect(ConnectClass& c, Backend b, const char* queue);

// A `vexa serve` process taking requests from requestQueue and answering on answerQueue with
// `workers` workers and the programs given as SERVICE=LIB.so:ENTRY, and the options in extra;
// its log goes to /dev/null. SIGTERM and a wait stop it with its scope.
class Server {
 public:
  Server(Backend b, int workers, const std::string& requestQueue, const std::string& answerQueue,
         const std::vector<std::string>& programs, const std::vector<std::string>& extra = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The sample program's ACCTQRY, as a --program value.
std::string SampleProgram();

}  // namespace serve_bench
