// Queue helpers of the `vexa` tool: connecting through the XA switch with an enciphered password,
// and receiving a whole packet from its pieces.
#pragma once

#include <string>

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

struct ReceivedPacket {
  VEXAPacketHeadCooked head{};  // header of the first piece, EOP of the last
  std::string body;             // the joined comm area
  int pieces = 0;
  std::string msgId;
};

// Receives one packet: its first piece within waitMs, then the rest by piece number.
// 0 received, 1 nothing arrived in time, 2 failed (*error set).
int ReceivePacket(ConnectClass& c, int waitMs, ReceivedPacket* out, std::string* error);

// Builds a packet around a comm-area text and sends it (cut into pieces as needed) to queue.
// 0 sent, else the queue's reason code (*error set).
long SendPacket(ConnectClass& c, const std::string& queue, void* handle, std::string* error);

}  // namespace vexa::tool
