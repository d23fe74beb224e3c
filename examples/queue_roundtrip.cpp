// queue_roundtrip: sends a VEXA packet through the message queue with ConnectClass (libomraxa)
// and receives it back.
//
//   queue_roundtrip QMGR QUEUE
//
// QMGR is a queue-manager name of the file that OMRAMQ_CONFIG names (see omraxa/README.md), for
// example:
//   [QMgr]
//   QMgrName = QM1
//   DataFile = qm1.db
// The packet is built with libpacketop and is large enough to travel as several queue messages
// (pieces of 4 KB). The program receives the pieces, joins them, parses the packet, prints it,
// and exits with 0 when it equals what was sent.
//
// Build against an installed tree (pkg-config adds libomramq, the queue client library that
// ConnectClass sits on):
//   c++ -std=c++20 queue_roundtrip.cpp -o queue_roundtrip $(pkg-config --cflags --libs omraxa packetop)
//
// ConnectClass reports success as bool (Open) or as a long (Send: 0 or a reason code; Recv: the
// completion code, 0 ok); GetLastError gives the code and text of the last failure.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <omraxa.h>
#include <packetop.h>

namespace {

constexpr int kRows = 300;                                 // enough rows for several 4 KB pieces
constexpr int kHeadSize = VEXA_PACKET_HEAD_SIZE;           // every piece starts with a copy of the header
constexpr size_t kEop = offsetof(VEXAPacketHeadRaw, EOP);  // end mark: odd on the last piece
constexpr long kPieceMax = 32000;                          // the largest piece: header + 31874 body bytes

void Report(ConnectClass& q, const char* what) {
  char text[200];
  long code = q.GetLastError(text, sizeof text);
  std::fprintf(stderr, "%s failed: code %ld: %s\n", what, code, text);
}

// The row texts, the same when written and when checked.
std::string Memo(int row) { return "payment " + std::to_string(row) + ", ref & note"; }

// Builds the packet: a service name, one field and a result set. Empty on failure.
std::string BuildPacket() {
  void* op = nullptr;
  if (VEXAOP_Init(&op) != 0) return {};
  bool ok = VEXAOP_BeginWrite(op) == 0 && VEXAOP_SetSystemParam(op, VEXA_PARAM_SERVICE_NAME, "ECHO") == 0 &&
            VEXAOP_SetValueInt(op, "rows", kRows) == 0 && VEXAOP_RsCreate(op, "payments", 2, "seq,memo") == 0;
  for (int r = 1; ok && r <= kRows; ++r) {
    ok = VEXAOP_RsAddRow(op) == 0 && VEXAOP_RsSetColByNameInt(op, "seq", r) == 0 &&
         VEXAOP_RsSetColByName(op, "memo", Memo(r).c_str()) == 0 && VEXAOP_RsSaveRow(op) == 0;
  }
  ok = ok && VEXAOP_EndWrite(op) == 0;
  std::string packet;
  if (ok) {
    packet.resize(static_cast<size_t>(VEXAOP_GetVEXAPacketLen(op)) + 1);  // room for the terminator
    int len = 0;
    ok = VEXAOP_GetVEXAPacket(op, packet.data(), static_cast<int>(packet.size()), &len) == 0;
    packet.resize(ok ? static_cast<size_t>(len) : 0);
  }
  VEXAOP_Exit(op);
  return packet;
}

// Receives the packet sent with message id msgId: piece k is the message with that id and
// correlation id k. Joins the bodies behind the first header. Empty on failure.
std::string ReceivePacket(ConnectClass& q, const std::string& msgId, int* pieces) {
  std::vector<char> buf(kPieceMax + 1);
  std::string packet;
  for (int k = 0; k < 100000; ++k) {
    q.SetCorrelId(k);
    long len = 0;
    // Recv: 0 a message; 2 failed (GetLastError() 0 means only that nothing came in time).
    if (q.Recv(buf.data(), kPieceMax, &len, msgId.c_str()) != 0) {
      if (q.GetLastError() != 0)
        Report(q, "Recv");
      else
        std::fprintf(stderr, "piece %d did not arrive\n", k);
      return {};
    }
    if (len < kHeadSize || len > kPieceMax) {
      std::fprintf(stderr, "piece %d has %ld bytes: not a packet piece\n", k, len);
      return {};
    }
    if (k == 0) packet.assign(buf.data(), kHeadSize);
    packet.append(buf.data() + kHeadSize, static_cast<size_t>(len - kHeadSize));
    if ((buf[kEop] - '0') & 1) {
      *pieces = k + 1;
      return packet;
    }
  }
  return {};
}

// Parses the packet, prints it and compares it with what BuildPacket wrote: true when equal.
bool PrintAndCheck(const std::string& packet) {
  void* op = nullptr;
  if (VEXAOP_Init(&op) != 0) return false;
  bool ok = VEXAOP_PutVEXAPacket(op, packet.data(), static_cast<int>(packet.size())) == 0;
  char service[16] = "";
  int rows = 0;
  ok = ok && VEXAOP_GetSystemParam(op, VEXA_PARAM_SERVICE_NAME, service, sizeof service) == 0 &&
       VEXAOP_GetValueInt(op, "rows", &rows) == 0 && VEXAOP_RsOpen(op) == 0;
  std::printf("service %s, rows = %d\n", service, rows);
  ok = ok && std::strcmp(service, "ECHO") == 0 && rows == kRows;
  int fetched = 0, rc = 0;
  while (ok && (rc = VEXAOP_RsFetchRow(op)) == 0) {  // 0 a row, 1 no more rows
    int seq = 0;
    char memo[128] = "";
    ok = VEXAOP_RsGetColByNameInt(op, "seq", &seq) == 0 &&
         VEXAOP_RsGetColByName(op, "memo", memo, static_cast<int>(sizeof memo) - 1) == 0;
    ++fetched;
    if (fetched <= 2 || fetched == kRows) std::printf("  %d | %s\n", seq, memo);
    if (fetched == 3) std::printf("  ...\n");
    ok = ok && seq == fetched && Memo(fetched) == memo;
  }
  VEXAOP_Exit(op);
  return ok && rc == 1 && fetched == kRows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s QMGR QUEUE   (OMRAMQ_CONFIG names the queue-manager file)\n", argv[0]);
    return 2;
  }
  std::string packet = BuildPacket();
  if (packet.empty()) {
    std::fprintf(stderr, "the packet could not be built\n");
    return 1;
  }

