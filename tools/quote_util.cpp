#include "quote_util.h"

#include "command.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <langinfo.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Base64.h"
#include "quotesim/QuoteSim.h"

namespace vexa::tool {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8At(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
  if (more == 4 || c == 0xc0 || c == 0xc1 || c > 0xf4 || i + more >= s.size()) return 0;
  unsigned char d = static_cast<unsigned char>(s[i + more > i ? i + 1 : i]);
  // Overlong forms, surrogates and code points above U+10FFFF are not UTF-8.
  if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d > 0x9f) || (c == 0xf0 && d < 0x90) || (c == 0xf4 && d > 0x8f))
    return 0;
  for (size_t k = 1; k <= more; ++k)
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
  return more + 1;
}

// The terminal's character set from the locale; a locale that names none (C, POSIX) is taken as
// UTF-8, which is what terminals speak today.
std::string TerminalCharset() {
  std::string cs = nl_langinfo(CODESET);
  if (cs.empty() || cs == "ANSI_X3.4-1968") return "UTF-8";
  return cs;
}

bool SameCharset(const std::string& a, const std::string& b) {
  auto norm = [](std::string s) {
    std::string out;
    for (char c : s)
      if (c != '-' && c != '_') out += char(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  return norm(a) == norm(b);
}

std::string Convert(const std::string& text, const char* from, const std::string& to) {
  iconv_t cd = iconv_open((to + "//TRANSLIT").c_str(), from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  size_t rc = iconv(cd, &in, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  if (rc == size_t(-1)) return {};
  out.resize(out.size() - outLeft);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The probe: one blocking TCP conversation with a deadline.

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Where(const std::string& host, int port) { return host + ":" + std::to_string(port); }

constexpr size_t kLinkBuffer = 256 * 1024;
constexpr int kLinkSendWaitMs = 5000;
constexpr int kLinkBodyWaitMs = 600;

// Resolves an IPv4 address (as the quote client does); empty on success, else the reason.
std::string Resolve(const std::string& host, int port, sockaddr_in* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return "unknown host " + host + " (" + gai_strerror(rc) + ")";
  *out = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  out->sin_port = htons(uint16_t(port));
  ::freeaddrinfo(res);
  return {};
}

std::string ConnectTo(const std::string& host, int port, int timeoutMs, Fd* s) {
  sockaddr_in a{};
  if (std::string why = Resolve(host, port, &a); !why.empty()) return why;
  s->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->fd < 0) return std::string("no socket: ") + std::strerror(errno);
  int err = 0;
  if (::connect(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
    } else {
      pollfd p{s->fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, timeoutMs);
      if (rc == 0)
        return "no answer from " + Where(host, port) + " within " + std::to_string(timeoutMs) + " ms (time-out)";
      socklen_t len = sizeof err;
      if (rc < 0 || ::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  if (err == ECONNREFUSED) return "connection refused by " + Where(host, port);
  if (err) return "cannot connect to " + Where(host, port) + ": " + std::strerror(err);
  return {};
}

class Conversation {
 public:
  Conversation(int fd, int timeoutMs)
      : fd_(fd), deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}

  bool Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      if (!Wait(POLLOUT)) return false;
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // Reads until out holds n bytes; false on time-out, error or end of stream (see Closed()).
  bool Read(size_t n, std::string* out) {
    while (out->size() < n)
      if (!ReadMore(n - out->size(), out)) return false;
    return true;
  }
  // Appends what one receive brings, at most `max` bytes; false on time-out, error or end.
  bool ReadMore(size_t max, std::string* out) {
    for (;;) {
      if (!Wait(POLLIN)) return false;
      char buf[4096];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, max), 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        closed_ = true;
        return false;
      }
      out->append(buf, size_t(got));
      return true;
    }
  }
  // Reads until `end` has been seen (at most `limit` bytes).
  bool ReadUntil(const std::string& end, size_t limit, std::string* out) {
    if (out->find(end) != std::string::npos) return true;
    // One byte at a time, so that nothing after `end` is taken from the stream; each new byte
    // can only complete `end` at the tail.
    auto endsWith = [&] {
      return out->size() >= end.size() && out->compare(out->size() - end.size(), end.size(), end) == 0;
    };
    while (!endsWith())
      if (out->size() >= limit || !Read(out->size() + 1, out)) return false;
    return true;
  }
  bool Closed() const { return closed_; }
  bool TimedOut() const { return std::chrono::steady_clock::now() >= deadline_; }

 private:
  bool Wait(short events) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, int(left.count())) > 0;
  }

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  bool closed_ = false;
};

std::string Silent(const Conversation& c, const std::string& who) {
  return c.Closed() ? who + " closed the connection" : who + " did not answer in time (time-out)";
}

std::string Socks4(Conversation& c, const sockaddr_in& target, const std::string& dest) {
  std::string req = {4, 1};
  req.append(reinterpret_cast<const char*>(&target.sin_port), 2);
  req.append(reinterpret_cast<const char*>(&target.sin_addr), 4);
  req.push_back('\0');
  std::string reply;
  if (!c.Send(req) || !c.Read(8, &reply)) return Silent(c, "the SOCKS4 proxy");
  if (uint8_t(reply[1]) != 0x5a)
    return "the SOCKS4 proxy refused the destination " + dest + " (reply code " + std::to_string(uint8_t(reply[1])) +
           ")";
  return {};
}

const char* Socks5ReplyText(uint8_t rep) {
  static const char* const kTexts[] = {
      "succeeded",           "general failure",       "not allowed by the proxy's rules",
      "network unreachable", "host unreachable",      "connection refused",
      "TTL expired",         "command not supported", "address type not supported"};
  return rep < sizeof kTexts / sizeof kTexts[0] ? kTexts[rep] : "unknown reply";
}

std::string Socks5(Conversation& c, const QuoteRoute& r, const sockaddr_in& target, const std::string& dest) {
  bool withUser = !r.proxyUser.empty();
  std::string hello = withUser ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  std::string reply;
  if (!c.Send(hello) || !c.Read(2, &reply)) return Silent(c, "the SOCKS5 proxy");
  uint8_t method = uint8_t(reply[1]);
  if (method == 0xff)
    return withUser ? "the SOCKS5 proxy accepts none of the offered methods"
                    : "the SOCKS5 proxy wants credentials (none given: --proxy-user, --proxy-password-env)";
  if (method == 2) {
    if (r.proxyUser.size() > 255 || r.proxyPassword.size() > 255) return "proxy credentials longer than 255 bytes";
    std::string auth = {1, char(r.proxyUser.size())};
    auth += r.proxyUser;
    auth.push_back(char(r.proxyPassword.size()));
    auth += r.proxyPassword;
    reply.clear();
    if (!c.Send(auth) || !c.Read(2, &reply)) return Silent(c, "the SOCKS5 proxy");
    if (reply[1] != 0) return "the SOCKS5 proxy refused the credentials of user " + r.proxyUser;
  }
  std::string req = {5, 1, 0, 1};
  req.append(reinterpret_cast<const char*>(&target.sin_addr), 4);
  req.append(reinterpret_cast<const char*>(&target.sin_port), 2);
  reply.clear();
  if (!c.Send(req) || !c.Read(10, &reply)) return Silent(c, "the SOCKS5 proxy");
  if (reply[1] != 0)
    return "the SOCKS5 proxy refused the destination " + dest + " (" + Socks5ReplyText(uint8_t(reply[1])) + ")";
  return {};
}

std::string Http(Conversation& c, const QuoteRoute& r, const sockaddr_in& target, const std::string& dest) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &target.sin_addr, ip, sizeof ip);
  const std::string address = std::string(ip) + ":" + std::to_string(ntohs(target.sin_port));
  std::string req = "CONNECT " + address + " HTTP/1.1\r\nHost: " + address + "\r\n";
  if (!r.proxyUser.empty()) {
    std::string plain = r.proxyUser + ":" + r.proxyPassword;
    CBase64 b64;
    int cap = b64.EncodeGetRequiredLength(int(plain.size())) + 1;
    std::string enc(size_t(cap), '\0');
    if (b64.Encode(reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()), enc.data(), &cap)) {
      enc.resize(std::strlen(enc.c_str()));
      req += "Proxy-Authorization: Basic " + enc + "\r\n";
    }
  }
  req += "\r\n";
  std::string reply;
  if (!c.Send(req) || !c.ReadUntil("\r\n\r\n", 8192, &reply)) return Silent(c, "the HTTP proxy");
  std::string status = reply.substr(0, reply.find("\r\n"));
  int code = 0;
  std::sscanf(status.c_str(), "HTTP/%*d.%*d %d", &code);
  if (code == 407) return "the HTTP proxy refused the credentials (" + vexa::tool::Escaped(status) + ")";
  if (code < 200 || code > 299)
    return "the HTTP proxy refused the destination " + dest + " (" + vexa::tool::Escaped(status) + ")";
  return {};
}

