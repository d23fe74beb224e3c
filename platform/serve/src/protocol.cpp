// The request protocol: packets in pieces on the queue, the checks of a request's header, the
// queue connection through the XA switch, and the dead-letter format.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "packet_layout.h"
#include "vexaserve.h"

namespace vexa::serve {

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

namespace head = vexa::head;

struct NamedField {
  const char* name;
  head::Field field;
  bool number;  // a number slot: a minus sign or spaces may stand among its digits
};

// The header fields that hold numbers.
constexpr NamedField kNumberFields[] = {
    {"version", head::kVersion, false},
    {"package type", head::kPackageType, false},
    {"package type extension", head::kPackageTypeExtend, false},
    {"connection id", head::kConnectionID, false},
    {"piece number", head::kPacketIndex, false},
    {"end mark", head::kEOP, false},
    {"original node", head::kOriginalNode, false},
    {"send node", head::kSendNode, false},
    {"destination node", head::kDestNode, false},
    {"5-digit length/return code", head::kNumber5, true},
    {"6-digit return code/length", head::kNumber6, true},
    {"parity", head::kParity, false},
};

// A header field for a message: every byte that is not printable ASCII as \xNN.
std::string Quoted(const char* p, int n) {
  std::string out = "\"";
  for (int i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  return out + "\"";
}

constexpr int kMaxPieces = 100000;
constexpr int kRestOfPacketWaitMs = 5000;  // the rest of a packet is already on its way
constexpr size_t kHead = VEXA_PACKET_HEAD_SIZE;
const char kDeadMark[] = "VEXADEAD ";

std::string LastError(ConnectClass& c) {
  char text[200] = "";
  long code = c.GetLastError(text, sizeof text);
  return "reason " + std::to_string(code) + ": " + text + QueueErrorText();
}

std::string Id(const char* p) { return std::string(p, strnlen(p, OMRA_ID_LEN)); }

// Ids are zero-padded, not necessarily terminated.
void PutId(char* dst, const std::string& s) {
  std::memset(dst, 0, OMRA_ID_LEN);
  s.copy(dst, OMRA_ID_LEN);
}

// The receive buffer of a thread: small at first, so that a caller waiting for one answer does
// not clear megabytes, and grown to the longest piece a get reported. Never cleared: a get says
// how much of it holds the piece.
class PieceBuffer {
 public:
  char* data() { return data_.get(); }
  long size() const { return size_; }
  void Grow(long size) {
    data_ = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
    size_ = size;
  }

 private:
  static constexpr long kFirstSize = 64 << 10;  // a whole piece of every size mode
  std::unique_ptr<char[]> data_ = std::make_unique_for_overwrite<char[]>(kFirstSize);
  long size_ = kFirstSize;
};

// A connection that a failed reopen left closed (the queue manager was down when it broke) is
// opened again before it is used: raw queue calls on it would fail for ever.
void OpenAgainIfLost(ConnectClass& c) {
  if (!c.IsConnect()) c.ReOpen();
}

PieceBuffer& ThreadPieceBuffer() {
  thread_local PieceBuffer buf;
  return buf;
}

}  // namespace

std::string HeaderFormatProblem(const char* raw) {
  for (const NamedField& f : kNumberFields) {
    for (int i = f.field.offset; i < f.field.offset + f.field.width; ++i) {
      auto c = static_cast<unsigned char>(raw[i]);
      if (std::isdigit(c) || (f.number && (c == '-' || c == ' '))) continue;
      return "byte " + std::to_string(i) + " of the header is not a digit: the " + f.name + " field holds " +
             Quoted(raw + f.field.offset, f.field.width);
    }
  }
  int version = atoi_n(raw + head::kVersion.offset, head::kVersion.width);
  if (version != 1 && version != 2) return "header version " + std::to_string(version) + " (expected 1 or 2)";
  int parity = atoi_n(raw + head::kParity.offset, head::kParity.width);
  if (parity > 254) return "header parity " + std::to_string(parity) + " (expected 0 to 254)";
  return "";
}

std::string HeaderProblem(const char* raw) {
  if (std::string p = HeaderFormatProblem(raw); !p.empty()) return p;
  VEXAPacketHeadCooked h;
  PacketHeadRaw2Cooked(&h, reinterpret_cast<const VEXAPacketHeadRaw*>(raw));
  if (!h.VEXASerial[0]) return "header without a serial";
  if (!h.ServiceName[0]) return "header without a service";
  return "";
}

std::string QueueErrorText() {
  char text[300] = "";
  return OMRA_ErrorText(text, sizeof text) > 0 ? std::string(" (") + text + ")" : std::string();
}

int QueueDepth(OMRA_HCONN h, const std::string& name, int* reason) {
  OMRA_OD od{};
  od.iObjectType = OMRA_OT_Q;
  std::snprintf(od.strObjectName, sizeof od.strObjectName, "%s", name.c_str());
  OMRA_HOBJ q = OMRA_HOBJ_NONE;
  int cc = 0, rs = 0, selector = OMRA_IA_CURRENT_Q_DEPTH, count = 1, depth = -1;
  OMRA_Open(h, &od, 0, &q, &cc, &rs);
  if (cc != OMRA_CC_FAILED) {
    OMRA_Inq(h, q, 1, &selector, &count, &depth, 0, nullptr, &cc, &rs);
    int ccClose = 0, rsClose = 0;
    OMRA_Close(h, &q, 0, &ccClose, &rsClose);
  }
  *reason = rs;
  return cc == OMRA_CC_FAILED ? -1 : depth;
}

XaQueue::~XaQueue() {
  if (!handle_) return;
  const VEXA_xa_switch_t* sw = VEXA_OMRAXA();
  sw->xa_close_entry(handle_, "", 0, 0);
  sw->xa_exit_entry(handle_);
}

bool XaQueue::Open(const std::string& qmgr, const std::string& queue, const std::string& user, std::string* error) {
  const VEXA_xa_switch_t* sw = VEXA_OMRAXA();
  // A connection whose open failed is opened again on the handle it has.
  if (!handle_ && (sw->xa_init_entry(&handle_) != 0 || !handle_)) {
    *error = "cannot create the queue connection";
    return false;
  }
  conn_ = static_cast<ConnectClass*>(handle_);
  const char* enciphered = std::getenv("VEXA_QUEUE_ENCIPHERED");
  std::string open = qmgr + "," + queue + "," + user + "," + (enciphered ? enciphered : "");
  int rc = sw->xa_open_entry(handle_, open.c_str(), 0, 0);
  if (rc != 0) {
    *error =
        "cannot open " + queue + " on " + qmgr + " (xa_open " + std::to_string(rc) + ", " + LastError(*conn_) + ")";
    if (std::string config = QueueConfigProblem(qmgr); !config.empty()) *error += "\n" + config;
    return false;
  }
  return true;
}

std::string QueueConfigProblem(const std::string& qmgr) {
  if (qmgr.find(':') != std::string::npos) return "";
  const char* env = std::getenv("OMRAMQ_CONFIG");
  bool fromEnv = env && *env;
  std::string path(static_cast<size_t>(std::max(0L, OMRA_QMgrFilePath(nullptr, 0))), '\0');
  OMRA_QMgrFilePath(path.data(), static_cast<long>(path.size()) + 1);
  std::string file = "queue-manager file " + Escaped(path) +
                     (fromEnv ? " (from OMRAMQ_CONFIG)" : " (the default: OMRAMQ_CONFIG is not set)");
  // The file as the queue reads it: each named queue manager, and where its messages are kept.
  long n = OMRA_QMgrNames(path.c_str(), nullptr, 0);
  if (n < 0)
    return file + (errno == ENOENT ? " does not exist" : " cannot be read: " + std::string(std::strerror(errno)));
  std::string list(static_cast<size_t>(n), '\0');
  OMRA_QMgrNames(path.c_str(), list.data(), n + 1);
  std::string names;
  for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string name = list.substr(at, end - at);
    if (name != qmgr) {
      names += (names.empty() ? "" : ", ") + Escaped(name);
      continue;
    }
    for (const char* key : {"DataFile", "Host", "Service"})
      if (OMRA_QMgrKey(path.c_str(), qmgr.c_str(), key, nullptr, 0) > 0) return "";
    return file + ": queue manager " + Escaped(qmgr) + " has no DataFile (nor Host or Service)";
  }
  return file + " has no queue manager " + Escaped(qmgr) +
         (names.empty() ? " (it names none)" : " (it names " + names + ")");
}

