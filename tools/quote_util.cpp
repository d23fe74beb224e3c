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

#include "ProxyHandshake.h"
#include "QuoteWire.h"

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

using luvo::wire::ProxyHandshake;

// Why a proxy handshake failed, in words, from the step that failed and the proxy's reply.
std::string ProxyRefusal(const ProxyHandshake& hs, const QuoteRoute& r, const std::string& dest) {
  using Stage = ProxyHandshake::Stage;
  const int rep = hs.ReplyCode();
  switch (hs.stage()) {
    case Stage::kCredentials:
      return r.proxyKind == char(luvo::wire::ProxyKind::kSocks5) ? "proxy credentials longer than 255 bytes"
                                                                 : "proxy credentials too long for a request";
    case Stage::kSocks4Reply:
      return "the SOCKS4 proxy refused the destination " + dest + " (reply code " + std::to_string(rep) + ")";
    case Stage::kSocks5Method: return "the SOCKS5 proxy accepts none of the offered methods";
    case Stage::kSocks5Auth: return "the SOCKS5 proxy refused the credentials of user " + r.proxyUser;
    case Stage::kSocks5Reply:
    case Stage::kSocks5Bound:
      if (rep == 0) return "the SOCKS5 proxy answered with an unknown address type";
      return "the SOCKS5 proxy refused the destination " + dest + " (" + luvo::wire::Socks5ReplyText(uint8_t(rep)) +
             ")";
    case Stage::kHttpReply:
      if (rep == 401 || rep == 407)
        return "the HTTP proxy refused the credentials (" + vexa::tool::Escaped(hs.StatusLine()) + ")";
      return "the HTTP proxy refused the destination " + dest + " (" + vexa::tool::Escaped(hs.StatusLine()) + ")";
  }
  return "the proxy refused the connection";
}

// Runs the quote client's own proxy handshake over the conversation; empty when the tunnel is
// open, else the reason in words.
std::string ThroughProxy(Conversation& c, const QuoteRoute& r, const sockaddr_in& target, const std::string& dest) {
  using Step = ProxyHandshake::Step;
  const auto kind = luvo::wire::ProxyKind(r.proxyKind);
  const std::string who = kind == luvo::wire::ProxyKind::kSocks4   ? "the SOCKS4 proxy"
                          : kind == luvo::wire::ProxyKind::kSocks5 ? "the SOCKS5 proxy"
                                                                   : "the HTTP proxy";
  ProxyHandshake hs(kind, target, r.proxyUser, r.proxyPassword);
  for (;;) {
    std::string reply;
    switch (hs.step()) {
      case Step::kSend:
        if (!c.Send(hs.Output())) return Silent(c, who);
        hs.Sent();
        break;
      case Step::kRead:
        if (!c.Read(hs.ReadSize(), &reply)) return Silent(c, who);
        hs.Feed(reinterpret_cast<const unsigned char*>(reply.data()), reply.size());
        // The proxy wants user and password and none were given: say so rather than send an
        // empty pair.
        if (hs.stage() == ProxyHandshake::Stage::kSocks5Method && hs.step() == Step::kSend && hs.ReplyCode() == 2 &&
            r.proxyUser.empty())
          return "the SOCKS5 proxy wants credentials (none given: --proxy-user, --proxy-password-env)";
        break;
      case Step::kReadHead:
        if (!c.ReadUntil("\r\n\r\n", luvo::wire::kMaxHttpReplyHead, &reply) &&
            reply.size() < luvo::wire::kMaxHttpReplyHead)
          return Silent(c, who);
        hs.Feed(reinterpret_cast<const unsigned char*>(reply.data()), reply.size());
        break;
      case Step::kDone: return {};
      case Step::kFailed: return ProxyRefusal(hs, r, dest);
    }
  }
}

// Logs in (plain login asking to resume after `serial`). On success *reply holds the reply as
// it came and *rest the bytes that followed it.
std::string Login(Conversation& c, const QuoteRoute& r, const std::string& dest, uint64_t serial, std::string* reply,
                  std::string* rest) {
  luvo::wire::LoginFields login;
  login.client_id = "ZQQuot(CLIENT)L2";
  login.user = r.user;
  login.password = r.password;
  login.program = "vexa";
  login.mac = "000000000000";
  login.proxy_kind = uint8_t(r.proxyKind);
  login.proxy_host = r.proxyHost;
  login.proxy_port = uint32_t(r.proxyPort);
  std::string body;
  luvo::wire::AppendLogin(&body, login);
  luvo::wire::PutBE64(&body, serial);
  if (!c.Send(luvo::wire::EncodeFrame(luvo::wire::kLoginRequest, body, luvo::wire::Packing::kPlain)))
    return Silent(c, "the server at " + dest);
  std::string data;
  luvo::wire::Frame f;
  size_t used = 0;
  for (;;) {
    switch (luvo::wire::DecodeFrame(data.data(), data.size(), &f, &used)) {
      case luvo::wire::Decode::kOk:
        if (f.code == luvo::wire::kLoginAccepted) {
          reply->assign(data, 0, used);
          rest->assign(data, used, std::string::npos);
          return {};
        }
        {
          std::string reason(f.body.c_str());
          return "the server at " + dest + " refused the login (code " + std::to_string(f.code) + ")" +
                 (reason.empty() ? "" : ": " + ForTerminal(reason));
        }
      case luvo::wire::Decode::kInvalid:
        return "the server at " + dest + " answered with something that is not a quote frame";
      case luvo::wire::Decode::kNeedMore: break;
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
    if (std::string why = ThroughProxy(c, r, target, dest); !why.empty()) return why;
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
    size_t need = luvo::wire::kFrameHeadSize;
    if (avail >= size_t(luvo::wire::kFrameHeadSize)) {
      const char* h = buf_.get() + head_;
      const luvo::wire::FrameHead head = luvo::wire::ReadHead(h);
      const int32_t total = head.total;
      if (total > luvo::wire::kFrameHeadSize) {
        if (!luvo::wire::ClientAccepts(head)) {
          char text[160];
          std::snprintf(text, sizeof text,
                        "the server sent an invalid frame header (compression %u, byte order %u, length %d)",
                        head.compression, head.byte_order, total);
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