void PutString(std::string* body, const std::string& s) {
  body->append(s);
  body->push_back('\0');
}

// Logs in (plain login asking to resume after `serial`). On success *reply holds the reply as
// it came and *rest the bytes that followed it.
std::string Login(Conversation& c, const QuoteRoute& r, const std::string& dest, uint64_t serial, std::string* reply,
                  std::string* rest) {
  std::string body;
  PutString(&body, "ZQQuot(CLIENT)L2");
  PutString(&body, "");  // correlation id
  PutString(&body, r.user);
  PutString(&body, r.password);
  PutString(&body, "vexa");
  PutString(&body, "000000000000");
  body.push_back(r.proxyKind);
  PutString(&body, r.proxyHost);
  uint32_t proxyPort = uint32_t(r.proxyPort);
  body.append(reinterpret_cast<const char*>(&proxyPort), 4);
  for (int i = 7; i >= 0; --i) body.push_back(char(serial >> (8 * i)));  // big-endian
  if (!c.Send(quotesim::EncodeFrame(quotesim::kLoginRequest, body, quotesim::Packing::kPlain)))
    return Silent(c, "the server at " + dest);
  std::string data;
  quotesim::Frame f;
  size_t used = 0;
  for (;;) {
    switch (quotesim::DecodeFrame(data.data(), data.size(), &f, &used)) {
      case quotesim::Decode::kOk:
        if (f.code == quotesim::kLoginAccepted) {
          reply->assign(data, 0, used);
          rest->assign(data, used, std::string::npos);
          return {};
        }
        {
          std::string reason(f.body.c_str());
          return "the server at " + dest + " refused the login (code " + std::to_string(f.code) + ")" +
                 (reason.empty() ? "" : ": " + ForTerminal(reason));
        }
      case quotesim::Decode::kInvalid:
        return "the server at " + dest + " answered with something that is not a quote frame";
      case quotesim::Decode::kNeedMore: break;
    }
    if (data.size() > 1 << 20) return "the server at " + dest + " sent an over-long login reply";
    if (!c.ReadMore(4096, &data)) return Silent(c, "the server at " + dest);
  }
}

}  // namespace

