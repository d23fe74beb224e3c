// Queue helpers of the `vexa` tool: connecting through the XA switch with an enciphered password,
// receiving a whole packet from its pieces, sending one, and the dead-letter format.
#pragma once

#include <string>
#include <vector>

#include "omraxa.h"
#include "packetop.h"

namespace vexa::tool {

// One queue connection opened through the XA switch, closed with its scope.
class XaQueue {
 public:
  XaQueue() = default;
  ~XaQueue();
  XaQueue(const XaQueue&) = delete;
  XaQueue& operator=(const XaQueue&) = delete;
  // Opens queue on the queue manager (a name, or address:port). The password, if any, comes
  // enciphered from environment variable VEXA_QUEUE_ENCIPHERED and is deciphered by the
  // password library. False with *error set.
  bool Open(const std::string& qmgr, const std::string& queue, const std::string& user, std::string* error);
  ConnectClass* operator->() { return conn_; }
  ConnectClass& conn() { return *conn_; }

 private:
  void* handle_ = nullptr;
  ConnectClass* conn_ = nullptr;
};

// Largest joined packet a receiver accepts (and serve answers with).
constexpr size_t kMaxPacketBytes = 256u << 20;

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
};

enum class Receive { Got = 0, Nothing = 1, Failed = 2, Malformed = 3 };

// Receives one packet: its first piece (of message id firstMsgId when not empty) within waitMs,
// then the rest by message id, group id and piece number. Malformed: what was taken is not a
// packet (bad header, missing or overlong pieces, too large); *error says why and *out keeps
// what was taken. Failed: the queue failed (*error set).
Receive ReceivePacket(ConnectClass& c, int waitMs, ReceivedPacket* out, std::string* error,
                      const std::string& firstMsgId = "");

// What is wrong with a request's packet header ("" when nothing): the header's form (see
// HeaderFormatProblem), serial and service present.
std::string HeaderProblem(const char* raw);

// What is wrong with a queue-manager target, "" when nothing: a name, or address:port with a
// port from 1 to 65535.
std::string TargetProblem(const std::string& target);
// Why a queue manager named qmgr cannot be found, for the line after the queue library's own
// message: the queue-manager file read (OMRAMQ_CONFIG, or the default path) and what is wrong
// with it (it does not exist, cannot be read, has no queue manager of that name, or no DataFile
// for it). "" for an address:port target or a file that names qmgr with its DataFile.
std::string QueueConfigProblem(const std::string& qmgr);

// Builds a packet around a comm-area text and sends it (cut into pieces as needed) to queue,
// with message id msgId (empty: a new one). 0 sent, else the queue's reason code (*error set).
long SendPacket(ConnectClass& c, const std::string& queue, void* handle, std::string* error,
                const std::string& msgId = "");
// Same, for a packet already built (header and body).
long SendPacket(ConnectClass& c, const std::string& queue, const std::string& packet, std::string* error,
                const std::string& msgId = "");

// A dead letter is the original piece behind one text line:
// "VEXADEAD <source queue> <backout count> <reason>\n".
std::string DeadLetterLine(const std::string& queue, int backout, const std::string& reason);
struct DeadLetter {
  std::string queue, reason;
  int backout = 0;
  size_t headerLen = 0;  // the original starts here
};
// False when data does not start with a dead-letter line.
bool ParseDeadLetter(const std::string& data, DeadLetter* out);

// Text of the queue library's last failure on this thread, as " (text)", or "".
std::string QueueErrorText();

}  // namespace vexa::tool
