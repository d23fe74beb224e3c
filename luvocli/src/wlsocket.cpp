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
constexpr size_t kRequestBuffer = 1024;     // request, "user:password" and its Base64 form
constexpr size_t kMaxHttpReplyHead = 8192;  // bound on the proxy's reply header block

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

void CWLSocket::RecvHandshake(unsigned char* buf, int n, int failCode) {
  int got = 0;
  while (got < n) {
    Use use(*this);
    int fd = use.fd();
    if (fd < 0) ThrowSocketError(failCode);
    int wait = StepWait(kHandshakeWaitMs);
    if (wait <= 0) ThrowSocketError(kErrProxyTimeout);
    int rc = PollOne(fd, POLLIN, wait);
    if (rc < 0) ThrowSocketError(errno);
    if (rc == 0) ThrowSocketError(kErrProxyTimeout);
    ssize_t r = ::recv(fd, buf + got, size_t(n - got), 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      ThrowSocketError(failCode);
    }
    got += static_cast<int>(r);
  }
}

int CheckSocks4Reply(const unsigned char reply[8]) {
  return reply[0] == 0x00 && reply[1] == 0x5A ? 0 : kErrProxyRefused;
}

int CheckSocks5Method(const unsigned char reply[2]) {
  if (reply[0] != 0x05) return -kErrSocks5Method;
  if (reply[1] == 0x00 || reply[1] == 0x02) return reply[1];
  return -kErrSocks5Method;
}

int CheckSocks5Auth(const unsigned char reply[2]) { return reply[0] == 0x01 && reply[1] == 0x00 ? 0 : kErrSocks5Auth; }

int CheckSocks5Connect(const unsigned char reply[10]) {
  return reply[0] == 0x05 && reply[1] == 0x00 ? 0 : kErrProxyRefused;
}

size_t HttpHeaderEnd(const char* text, size_t n) {
  for (size_t i = 3; i < n; ++i)
    if (text[i] == '\n' && text[i - 1] == '\r' && text[i - 2] == '\n' && text[i - 3] == '\r') return i + 1;
  return 0;
}

int CheckHttpStatus(const char* text) {
  int major = 0, minor = 0, status = 0;
  if (std::sscanf(text, "HTTP/%d.%d %d", &major, &minor, &status) != 3) return kErrHttpStatus;
  return status >= 200 && status <= 299 ? 0 : kErrHttpStatus;
}

bool BuildHttpConnect(const char* address, unsigned int port, const std::string& user, const std::string& password,
                      std::string* request) {
  char buf[kRequestBuffer];
  int n;
  if (user.empty()) {
    n = std::snprintf(buf, sizeof buf, "CONNECT %s:%d HTTP/1.1\r\nHost: %s\r\n\r\n", address, int(port), address);
  } else {
    std::string pair = user + ":" + password;
    if (pair.size() >= kRequestBuffer) return false;
    char b64[kRequestBuffer];
    if ((pair.size() + 2) / 3 * 4 >= sizeof b64) return false;
    CWLSocket::EncodeBase64(reinterpret_cast<const unsigned char*>(pair.data()), b64, int(pair.size()));
    n = std::snprintf(buf, sizeof buf,
                      "CONNECT %s:%d HTTP/1.1\r\n"
                      "User-Agent: Tarvoline-Stock/3.0\r\n"
                      "Host: %s\r\n"
                      "Pragma: no-cache\r\n"
                      "Cache-Control: no-cache\r\n"
                      "Connection: Keep-Alive\r\n"
                      "Proxy-Connection: Keep-Alive\r\n"
                      "Proxy-Authorization: Basic %s\r\n"
                      "\r\n",
                      address, int(port), address, b64);
  }
  if (n < 0 || size_t(n) >= sizeof buf) return false;
  request->assign(buf, size_t(n));
  return true;
}

bool CWLSocket::Socks4Handshake(const sockaddr* target) {
  const sockaddr_in* t = reinterpret_cast<const sockaddr_in*>(target);
  unsigned char req[9] = {0x04, 0x01};
  std::memcpy(req + 2, &t->sin_port, 2);
  std::memcpy(req + 4, &t->sin_addr, 4);
  SendAll(req, sizeof req);
  unsigned char reply[8];
  RecvHandshake(reply, sizeof reply, kErrProxyRefused);
  if (int rc = CheckSocks4Reply(reply)) ThrowSocketError(rc);
  return true;
}