std::string ForTerminal(const std::string& text) {
  // The library's texts are UTF-8, GBK, or a GBK template around a UTF-8 reason: runs that are
  // valid UTF-8 are kept, the others are read as GBK (GB18030 is its superset).
  std::string utf8, gbk;
  auto flush = [&] {
    if (gbk.empty()) return;
    std::string converted = Convert(gbk, "GB18030", "UTF-8");
    utf8 += converted.empty() ? std::string("?") : converted;
    gbk.clear();
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = Utf8At(text, i);
    if (n > 0 && (c < 0x80 || gbk.empty())) {
      flush();
      utf8.append(text, i, n);
      i += n;
    } else {
      size_t take = c >= 0x81 && i + 1 < text.size() ? 2 : 1;
      gbk.append(text, i, take);
      i += take;
    }
  }
  flush();
  static const std::string terminal = TerminalCharset();
  if (!SameCharset("UTF-8", terminal)) {
    std::string converted = Convert(utf8, "UTF-8", terminal);
    if (!converted.empty()) utf8 = converted;
  }
  return vexa::tool::Escaped(utf8);
}

std::string DiagnoseLogin(const QuoteRoute& r) { return QuoteLink().Open(r, ~uint64_t(0), nullptr); }

std::string QuoteLink::Open(const QuoteRoute& r, uint64_t serial, std::string* replyOut) {
  Close();
  const std::string dest = Where(r.host, r.port);
  Fd s;
  if (r.proxyKind) {
    if (std::string why = ConnectTo(r.proxyHost, r.proxyPort, r.timeoutMs, &s); !why.empty())
      return "proxy " + Where(r.proxyHost, r.proxyPort) + ": " + why;
  } else if (std::string why = ConnectTo(r.host, r.port, r.timeoutMs, &s); !why.empty()) {
    return why;
  }
  Conversation c(s.fd, r.timeoutMs);
  if (r.proxyKind) {
    sockaddr_in target{};
    // The quote client resolves the destination itself and hands the proxy an address.
    if (std::string why = Resolve(r.host, r.port, &target); !why.empty()) return why;
    std::string why = r.proxyKind == 1   ? Socks4(c, target, dest)
                      : r.proxyKind == 2 ? Socks5(c, r, target, dest)
                                         : Http(c, r, target, dest);
    if (!why.empty()) return why;
  }
  std::string reply, rest;
  if (std::string why = Login(c, r, dest, serial, &reply, &rest); !why.empty()) return why;
  if (replyOut) *replyOut = std::move(reply);
  fd_ = s.fd;
  s.fd = -1;
  arrival_ = std::chrono::steady_clock::now();
  cap_ = std::max<size_t>(kLinkBuffer, rest.size());
  buf_.reset(new char[cap_]);
  std::memcpy(buf_.get(), rest.data(), rest.size());
  head_ = 0;
  tail_ = rest.size();
  return {};
}

