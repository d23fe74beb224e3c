// IPv4 TCP socket of the quote client: direct connect with a time-out, or through a SOCKS4,
// SOCKS5 (no auth or user/password) or HTTP CONNECT (no auth or Basic) proxy.
// Failures are thrown as `new CWLSocketException(code)`; the catcher deletes the object.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ProxyHandshake.h"
#include "luvocli.h"
#include "thread_safety.h"

namespace luvo {

// Fixed error codes (ProxyHandshake.h); any other code is a system error number.
using wire::kErrHttpClosed;
using wire::kErrHttpStatus;
using wire::kErrProxyRefused;
using wire::kErrProxyTimeout;
using wire::kErrResolveOrTimeout;
using wire::kErrSocks5Auth;
using wire::kErrSocks5Method;

// Its one virtual operation is GetErrorMessage; the class is final, so deleting it through its
// own pointer type is exact.
class CWLSocketException final {
 public:
  explicit CWLSocketException(int code) : m_nCode(code) { m_szMessage[0] = 0; }
  // Writes the system's text for the code into buffer (at most size - 1 bytes); returns 0.
  virtual int GetErrorMessage(char* buffer, unsigned int size, unsigned int* help = nullptr);

  int m_nCode;
  char m_szMessage[4100];
};

// Socket errors are thrown as `new CWLSocketException(code)`; a catch site takes the pointer into
// one of these at once, so every way out of the handler frees it.
using OwnedSocketException = std::unique_ptr<CWLSocketException>;

[[noreturn]] void ThrowSocketError(int code);

class CWLSocket {
 public:
  CWLSocket() = default;
  virtual ~CWLSocket();
  CWLSocket(const CWLSocket&) = delete;
  CWLSocket& operator=(const CWLSocket&) = delete;

  // Creates the IPv4 stream descriptor when none is open; throws the system error on failure.
  void Create();
  bool IsCreated() const { return m_hSocket.load(std::memory_order_acquire) >= 0; }
  int Handle() const { return m_hSocket.load(std::memory_order_acquire); }
  // Takes over an already connected descriptor (closes any open one first).
  void Attach(int fd);

  // Connects the open descriptor to host:port directly. Throws 10022 when the host cannot be
  // resolved or the connect does not complete within `timeout` ms, the system error number when
  // the peer refuses. Returns true when connected.
  bool Connect(const char* host, unsigned int port, unsigned long timeout);

  virtual bool ConnectThroughProxy(const char* host, unsigned int port);
  virtual bool ConnectViaSocks4(const sockaddr* target, int length);
  virtual bool ConnectThroughSocks5(const sockaddr* target, int length);
  virtual bool ConnectThroughHTTP(const sockaddr* target, int length);

  // The handshakes alone, on a descriptor already connected to the proxy (ProxyHandshake.h
  // defines their bytes).
  bool Socks4Handshake(const sockaddr* target);
  bool Socks5Handshake(const sockaddr* target);
  bool HttpHandshake(const sockaddr* target);

  // Closes the descriptor once; safe from any thread, any number of times. A call of another
  // thread blocked on the socket returns at once.
  void Close();

  // One call's use of the descriptor (fd() is -1 when none is open). A Close() during the use
  // shuts the socket down at once and closes the descriptor when the last use ends.
  class Use {
   public:
    explicit Use(CWLSocket& s);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    int fd() const { return m_fd; }

   private:
    CWLSocket& m_socket;
    int m_fd;
  };

  // One send / receive call. Errors throw the system error number; a closed socket throws EBADF.
  int Send(const void* data, int length, int flags);
  int Receive(void* data, int length, int flags);
  int SetSockOpt(int option, const void* value, int length, int level);
  bool GetSockOpt(int option, void* value, socklen_t* length, int level);

  // Standard Base64 with '=' padding; writes a NUL after the text and returns its length.
  static int EncodeBase64(const unsigned char* in, char* out, int length);

  std::atomic<int> m_hSocket{-1};
  uint8_t m_cProxyKind = 0;  // 1 SOCKS4, 2 SOCKS5, 3 HTTP; anything else: no proxy
  std::string m_strProxyHost;
  uint32_t m_nProxyPort = 0;
  std::string m_strProxyUser;
  std::string m_strProxyPassword;
  // Milliseconds for a whole proxied connect (the connect to the proxy, greeting, authentication
  // and connect reply), however the proxy spreads its bytes; expiry throws 1460 (10022 while
  // still connecting to the proxy). 0: only the 5-second bound of each step.
  unsigned long m_nHandshakeTimeout = 0;

 private:
  // Starts the deadline of one proxied connect from m_nHandshakeTimeout; ended by the guard.
  class Deadline;
  // The wait for one step: `stepMs`, cut to what is left of the deadline (0 when it has passed).
  int StepWait(int stepMs) const;
  int64_t m_nDeadline = 0;  // monotonic ms; 0 while no proxied connect runs

  vexa::Mutex m_useLock;
  int m_nUses VEXA_GUARDED_BY(m_useLock) = 0;
  // Closed, waiting for the last use to end.
  std::vector<int> m_vecPendingClose VEXA_GUARDED_BY(m_useLock);

  // Waits up to 5 s for readability, then receives exactly `n` bytes; false when the proxy
  // closes or the receive fails. Throws 1460 when the wait expires.
  bool RecvHandshake(unsigned char* buf, int n);
  bool Handshake(wire::ProxyKind kind, const sockaddr* target);
  void ReadHttpHead(wire::ProxyHandshake& hs);
  void SendAll(const void* data, size_t n);
};

// Resolves a dotted IPv4 address or a host name (first IPv4 address) into `out`; throws 10022.
void ResolveIPv4(const char* host, unsigned int port, sockaddr_in* out);

// Reply checks of the proxy handshakes (ProxyHandshake.h), tested on their own.
using wire::BuildHttpConnect;
using wire::CheckHttpStatus;
using wire::CheckSocks4Reply;
using wire::CheckSocks5Auth;
using wire::CheckSocks5Connect;
using wire::CheckSocks5Method;
using wire::HttpHeaderEnd;

}  // namespace luvo
