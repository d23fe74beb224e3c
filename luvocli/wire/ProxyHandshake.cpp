/*
 * Runs a proxy handshake as a state machine that does no I/O, along with the reply checks and
 * request builders it uses. The constructor picks the first message by ProxyKind and hands it to
 * Send, which parks the bytes with the stage and read size that Sent will adopt. Each Feed checks
 * the reply for the current stage and then queues the next message, narrows the read, or ends in
 * kDone or kFailed. Every failure goes through Fail, and reply_ and status_ keep the last reply
 * seen even after a failure.
 */
#include "ProxyHandshake.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace luvo::wire {

// A grant needs version byte 0 and code 0x5A. Every other code becomes kErrProxyRefused.
int CheckSocks4Reply(const unsigned char reply[8]) {
  return reply[0] == 0x00 && reply[1] == 0x5A ? 0 : kErrProxyRefused;
}

// The proxy must answer version 5 and pick one of the two methods the greeting offered. The
// failure code is negated so that it can never be confused with method 0 or 2.
int CheckSocks5Method(const unsigned char reply[2]) {
  if (reply[0] != 0x05) return -kErrSocks5Method;
  if (reply[1] == 0x00 || reply[1] == 0x02) return reply[1];
  return -kErrSocks5Method;
}

// The user/password reply has its own version byte, 1, and status 0 means accepted.
int CheckSocks5Auth(const unsigned char reply[2]) { return reply[0] == 0x01 && reply[1] == 0x00 ? 0 : kErrSocks5Auth; }

// Only the version and reply code decide; the bound address that follows is read but not checked.
int CheckSocks5Connect(const unsigned char reply[5]) {
  return reply[0] == 0x05 && reply[1] == 0x00 ? 0 : kErrProxyRefused;
}

// IPv4 (type 1): the fifth byte was the first of four address bytes, so 3 + 2 port bytes = 5. IPv6
// (type 4): 15 + 2 = 17. Domain (type 3): the fifth byte is the name's length, so an 11-byte name
// leaves 11 + 2 = 13.
int Socks5ReplyRest(const unsigned char head[5]) {
  // The first five bytes hold the first byte of the address; the port follows the address.
  switch (head[3]) {
    case 0x01: return 4 - 1 + 2;
    case 0x04: return 16 - 1 + 2;
    case 0x03: return head[4] + 2;
    default: return -1;
  }
}

// The table is indexed by the SOCKS5 reply codes 0 through 8; any code past it gets the fixed
// text.
const char* Socks5ReplyText(uint8_t rep) {
  static const char* const kTexts[] = {
      "succeeded",           "general failure",       "not allowed by the proxy's rules",
      "network unreachable", "host unreachable",      "connection refused",
      "TTL expired",         "command not supported", "address type not supported"};
  return rep < sizeof kTexts / sizeof kTexts[0] ? kTexts[rep] : "unknown reply";
}

// The loop starts at 3 so that text[i - 3] stays in range, and fewer than 4 bytes give 0. For
// "HTTP/1.1 200 OK\r\n\r\n" the last LF is at index 18, so the result is 19.
size_t HttpHeaderEnd(const char* text, size_t n) {
  for (size_t i = 3; i < n; ++i)
    if (text[i] == '\n' && text[i - 1] == '\r' && text[i - 2] == '\n' && text[i - 3] == '\r') return i + 1;
  return 0;
}

// All three numbers must parse. A bare "HTTP/1.1" yields 0, which CheckHttpStatus treats as not
// 2xx.
int HttpStatus(const char* text) {
  int major = 0, minor = 0, status = 0;
  if (std::sscanf(text, "HTTP/%d.%d %d", &major, &minor, &status) != 3) return 0;
  return status;
}

int CheckHttpStatus(const char* text) {
  int status = HttpStatus(text);
  return status >= 200 && status <= 299 ? 0 : kErrHttpStatus;
}

