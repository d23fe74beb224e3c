#include "wlsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "Clock.h"

namespace luvo {
namespace {

constexpr int kHandshakeWaitMs = 5000;
constexpr int kProxyConnectMs = 5000;
using wire::kMaxHttpReplyHead;
static_assert(uint8_t(wire::ProxyKind::kSocks4) == LUVO_PROXY_SOCKS4 &&
                  uint8_t(wire::ProxyKind::kSocks5) == LUVO_PROXY_SOCKS5 &&
                  uint8_t(wire::ProxyKind::kHttp) == LUVO_PROXY_HTTP,
              "the proxy kinds of the API are the handshake's");

// poll() for one descriptor, restarted on EINTR with the remaining time. Returns >0 when ready,
// 0 on expiry, -1 with errno set on error.
int PollOne(int fd, short events, int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc >= 0 || errno != EINTR) return rc;
    int64_t left = deadline - NowMs();
    timeoutMs = left > 0 ? static_cast<int>(left) : 0;
  }
}

struct BlockingGuard {
  int fd, flags;
  explicit BlockingGuard(int f) : fd(f), flags(::fcntl(f, F_GETFL)) {
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  ~BlockingGuard() {
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags);
  }
};

}  // namespace

void ThrowSocketError(int code) { throw new CWLSocketException(code); }

class CWLSocket::Deadline {
 public:
  explicit Deadline(CWLSocket& s) : m_socket(s) {
    m_socket.m_nDeadline = s.m_nHandshakeTimeout ? NowMs() + int64_t(s.m_nHandshakeTimeout) : 0;
  }
  ~Deadline() { m_socket.m_nDeadline = 0; }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  CWLSocket& m_socket;
};

int CWLSocket::StepWait(int stepMs) const {
  if (m_nDeadline == 0) return stepMs;
  int64_t left = m_nDeadline - NowMs();
  if (left <= 0) return 0;
  return left < stepMs ? static_cast<int>(left) : stepMs;
}

int CWLSocketException::GetErrorMessage(char* buffer, unsigned int size, unsigned int*) {
  if (!buffer || size == 0) return 0;
  char tmp[256];
  const char* text = strerror_r(m_nCode, tmp, sizeof tmp);
  std::snprintf(buffer, size, "%s", text);
  return 0;
}

void ResolveIPv4(const char* host, unsigned int port, sockaddr_in* out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  if (!host) ThrowSocketError(kErrResolveOrTimeout);
  if (::inet_pton(AF_INET, host, &out->sin_addr) == 1) return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) ThrowSocketError(kErrResolveOrTimeout);
  out->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
}

CWLSocket::~CWLSocket() {
  Close();
  for (int fd : m_vecPendingClose) ::close(fd);  // no call can use the socket any more
}

void CWLSocket::Create() {
  if (IsCreated()) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowSocketError(errno);
  m_hSocket.store(fd, std::memory_order_release);
}

void CWLSocket::Attach(int fd) {
  Close();
  m_hSocket.store(fd, std::memory_order_release);
}

