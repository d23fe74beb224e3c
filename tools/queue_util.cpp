// Queue helpers of the `vexa` tool.
#include "queue_util.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace vexa::tool {

namespace {
constexpr int kMaxPieces = 100000;
constexpr size_t kMaxPacketBytes = 256u << 20;  // a joined packet larger than this is refused
constexpr int kRestOfPacketWaitMs = 5000;  // the rest of a packet is already on its way

std::string LastError(ConnectClass& c) {
  char text[200] = "";
  long code = c.GetLastError(text, sizeof text);
  return "reason " + std::to_string(code) + ": " + text;
}
}  // namespace

XaQueue::~XaQueue() {
  if (!handle_) return;
  const VEXA_xa_switch_t* sw = VEXA_OMRAXA();
  sw->xa_close_entry(handle_, "", 0, 0);
  sw->xa_exit_entry(handle_);
}

bool XaQueue::Open(const std::string& qmgr, const std::string& queue, const std::string& user, std::string* error) {
  const VEXA_xa_switch_t* sw = VEXA_OMRAXA();
  if (sw->xa_init_entry(&handle_) != 0 || !handle_) {
    *error = "cannot create the queue connection";
    return false;
  }
  conn_ = static_cast<ConnectClass*>(handle_);
  const char* enciphered = std::getenv("VEXA_QUEUE_ENCIPHERED");
  std::string open = qmgr + "," + queue + "," + user + "," + (enciphered ? enciphered : "");
  int rc = sw->xa_open_entry(handle_, open.c_str(), 0, 0);
  if (rc != 0) {
    *error = "cannot open " + queue + " on " + qmgr + " (xa_open " + std::to_string(rc) + ", " + LastError(*conn_) + ")";
    return false;
  }
  return true;
}

int ReceivePacket(ConnectClass& c, int waitMs, ReceivedPacket* out, std::string* error) {
  // The connection's correlation id also numbers the pieces of the next send: put it back.
  struct ResetCorrelId {
    ConnectClass& c;
    ~ResetCorrelId() { c.SetCorrelId(-1); }
  } reset{c};
  std::vector<char> buf(OMRA_MAX_MSG_LEN + 1);
  *out = ReceivedPacket();
  c.SetWaitTime(waitMs);
  for (int k = 0; k < kMaxPieces; ++k) {
    c.SetCorrelId(k);
    long len = 0;
    long cc = c.Recv(buf.data(), OMRA_MAX_MSG_LEN, &len, k == 0 ? "" : out->msgId.c_str());
    if (cc != 0) {
      if (k == 0 && c.GetLastError() == 0) return 1;
      *error = k ? "packet incomplete after piece " + std::to_string(k - 1) + " (" + LastError(c) + ")"
                 : "receive failed (" + LastError(c) + ")";
      return 2;
    }
    if (len > OMRA_MAX_MSG_LEN) {
      *error = "piece " + std::to_string(k) + " is longer than the receive buffer";
      return 2;
    }
    if (len < VEXA_PACKET_HEAD_SIZE) {
      *error = "piece " + std::to_string(k) + " is shorter than a packet header";
      return 2;
    }
    VEXAPacketHeadCooked h;
    PacketHeadRaw2Cooked(&h, reinterpret_cast<const VEXAPacketHeadRaw*>(buf.data()));
    if (k == 0) {
      out->msgId = c.GetMsgID();
      out->head = h;
    }
    size_t bodyLen = static_cast<size_t>(len - VEXA_PACKET_HEAD_SIZE);
    if (out->body.size() + bodyLen > kMaxPacketBytes) {
      *error = "packet larger than " + std::to_string(kMaxPacketBytes >> 20) + " MiB";
      return 2;
    }
    out->body.append(buf.data() + VEXA_PACKET_HEAD_SIZE, bodyLen);
    out->pieces = k + 1;
    if (h.EOP & 1) {
      out->head.EOP = h.EOP;
      return 0;
    }
    c.SetWaitTime(kRestOfPacketWaitMs);
  }
  *error = "packet has too many pieces";
  return 2;
}

long SendPacket(ConnectClass& c, const std::string& queue, void* handle, std::string* error) {
  std::vector<char> packet(static_cast<size_t>(VEXAOP_GetVEXAPacketLen(handle)) + 1);
  int len = 0;
  VEXAOP_GetVEXAPacket(handle, packet.data(), static_cast<int>(packet.size()), &len);
  c.SetCorrelId(-1);  // pieces numbered from 0
  long rc = c.Send(queue.c_str(), packet.data(), len, "", 0);
  if (rc != 0) *error = "send to " + queue + " failed (" + LastError(c) + ")";
  return rc;
}

}  // namespace vexa::tool