// Each full group of 3 bytes becomes 4 characters. A 1-byte tail becomes 2 characters plus "==",
// and a 2-byte tail becomes 3 plus "=". For example, "ab" gives v = 0x616200, which encodes as
// "YWI=". `out` needs 4 * ceil(length / 3) + 1 bytes.
int EncodeBase64(const unsigned char* in, char* out, int length) {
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

bool BuildHttpConnect(const char* address, unsigned int port, const std::string& user, const std::string& password,
                      std::string* request) {
  char buf[kMaxHttpRequest];
  int n;
  if (user.empty()) {
    n = std::snprintf(buf, sizeof buf, "CONNECT %s:%d HTTP/1.1\r\nHost: %s\r\n\r\n", address, int(port), address);
  } else {
    std::string pair = user + ":" + password;
    if (pair.size() >= kMaxHttpRequest) return false;
    char b64[kMaxHttpRequest];
    // The encoded length, rounded up to whole groups of four, must leave room for the NUL. A
    // 765-byte pair encodes to 1020 characters and passes; a 766-byte pair encodes to 1024 and is
    // refused.
    if ((pair.size() + 2) / 3 * 4 >= sizeof b64) return false;
    EncodeBase64(reinterpret_cast<const unsigned char*>(pair.data()), b64, int(pair.size()));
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
  // snprintf returns the length it wanted, so n at or above the buffer size means the text was
  // cut, and the request is refused rather than sent cut.
  if (n < 0 || size_t(n) >= sizeof buf) return false;
  request->assign(buf, size_t(n));
  return true;
}

// ---------------------------------------------------------------------------------------------
// The state machine

ProxyHandshake::ProxyHandshake(ProxyKind kind, const sockaddr_in& target, const std::string& user,
                               const std::string& password)
    : target_(target), user_(user), password_(password) {
  switch (kind) {
    case ProxyKind::kSocks4: {
      // Version 4 and command 1, then the port and address exactly as sockaddr_in stores them
      // (network order), then the user id.
      std::string req = {0x04, 0x01};
      req.append(reinterpret_cast<const char*>(&target.sin_port), 2);
      req.append(reinterpret_cast<const char*>(&target.sin_addr), 4);
      req.push_back('\0');  // empty user id
      Send(req, Stage::kSocks4Reply, 8);
      break;
    }
    case ProxyKind::kSocks5:
      // Credentials that cannot be carried are refused before anything is sent.
      if (user.size() > kMaxSocks5Credential || password.size() > kMaxSocks5Credential) {
        Fail(kErrSocks5Auth);
        break;
      }
      // The greeting offers both "none" and user/password whatever credentials were given, and the
      // proxy chooses.
      Send(std::string("\x05\x02\x00\x02", 4), Stage::kSocks5Method, 2);
      break;
    case ProxyKind::kHttp: {
      // The dotted address goes into both the request line and Host. The read size is 0 because
      // kReadHead reads up to the end of the header block instead.
      char address[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &target.sin_addr, address, sizeof address);
      std::string req;
      if (BuildHttpConnect(address, ntohs(target.sin_port), user, password, &req))
        Send(req, Stage::kHttpReply, 0);
      else
        Fail(kErrHttpStatus);
      break;
    }
    case ProxyKind::kNone: step_ = Step::kDone; break;
  }
}

// The next stage and read size take effect only in Sent, so while the bytes are being sent stage()
// still names the stage before.
void ProxyHandshake::Send(std::string bytes, Stage next, size_t want) {
  out_ = std::move(bytes);
  next_ = next;
  next_want_ = want;
  step_ = Step::kSend;
}

void ProxyHandshake::Sent() {
  // Calls outside kSend are ignored, so an extra Sent cannot skip a stage.
  if (step_ != Step::kSend) return;
  out_.clear();
  stage_ = next_;
  want_ = next_want_;
  step_ = stage_ == Stage::kHttpReply ? Step::kReadHead : Step::kRead;
}

void ProxyHandshake::SendConnect() {
  // CONNECT with address type 1: the IPv4 address and then the port, both in network order.
  std::string req = {0x05, 0x01, 0x00, 0x01};
  req.append(reinterpret_cast<const char*>(&target_.sin_addr), 4);
  req.append(reinterpret_cast<const char*>(&target_.sin_port), 2);
  // The reply is read whole, whatever form its bound address takes, so that no byte of it is
  // left in front of the server's data: its first five bytes say how long the rest is.
  Send(req, Stage::kSocks5Reply, 5);
}

void ProxyHandshake::Feed(const unsigned char* data, size_t n) {
  if (step_ == Step::kReadHead) {
    std::string head(reinterpret_cast<const char*>(data), n);
    status_ = head.substr(0, head.find("\r\n"));
    // status_ and reply_ are set before the checks so that they are available after a failure too.
    reply_ = HttpStatus(head.c_str());
    // A block without its end is one longer than the bound.
    if (!HttpHeaderEnd(head.data(), head.size())) return Fail(kErrHttpStatus);
    if (int rc = CheckHttpStatus(head.c_str())) return Fail(rc);
    step_ = Step::kDone;
    return;
  }
  // A call outside a read step, or with a byte count other than ReadSize(), changes nothing.
  if (step_ != Step::kRead || n != want_) return;
  if (stage_ == Stage::kSocks4Reply) {
    reply_ = data[1];
    if (int rc = CheckSocks4Reply(data)) return Fail(rc);
    step_ = Step::kDone;
    return;
  }
  FeedSocks5(data, n);
}

// The length goes unused because Feed has already matched it against want_.
void ProxyHandshake::FeedSocks5(const unsigned char* data, size_t) {
  switch (stage_) {
    case Stage::kSocks5Method: {
      reply_ = data[1];
      int method = CheckSocks5Method(data);
      if (method < 0) return Fail(-method);
      if (method == 0x00) return SendConnect();
      std::string auth;
      auth.push_back(0x01);
      // Each length fits in one byte because the constructor refused credentials longer than 255.
      auth.push_back(static_cast<char>(user_.size()));
      auth += user_;
      auth.push_back(static_cast<char>(password_.size()));
      auth += password_;
      return Send(auth, Stage::kSocks5Auth, 2);
    }
    case Stage::kSocks5Auth:
      reply_ = data[1];
      if (int rc = CheckSocks5Auth(data)) return Fail(rc);
      return SendConnect();
    case Stage::kSocks5Reply: {
      reply_ = data[1];
      if (int rc = CheckSocks5Connect(data)) return Fail(rc);
      int rest = Socks5ReplyRest(data);
      if (rest < 0) return Fail(kErrProxyRefused);
      // step_ stays kRead, so the caller next reads `rest` bytes and feeds them, which lands in
      // kSocks5Bound.
      stage_ = Stage::kSocks5Bound;
      want_ = size_t(rest);
      return;
    }
    // The bound address and port are consumed only so that they do not precede the server's data;
    // they are not kept.
    case Stage::kSocks5Bound: step_ = Step::kDone; return;
    default: return;
  }
}

void ProxyHandshake::Closed(const unsigned char* partial, size_t n) {
  switch (stage_) {
    case Stage::kSocks5Method: return Fail(kErrSocks5Method);
    case Stage::kSocks5Auth: return Fail(kErrSocks5Auth);
    case Stage::kHttpReply: {
      // A reply cut short counts as a refusal when what came already refuses.
      std::string head(reinterpret_cast<const char*>(partial), partial ? n : 0);
      status_ = head.substr(0, head.find("\r\n"));
      reply_ = HttpStatus(head.c_str());
      if (head.empty()) return Fail(kErrHttpClosed);
      return Fail(CheckHttpStatus(head.c_str()) ? kErrHttpStatus : kErrHttpClosed);
    }
    // The SOCKS4 reply and both parts of the SOCKS5 connect reply fail as refused.
    default: return Fail(kErrProxyRefused);
  }
}

}  // namespace luvo::wire
