#include "ZqCliSession.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "Clock.h"

namespace luvo {
namespace {

constexpr int kReadAhead = 64 * 1024;
constexpr int kDirectRead = 16 * 1024;  // remaining bytes from which the body is read in place
constexpr int kBodyWaitMs = 600;
constexpr int kRequestReplyWaitMs = 6000;
constexpr int kSendBuffer = 1048576;
constexpr char kFallbackMac[] = "001122334455";

std::atomic<uint64_t> g_nRecvBytes{0};
std::atomic<int64_t> g_nRecvSince{0};  // monotonic ms of the window start; 0 until first receive

int PollFd(int fd, short events, int64_t ms) {
  int64_t deadline = NowMs() + ms;
  for (;;) {
    pollfd p{fd, events, 0};
    int wait = ms < 0 ? -1 : (ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    int rc = ::poll(&p, 1, wait);
    if (rc >= 0 || errno != EINTR) return rc;
    if (ms >= 0) ms = deadline - NowMs() > 0 ? deadline - NowMs() : 0;
  }
}

void PutBigEndian64(CZipData& frame, uint64_t v) {
  std::string b;
  wire::PutBE64(&b, v);
  frame.push_back(b.data(), int(b.size()));
}

}  // namespace

uint64_t RecvByteCount() { return g_nRecvBytes.load(std::memory_order_relaxed); }

CZqCliSession::CZqCliSession() = default;
CZqCliSession::~CZqCliSession() { m_socket.Close(); }

bool CZqCliSession::Connect(unsigned long timeout) {
  m_socket.Create();
  int rcvbuf = 0;
  socklen_t len = sizeof rcvbuf;
  m_socket.GetSockOpt(SO_RCVBUF, &rcvbuf, &len, SOL_SOCKET);
  if (rcvbuf < kSendBuffer) m_socket.SetSockOpt(SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer, SOL_SOCKET);
  const int one = 1;
  m_socket.SetSockOpt(TCP_NODELAY, &one, sizeof one, IPPROTO_TCP);
  // The receive buffer keeps the system's size (and auto-tuning): frames of 64 KiB and more
  // arrive at full speed, and nothing the peer sends depends on the window.
  m_socket.SetSockOpt(SO_KEEPALIVE, &one, sizeof one, SOL_SOCKET);
  m_nReadHead = m_nReadTail = 0;
  bool ok;
  switch (m_cProxyKind) {
    case LUVO_PROXY_SOCKS4: ok = ConnectViaSocks4(timeout); break;
    case LUVO_PROXY_SOCKS5: ok = ConnectViaSocks5(timeout); break;
    case LUVO_PROXY_HTTP: ok = ConnectViaHTTPProxy(timeout, nullptr); break;
    default: ok = m_socket.Connect(m_strServerHost.c_str(), m_nServerPort, timeout); break;
  }
  if (ok) ConnectSuccess();
  return ok;
}

// Hands the session's proxy settings to the socket and connects through it, the whole handshake
// within `timeout` ms (each step also within the socket's 5 seconds). SOCKS4 carries no
// credentials.
bool CZqCliSession::ConnectThroughProxyKind(uint8_t kind, unsigned long timeout) {
  m_socket.m_cProxyKind = kind;
  m_socket.m_nHandshakeTimeout = timeout;
  m_socket.m_strProxyHost = m_strProxyHost;
  m_socket.m_nProxyPort = m_nProxyPort;
  m_socket.m_strProxyUser = kind == 1 ? std::string() : m_strProxyUser;
  m_socket.m_strProxyPassword = kind == 1 ? std::string() : m_strProxyPassword;
  return m_socket.ConnectThroughProxy(m_strServerHost.c_str(), m_nServerPort);
}

bool CZqCliSession::ConnectViaSocks4(unsigned long timeout) {
  return ConnectThroughProxyKind(LUVO_PROXY_SOCKS4, timeout);
}
bool CZqCliSession::ConnectViaSocks5(unsigned long timeout) {
  return ConnectThroughProxyKind(LUVO_PROXY_SOCKS5, timeout);
}
bool CZqCliSession::ConnectViaHTTPProxy(unsigned long timeout, const char*) {
  return ConnectThroughProxyKind(LUVO_PROXY_HTTP, timeout);
}

void CZqCliSession::ConnectSuccess() {
  if (m_strLogin[1].empty()) get_locaddr();
}

bool CZqCliSession::get_locaddr() {
  char path[1024] = {};
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0 || n > 1022) {
    m_strLogin[2] = "luvocli";
  } else if (const char* slash = std::strrchr(path, '/')) {
    m_strLogin[2] = slash + 1;
  }
  // The hardware address of the first interface, loopback excepted, that has one.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    std::perror("create socket fail");
    m_strLogin[1] = kFallbackMac;
    return false;
  }
  bool found = false;
  char mac[13] = {};
  for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || (it->ifa_flags & IFF_LOOPBACK)) continue;
    const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    if (ll->sll_halen != 6) continue;
    const unsigned char* a = ll->sll_addr;
    if ((a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) == 0) continue;
    std::snprintf(mac, sizeof mac, "%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    found = true;
  }
  ::freeifaddrs(list);
  if (!found) {
    std::puts("mac ioctl error");
    m_strLogin[1] = kFallbackMac;
    return false;
  }
  m_strLogin[1] = mac;
  std::printf("local mac:%s\n", mac);
  return true;
}