bool CWLSocket::Socks5Handshake(const sockaddr* target) {
  if (m_strProxyUser.size() > 255 || m_strProxyPassword.size() > 255) ThrowSocketError(kErrSocks5Auth);
  const sockaddr_in* t = reinterpret_cast<const sockaddr_in*>(target);
  const unsigned char hello[4] = {0x05, 0x02, 0x00, 0x02};
  SendAll(hello, sizeof hello);
  unsigned char reply[2];
  RecvHandshake(reply, 2, kErrSocks5Method);
  int method = CheckSocks5Method(reply);
  if (method < 0) ThrowSocketError(-method);
  if (method == 0x02) {
    std::string auth;
    auth.push_back(0x01);
    auth.push_back(static_cast<char>(m_strProxyUser.size()));
    auth += m_strProxyUser;
    auth.push_back(static_cast<char>(m_strProxyPassword.size()));
    auth += m_strProxyPassword;
    SendAll(auth.data(), auth.size());
    RecvHandshake(reply, 2, kErrSocks5Auth);
    if (int rc = CheckSocks5Auth(reply)) ThrowSocketError(rc);
  }
  unsigned char req[10] = {0x05, 0x01, 0x00, 0x01};
  std::memcpy(req + 4, &t->sin_addr, 4);
  std::memcpy(req + 8, &t->sin_port, 2);
  SendAll(req, sizeof req);
  // The reply is read whole, whatever form its bound address takes, so that no byte of it is
  // left in front of the server's data.
  unsigned char head[5];
  RecvHandshake(head, 5, kErrProxyRefused);
  if (int rc = CheckSocks5Connect(head)) ThrowSocketError(rc);
  int rest;
  switch (head[3]) {
    case 0x01: rest = 4 - 1 + 2; break;
    case 0x04: rest = 16 - 1 + 2; break;
    case 0x03: rest = head[4] + 2; break;
    default: ThrowSocketError(kErrProxyRefused);
  }
  unsigned char tail[262];
  RecvHandshake(tail, rest, kErrProxyRefused);
  return true;
}

namespace {

bool HttpRequestFor(const sockaddr* target, const std::string& user, const std::string& password,
                    std::string* request) {
  const sockaddr_in* t = reinterpret_cast<const sockaddr_in*>(target);
  char address[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &t->sin_addr, address, sizeof address);
  return BuildHttpConnect(address, ntohs(t->sin_port), user, password, request);
}

}  // namespace

bool CWLSocket::HttpHandshake(const sockaddr* target) {
  std::string request;
  if (!HttpRequestFor(target, m_strProxyUser, m_strProxyPassword, &request)) ThrowSocketError(kErrHttpStatus);
  SendAll(request.data(), request.size());
  // Read up to the end of the reply's header block and not one byte further: whatever follows
  // belongs to the server behind the tunnel. Bytes are peeked first and only the header consumed.
  char head[kMaxHttpReplyHead + 1];
  size_t have = 0;
  for (;;) {
    Use use(*this);
    int fd = use.fd();
    if (fd < 0) ThrowSocketError(kErrHttpClosed);
    int wait = StepWait(kHandshakeWaitMs);
    if (wait <= 0) ThrowSocketError(kErrProxyTimeout);
    int rc = PollOne(fd, POLLIN, wait);
    if (rc < 0) ThrowSocketError(errno);
    if (rc == 0) ThrowSocketError(kErrProxyTimeout);
    ssize_t n = ::recv(fd, head + have, kMaxHttpReplyHead - have, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      head[have] = 0;
      if (have == 0 || n < 0) ThrowSocketError(kErrHttpClosed);
      ThrowSocketError(CheckHttpStatus(head) ? kErrHttpStatus : kErrHttpClosed);
    }
    // Search from a little before the new bytes so a terminator split across reads is found.
    size_t from = have > 3 ? have - 3 : 0;
    size_t end = HttpHeaderEnd(head + from, have + size_t(n) - from);
    size_t take = end ? from + end - have : size_t(n);
    ssize_t got = ::recv(fd, head + have, take, 0);
    if (got <= 0) ThrowSocketError(kErrHttpClosed);
    have += size_t(got);
    if (end && size_t(got) == take) break;
    if (have >= kMaxHttpReplyHead) {
      head[have] = 0;
      ThrowSocketError(kErrHttpStatus);
    }
  }
  head[have] = 0;
  if (int rc = CheckHttpStatus(head)) ThrowSocketError(rc);
  return true;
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
  // Credentials that cannot be carried are refused before anything is sent.
  if (m_strProxyUser.size() > 255 || m_strProxyPassword.size() > 255) ThrowSocketError(kErrSocks5Auth);
  Deadline deadline(*this);
  Connect(m_strProxyHost.c_str(), m_nProxyPort, unsigned(StepWait(kProxyConnectMs)));
  return Socks5Handshake(target);
}

bool CWLSocket::ConnectThroughHTTP(const sockaddr* target, int) {
  // Credentials that do not fit the request are refused before the proxy is contacted.
  std::string probe;
  if (!HttpRequestFor(target, m_strProxyUser, m_strProxyPassword, &probe)) ThrowSocketError(kErrHttpStatus);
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
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int o = 0;
  int i = 0;
  for (; i + 2 < length; i += 3) {
    unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (i < length) {
    unsigned v = unsigned(in[i]) << 16 | (i + 1 < length ? unsigned(in[i + 1]) << 8 : 0u);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = 0;
  return o;
}

}  // namespace luvo