namespace {

using Clock = std::chrono::steady_clock;

// Takes piece k of a packet into buf, waiting up to waitMs: the first piece (of message
// firstMsgId when given), or the next piece of the packet out has begun. A piece longer than the
// buffer stays on the queue and tells its length: it is taken again into a buffer that holds it.
void TakePiece(ConnectClass& c, int k, int waitMs, const std::string& firstMsgId, const ReceivedPacket& out,
               PieceBuffer& buf, OMRA_MD* md, long* len, int* cc, int* rs) {
  OMRA_HCONN hConn;
  OMRA_HOBJ hObj;
  c.GetHandle(hConn, hObj);
  OMRA_MD want{};
  OMRA_GMO gmo{};
  gmo.Options = OMRA_GMO_FAIL_IF_STOPPING | (waitMs > 0 ? OMRA_GMO_WAIT : 0);
  gmo.WaitInterval = waitMs;
  // Pieces are numbered by correlation id; the rest of a packet shares the first's ids.
  gmo.MatchOptions = OMRA_MO_CORREL_ID;
  PutId(want.strCorrelId, std::to_string(k));
  if (k > 0 || !firstMsgId.empty()) {
    gmo.MatchOptions |= OMRA_MO_MSG_ID;
    PutId(want.strMsgId, k > 0 ? out.msgId : firstMsgId);
  }
  if (k > 0) {
    gmo.MatchOptions |= OMRA_MO_GROUP_ID;
    PutId(want.strGroupId, out.groupId);
  }
  for (;;) {
    *md = want;
    OMRA_GMO options = gmo;
    OMRA_Get(hConn, hObj, md, &options, buf.size(), buf.data(), len, cc, rs);
    if (*rs != OMRA_RC_TRUNCATED_MSG || *len <= buf.size() || *len > OMRA_MAX_MSG_LEN) break;
    buf.Grow(*len);
  }
}

// What the first piece tells of its packet; returns the packet's assembly time in ms (0: none),
// the shorter of the limit and the message's lifetime.
long long BeginPacket(const OMRA_MD& md, const PacketLimits& limits, ReceivedPacket* out) {
  out->msgId = Id(md.strMsgId);
  out->groupId = Id(md.strGroupId);
  out->backout = md.iBackoutCount;
  out->lifetimeMs = md.iLifeTime > 0 ? md.iLifeTime : -1;
  long long assemblyMs = limits.assemblyMs > 0 ? limits.assemblyMs : 0;
  if (out->lifetimeMs > 0 && (assemblyMs == 0 || out->lifetimeMs < assemblyMs)) assemblyMs = out->lifetimeMs;
  return assemblyMs;
}

// Checks piece k (len bytes) and adds it to the packet: Got when it ends the packet, Nothing
// when more pieces follow, Malformed (error set) when it is no piece of a packet or makes the
// packet too large.
Receive AddPiece(int k, const char* piece, long len, const PacketLimits& limits, ReceivedPacket* out,
                 std::string* error) {
  std::string problem = len < static_cast<long>(kHead) ? "shorter than a packet header" : HeaderProblem(piece);
  size_t bodyLen = problem.empty() ? static_cast<size_t>(len) - kHead : 0;
  size_t maxBytes = std::min(limits.maxBytes, kMaxPacketBytes);
  if (problem.empty() && out->body.size() + bodyLen > maxBytes)
    problem = "makes the packet larger than " + std::to_string(maxBytes) + " bytes";
  if (!problem.empty()) {
    *error = "piece " + std::to_string(k) + " " + problem;
    out->badPiece.assign(piece, static_cast<size_t>(len));
    return Receive::Malformed;
  }
  VEXAPacketHeadCooked h;
  PacketHeadRaw2Cooked(&h, reinterpret_cast<const VEXAPacketHeadRaw*>(piece));
  if (k == 0) out->head = h;
  out->heads.emplace_back(piece, kHead);
  out->bodyLens.push_back(bodyLen);
  out->body.append(piece + kHead, bodyLen);
  out->pieces = k + 1;
  if (!(h.EOP & 1)) return Receive::Nothing;
  out->head.EOP = h.EOP;
  return Receive::Got;
}

std::string Incomplete(long long assemblyMs, int k) {
  return "packet incomplete " + std::to_string(assemblyMs) + " ms after its first piece (piece " + std::to_string(k) +
         " did not arrive in time)";
}

}  // namespace