bool CWLSocket::Connect(const char* host, unsigned int port, unsigned long timeout) {
  sockaddr_in addr;
  ResolveIPv4(host, port, &addr);
  Use use(*this);
  int fd = use.fd();
  if (fd < 0) ThrowSocketError(EBADF);
  int err = 0;
  {
    // A non-blocking connect so that a refusal or a silent peer is seen here, within the time-out.
    BlockingGuard nb(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) {
      err = errno;
    } else {
      int wait = timeout > 0x7fffffffUL ? 0x7fffffff : static_cast<int>(timeout);
      int rc = PollOne(fd, POLLOUT, wait);
      if (rc <= 0) {
        err = kErrResolveOrTimeout;
      } else {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
  }
  if (err) ThrowSocketError(err);
  return true;
}

bool CWLSocket::ConnectThroughProxy(const char* host, unsigned int port) {
  sockaddr_in target;
  ResolveIPv4(host, port, &target);
  const sockaddr* t = reinterpret_cast<const sockaddr*>(&target);
  switch (m_cProxyKind) {
    case LUVO_PROXY_SOCKS4: return ConnectViaSocks4(t, sizeof target);
    case LUVO_PROXY_SOCKS5: return ConnectThroughSocks5(t, sizeof target);
    case LUVO_PROXY_HTTP: return ConnectThroughHTTP(t, sizeof target);
    default: break;
  }
  Use use(*this);
  int fd = use.fd();
  if (fd < 0) ThrowSocketError(EBADF);
  int rc;
  do rc = ::connect(fd, t, sizeof target);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    Close();
    ThrowSocketError(err);
  }
  return true;
}

void CWLSocket::SendAll(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    int sent = Send(p, static_cast<int>(n), 0);
    if (sent <= 0) return;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
}

bool CWLSocket::RecvHandshake(unsigned char* buf, int n) {
  int got = 0;
  while (got < n) {
    Use use(*this);
    int fd = use.fd();
    if (fd < 0) return false;
    int wait = StepWait(kHandshakeWaitMs);
    if (wait <= 0) ThrowSocketError(kErrProxyTimeout);
    int rc = PollOne(fd, POLLIN, wait);
    if (rc < 0) ThrowSocketError(errno);
    if (rc == 0) ThrowSocketError(kErrProxyTimeout);
    ssize_t r = ::recv(fd, buf + got, size_t(n - got), 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<int>(r);
  }
  return true;
}

bool CWLSocket::Socks4Handshake(const sockaddr* target) { return Handshake(wire::ProxyKind::kSocks4, target); }
bool CWLSocket::Socks5Handshake(const sockaddr* target) { return Handshake(wire::ProxyKind::kSocks5, target); }
bool CWLSocket::HttpHandshake(const sockaddr* target) { return Handshake(wire::ProxyKind::kHttp, target); }

// Runs the handshake's steps over this socket: sends what it asks, reads what it expects, each
// read within the step's 5 seconds (and the proxied connect's deadline), and throws its code
// when it fails.
bool CWLSocket::Handshake(wire::ProxyKind kind, const sockaddr* target) {
  using Step = wire::ProxyHandshake::Step;
  wire::ProxyHandshake hs(kind, *reinterpret_cast<const sockaddr_in*>(target), m_strProxyUser, m_strProxyPassword);
  unsigned char reply[262];  // the longest read: a SOCKS5 bound domain name and port
  for (;;) {
    switch (hs.step()) {
      case Step::kSend:
        SendAll(hs.Output().data(), hs.Output().size());
        hs.Sent();
        break;
      case Step::kRead: {
        const size_t n = hs.ReadSize();
        if (n > sizeof reply || !RecvHandshake(reply, int(n)))
          hs.Closed();
        else
          hs.Feed(reply, n);
        break;
      }
      case Step::kReadHead: ReadHttpHead(hs); break;
      case Step::kDone: return true;
      case Step::kFailed: ThrowSocketError(hs.Code());
    }
  }
}

// Reads up to the end of the HTTP proxy's reply header block and not one byte further: whatever
// follows belongs to the server behind the tunnel. Bytes are peeked first and only the header
// consumed.
void CWLSocket::ReadHttpHead(wire::ProxyHandshake& hs) {
  char head[kMaxHttpReplyHead + 1];
  size_t have = 0;
  for (;;) {
    Use use(*this);
    int fd = use.fd();
    if (fd < 0) return hs.Closed();
    int wait = StepWait(kHandshakeWaitMs);
    if (wait <= 0) ThrowSocketError(kErrProxyTimeout);
    int rc = PollOne(fd, POLLIN, wait);
    if (rc < 0) ThrowSocketError(errno);
    if (rc == 0) ThrowSocketError(kErrProxyTimeout);
    ssize_t n = ::recv(fd, head + have, kMaxHttpReplyHead - have, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return hs.Closed(reinterpret_cast<const unsigned char*>(head), n < 0 ? 0 : have);
    // Search from a little before the new bytes so a terminator split across reads is found.
    size_t from = have > 3 ? have - 3 : 0;
    size_t end = wire::HttpHeaderEnd(head + from, have + size_t(n) - from);
    size_t take = end ? from + end - have : size_t(n);
    ssize_t got = ::recv(fd, head + have, take, 0);
    if (got <= 0) return hs.Closed();
    have += size_t(got);
    // A whole header block, or as much as the bound allows (which the handshake refuses).
    if ((end && size_t(got) == take) || have >= kMaxHttpReplyHead)
      return hs.Feed(reinterpret_cast<const unsigned char*>(head), have);
  }
}

// Each proxied connect runs under one deadline (m_nHandshakeTimeout) from the connect to the
// proxy to the last byte of its connect reply: a proxy that trickles its replies a byte at a
// time cannot hold the caller longer than that.
bool CWLSocket::ConnectViaSocks4(const sockaddr* target, int) {
  Deadline deadline(*this);
  Connect(m_strProxyHost.c_str(), m_nProxyPort, unsigned(StepWait(kProxyConnectMs)));
  return Socks4Handshake(target);
}

bool CWLSocket::ConnectThroughSocks5(const sockaddr* target, int) {
  // Credentials that cannot be carried are refused before the proxy is contacted.
  if (m_strProxyUser.size() > wire::kMaxSocks5Credential || m_strProxyPassword.size() > wire::kMaxSocks5Credential)
    ThrowSocketError(kErrSocks5Auth);
  Deadline deadline(*this);
  Connect(m_strProxyHost.c_str(), m_nProxyPort, unsigned(StepWait(kProxyConnectMs)));
  return Socks5Handshake(target);
}

bool CWLSocket::ConnectThroughHTTP(const sockaddr* target, int) {
  // Credentials that do not fit the request are refused before the proxy is contacted.
  wire::ProxyHandshake probe(wire::ProxyKind::kHttp, *reinterpret_cast<const sockaddr_in*>(target), m_strProxyUser,
                             m_strProxyPassword);
  if (probe.step() == wire::ProxyHandshake::Step::kFailed) ThrowSocketError(probe.Code());
  Deadline deadline(*this);
  if (!Connect(m_strProxyHost.c_str(), m_nProxyPort, unsigned(StepWait(kProxyConnectMs)))) {
    Close();
    return false;
  }
  return HttpHandshake(target);
}

void CWLSocket::Close() {
  int fd = m_hSocket.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return;
  // Shutting down wakes a call blocked on the socket in another thread at once; the descriptor
  // itself is closed only when no call uses it any more, so its number cannot be handed to a new
  // file under a call still running.
  ::shutdown(fd, SHUT_RDWR);
  vexa::MutexLock lock(m_useLock);
  if (m_nUses == 0) {
    ::close(fd);
    return;
  }
  try {
    m_vecPendingClose.push_back(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);  // out of memory: closing now (the socket is shut down already) beats leaking it
  }
}

CWLSocket::Use::Use(CWLSocket& s) : m_socket(s) {
  vexa::MutexLock lock(s.m_useLock);
  m_fd = s.m_hSocket.load(std::memory_order_acquire);
  if (m_fd >= 0) ++s.m_nUses;
}

CWLSocket::Use::~Use() {
  if (m_fd < 0) return;
  vexa::MutexLock lock(m_socket.m_useLock);
  if (--m_socket.m_nUses > 0) return;
  for (int fd : m_socket.m_vecPendingClose) ::close(fd);
  m_socket.m_vecPendingClose.clear();
}

int CWLSocket::Send(const void* data, int length, int flags) {
  for (;;) {
    Use use(*this);
    int fd = use.fd();
    if (fd < 0) ThrowSocketError(EBADF);
    ssize_t n = ::send(fd, data, size_t(length), flags | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if ((flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    ThrowSocketError(errno);
  }
}

int CWLSocket::Receive(void* data, int length, int flags) {
  for (;;) {
    Use use(*this);
    int fd = use.fd();
    if (fd < 0) ThrowSocketError(EBADF);
    ssize_t n = ::recv(fd, data, size_t(length), flags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if ((flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    ThrowSocketError(errno);
  }
}

int CWLSocket::SetSockOpt(int option, const void* value, int length, int level) {
  Use use(*this);
  return ::setsockopt(use.fd(), level, option, value, socklen_t(length));
}

bool CWLSocket::GetSockOpt(int option, void* value, socklen_t* length, int level) {
  Use use(*this);
  if (::getsockopt(use.fd(), level, option, value, length) != 0) ThrowSocketError(errno);
  return true;
}

int CWLSocket::EncodeBase64(const unsigned char* in, char* out, int length) {
  return wire::EncodeBase64(in, out, length);
}

}  // namespace luvo