void CZqCliSession::GetLogin(CZipData& frame) {
  wire::LoginFields f;
  f.client_id = m_strClientId;
  f.correlation_id = m_strLogin[0];
  f.user = m_strLogin[3];
  f.password = m_strPassword;
  f.program = m_strLogin[2];
  f.mac = m_strLogin[1];
  f.proxy_kind = m_cProxyKind;
  f.proxy_host = m_strProxyHost;
  f.proxy_port = m_nProxyPort;  // host byte order, as the server expects
  std::string body;
  wire::AppendLogin(&body, f);
  frame.push_back(body.data(), int(body.size()));
  frame.SetFuncCode(kLoginCode);
}

int CZqCliSession::WaitWritable(unsigned long ms) {
  CWLSocket::Use use(m_socket);
  int fd = use.fd();
  if (fd < 0) return 0;
  int rc = PollFd(fd, POLLOUT, int64_t(ms > LONG_MAX ? LONG_MAX : ms));
  if (rc < 0) ThrowSocketError(errno);
  return rc > 0;
}

int CZqCliSession::WaitReadable(int ms) {
  if (m_nReadTail > m_nReadHead) return 1;
  CWLSocket::Use use(m_socket);
  int fd = use.fd();
  if (fd < 0) return 0;
  int rc = PollFd(fd, POLLIN, ms);
  if (rc < 0) ThrowSocketError(errno);
  return rc > 0;
}

bool CZqCliSession::SendWhole(const char* data, int length) {
  vexa::MutexLock lock(m_sendLock);
  int sent = 0;
  try {
    while (sent < length) {
      int n = m_socket.Send(data + sent, length - sent, 0);
      if (n <= 0) break;
      sent += n;
    }
  } catch (CWLSocketException*) {
    // A frame cut short must not be followed by another on the same stream.
    if (sent > 0) m_socket.Close();
    throw;
  }
  if (sent == length) return true;
  m_socket.Close();
  return false;
}

class CZqCliSession::RecvDeadline {
 public:
  RecvDeadline(CZqCliSession& s, unsigned long ms) : m_session(s) {
    m_session.m_nRecvDeadline = NowMs() + int64_t(ms > LONG_MAX / 2 ? LONG_MAX / 2 : ms);
  }
  ~RecvDeadline() { m_session.m_nRecvDeadline = 0; }
  RecvDeadline(const RecvDeadline&) = delete;
  RecvDeadline& operator=(const RecvDeadline&) = delete;

 private:
  CZqCliSession& m_session;
};

int CZqCliSession::WaitFor(int ms) const {
  if (m_nRecvDeadline == 0) return ms;
  int64_t left = m_nRecvDeadline - NowMs();
  if (left <= 0) return 0;
  if (ms >= 0 && ms < left) return ms;
  return left > INT_MAX ? INT_MAX : int(left);
}