Receive ReceivePacket(ConnectClass& c, int waitMs, ReceivedPacket* out, std::string* error,
                      const std::string& firstMsgId, const PacketLimits& limits) {
  PieceBuffer& buf = ThreadPieceBuffer();
  *out = ReceivedPacket();
  OpenAgainIfLost(c);
  Clock::time_point assemblyEnd = Clock::time_point::max();
  long long assemblyMs = 0;
  bool lastWait = false;  // the wait for this piece ends with the assembly time
  int maxPieces = std::min(limits.maxPieces, kMaxPieces);
  for (int k = 0; k < maxPieces; ++k) {
    int wait = waitMs;
    if (k > 0) {
      // The next piece is on its way: waited for up to 5 s, within the assembly time.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(assemblyEnd - Clock::now()).count();
      if (left <= 0) {
        *error = Incomplete(assemblyMs, k);
        return Receive::Malformed;
      }
      wait = static_cast<int>(std::min<long long>(kRestOfPacketWaitMs, left));
      lastWait = left <= kRestOfPacketWaitMs;
    }
    OMRA_MD md;
    long len = 0;
    int cc = 0, rs = 0;
    TakePiece(c, k, wait, firstMsgId, *out, buf, &md, &len, &cc, &rs);
    if (rs == OMRA_RC_NO_MSG_AVAILABLE) {
      if (k == 0) return Receive::Nothing;
      *error = lastWait ? Incomplete(assemblyMs, k)
                        : "packet incomplete after piece " + std::to_string(k - 1) + " (piece " + std::to_string(k) +
                              " did not arrive)";
      return Receive::Malformed;
    }
    if (cc != OMRA_CC_OK) {
      *error = "receive failed (reason " + std::to_string(rs) + QueueErrorText() + ")";
      out->failReason = rs;
      if (c.IsBroken(rs)) c.ReOpen();
      return Receive::Failed;
    }
    if (k == 0) {
      assemblyMs = BeginPacket(md, limits, out);
      if (assemblyMs > 0) assemblyEnd = Clock::now() + std::chrono::milliseconds(assemblyMs);
    }
    Receive rc = AddPiece(k, buf.data(), len, limits, out, error);
    if (rc != Receive::Nothing) return rc;
  }
  *error = "packet has more than " + std::to_string(maxPieces) + " pieces";
  return Receive::Malformed;
}

