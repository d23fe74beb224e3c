// The proxy handshakes of the quote client (SOCKS4; SOCKS5 without authentication or with user
// and password; HTTP CONNECT without authentication or with Basic), written once as a state
// machine without I/O: the client library drives it over its socket, the `vexa quote` tools over
// theirs. The machine says what to send and how much to read; the caller does the I/O and its
// time-outs, and hands every reply back.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace luvo::wire {

enum class ProxyKind : uint8_t { kNone = 0, kSocks4 = 1, kSocks5 = 2, kHttp = 3 };

// Failure codes of a connect; any other code is a system error number.
enum : int {
  kErrResolveOrTimeout = 10022,  // host cannot be resolved; direct connect did not complete in time
  kErrProxyTimeout = 1460,       // a proxy handshake reply did not arrive within 5 seconds
  kErrProxyRefused = 58,         // SOCKS4 request not granted; SOCKS5 connect reply not success
  kErrSocks5Method = 10061,      // SOCKS5 method reply: bad version or unsupported method
  kErrSocks5Auth = 5,            // SOCKS5 user/password rejected (or credentials too long)
  kErrHttpStatus = 1225,         // HTTP proxy reply not 2xx (or credentials too long)
  kErrHttpClosed = 1226,         // HTTP proxy closed the connection instead of answering
};

// Bound on the HTTP proxy's reply header block; a longer one is refused (kErrHttpStatus).
inline constexpr size_t kMaxHttpReplyHead = 8192;
// Bound on the CONNECT request, the "user:password" text and its Base64 form (with a NUL each).
inline constexpr size_t kMaxHttpRequest = 1024;
// Bound on each SOCKS5 credential.
inline constexpr size_t kMaxSocks5Credential = 255;

class ProxyHandshake {
 public:
  enum class Step {
    kSend,      // send Output() whole, then call Sent()
    kRead,      // read exactly ReadSize() bytes and Feed() them (Closed() when that fails)
    kReadHead,  // read up to and including the CR LF CR LF ending the reply's header block, not a
                // byte further (at most kMaxHttpReplyHead bytes), and Feed() them (Closed() when
                // the proxy closes first, with what came)
    kDone,      // the tunnel is open: the server's bytes follow
    kFailed,    // Code() and stage() say why
  };
  enum class Stage {
    kCredentials,   // credentials that the handshake cannot carry (nothing was sent)
    kSocks4Reply,   // the SOCKS4 reply (8 bytes)
    kSocks5Method,  // the SOCKS5 method reply (2 bytes)
    kSocks5Auth,    // the SOCKS5 user/password reply (2 bytes)
    kSocks5Reply,   // the first 5 bytes of the SOCKS5 connect reply
    kSocks5Bound,   // the rest of the connect reply: the bound address, by its type, and port
    kHttpReply,     // the HTTP reply's header block
  };

  // SOCKS4 carries no credentials; SOCKS5 offers "none" and user/password whatever is given,
  // and sends the given (maybe empty) pair when the proxy selects user/password.
  ProxyHandshake(ProxyKind kind, const sockaddr_in& target, const std::string& user, const std::string& password);

  Step step() const { return step_; }
  Stage stage() const { return stage_; }
  const std::string& Output() const { return out_; }
  void Sent();
  size_t ReadSize() const { return want_; }
  void Feed(const unsigned char* data, size_t n);
  // The proxy closed (or the read failed) during a read step; `partial` holds what came.
  void Closed(const unsigned char* partial = nullptr, size_t n = 0);

  // 0 unless the handshake failed: then the code of the failure (see the enum above).
  int Code() const { return code_; }
  // The reply byte that failed the step (SOCKS4 and SOCKS5 reply code, SOCKS5 method), or the
  // HTTP status (0 when the reply has no status line).
  int ReplyCode() const { return reply_; }
  // The HTTP reply's status line, as far as it came.
  const std::string& StatusLine() const { return status_; }

 private:
  void Fail(int code) {
    code_ = code;
    step_ = Step::kFailed;
  }
  void Send(std::string bytes, Stage next, size_t want);
  void SendConnect();
  void FeedSocks5(const unsigned char* data, size_t n);

  sockaddr_in target_;
  std::string user_, password_;
  Step step_ = Step::kFailed;
  Stage stage_ = Stage::kCredentials;
  Stage next_ = Stage::kCredentials;  // the stage after the pending send
  size_t next_want_ = 0;
  std::string out_;
  size_t want_ = 0;
  int code_ = 0;
  int reply_ = 0;
  std::string status_;
};

// Reply checks, each 0 when the reply grants its step, otherwise the code the step fails with.
int CheckSocks4Reply(const unsigned char reply[8]);
// Returns the selected method (0 or 2), or -kErrSocks5Method.
int CheckSocks5Method(const unsigned char reply[2]);
int CheckSocks5Auth(const unsigned char reply[2]);
int CheckSocks5Connect(const unsigned char reply[5]);
// Bytes of a SOCKS5 connect reply after its first five (by the address type in head[3] and, for
// a domain name, its length in head[4]), or -1 for an unknown address type.
int Socks5ReplyRest(const unsigned char head[5]);
// The meaning of a SOCKS5 reply code in words.
const char* Socks5ReplyText(uint8_t rep);
// Offset just past the CR LF CR LF ending an HTTP header block in text[0..n), or 0 if absent.
size_t HttpHeaderEnd(const char* text, size_t n);
// The status of a "HTTP/x.y NNN" status line, or 0 when `text` does not start with one.
int HttpStatus(const char* text);
// 0 for a "HTTP/x.y 2xx" status line, kErrHttpStatus otherwise. `text` must be NUL-terminated.
int CheckHttpStatus(const char* text);
// Builds the CONNECT request for target "A:P"; false when it would not fit in kMaxHttpRequest.
bool BuildHttpConnect(const char* address, unsigned int port, const std::string& user, const std::string& password,
                      std::string* request);
// Standard Base64 with '=' padding; writes a NUL after the text and returns its length.
int EncodeBase64(const unsigned char* in, char* out, int length);

}  // namespace luvo::wire
