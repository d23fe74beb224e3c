// vexaserve: the transaction server engine behind `vexa serve`, and the request protocol it
// shares with its callers. A request is a packet cut into pieces on a queue of the queue
// library; the server takes it, runs the business program named for its service in a worker
// process and puts the answer, all under one unit of work.
//
// Threads: XaQueue and ReceivePacket are used by one thread at a time per connection; every
// other function may be called from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "omraxa.h"
#include "packetop.h"

#if defined(__GNUC__)
#define VEXASERVE_API __attribute__((visibility("default")))
#else
#define VEXASERVE_API
#endif

namespace vexa::host {
class Host;
}

namespace vexa::serve {

// ---- Text and packets

// Text safe to print on a terminal: control bytes (below 0x20, and 0x7f) as \xNN.
VEXASERVE_API std::string Escaped(std::string_view text);

// A packet handle of the packet library, released with its scope.
struct Handle {
  void* h = nullptr;
  Handle() { VEXAOP_Init(&h); }
  ~Handle() { VEXAOP_Exit(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Largest joined packet a receiver accepts (and the server answers with).
constexpr size_t kMaxPacketBytes = 256u << 20;

// What is wrong with the form of a 126-byte header, "" when nothing: digits where the header
// keeps numbers (the field and the byte named), a version of 1 or 2, a parity of 0 to 254.
VEXASERVE_API std::string HeaderFormatProblem(const char* raw);
// What is wrong with a request's packet header ("" when nothing): the header's form (see
// HeaderFormatProblem), serial and service present.
VEXASERVE_API std::string HeaderProblem(const char* raw);

// ---- The queue

// One queue connection opened through the XA switch, closed with its scope.
class VEXASERVE_API XaQueue {
 public:
  XaQueue() = default;
  ~XaQueue();
  XaQueue(const XaQueue&) = delete;
  XaQueue& operator=(const XaQueue&) = delete;
  // Opens queue on the queue manager (a name, or address:port). The password, if any, comes
  // enciphered from environment variable VEXA_QUEUE_ENCIPHERED and is deciphered by the
  // password library. False with *error set (naming what is wrong with the queue-manager file
  // when that is why). A connection whose open failed may be opened again.
  bool Open(const std::string& qmgr, const std::string& queue, const std::string& user, std::string* error);
  ConnectClass* operator->() { return conn_; }
  ConnectClass& conn() { return *conn_; }

 private:
  void* handle_ = nullptr;
  ConnectClass* conn_ = nullptr;
};

// Why a queue manager named qmgr cannot be found, for the line after the queue library's own
// message: the queue-manager file read (OMRAMQ_CONFIG, or the default path) and what is wrong
// with it (it does not exist, cannot be read, has no queue manager of that name, or no DataFile
// for it). "" for an address:port target or a file that names qmgr with its DataFile.
VEXASERVE_API std::string QueueConfigProblem(const std::string& qmgr);

// Text of the queue library's last failure on this thread, as " (text)", or "".
VEXASERVE_API std::string QueueErrorText();

// Messages on queue `name` of connection h (a queue not opened by it), or -1 with *reason set to
// the queue library's reason code (OMRA_RC_UNKNOWN_OBJECT: no such queue).
VEXASERVE_API int QueueDepth(OMRA_HCONN h, const std::string& name, int* reason);

struct ReceivedPacket {
  VEXAPacketHeadCooked head{};  // header of the first piece, EOP of the last
  std::string body;             // the joined comm area
  int pieces = 0;
  std::string msgId, groupId;
  int backout = 0;      // backout count of the first piece
  int lifetimeMs = -1;  // what is left of the first piece's lifetime; -1: none
  // What was taken, for the dead-letter queue: each piece's 126-byte header and body length
  // (its body lies in `body`), and the raw bytes of a piece that was not a packet piece.
  std::vector<std::string> heads;
  std::vector<size_t> bodyLens;
  std::string badPiece;
  int failReason = 0;  // the queue's reason code when the receive Failed
};

enum class Receive { Got = 0, Nothing = 1, Failed = 2, Malformed = 3 };

// Bounds of one packet in pieces: a sender cannot make a receiver hold more, or wait longer.
struct PacketLimits {
  int maxPieces = 100000;
  size_t maxBytes = kMaxPacketBytes;  // of the joined comm area
  // From the first piece to the last, at most this long (and no longer than what is left of the
  // first piece's lifetime); 0: only the wait for each next piece (5 s) bounds it.
  int assemblyMs = 30000;
};

// Receives one packet: its first piece (of message id firstMsgId when not empty) within waitMs,
// then the rest by message id, group id and piece number (the correlation id), each piece copied
// once. Malformed: what was taken is not a packet (bad header, missing or overlong pieces, more
// pieces or bytes than the limits, pieces still missing when the assembly time is over); *error
// says why and *out keeps what was taken. Failed: the queue failed (*error set).
VEXASERVE_API Receive ReceivePacket(ConnectClass& c, int waitMs, ReceivedPacket* out, std::string* error,
                                    const std::string& firstMsgId = "", const PacketLimits& limits = {});

// Builds a packet around a comm-area text and sends it (cut into pieces as needed) to queue,
// with message id msgId (empty: a new one). 0 sent, else the queue's reason code (*error set).
VEXASERVE_API long SendPacket(ConnectClass& c, const std::string& queue, void* handle, std::string* error,
                              const std::string& msgId = "");
// Same, for a packet already built (header and body).
VEXASERVE_API long SendPacket(ConnectClass& c, const std::string& queue, std::string_view packet, std::string* error,
                              const std::string& msgId = "");

// A unique message id (24 characters): random per process, then a counter.
VEXASERVE_API std::string NewMessageId();

// Takes back the pieces of request msgId from queue when no server has taken its first piece:
// true when it was withdrawn, false when a server has it (or the queue failed).
VEXASERVE_API bool Withdraw(ConnectClass& c, const std::string& queue, const std::string& msgId);

// ---- Presence: a running server keeps a record on the presence queue of its queue manager,
// renewed every kPresenceBeatMs and expiring kPresenceLifeMs after its last renewal, so a caller
// can tell at once that no live server reads a request queue.

inline constexpr char kPresenceQueue[] = "VEXA.SERVERS";
inline constexpr int kPresenceBeatMs = 1000;
inline constexpr int kPresenceLifeMs = 3000;

// Puts record number seq of server id (a message id) reading requestQueue and removes record
// seq - 1. detail ("key=value" words, no newline) follows the record's pid. 0, or the queue's
// reason code (*error set).
VEXASERVE_API long AnnouncePresence(ConnectClass& c, const std::string& id, long seq, const std::string& requestQueue,
                                    std::string* error, const std::string& detail = "");
// Removes every record of server id.
VEXASERVE_API void EndPresence(ConnectClass& c, const std::string& id);
// 1 a live server reads requestQueue, 0 none does, -1 the queue failed (*error set).
VEXASERVE_API int ServerPresent(ConnectClass& c, const std::string& requestQueue, std::string* error);
// The live records of requestQueue's servers, each as its "key=value" words after the queue (pid
// and what the server tells of itself: host, workers, busy, taken). Their number, or -1 when the
// queue failed (*error set).
VEXASERVE_API int LiveServers(ConnectClass& c, const std::string& requestQueue,
                              std::vector<std::map<std::string, std::string>>* servers, std::string* error);

// A dead letter is the original piece behind one text line:
// "VEXADEAD <source queue> <backout count> <reason>\n".
VEXASERVE_API std::string DeadLetterLine(const std::string& queue, int backout, const std::string& reason);
struct DeadLetter {
  std::string queue, reason;
  int backout = 0;
  size_t headerLen = 0;  // the original starts here
};
// False when data does not start with a dead-letter line.
VEXASERVE_API bool ParseDeadLetter(const std::string& data, DeadLetter* out);

// ---- The server

// How much the server logs: errors only, also one line per request and the start and the end,
// or also the detail of every step.
enum LogLevel { kLogErrors = 0, kLogRequests = 1, kLogDetail = 2 };

// Error numbers (_ERRNO) of the server's own answers.
enum ServerError {
  kNoProgram = -1,
  kCrashed = -2,
  kTimedOut = -3,
  kRolledBack = -4,
  kAnswerTooLarge = -5,
  kBackedOutTooOften = -6,
};

struct ServerConfig {
  std::string qmgr, requestQueue, answerQueue, deadQueue, user;
  std::map<std::string, std::string> programs;  // service -> LIB.so:ENTRY ("" = any other service)
  std::string cwaName;                          // the common work area; "": the host's default
  int workers = 1;
  int timeoutSeconds = 30;  // 0 = no time-out of the server's own (the request's lifetime holds)
  int maxBackouts = 3;
  size_t maxAnswer = kMaxPacketBytes;
  int expirySeconds = 600;      // 0 = answers never expire
  PacketLimits requestLimits;   // pieces, bytes and assembly time of one request
  int count = -1;               // requests to take before stopping; -1 = no limit
  int idleSeconds = 0;          // 0 = never stop for idleness
  int logLevel = kLogRequests;  // LogLevel
  // The arguments this program was started with, after its name: a worker is this program
  // started again with them, and must come to Server::Run with the same configuration.
  std::vector<std::string> args;
  bool jsonLog = false;  // the log as one JSON object a line instead of text
  // GET /metrics and GET /health over HTTP on this address (an IPv4 or IPv6 address) and port
  // (0: one the system chooses); -1: none.
  std::string metricsHost = "127.0.0.1";
  int metricsPort = -1;
};

// The server of one configuration: its programs are loaded, then it runs.
class VEXASERVE_API Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads every program. False with *error when one cannot be loaded or names no entry point.
  bool Load(std::string* error);
  // Opens the common work area (made when it does not exist). In a worker process the server
  // started, it then serves the server and does not return. Otherwise it catches SIGINT and
  // SIGTERM, opens a queue connection and starts a worker for each of config.workers, and
  // serves until the count, idleness, a queue failure or a signal stops it, logging on stdout
  // (failures of its own on stderr). Returns the exit status: 0, 1 (*error set when it could not start, and
  // a work area it made is removed again), or 128 + signal when a second signal stopped it.
  int Run(std::string* error);

 private:
  ServerConfig config_;
  std::map<std::string, std::string> entries_;  // service -> entry point, once loaded
  std::unique_ptr<vexa::host::Host> host_;
};

}  // namespace vexa::serve