long SendPacket(ConnectClass& c, const std::string& queue, void* handle, std::string* error, const std::string& msgId) {
  std::string packet(static_cast<size_t>(VEXAOP_GetVEXAPacketLen(handle)) + 1, '\0');
  int len = 0;
  VEXAOP_GetVEXAPacket(handle, packet.data(), static_cast<int>(packet.size()), &len);
  packet.resize(static_cast<size_t>(len));
  return SendPacket(c, queue, std::string_view(packet), error, msgId);
}

long SendPacket(ConnectClass& c, const std::string& queue, std::string_view packet, std::string* error,
                const std::string& msgId) {
  c.SetCorrelId(-1);  // pieces numbered from 0
  long rc = c.Send(queue.c_str(), packet.data(), static_cast<long>(packet.size()), msgId.c_str(), 0);
  if (rc != 0) *error = "send to " + queue + " failed (" + LastError(c) + ")";
  return rc;
}

std::string NewMessageId() {
  // 64 random bits drawn once per process (again after a fork), then a counter: ids of different
  // processes and machines do not meet.
  static std::atomic<uint64_t> prefix{0};
  static std::atomic<pid_t> owner{0};
  static std::atomic<uint32_t> counter{0};
  if (owner.load() != getpid()) {
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r = static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(time(nullptr));
    prefix = r;
    owner = getpid();
  }
  char id[32];
  std::snprintf(id, sizeof id, "%016llx%08x", static_cast<unsigned long long>(prefix.load()),
                static_cast<unsigned>(counter.fetch_add(1) + 1));
  return id;
}

