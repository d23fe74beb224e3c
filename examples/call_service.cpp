// Calls a service that `vexa serve` runs, as docs/request-protocol.md describes it, with only the
// queue connector (omraxa) and the packet library (packetop): builds the request, sends it to the
// request queue, takes the answer with the request's message id from the answer queue, checks
// its serial and prints its error number and the fields asked for.
//
//   call_service QMGR REQUEST-QUEUE ANSWER-QUEUE SERVICE [NAME=VALUE ...] [NAME? ...]
//
// Exit status: 0 a good answer, 1 an error answer or no answer, 2 bad arguments.
#include <omraxa.h>
#include <packetop.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kWaitSeconds = 30;   // the request's lifetime, and how long the answer is waited for
const long kPieceMax = 32000;  // a piece of a packet: the header and at most 31,874 body bytes
const int kHeadSize = 126;
const int kEndMark = 20;  // header byte: odd on a packet's last piece

void Report(ConnectClass& q, const char* what) {
  char text[256] = "";
  long code = q.GetLastError(text, sizeof text);
  std::fprintf(stderr, "%s failed: code %ld (%s)\n", what, code, text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s QMGR REQUEST-QUEUE ANSWER-QUEUE SERVICE [NAME=VALUE ...] [NAME? ...]\n", argv[0]);
    return 2;
  }
  // The request: a serial of its own, the service, the fields.
  char serial[27];
  std::snprintf(serial, sizeof serial, "call-%ld-1", static_cast<long>(getpid()));
  void* op = nullptr;
  if (VEXAOP_Init(&op) != 0) return 1;
  VEXAOP_BeginWrite(op);
  VEXAOP_SetSystemParam(op, VEXA_PARAM_SERVICE_NAME, argv[4]);
  VEXAOP_SetSystemParam(op, VEXA_PARAM_SERIAL, serial);
  std::vector<std::string> show;
  for (int i = 5; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (eq != std::string::npos && eq > 0) {
      std::string name = arg.substr(0, eq), value = arg.substr(eq + 1);
      VEXAOP_SetValueStr(op, name.c_str(), &value[0]);
    } else if (arg.size() > 1 && arg.back() == '?') {
      show.push_back(arg.substr(0, arg.size() - 1));
    } else {
      std::fprintf(stderr, "'%s' is neither NAME=VALUE nor NAME?\n", argv[i]);
      VEXAOP_Exit(op);
      return 2;
    }
  }
  VEXAOP_EndWrite(op);
  std::string packet(static_cast<size_t>(VEXAOP_GetVEXAPacketLen(op)) + 1, '\0');
  int len = 0;
  VEXAOP_GetVEXAPacket(op, &packet[0], static_cast<int>(packet.size()), &len);
  packet.resize(static_cast<size_t>(len));

  // Sent on the answer queue's connection: pieces numbered from 0, alive as long as we wait.
  ConnectClass q;
  if (!q.Open(argv[1], argv[3])) {
    Report(q, "Open");
    VEXAOP_Exit(op);
    return 1;
  }
  q.SetLifeTime(kWaitSeconds);
  q.SetWaitTime(kWaitSeconds * 1000);
  q.SetCorrelId(-1);
  if (q.Send(argv[2], packet.data(), static_cast<long>(packet.size()), "", 0) != 0) {
    Report(q, "Send");
    VEXAOP_Exit(op);
    return 1;
  }
  std::string msgId = q.GetMsgID();

  // The answer: its pieces by the request's message id and piece number, up to the end mark.
  std::vector<char> buf(kPieceMax + 1);
  std::string answer;
  int pieces = 0;
  for (bool last = false; !last; ++pieces) {
    q.SetCorrelId(pieces);
    long got = 0;
    if (q.Recv(buf.data(), kPieceMax, &got, msgId.c_str()) != 0 || got < kHeadSize) {
      if (q.GetLastError() != 0)
        Report(q, "Recv");
      else
        std::fprintf(stderr, "no answer within %d s\n", kWaitSeconds);
      VEXAOP_Exit(op);
      return 1;
    }
    if (pieces == 0) answer.assign(buf.data(), kHeadSize);
    answer.append(buf.data() + kHeadSize, static_cast<size_t>(got - kHeadSize));
    last = (buf[kEndMark] - '0') & 1;
  }

  // Read: the serial must be ours; then the error number and the fields asked for.
  if (VEXAOP_PutVEXAPacket(op, answer.data(), static_cast<int>(answer.size())) != 0) {
    std::fprintf(stderr, "the answer is not a packet\n");
    VEXAOP_Exit(op);
    return 1;
  }
  char answered[27] = "";
  VEXAOP_GetSystemParam(op, VEXA_PARAM_SERIAL, answered, sizeof answered);
  if (std::strcmp(answered, serial) != 0) {
    std::fprintf(stderr, "an answer to %s, not to %s\n", answered, serial);
    VEXAOP_Exit(op);
    return 1;
  }
  int err = 0;
  char msg[512] = "";
  VEXAOP_GetErr(op, &err, msg, sizeof msg - 1);
  std::printf("answer to %s: %d piece(s), _ERRNO %d%s%s\n", serial, pieces, err, err ? ": " : "", msg);
  for (const auto& name : show) {
    char value[4097] = "";
    if (VEXAOP_GetValue(op, name.c_str(), value, sizeof value - 1) == 0)
      std::printf("%s = %s\n", name.c_str(), value);
    else
      std::printf("%s is not in the answer\n", name.c_str());
  }
  VEXAOP_Exit(op);
  return err ? 1 : 0;
}