void QuoteLink::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  head_ = tail_ = 0;
}

bool QuoteLink::Send(const std::string& bytes) {
  if (fd_ < 0) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    pollfd p{fd_, POLLOUT, 0};
    int rc = ::poll(&p, 1, kLinkSendWaitMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Reads what the socket has, waiting at most waitMs for it.
QuoteLink::Fill QuoteLink::Receive(int waitMs, std::string* why) {
  if (fd_ < 0) {
    *why = "not connected";
    return Fill::kLost;
  }
  if (head_ == tail_) head_ = tail_ = 0;
  if (head_ > 0 && cap_ - tail_ < cap_ / 2) {  // move the frame in progress to the front
    std::memmove(buf_.get(), buf_.get() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, waitMs);
  if (rc < 0 && errno == EINTR) return Fill::kInterrupted;
  if (rc < 0) {
    *why = std::string("wait failed: ") + std::strerror(errno);
    return Fill::kLost;
  }
  if (rc == 0) return Fill::kIdle;
  ssize_t n = ::recv(fd_, buf_.get() + tail_, cap_ - tail_, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Fill::kInterrupted;
  if (n <= 0) {
    *why = n == 0 ? "the server closed the connection" : std::string("receive failed: ") + std::strerror(errno);
    return Fill::kLost;
  }
  tail_ += size_t(n);
  arrival_ = std::chrono::steady_clock::now();
  return Fill::kData;
}

QuoteLink::Got QuoteLink::Next(std::string_view* frame, int waitMs, std::string* why) {
  for (;;) {
    size_t avail = tail_ - head_;
    size_t need = quotesim::kHeadSize;
    if (avail >= size_t(quotesim::kHeadSize)) {
      const char* h = buf_.get() + head_;
      uint8_t compression = uint8_t(h[0]);
      bool big = h[1] == 1;
      uint32_t raw[2];
      std::memcpy(raw, h + 11, 8);
      int32_t total = int32_t(big ? __builtin_bswap32(raw[0]) : raw[0]);
      int32_t expand = int32_t(big ? __builtin_bswap32(raw[1]) : raw[1]);
      if (total > quotesim::kHeadSize) {
        if (compression > 2 || !big || total > quotesim::kMaxFrame ||
            (compression != 0 && (expand < 0 || expand > quotesim::kMaxFrame))) {
          char text[160];
          std::snprintf(text, sizeof text,
                        "the server sent an invalid frame header (compression %u, byte order %u, length %d)",
                        compression, uint8_t(h[1]), total);
          *why = text;
          Close();
          return Got::kLost;
        }
        need = size_t(total);
      }
      if (avail >= need) {  // a whole frame (or an empty one: its header alone)
        *frame = std::string_view(h, need);
        head_ += need;
        return Got::kFrame;
      }
      if (need > cap_) {  // a frame larger than the buffer
        std::unique_ptr<char[]> bigger(new char[need]);
        std::memcpy(bigger.get(), h, avail);
        buf_ = std::move(bigger);
        cap_ = need;
        head_ = 0;
        tail_ = avail;
      }
    }
    // Once a frame has begun, its remaining bytes may pause at most as long as the client allows.
    Fill got = Receive(avail == 0 ? waitMs : kLinkBodyWaitMs, why);
    if (got == Fill::kData || (got == Fill::kInterrupted && avail > 0)) continue;
    if (got != Fill::kLost && avail == 0) return Got::kIdle;  // a signal counts as a quiet moment
    if (got == Fill::kIdle) *why = "a frame stopped arriving for more than 0.6 s";
    Close();
    return Got::kLost;
  }
}

}  // namespace vexa::tool