namespace {

// A queue of c's queue manager opened by name for gets, closed with its scope.
class OpenedQueue {
 public:
  OpenedQueue(ConnectClass& c, const char* name) {
    c.GetHandle(conn_, unused_);
    OMRA_OD od{};
    od.iObjectType = OMRA_OT_Q;
    std::snprintf(od.strObjectName, sizeof od.strObjectName, "%s", name);
    OMRA_Open(conn_, &od, 0, &q_, &cc_, &reason_);
    if (cc_ == OMRA_CC_FAILED) q_ = OMRA_HOBJ_NONE;
  }
  ~OpenedQueue() {
    if (q_ != OMRA_HOBJ_NONE) OMRA_Close(conn_, &q_, 0, &cc_, &reason_);
  }
  OpenedQueue(const OpenedQueue&) = delete;
  OpenedQueue& operator=(const OpenedQueue&) = delete;
  bool ok() const { return q_ != OMRA_HOBJ_NONE; }
  int reason() const { return reason_; }
  // Gets (or browses, with a browse option) the message matching md's ids under match without
  // waiting: the queue's reason code (0 got).
  int Get(OMRA_MD& md, int options, int match, long size, void* buf, long* len) {
    OMRA_GMO gmo{};
    gmo.Options = options | OMRA_GMO_ACCEPT_TRUNCATED | OMRA_GMO_NO_SYNCPOINT;
    gmo.MatchOptions = match;
    OMRA_Get(conn_, q_, &md, &gmo, size, buf, len, &cc_, &reason_);
    return cc_ == OMRA_CC_FAILED ? (reason_ ? reason_ : OMRA_RC_UNEXPECTED_ERROR) : 0;
  }

 private:
  OMRA_HCONN conn_ = 0;
  OMRA_HOBJ unused_ = 0, q_ = OMRA_HOBJ_NONE;
  int cc_ = 0, reason_ = 0;
};

std::string PresenceText(const std::string& requestQueue, const std::string& detail) {
  return "VEXASERVER queue=" + requestQueue + " pid=" + std::to_string(getpid()) + (detail.empty() ? "" : " ") +
         detail + "\n";
}

}  // namespace

bool Withdraw(ConnectClass& c, const std::string& queue, const std::string& msgId) {
  OpenAgainIfLost(c);
  OpenedQueue q(c, queue.c_str());
  if (!q.ok()) return false;
  bool withdrawn = false;
  for (int k = 0; k < kMaxPieces; ++k) {
    OMRA_MD md{};
    PutId(md.strMsgId, msgId);
    PutId(md.strCorrelId, std::to_string(k));
    long len = 0;
    char byte;
    if (q.Get(md, 0, OMRA_MO_MSG_ID | OMRA_MO_CORREL_ID, 1, &byte, &len) != 0) break;  // no more pieces
    if (k == 0) withdrawn = true;
  }
  return withdrawn;
}

long AnnouncePresence(ConnectClass& c, const std::string& id, long seq, const std::string& requestQueue,
                      std::string* error, const std::string& detail) {
  OpenAgainIfLost(c);
  OMRA_HCONN h;
  OMRA_HOBJ unused;
  c.GetHandle(h, unused);
  OMRA_OD od{};
  od.iObjectType = OMRA_OT_Q;
  std::snprintf(od.strObjectName, sizeof od.strObjectName, "%s", kPresenceQueue);
  OMRA_MD md{};
  PutId(md.strMsgId, id);
  PutId(md.strCorrelId, std::to_string(seq));
  md.iLifeTime = kPresenceLifeMs;
  md.iPriority = -1;
  OMRA_PMO pmo{};
  std::string text = PresenceText(requestQueue, detail);
  int cc = 0, rs = 0;
  OMRA_Put1(h, &od, &md, &pmo, static_cast<long>(text.size()), text.data(), &cc, &rs);
  if (cc == OMRA_CC_FAILED) {
    *error = "the presence record was not put (reason " + std::to_string(rs) + QueueErrorText() + ")";
    if (c.IsBroken(rs)) c.ReOpen();
    return rs ? rs : OMRA_RC_UNEXPECTED_ERROR;
  }
  // The record before this one goes; one left behind by a failure expires by itself.
  OpenedQueue q(c, kPresenceQueue);
  OMRA_MD old{};
  PutId(old.strMsgId, id);
  PutId(old.strCorrelId, std::to_string(seq - 1));
  long len = 0;
  char byte;
  if (q.ok()) q.Get(old, 0, OMRA_MO_MSG_ID | OMRA_MO_CORREL_ID, 1, &byte, &len);
  return 0;
}