// A login is one exchange under one deadline: a server that trickles its reply a byte at a time,
// each byte inside the 0.6 s allowed between pieces, cannot hold the caller past it.
bool CZqCliSession::Login(unsigned long timeout) {
  if (!m_socket.IsCreated()) return false;
  CZipData frame;
  GetLogin(frame);
  PutBigEndian64(frame, m_nLastSNo);
  RecvDeadline deadline(*this, timeout);
  if (!WaitWritable(static_cast<unsigned long>(WaitFor(-1)))) return false;
  if (!SendWhole(frame.Data(), frame.SendLength())) return false;
  frame.clear();
  if (!WaitReadable(WaitFor(-1))) return false;
  if (!RecvData(frame)) return false;
  return frame.FuncCode() == kLoginAccepted;
}

bool CZqCliSession::Login(CZipData& request, unsigned long timeout) {
  CZipData frame;
  GetLogin(frame);
  int code = 0;
  if (request.m_pHead) {
    if (request.UnZip() == 0) frame.push_back(request.Body(), request.BodyLength());
    code = request.FuncCode();
  }
  frame.SetFuncCode(code);
  frame.PrepareForSend();
  {
    RecvDeadline deadline(*this, timeout);
    if (!WaitWritable(static_cast<unsigned long>(WaitFor(-1)))) return false;
  }
  if (!SendWhole(frame.Data(), frame.SendLength())) return false;
  request.clear();
  RecvDeadline deadline(*this, kRequestReplyWaitMs);
  if (!WaitReadable(WaitFor(-1))) return false;
  if (!RecvData(request)) return false;
  return request.FuncCode() == kLoginAccepted;
}

bool CZqCliSession::SendData(CZipData& frame) {
  if (!m_socket.IsCreated() || !frame.m_pHead) return false;
  int n = frame.SendLength();
  if (n > frame.Capacity()) return false;
  return SendWhole(frame.Data(), n);
}

int CZqCliSession::RecvCounted(void* buffer, int size, int flags) {
  if (!m_socket.IsCreated()) return 0;
  int n = m_socket.Receive(buffer, size, flags);
  if (n > 0) {
    g_nRecvBytes.fetch_add(uint64_t(n), std::memory_order_relaxed);
    Traffic();
  }
  return n;
}

int CZqCliSession::RecvDataLoop(void* buffer, int size) { return RecvCounted(buffer, size, 0); }

bool CZqCliSession::RecvHeadData(char* buffer, int size) {
  if (ReadExact(buffer, size, -1, -1) == Read::kOk) return true;
  m_socket.Close();
  return false;
}

// Reads exactly n bytes: first from the read-ahead, then from the socket. Small remainders go
// through the read-ahead (one receive call usually brings the whole frame); large ones are read
// in place. Waits up to firstWaitMs for the first byte and nextWaitMs between later pieces
// (-1: no bound).
CZqCliSession::Read CZqCliSession::ReadExact(char* dst, int n, int firstWaitMs, int nextWaitMs) {
  int got = 0;
  for (;;) {
    int avail = m_nReadTail - m_nReadHead;
    if (avail > 0) {
      int take = avail < n - got ? avail : n - got;
      std::memcpy(dst + got, m_pReadBuf.get() + m_nReadHead, size_t(take));
      m_nReadHead += take;
      got += take;
    }
    if (got == n) return Read::kOk;
    int want = n - got;
    int r;
    if (want >= kDirectRead) {
      r = RecvCounted(dst + got, want, MSG_DONTWAIT);
      if (r > 0) got += r;
    } else {
      if (!m_pReadBuf) m_pReadBuf.reset(new char[kReadAhead]);
      m_nReadHead = m_nReadTail = 0;
      r = RecvCounted(m_pReadBuf.get(), kReadAhead, MSG_DONTWAIT);
      if (r > 0) m_nReadTail = r;
    }
    if (r > 0) continue;
    if (r == 0) return Read::kClosed;
    CWLSocket::Use use(m_socket);
    int fd = use.fd();
    if (fd < 0) return Read::kClosed;
    int wait = WaitFor(got == 0 ? firstWaitMs : nextWaitMs);
    if (wait == 0) return Read::kStalled;
    int rc = PollFd(fd, POLLIN, wait);
    if (rc < 0) ThrowSocketError(errno);
    if (rc == 0) return Read::kStalled;
  }
}