  ConnectClass q;
  // Connects to the queue manager by name and opens the queue (created on first use).
  if (!q.Open(argv[1], argv[2])) {
    Report(q, "Open");
    return 1;
  }
  // Pieces of 4 KB ("4k", "8k" or "32k"); SetOption returns 0, or -1 for an unknown key.
  if (q.SetOption("bodysize", "4k") != 0) {
    std::fprintf(stderr, "SetOption: unknown key\n");
    return 1;
  }
  // Send cuts the packet into pieces with one message id; 0, or a reason code.
  if (q.Send(packet.data(), static_cast<long>(packet.size()), "", 0) != 0) {
    Report(q, "Send");
    return 1;
  }
  std::string msgId = q.GetMsgID();  // the id the pieces were sent with
  std::printf("sent %zu bytes as message %s\n", packet.size(), msgId.c_str());

  q.SetWaitTime(5000);  // each receive waits up to 5 s
  int pieces = 0;
  std::string received = ReceivePacket(q, msgId, &pieces);
  if (received.empty()) return 1;
  std::printf("received %zu bytes in %d pieces\n", received.size(), pieces);
  // The piece headers differ from the packet's (piece number, end mark); the bodies may not.
  if (received.compare(kHeadSize, std::string::npos, packet, kHeadSize) != 0 || !PrintAndCheck(received)) {
    std::fprintf(stderr, "the packet received differs from the one sent\n");
    return 1;
  }
  q.Close();  // closes queue and connection (the destructor would too)
  std::puts("round trip ok");
  return 0;
}