void EndPresence(ConnectClass& c, const std::string& id) {
  OpenAgainIfLost(c);
  OpenedQueue q(c, kPresenceQueue);
  for (int i = 0; q.ok() && i < 1000; ++i) {
    OMRA_MD md{};
    PutId(md.strMsgId, id);
    long len = 0;
    char byte;
    if (q.Get(md, 0, OMRA_MO_MSG_ID, 1, &byte, &len) != 0) break;
  }
}

namespace {

// Browses the live presence records of requestQueue, calling each(record after the queue's
// name) until it returns false. 0 done, -1 the queue failed (*error set).
int BrowsePresence(ConnectClass& c, const std::string& requestQueue, std::string* error,
                   const std::function<bool(std::string_view)>& each) {
  OpenAgainIfLost(c);
  OpenedQueue q(c, kPresenceQueue);
  if (!q.ok()) {
    *error = "the presence queue " + std::string(kPresenceQueue) + " cannot be opened (reason " +
             std::to_string(q.reason()) + QueueErrorText() + ")";
    return -1;
  }
  std::string want = "VEXASERVER queue=" + requestQueue + " ";
  char buf[512];
  // Expired records are not seen: each one found is a server that renewed it lately.
  for (int i = 0; i < 100000; ++i) {
    OMRA_MD md{};
    long len = 0;
    int rc = q.Get(md, i == 0 ? OMRA_GMO_BROWSE_FIRST : OMRA_GMO_BROWSE_NEXT, 0, sizeof buf, buf, &len);
    if (rc == OMRA_RC_NO_MSG_AVAILABLE) return 0;
    if (rc != 0 && rc != OMRA_RC_TRUNCATED_MSG) {
      *error = "the presence queue cannot be read (reason " + std::to_string(rc) + QueueErrorText() + ")";
      if (c.IsBroken(rc)) c.ReOpen();
      return -1;
    }
    std::string_view text(buf, static_cast<size_t>(std::min<long>(len, sizeof buf)));
    if (text.substr(0, want.size()) == want && !each(text.substr(want.size()))) return 0;
  }
  return 0;
}

}  // namespace

int ServerPresent(ConnectClass& c, const std::string& requestQueue, std::string* error) {
  bool found = false;
  int rc = BrowsePresence(c, requestQueue, error, [&](std::string_view) { return !(found = true); });
  return rc < 0 ? -1 : found ? 1 : 0;
}

int LiveServers(ConnectClass& c, const std::string& requestQueue,
                std::vector<std::map<std::string, std::string>>* servers, std::string* error) {
  servers->clear();
  int rc = BrowsePresence(c, requestQueue, error, [&](std::string_view rest) {
    std::map<std::string, std::string>& words = servers->emplace_back();
    while (!rest.empty()) {
      size_t end = std::min(rest.find_first_of(" \n"), rest.size());
      std::string_view word = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (size_t eq = word.find('='); eq != std::string_view::npos)
        words[std::string(word.substr(0, eq))] = std::string(word.substr(eq + 1));
    }
    return true;
  });
  return rc < 0 ? -1 : static_cast<int>(servers->size());
}

std::string DeadLetterLine(const std::string& queue, int backout, const std::string& reason) {
  std::string line = kDeadMark + queue + " " + std::to_string(backout) + " ";
  for (char ch : reason) line += ch == '\n' || ch == '\r' ? ' ' : ch;  // one line, whatever the reason says
  if (line.size() > 1000) line.resize(1000);
  return line + "\n";
}

bool ParseDeadLetter(const std::string& data, DeadLetter* out) {
  size_t mark = sizeof kDeadMark - 1;
  size_t end = data.find('\n');
  if (data.compare(0, mark, kDeadMark) != 0 || end == std::string::npos || end > 1000) return false;
  size_t q = data.find(' ', mark);
  if (q == std::string::npos || q > end) return false;
  size_t b = data.find(' ', q + 1);
  if (b == std::string::npos || b > end) return false;
  out->queue = data.substr(mark, q - mark);
  out->backout = std::atoi(data.substr(q + 1, b - q - 1).c_str());
  out->reason = data.substr(b + 1, end - b - 1);
  out->headerLen = end + 1;
  return true;
}

}  // namespace vexa::serve