bool CZqCliSession::RecvData(CZipData& frame) {
  for (;;) {
    frame.clear();
    ZipHead head;
    // The first header byte may be awaited without bound (callers wait for readability first);
    // once it has come, the rest of the header gets the same 0.6 s bound as the body.
    if (ReadExact(reinterpret_cast<char*>(&head), kFrameHeadSize, -1, kBodyWaitMs) != Read::kOk) {
      frame.push_back(kTextHeadFailed, sizeof kTextHeadFailed);
      m_socket.Close();
      return false;
    }
    const wire::FrameHead fields = wire::ReadHead(reinterpret_cast<const char*>(&head));
    int64_t body = int64_t(fields.total) - kFrameHeadSize;
    // Lengths beyond the frame limit are as unusable as a bad header: nothing is allocated.
    bool valid = wire::ClientAccepts(fields);
    if (body < 1) continue;  // empty frame, or an invalid header with nothing behind it
    if (!valid) {
      frame.push_back(kTextHeadInvalid, sizeof kTextHeadInvalid);
      m_socket.Close();
      return false;
    }
    if (!frame.m_pHead) frame.push_back(nullptr, 0);
    char* dst = frame.AppendSpace(int(body));
    if (!dst) {
      frame.push_back(kTextHeadInvalid, sizeof kTextHeadInvalid);
      m_socket.Close();
      return false;
    }
    Read r = ReadExact(dst, int(body), kBodyWaitMs, kBodyWaitMs);
    if (r == Read::kStalled) {
      m_socket.Close();
      return false;
    }
    if (r == Read::kClosed) {
      frame.clear();
      frame.push_back(kTextNetBroken, sizeof kTextNetBroken);
      m_socket.Close();
      return false;
    }
    frame.Commit(int(body));
    std::memcpy(frame.m_pBuffer, &head, kFrameHeadSize);
    return true;
  }
}

void CZqCliSession::Traffic() {
  int64_t now = NowMs();
  int64_t since = g_nRecvSince.load(std::memory_order_acquire);
  if (since == 0) {
    g_nRecvSince.compare_exchange_strong(since, now, std::memory_order_acq_rel);
    return;
  }
  int64_t elapsed = now - since;
  if (elapsed <= 5000) return;
  // One caller wins the window; the others leave it alone.
  if (!g_nRecvSince.compare_exchange_strong(since, now, std::memory_order_acq_rel)) return;
  uint64_t bytes = g_nRecvBytes.exchange(0, std::memory_order_relaxed);
  double rate = double(bytes) / (double(elapsed) * 1.024);
  m_dRecvRate.store(rate, std::memory_order_relaxed);
  // Written into the idle copy, then published, so a reader never sees a half-written text.
  int next = 1 - m_nRateIdx.load(std::memory_order_relaxed);
  std::snprintf(m_szRate[next], sizeof m_szRate[next], "接收数据%.3fK/秒", rate);
  m_nRateIdx.store(next, std::memory_order_release);
}

void CZqCliSession::CopyLoginPara(CZqCliSession& t) const {
  t.m_cProxyKind = m_cProxyKind;
  t.m_strProxyHost = m_strProxyHost;
  t.m_nProxyPort = m_nProxyPort;
  t.m_strProxyUser = m_strProxyUser;
  t.m_strProxyPassword = m_strProxyPassword;
  for (int i = 0; i < 4; ++i) t.m_strLogin[i] = m_strLogin[i];
  t.m_strPassword = m_strPassword;
}

void CZqCliSession::CopyPara(CZqCliSession& t) const {
  CopyLoginPara(t);
  t.m_strServerHost = m_strServerHost;
  t.m_nServerPort = m_nServerPort;
  t.m_cAddrKind = m_cAddrKind;
}

}  // namespace luvo
