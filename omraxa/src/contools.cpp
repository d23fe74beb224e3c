// ConnectClass: VEXA packets as OMRA queue messages.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "omraxa.h"
#include "packet_layout.h"

namespace {

// Sizes from the VEXA header layout; kWorkLen holds a header plus the 32K mode's piece body and
// one spare byte, the work buffer SendPieces fills.
constexpr int kHeadLen = vexa::head::kSize;                                             // VEXA packet header
constexpr int kWorkLen = kHeadLen + vexa::head::PieceBodySize(VEXA_SIZE_MODE_32K) + 1;  // largest piece, terminated
constexpr int kPasswordOffset = vexa::head::kPassword.offset;
constexpr int kPasswordLen = vexa::head::kPassword.width;
// Caps both m_nLogMsgLen and the log line buffer.
constexpr int kLogMsgMax = 2048;

// A piece is one header copy plus at most the size mode's body length.
int PieceSize(int sizeMode) { return kHeadLen + vexa::head::PieceBodySize(sizeMode); }

// Copies at most n - 1 characters and terminates (n > 0).
void CopyText(char* dst, size_t n, const char* src) {
  // n - 1 leaves room for the terminator; a null source gives an empty text.
  size_t len = src ? strnlen(src, n - 1) : 0;
  std::memcpy(dst, src ? src : "", len);
  dst[len] = '\0';
}

// Writes value zero-padded in exactly `width` characters (its leading ones when too long).
void Int2Str(char* dst, long value, int width) {
  // No terminator is written. With width 5, 42 becomes "00042" and 1234567 becomes "12345".
  char tmp[40];
  std::snprintf(tmp, sizeof tmp, "%0*ld", width, value);
  std::memcpy(dst, tmp, static_cast<size_t>(width));
}

void WipeText(char* p, size_t n) {
  // The stores go through a volatile pointer so the compiler cannot drop them as dead writes.
  volatile char* v = p;
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

// Defaults for each descriptor; both send paths then set cbMsgType to 1 and replace the lifetime
// with LifeTimeMs(m_iLifeTime).
void InitMD(OMRA_MD& md) {
  std::memset(&md, 0, sizeof md);
  std::memcpy(md.strStrucId, "OMRA   ", 7);
  std::memcpy(md.strVersion, "1.0.0.0", 7);
  md.cbMsgType = 2;
  md.iLifeTime = 20000;
  md.iPriority = 5;
}

void InitOD(OMRA_OD& od, int type, const char* object, const char* qmgr) {
  std::memset(&od, 0, sizeof od);
  std::memcpy(od.strStrucId, "OD     ", 7);
  std::memcpy(od.strVersion, "1.0.0.0", 7);
  od.iObjectType = type;
  CopyText(od.strObjectName, sizeof od.strObjectName, object);
  CopyText(od.strQmgrName, sizeof od.strQmgrName, qmgr);
}

// Options start at 0; SendPieces sets OMRA_PMO_NEW_MSG_ID when no message id is given.
void InitPMO(OMRA_PMO& pmo, int timeout) {
  std::memset(&pmo, 0, sizeof pmo);
  std::memcpy(pmo.strStrucId, "PMO    ", 7);
  std::memcpy(pmo.strVersion, "1.0.0.0", 7);
  pmo.Options = 0;
  pmo.Timeout = timeout;
  pmo.Hobj = 0;
}

// Options and match fields stay zero here; Recv and EmptyQueue fill them for each call.
void InitGMO(OMRA_GMO& gmo) {
  std::memset(&gmo, 0, sizeof gmo);
  std::memcpy(gmo.strStrucId, "GMO    ", 7);
  std::memcpy(gmo.strVersion, "1.0.0.0", 7);
  gmo.GroupStatus = ' ';
  gmo.SegmentStatus = ' ';
  gmo.Segmentation = ' ';
}

// Puts an id text into a 24-byte descriptor field (zero-padded).
void PutId(char* field, const char* id) {
  // Zero-filling first leaves no stale bytes after a short id; an id of 24 characters or more
  // fills the field with no terminator.
  std::memset(field, 0, OMRA_ID_LEN);
  if (id) std::memcpy(field, id, strnlen(id, OMRA_ID_LEN));
}

// Masks the values of password fields (pwd, passwd, password, any case) in a comm-area text
// of n bytes: a field starts the text or follows '&', its value runs to the next '&'.
void MaskSecretFields(char* p, long n) {
  // Only field starts are tested, so "user=a&pwd=xyz&x=1" becomes "user=a&pwd=***&x=1" while
  // "mypwd=1" is left as it is. The break stops at the first matching name.
  static const char* const kNames[] = {"pwd=", "passwd=", "password="};
  for (long i = 0; i < n; ++i) {
    if (i > 0 && p[i - 1] != '&') continue;
    for (const char* name : kNames) {
      long len = static_cast<long>(std::strlen(name));
      if (i + len > n || strncasecmp(p + i, name, static_cast<size_t>(len)) != 0) continue;
      for (long k = i + len; k < n && p[k] != '&'; ++k) p[k] = '*';
      break;
    }
  }
}

// Seconds to milliseconds, keeping -1 for a negative value: 10800 gives 10800000, and anything
// above 2147483 gives INT_MAX.
int LifeTimeMs(int seconds) {
  if (seconds < 0) return -1;
  return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

}  // namespace

// Starts unconnected with -1 handles. m_nCorrelId -1 numbers pieces from 0 and keeps Recv from
// matching a correlation id. m_iLifeTime is in seconds, and m_uOption holds the open options that
// OpenQueue passes and SetQueueLong edits.
ConnectClass::ConnectClass()
    : m_bConnect(false),
      m_iTimeout(20),
      m_iLifeTime(10800),
      m_iWaitTime(0),
      m_iPriority(5),
      m_iQueueType(0),
      m_iPlatform(2),
      m_iMaxPriority(19),
      m_lError(0),
      m_uOption(135),
      m_hConn(-1),
      m_hQObj(-1),
      m_szQueueManager(),
      m_szIpAddress(),
      m_szPort(),
      m_szUserId(),
      m_szPassword(),
      m_szQName(),
      m_szMsgID(),
      m_szLastError(),
      m_nPutMethod(0),
      m_nCorrelId(-1),
      m_pFile(nullptr),
      m_nSendLog(0),
      m_nLogMsgLen(256),
      m_szLogFlag(),
      m_szLogFile(),
      m_nSizeMode(0),
      m_szGroupId() {}

// The queue and connection close first, then the send log, then the password is wiped.
ConnectClass::~ConnectClass() {
  Close();
  if (m_pFile) std::fclose(m_pFile);
  m_pFile = nullptr;
  ForgetPassword();
}

void ConnectClass::ForgetPassword() { WipeText(m_szPassword, sizeof m_szPassword); }

void ConnectClass::ClearError() {
  m_lError = 0;
  m_szLastError[0] = '\0';
}

// The text is cut to m_szLastError's 200 bytes; the code is kept as given.
void ConnectClass::SetError(long code, const char* fmt, ...) {
  m_lError = code;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(m_szLastError, sizeof m_szLastError, fmt, ap);
  va_end(ap);
}

// ---- connection ----

bool ConnectClass::Open(const char* szQMName, const char* szQName) {
  // m_bConnect is set only when both steps succeed. A connection whose queue failed to open stays
  // up with m_bConnect false, and OpenAgainIfLost reopens it on the next send or receive.
  if (!szQMName || !*szQMName) {
    SetError(99, "Queue Manager name length error.");
    return false;
  }
  if (!OpenQueueManager(szQMName)) return false;
  if (szQName && !OpenQueue(szQName)) return false;
  m_bConnect = true;
  return true;
}

bool ConnectClass::Open(const char* ip, const char* port, const char* user, const char* password, const char* szQName) {
  if (!ip || !*ip || !port || !*port) {
    SetError(99, "Queue Manager address error.");
    return false;
  }
  // A null queue name means connect only; an empty one is refused.
  if (szQName && !*szQName) {
    SetError(99, "Queue name error.");
    return false;
  }
  if (!OpenQueueManager(ip, port, user, password)) return false;
  if (szQName && !OpenQueue(szQName)) return false;
  m_bConnect = true;
  return true;
}

bool ConnectClass::OpenQueueManager(const char* szQMName) {
  // A null name goes to OMRA_Conn as an empty text.
  if (!szQMName) szQMName = "";
  // A second connect must not leak the first connection.
  if (m_hConn != -1) Close();
  char name[sizeof m_szQueueManager];
  // A name too long for the field is still passed to OMRA_Conn but is kept as empty, so ReOpen has
  // no name to reconnect with.
  bool keep = std::strlen(szQMName) < sizeof m_szQueueManager;
  CopyText(name, sizeof name, keep ? szQMName : "");
  int cc = 0, reason = 0;
  OMRA_Conn(szQMName, &m_hConn, &cc, &reason);
  // The earlier connection is already closed here, but the kept name and address are untouched, so
  // ReOpen can still try them.
  if (cc == OMRA_CC_FAILED) {
    m_hConn = -1;
    SetError(reason, "Open queue manager %s error.(reason=%d)", szQMName, reason);
    return false;
  }
  std::memcpy(m_szQueueManager, name, sizeof name);
  // Connected by name now: the address data of an earlier connection no longer applies.
  m_szIpAddress[0] = m_szPort[0] = m_szUserId[0] = '\0';
  // Only address connections keep a password.
  ForgetPassword();
  return true;
}

bool ConnectClass::OpenQueueManager(const char* ip, const char* port, const char* user, const char* password) {
  if (!ip) ip = "";
  if (!port) port = "";
  if (!user) user = "";
  if (!password) password = "";
  // 31 characters leave room for the terminator in each 32-byte field.
  if (std::strlen(ip) > 31 || std::strlen(port) > 31 || std::strlen(user) > 31 || std::strlen(password) > 31) {
    SetError(2601, "input argument length error");
    return false;
  }
  // Copies first: ReOpen passes this object's own fields.
  char a[32], p[32], u[32], w[32];
  CopyText(a, sizeof a, ip);
  CopyText(p, sizeof p, port);
  CopyText(u, sizeof u, user);
  CopyText(w, sizeof w, password);
  if (m_hConn != -1) Close();
  int cc = 0, reason = 0;
  // The port is converted with atoi, so a non-numeric port becomes 0.
  OMRA_Connx(a, std::atoi(p), u, w, &m_hConn, &cc, &reason);
  if (cc == OMRA_CC_FAILED) {
    m_hConn = -1;
    // The local password copy is wiped on both paths; the stored one is replaced only after a
    // successful connect.
    WipeText(w, sizeof w);
    SetError(reason, "Open queue manager error.(reason=%d)", reason);
    return false;
  }
  std::memcpy(m_szIpAddress, a, sizeof a);
  std::memcpy(m_szPort, p, sizeof p);
  std::memcpy(m_szUserId, u, sizeof u);
  std::memcpy(m_szPassword, w, sizeof w);
  WipeText(w, sizeof w);
  // The empty name sends ReOpen down the address branch.
  m_szQueueManager[0] = '\0';
  return true;
}

bool ConnectClass::OpenQueue(const char* szQName) {
  // No name is a caller's mistake: refuse it before the open queue is closed.
  if (!szQName) {
    SetError(99, "Queue name error.");
    return false;
  }
  // The name is kept for ReOpen; a name that does not fit would reopen another queue.
  if (std::strlen(szQName) >= sizeof m_szQName) {
    SetError(2601, "input argument length error");
    return false;
  }
  char name[sizeof m_szQName];
  CopyText(name, sizeof name, szQName);
  // The current queue is closed even if the new open then fails, which leaves no queue open; the
  // close result is not checked.
  if (m_hQObj != -1 && m_hConn != -1) {
    int cc = 0, reason = 0;
    OMRA_Close(m_hConn, &m_hQObj, 0, &cc, &reason);
    m_hQObj = -1;
  }
  OMRA_OD od;
  // For an address connection m_szQueueManager is empty.
  InitOD(od, OMRA_OT_Q, name, m_szQueueManager);
  int cc = 0, reason = 0;
  // m_uOption gives the open options; SetQueueLong changes them.
  OMRA_Open(m_hConn, &od, m_uOption, &m_hQObj, &cc, &reason);
  if (cc == OMRA_CC_FAILED) {
    m_hQObj = -1;
    SetError(reason, "Open queue %s error.(reason=%d)", name, reason);
    return false;
  }
  // Kept only after a successful open, so a failure leaves the old name for ReOpen.
  std::memcpy(m_szQName, name, sizeof name);
  return true;
}

bool ConnectClass::CloseQueue() {
  // Nothing open counts as success and leaves m_bConnect as it is.
  if (m_hConn == -1 || m_hQObj == -1) return true;
  m_bConnect = false;
  int cc = 0, reason = 0;
  OMRA_Close(m_hConn, &m_hQObj, 0, &cc, &reason);
  // The handle is dropped even when the close fails, so it is not used again.
  m_hQObj = -1;
  if (cc == OMRA_CC_FAILED) {
    SetError(reason, "Close queue error.(reason=%d)", reason);
    return false;
  }
  return true;
}

bool ConnectClass::CloseQueueManager() {
  if (m_hConn == -1) return true;
  m_bConnect = false;
  int cc = 0, reason = 0;
  OMRA_Disconn(&m_hConn, 0, &cc, &reason);
  // Disconnecting also ends the queue handle.
  m_hConn = -1;
  m_hQObj = -1;
  if (cc == OMRA_CC_FAILED) {
    SetError(reason, "Disconnect queue manager error.(reason=%d)", reason);
    return false;
  }
  return true;
}

// Results of both steps are ignored; a failure still leaves its code and text in m_lError.
bool ConnectClass::Close() {
  CloseQueue();
  CloseQueueManager();
  return true;
}

bool ConnectClass::ReOpen() {
  Close();
  // Local copies hold the parameters while Open overwrites the fields. An empty kept queue name
  // becomes null because the address form of Open refuses an empty one.
  char queue[sizeof m_szQName];
  CopyText(queue, sizeof queue, m_szQName);
  const char* q = queue[0] ? queue : nullptr;
  if (m_szQueueManager[0]) {
    char qm[sizeof m_szQueueManager];
    CopyText(qm, sizeof qm, m_szQueueManager);
    return Open(qm, q);
  }
  // The address fields are passed directly; OpenQueueManager copies them before it closes or
  // stores anything.
  return Open(m_szIpAddress, m_szPort, m_szUserId, m_szPassword, q);
}

bool ConnectClass::IsConnect() { return m_bConnect; }

// A connection that a failed reopen left closed (the queue manager was down when it broke) is
// opened again by the next send or receive, which would otherwise fail for ever.
bool ConnectClass::OpenAgainIfLost() {
  // With no kept name or address there is nothing to reopen, and the caller goes on with the
  // handles as they are.
  if (m_bConnect || (!m_szQueueManager[0] && !m_szIpAddress[0])) return true;
  return ReOpen();
}

bool ConnectClass::IsBroken(long reason) {
  return reason == OMRA_RC_LINK_BROKEN || reason == OMRA_RC_STORE_FAILED || reason == OMRA_RC_HANDLE_STALE ||
         reason == OMRA_RC_QMGR_RESTARTED;
}

void ConnectClass::GetHandle(OMRA_HCONN& hConn, OMRA_HOBJ& hObj) {
  hConn = m_hConn;
  hObj = m_hQObj;
}

// ---- sending ----

long ConnectClass::Send(const char* buf, long len, const char* pszMsgID, int priority) {
  return SendPieces(kSendOpenQueue, nullptr, nullptr, buf, len, pszMsgID, priority);
}

long ConnectClass::Send(const char* queue, const char* buf, long len, const char* pszMsgID, int priority) {
  return SendPieces(kSendNamedQueue, nullptr, queue, buf, len, pszMsgID, priority);
}

long ConnectClass::Send(const char* node, const char* queue, const char* buf, long len, const char* pszMsgID,
                        int priority) {
  return SendPieces(kSendNodeQueue, node, queue, buf, len, pszMsgID, priority);
}

// The form names the target: the open queue, a named queue of this queue manager, a queue of a node.
long ConnectClass::SendPieces(SendForm form, const char* node, const char* queue, const char* buf, long len,
                              const char* pszMsgID, int priority) {
  // Every piece starts with a copy of the caller's header, so a shorter buffer is refused too.
  if (len <= 0 || !buf || len < kHeadLen || (form != kSendOpenQueue && !queue) || (form == kSendNodeQueue && !node)) {
    m_lError = -1;
    CopyText(m_szLastError, sizeof m_szLastError, "parameter error.");
    return -1;
  }
  // Cleared only after the checks, so a refused call leaves "parameter error." until the next
  // call.
  ClearError();
  if (!OpenAgainIfLost()) return m_lError;
  static const char* const kSucc[] = {"Send OMRA_Put succ.", "Send Queue OMRA_Put1 succ.", "Send Node OMRA_Put1 succ."};
  static const char* const kFail[] = {"Send OMRA_Put fail.", "Send Queue OMRA_Put1 fail.", "Send Node OMRA_Put1 fail."};
  // A packet no longer than one piece goes out as a single message with its header unchanged; only
  // a split packet gets piece fields written into each header copy.
  const long pieceSize = PieceSize(m_nSizeMode);
  const long bodyMax = pieceSize - kHeadLen;
  const bool split = len > pieceSize;
  // k is both the piece number in the header and each piece's correlation id text; a correlation
  // id set with SetCorrelId shifts the numbering.
  long k = m_nCorrelId >= 0 ? m_nCorrelId : 0;
  long o = kHeadLen;
  char work[kWorkLen];
  OMRA_OD od;
  // Only the named and node forms use this descriptor, which OMRA_Put1 takes in place of the open
  // queue's handle.
  if (form == kSendNamedQueue) InitOD(od, OMRA_OT_Q, queue, m_szQueueManager);
  if (form == kSendNodeQueue) InitOD(od, OMRA_OT_NODE, node, queue);
  // The do-while sends at least one message, so a packet of exactly one header goes out alone with
  // an empty body.
  do {
    std::memcpy(work, buf, kHeadLen);
    OMRA_MD md;
    InitMD(md);
    OMRA_PMO pmo;
    InitPMO(pmo, m_iTimeout);
    // With k above zero and an id kept, each piece reuses the id of the previous successful put,
    // including one from an earlier call when SetCorrelId made k start above zero. Otherwise the
    // caller's id is used, or a new one is asked for.
    if (k > 0 && m_szMsgID[0])
      PutId(md.strMsgId, m_szMsgID);
    else if (pszMsgID && *pszMsgID)
      PutId(md.strMsgId, pszMsgID);
    else
      pmo.Options = OMRA_PMO_NEW_MSG_ID;
    char correl[24];
    std::snprintf(correl, sizeof correl, "%ld", k);
    PutId(md.strCorrelId, correl);
    // Priorities below 1 fall back to 5.
    md.iPriority = priority < 1 ? 5 : priority;
    if (m_szGroupId[0]) PutId(md.strGroupId, m_szGroupId);
    // EOP is 2 on every eighth piece (k = 7, 15, ...), 3 on the last piece whatever k is, and 0
    // otherwise. A body of 2.5 pieces goes out as k = 0, 1, 2 with EOP 0, 0, 3 and bodies bodyMax,
    // bodyMax and half of bodyMax.
    int eop = k % 8 == 7 ? 2 : 0;
    long remain = len - o;
    long body = remain;
    if (remain > bodyMax)
      body = bodyMax;
    else
      eop = 3;
    md.cbMsgType = 1;
    md.iLifeTime = LifeTimeMs(m_iLifeTime);
    if (split) {
      work[vexa::head::kEOP.offset] = static_cast<char>('0' + eop);
      // Number5 carries this piece's body length and PacketIndex its number k, each zero-padded to
      // its field's width.
      Int2Str(work + vexa::head::kNumber5.offset, body, vexa::head::kNumber5.width);
      Int2Str(work + vexa::head::kPacketIndex.offset, k, vexa::head::kPacketIndex.width);
    }
    std::memcpy(work + kHeadLen, buf + o, static_cast<size_t>(body));
    const long msgLen = kHeadLen + body;
    int cc = 0, reason = 0;
    if (form == kSendOpenQueue) {
      // SetPutMethod picks between the two put calls, and only for the open queue.
      if (m_nPutMethod == kPutSecond)
        OMRA_Put2(m_hConn, m_hQObj, &md, &pmo, msgLen, work, &cc, &reason);
      else
        OMRA_Put(m_hConn, m_hQObj, &md, &pmo, msgLen, work, &cc, &reason);
    } else {
      OMRA_Put1(m_hConn, &od, &md, &pmo, msgLen, work, &cc, &reason);
    }
    // The descriptor's id field has no terminator, so it is copied into a 25-byte text first.
    char usedId[OMRA_ID_LEN + 1];
    CopyText(usedId, sizeof usedId, md.strMsgId);
    if (cc == OMRA_CC_FAILED) {
      // A failure without a reason is recorded as 9999, though the return value is then the
      // completion code.
      const long code = reason ? reason : 9999;
      if (form == kSendOpenQueue)
        SetError(code, "Send message error.(reason=%ld)", static_cast<long>(reason));
      else
        SetError(code, "Send1 message error.(reason=%ld)", static_cast<long>(reason));
      if (m_nSendLog) WriteLogData(kFail[form], usedId, work, msgLen, reason);
      // A broken link is reopened at once. Pieces already sent stay sent and this piece is not
      // sent again; if the reopen fails, OpenAgainIfLost tries again on the next call.
      if (IsBroken(reason)) ReOpen();
      return reason ? reason : cc;
    }
    // The id of each piece that went out becomes GetMsgID()'s value and feeds the next piece.
    SetMsgID(usedId);
    if (m_nSendLog) WriteLogData(kSucc[form], m_szMsgID, work, msgLen, reason);
    ++k;
    o += body;
  } while (o < len);
  return 0;
}

long ConnectClass::Send(const char* node, const char* queue, const char* buf, long len, const char* pszCorrelID,
                        const char* pszMsgID, int priority) {
  // Sends one message, unsplit and with the header unchanged; on failure it returns OMRA_CC_FAILED
  // rather than the reason.
  if (len <= 0 || !buf || !node || !queue) {
    m_lError = -1;
    CopyText(m_szLastError, sizeof m_szLastError, "parameter error.");
    return -1;
  }
  ClearError();
  if (!OpenAgainIfLost()) return m_lError;
  OMRA_OD od;
  InitOD(od, OMRA_OT_NODE, node, queue);
  OMRA_MD md;
  InitMD(md);
  OMRA_PMO pmo;
  InitPMO(pmo, m_iTimeout);
  if (pszMsgID && *pszMsgID)
    PutId(md.strMsgId, pszMsgID);
  else
    pmo.Options = OMRA_PMO_NEW_MSG_ID;
  // Without a correlation id the field stays zero from InitMD.
  if (pszCorrelID && *pszCorrelID) PutId(md.strCorrelId, pszCorrelID);
  md.iPriority = priority < 1 ? 5 : priority;
  if (m_szGroupId[0]) PutId(md.strGroupId, m_szGroupId);
  md.cbMsgType = 1;
  md.iLifeTime = LifeTimeMs(m_iLifeTime);
  int cc = 0, reason = 0;
  OMRA_Put1(m_hConn, &od, &md, &pmo, len, buf, &cc, &reason);
  char usedId[OMRA_ID_LEN + 1];
  CopyText(usedId, sizeof usedId, md.strMsgId);
  if (cc == OMRA_CC_FAILED) {
    SetError(reason ? reason : 9999, "Send1 message error.(reason=%ld)", static_cast<long>(reason));
    if (m_nSendLog) WriteLogData("Send Node Qeueue OMRA_Put1 fail.", usedId, buf, len, reason);
    if (IsBroken(reason)) ReOpen();
    return OMRA_CC_FAILED;
  }
  SetMsgID(usedId);
  if (m_nSendLog) WriteLogData("Send Node Queue OMRA_Put1 succ.", m_szMsgID, buf, len, reason);
  return 0;
}

// ---- receiving ----

long ConnectClass::Recv(char* buf, long lBuffSize, long* lMsgLen, const char* pszMsgID) {
  ClearError();
  // Unlike the sends, Recv clears the error before its checks.
  if (!buf || lBuffSize < 0 || !lMsgLen) {
    m_lError = -1;
    CopyText(m_szLastError, sizeof m_szLastError, "parameter error.");
    return -1;
  }
  // Terminated first, so every failure leaves an empty text.
  buf[0] = '\0';
  if (!OpenAgainIfLost()) return OMRA_CC_FAILED;
  OMRA_GMO gmo;
  InitGMO(gmo);
  // A wait time below 1 leaves out OMRA_GMO_WAIT; otherwise m_iWaitTime becomes the wait interval.
  if (m_iWaitTime < 1) {
    gmo.Options = OMRA_GMO_FAIL_IF_STOPPING | OMRA_GMO_NO_SYNCPOINT;
    gmo.WaitInterval = 1;
  } else {
    gmo.Options = OMRA_GMO_FAIL_IF_STOPPING | OMRA_GMO_NO_SYNCPOINT | OMRA_GMO_WAIT;
    gmo.WaitInterval = m_iWaitTime;
  }
  OMRA_MD md;
  InitMD(md);
  gmo.MatchOptions = 0;
  // Each filter is added only when set: a message id passed in, a non-negative m_nCorrelId as
  // decimal text, or a non-empty group id.
  if (pszMsgID && *pszMsgID) {
    gmo.MatchOptions |= OMRA_MO_MSG_ID;
    PutId(md.strMsgId, pszMsgID);
  }
  if (m_nCorrelId >= 0) {
    gmo.MatchOptions |= OMRA_MO_CORREL_ID;
    char correl[24];
    std::snprintf(correl, sizeof correl, "%d", m_nCorrelId);
    PutId(md.strCorrelId, correl);
  }
  if (m_szGroupId[0]) {
    gmo.MatchOptions |= OMRA_MO_GROUP_ID;
    PutId(md.strGroupId, m_szGroupId);
  }
  long dataLen = 0;
  int cc = 0, reason = 0;
  OMRA_Get(m_hConn, m_hQObj, &md, &gmo, lBuffSize, buf, &dataLen, &cc, &reason);
  // An empty queue is not recorded as an error, but the caller still receives cc as it came back.
  if (cc != OMRA_CC_OK && reason != OMRA_RC_NO_MSG_AVAILABLE) {
    SetError(reason, "Recv message error.(reason=%ld)", static_cast<long>(reason));
    if (IsBroken(reason)) ReOpen();
  }
  *lMsgLen = dataLen;
  if (dataLen > 0) {
    char id[OMRA_ID_LEN + 1];
    CopyText(id, sizeof id, md.strMsgId);
    // The message's id replaces GetMsgID()'s value only when data arrived.
    SetMsgID(id);
    // A message longer than the buffer is reported with its full length; the text ends at the
    // buffer's end.
    buf[dataLen < lBuffSize ? dataLen : lBuffSize] = '\0';
  }
  return cc;
}

// Purges through the open queue's handles with a null, zero-length buffer. It does not clear the
// error, so an earlier error stays unless this purge fails.
long ConnectClass::EmptyQueue() {
  OMRA_GMO gmo;
  InitGMO(gmo);
  gmo.Options = OMRA_GMO_PURGE;
  OMRA_MD md;
  InitMD(md);
  long dataLen = 0;
  int cc = 0, reason = 0;
  OMRA_Get(m_hConn, m_hQObj, &md, &gmo, 0, nullptr, &dataLen, &cc, &reason);
  if (cc != OMRA_CC_OK && reason != OMRA_RC_NO_MSG_AVAILABLE)
    SetError(reason, "Empty Queue Fail.(reason=%ld)", static_cast<long>(reason));
  return cc;
}

const char* ConnectClass::GetMsgID() { return m_szMsgID; }

void ConnectClass::SetMsgID(const char* id) {
  // Null or empty clears the kept id, so the next piece-wise send uses the caller's id or asks for
  // a new one.
  if (!id || !*id) {
    m_szMsgID[0] = '\0';
    return;
  }
  CopyText(m_szMsgID, sizeof m_szMsgID, id);
}

// Null gives an empty group id, which turns off group stamping on send and group matching on
// receive.
void ConnectClass::SetGroupId(const char* id) { CopyText(m_szGroupId, sizeof m_szGroupId, id); }

// Any negative value turns off correlation matching in Recv and numbers pieces from 0.
int ConnectClass::SetCorrelId(int n) {
  int old = m_nCorrelId;
  m_nCorrelId = n;
  return old;
}

int ConnectClass::SetPutMethod(int n) {
  int old = m_nPutMethod;
  m_nPutMethod = n;
  return old;
}

// ---- settings and inquiries ----

int ConnectClass::SetSendTime(int s) {
  int old = m_iTimeout;
  // Every negative value becomes -1; InitPMO receives this as the put timeout.
  m_iTimeout = s < 0 ? -1 : s;
  return old;
}

int ConnectClass::SetWaitTime(int ms) {
  int old = m_iWaitTime;
  m_iWaitTime = ms < 0 ? -1 : ms;
  return old;
}

// Kept in seconds; LifeTimeMs converts it at send time.
int ConnectClass::SetLifeTime(int s) {
  int old = m_iLifeTime;
  m_iLifeTime = s < 0 ? -1 : s;
  return old;
}

int ConnectClass::GetSendTime() { return m_iTimeout; }
int ConnectClass::GetWaitTime() { return m_iWaitTime; }
int ConnectClass::GetLifeTime() { return m_iLifeTime; }

void ConnectClass::SetQueueLong(int attr) {
  // Only bits 1 and 2 of m_uOption change. attr 1 sets bit 1 and clears bit 2, attr 2 does the
  // reverse, attr 3 sets both, and an attr with neither low bit set changes nothing.
  bool b1 = attr & 1, b2 = attr & 2;
  if (b1 && b2)
    m_uOption |= 6u;
  else if (b1)
    m_uOption = (m_uOption | 2u) & ~4u;
  else if (b2)
    m_uOption = (m_uOption | 4u) & ~2u;
}

// Reads bits 1 and 2 back as 0 to 3: the constructor's 135 gives 3, and after SetQueueLong(1) the
// value is 131, which gives 1.
int ConnectClass::GetQueueLong() { return static_cast<int>((m_uOption / 2) % 4); }
int ConnectClass::GetQueueType() { return 2; }
int ConnectClass::GetPlatform() { return 2; }
bool ConnectClass::IsUseMQ() { return false; }

namespace {
// Asks for one integer attribute; -1 marks a failed inquiry, and the reason comes back through the
// reference.
long Inquire(OMRA_HCONN hConn, OMRA_HOBJ hObj, int selector, int& reason) {
  int count = 1, attr = 0, cc = 0;
  reason = 0;
  OMRA_Inq(hConn, hObj, 1, &selector, &count, &attr, 0, nullptr, &cc, &reason);
  return cc == OMRA_CC_FAILED ? -1 : attr;
}
}  // namespace

long ConnectClass::GetMaxDepth() {
  int reason = 0;
  long v = Inquire(m_hConn, m_hQObj, OMRA_IA_MAX_Q_DEPTH, reason);
  if (v == -1) SetError(reason, "GetMaxDepth error.(reason=%d)", reason);
  return v;
}

long ConnectClass::GetCurrentDepth() {
  int reason = 0;
  long v = Inquire(m_hConn, m_hQObj, OMRA_IA_CURRENT_Q_DEPTH, reason);
  if (v == -1) SetError(reason, " GetCurrentDepth error.(reason=%d)", reason);
  return v;
}

int ConnectClass::GetDefaultPriority() {
  int reason = 0;
  long v = Inquire(m_hConn, m_hQObj, OMRA_IA_DEF_PRIORITY, reason);
  if (v == -1) SetError(reason, " GetDefaultPriority error.(reason=%d)", reason);
  return static_cast<int>(v);
}

int ConnectClass::SetOption(const char* key, const char* value) {
  if (!key) return -1;
  if (!value) value = "";
  if (!strcasecmp(key, "omrasendlog")) {
    // Any nonzero number turns the send log on.
    m_nSendLog = std::atoi(value);
  } else if (!strcasecmp(key, "omramsglen")) {
    int n = std::atoi(value);
    // Capped only from above; zero or a negative value logs the header line without data.
    m_nLogMsgLen = n > kLogMsgMax ? kLogMsgMax : n;
  } else if (!strcasecmp(key, "omraloghead")) {
    CopyText(m_szLogFlag, sizeof m_szLogFlag, value);
  } else if (!strcasecmp(key, "bodysize")) {
    // Values are matched case-sensitively; an unknown value leaves the mode as it is and still
    // returns 0.
    if (!std::strcmp(value, "4k"))
      m_nSizeMode = VEXA_SIZE_MODE_4K;
    else if (!std::strcmp(value, "8k"))
      m_nSizeMode = VEXA_SIZE_MODE_8K;
    else if (!std::strcmp(value, "32k"))
      m_nSizeMode = 0;  // stored as 0, as the connection has always kept it
  } else {
    return -1;
  }
  return 0;
}

int ConnectClass::GetOption(const char* key, char* buf, int size) {
  if (!key) return -1;
  // The longest value, the log flag of at most 11 characters, fits in 32 bytes.
  char tmp[32];
  if (!strcasecmp(key, "omrasendlog"))
    std::snprintf(tmp, sizeof tmp, "%d", m_nSendLog);
  else if (!strcasecmp(key, "omramsglen"))
    std::snprintf(tmp, sizeof tmp, "%d", m_nLogMsgLen);
  else if (!strcasecmp(key, "omraloghead"))
    std::snprintf(tmp, sizeof tmp, "%s", m_szLogFlag);
  else if (!strcasecmp(key, "bodysize"))
    std::snprintf(tmp, sizeof tmp, "%s",
                  m_nSizeMode == VEXA_SIZE_MODE_4K   ? "4k"
                  : m_nSizeMode == VEXA_SIZE_MODE_8K ? "8k"
                                                     : "32k");
  else
    return -1;
  // A null buffer or a zero size still returns 0 for a known key; longer values are cut to size -
  // 1 characters.
  if (buf && size > 0) std::snprintf(buf, static_cast<size_t>(size), "%s", tmp);
  return 0;
}

long ConnectClass::GetLastError() { return m_lError; }

long ConnectClass::GetLastError(char* buf, int size) {
  if (buf && size > 0) {
    // A size of 200 or more copies the whole 200-byte field, terminator included; a smaller size
    // copies size bytes and terminates at the last one.
    if (size > 199) {
      std::memcpy(buf, m_szLastError, sizeof m_szLastError);
    } else {
      std::memcpy(buf, m_szLastError, static_cast<size_t>(size));
      buf[size - 1] = '\0';
    }
  }
  return m_lError;
}

// ---- send log ----

// One line per piece sent, in log/omraxa_<date>_<pid>.log under the working directory. The
// header's password field is masked in the logged data.
void ConnectClass::WriteLogData(const char* head, const char* pszMsgID, const char* data, long len, long code) {
  time_t now = std::time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char date[48];
  std::snprintf(date, sizeof date, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  // A new file opens with the first line and whenever the date is no longer in the kept name, so
  // the log rolls over at local midnight.
  if (!m_pFile || !std::strstr(m_szLogFile, date)) {
    if (m_pFile) std::fclose(m_pFile);
    m_pFile = nullptr;
    std::snprintf(m_szLogFile, sizeof m_szLogFile, "log/omraxa_%s_%d.log", date, static_cast<int>(getpid()));
    // Only an existing directory is let through silently; any other failure shows up when the open
    // below fails.
    if (mkdir("log", 0750) != 0 && errno != EEXIST) {
      // fall through: the open below fails and reports the path
    }
    // O_APPEND keeps each line at the end even when the same path is reopened; the descriptor is
    // closed if fdopen fails.
    int fd = open(m_szLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd >= 0) {
      m_pFile = fdopen(fd, "a");
      if (!m_pFile) close(fd);
    }
    if (!m_pFile) {
      // Keeps the current error code and replaces only the text.
      SetError(m_lError, "open file Fail(%s).)", m_szLogFile);
      return;
    }
  }
  if (!pszMsgID) pszMsgID = "";
  if (!head) head = "";
  char line[kLogMsgMax + 8];
  if (data && len > 0) {
    // The prefix ends with "[" when data follows, and otherwise with the line's newline.
    int n = std::snprintf(line, sizeof line, "%02d:%02d:%02d [%s]: %s msgid=%s errorcode=%d.%s", t.tm_hour, t.tm_min,
                          t.tm_sec, m_szLogFlag, head, pszMsgID, static_cast<int>(code), m_nLogMsgLen > 0 ? "[" : "\n");
    if (n < 0) return;
    // snprintf reports the untruncated length, so n is clipped to stay inside the buffer, and the
    // data then gets at most 2046 - n bytes. With m_nLogMsgLen 256 and an 80-byte prefix, take is
    // the smallest of 256, 1966 and len.
    if (n > 2046) n = 2046;
    std::fwrite(line, 1, static_cast<size_t>(n), m_pFile);
    if (m_nLogMsgLen > 0) {
      long take = m_nLogMsgLen;
      if (take > 2046 - n) take = 2046 - n;
      if (take > len) take = len;
      if (take > 0) {
        // Masking works on the copy in line and leaves the caller's data as it is. The password
        // field is masked only where it falls within take bytes, and comm-area fields only after
        // the header.
        std::memcpy(line, data, static_cast<size_t>(take));
        for (long i = kPasswordOffset; i < kPasswordOffset + kPasswordLen && i < take; ++i) line[i] = '*';
        if (take > kHeadLen) MaskSecretFields(line + kHeadLen, take - kHeadLen);
        std::fwrite(line, 1, static_cast<size_t>(take), m_pFile);
      }
      std::fwrite("]\n", 1, 2, m_pFile);
    }
  } else {
    // Without data the line has no bracketed part.
    std::fprintf(m_pFile, "%02d:%02d:%02d [%s]: %s msgid=%s errorcode=%d\n", t.tm_hour, t.tm_min, t.tm_sec, m_szLogFlag,
                 head, pszMsgID, static_cast<int>(code));
  }
  // Flushed after every line so the file stays current.
  std::fflush(m_pFile);
}
