#include "quotesim/QuoteSim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern "C" {
#include <LzmaDec.h>
#include <LzmaEnc.h>
}

namespace quotesim {
namespace {

void* SzAlloc(void*, size_t size) { return size ? std::malloc(size) : nullptr; }
void SzFree(void*, void* p) { std::free(p); }
ISzAlloc g_alloc = {SzAlloc, SzFree};

uint32_t Get32(const char* p, bool big) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return big ? __builtin_bswap32(v) : v;
}
void Put32(char* p, uint32_t v, bool big) {
  if (big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

std::string Header(uint8_t compression, bool big, const uint8_t* props, int code, int32_t total, int32_t expand) {
  std::string h(kHeadSize, '\0');
  h[0] = char(compression);
  h[1] = big ? 1 : 0;
  if (props) std::memcpy(&h[2], props, 5);
  Put32(&h[7], uint32_t(code), big);
  Put32(&h[11], uint32_t(total), big);
  Put32(&h[15], uint32_t(expand), big);
  return h;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool TakeString(const std::string& b, size_t* pos, std::string* out) {
  size_t end = b.find('\0', *pos);
  if (end == std::string::npos) return false;
  out->assign(b, *pos, end - *pos);
  *pos = end + 1;
  return true;
}

}  // namespace

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kNone: return "none";
    case Fault::kDrop: return "drop";
    case Fault::kStallMidBody: return "stall";
    case Fault::kEmptyFrame: return "empty";
    case Fault::kBadByteOrder: return "bad-order";
    case Fault::kBadCompression: return "bad-compression";
    case Fault::kHugeLength: return "huge-length";
    case Fault::kNegativeLength: return "negative-length";
  }
  return "?";
}

bool ParseFault(const std::string& name, Fault* out) {
  for (Fault f : {Fault::kNone, Fault::kDrop, Fault::kStallMidBody, Fault::kEmptyFrame, Fault::kBadByteOrder,
                  Fault::kBadCompression, Fault::kHugeLength, Fault::kNegativeLength})
    if (name == FaultName(f)) {
      *out = f;
      return true;
    }
  return false;
}

bool ParsePacking(const std::string& name, Packing* out) {
  if (name == "plain") *out = Packing::kPlain;
  else if (name == "zlib") *out = Packing::kZlib;
  else if (name == "lzma") *out = Packing::kLzma;
  else if (name == "auto") *out = Packing::kAuto;
  else return false;
  return true;
}

std::string EncodeFrame(int code, const std::string& body, Packing packing, bool big) {
  int32_t plainTotal = int32_t(kHeadSize + body.size());
  if (packing == Packing::kAuto) packing = plainTotal <= 5119 ? Packing::kPlain : Packing::kZlib;
  if (packing == Packing::kZlib) {
    uLongf n = compressBound(uLong(body.size()));
    std::string out(n, '\0');
    if (compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(body.data()),
                 uLong(body.size())) == Z_OK) {
      out.resize(n);
      return Header(1, big, nullptr, code, int32_t(kHeadSize + n), plainTotal) + out;
    }
  } else if (packing == Packing::kLzma) {
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 1;  // fast: the simulator answers large frames promptly even in sanitizer builds
    props.dictSize = 1 << 20;
    props.numThreads = 1;
    SizeT n = body.size() + body.size() / 3 + 256;
    std::string out(n, '\0');
    uint8_t propBytes[LZMA_PROPS_SIZE];
    SizeT propSize = LZMA_PROPS_SIZE;
    // The end marker lets a receiver decode into a buffer larger than the data.
    if (LzmaEncode(reinterpret_cast<Byte*>(&out[0]), &n, reinterpret_cast<const Byte*>(body.data()), body.size(),
                   &props, propBytes, &propSize, 1, nullptr, &g_alloc, &g_alloc) == SZ_OK) {
      out.resize(n);
      return Header(2, big, propBytes, code, int32_t(kHeadSize + n), plainTotal) + out;
    }
  }
  return Header(0, big, nullptr, code, plainTotal, plainTotal) + body;
}

Decode DecodeFrame(const char* data, size_t n, Frame* out, size_t* consumed) {
  if (n < size_t(kHeadSize)) return Decode::kNeedMore;
  bool big = data[1] == 1;
  int32_t total = int32_t(Get32(data + 11, big));
  int32_t expand = int32_t(Get32(data + 15, big));
  if (total < kHeadSize || total > kMaxFrame) return Decode::kInvalid;
  if (n < size_t(total)) return Decode::kNeedMore;
  out->code = int32_t(Get32(data + 7, big));
  out->compression = uint8_t(data[0]);
  out->big_endian = big;
  const char* body = data + kHeadSize;
  size_t bodyLen = size_t(total - kHeadSize);
  if (out->compression == 0) {
    out->body.assign(body, bodyLen);
  } else {
    if (expand < kHeadSize || expand > kMaxFrame) return Decode::kInvalid;
    std::string plain(size_t(expand - kHeadSize), '\0');
    if (out->compression == 2) {
      SizeT outLen = plain.size(), inLen = bodyLen;
      ELzmaStatus status;
      if (LzmaDecode(reinterpret_cast<Byte*>(plain.data()), &outLen, reinterpret_cast<const Byte*>(body), &inLen,
                     reinterpret_cast<const Byte*>(data + 2), LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status,
                     &g_alloc) != SZ_OK)
        return Decode::kInvalid;
      plain.resize(outLen);
    } else {
      uLongf outLen = plain.size();
      if (uncompress(reinterpret_cast<Bytef*>(plain.data()), &outLen, reinterpret_cast<const Bytef*>(body),
                     uLong(bodyLen)) != Z_OK)
        return Decode::kInvalid;
      plain.resize(outLen);
    }
    out->body = std::move(plain);
  }
  *consumed = size_t(total);
  return Decode::kOk;
}

bool ParseLogin(const Frame& f, LoginRecord* r) {
  const std::string& b = f.body;
  size_t pos = 0;
  r->code = f.code;
  r->big_endian = f.big_endian;
  r->compression = f.compression;
  if (!TakeString(b, &pos, &r->client_id) || !TakeString(b, &pos, &r->correlation_id) ||
      !TakeString(b, &pos, &r->user) || !TakeString(b, &pos, &r->password) || !TakeString(b, &pos, &r->program) ||
      !TakeString(b, &pos, &r->mac) || pos >= b.size())
    return false;
  r->proxy_kind = uint8_t(b[pos++]);
  if (!TakeString(b, &pos, &r->proxy_host) || pos + 4 > b.size()) return false;
  std::memcpy(&r->proxy_port, b.data() + pos, 4);  // the client's (little-endian) order
  pos += 4;
  if (f.code == kLoginRequest) {
    if (pos + 8 <= b.size()) {
      r->has_serial = true;
      for (int i = 0; i < 8; ++i) r->serial = r->serial << 8 | uint8_t(b[pos + i]);
    }
  } else {
    r->request.assign(b, pos, std::string::npos);
  }
  return true;
}

struct Server::Conn {
  int fd = -1;
  std::mutex send_mu;  // one frame at a time on the wire
  std::thread thread;
  std::atomic<bool> logged_in{false};
  std::atomic<bool> open{true};
  std::atomic<bool> done{false};  // Serve has returned
  void Close() {
    if (open.exchange(false)) ::shutdown(fd, SHUT_RDWR);
  }
};

Server::Server(Options options) : opt_(std::move(options)), packing_(opt_.packing) {}

Server::~Server() { Stop(); }

bool Server::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(opt_.port);
  if (::inet_pton(AF_INET, opt_.host.c_str(), &a.sin_addr) != 1 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  running_ = true;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Server::Stop() {
  if (!running_.exchange(false)) return;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) c->Close();
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
  for (auto& c : conns) ::close(c->fd);
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void Server::AcceptLoop() {
  while (running_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns_.push_back(c);
    }
    accepted_++;
    c->thread = std::thread([this, c] { Serve(c); });
    Reap();
  }
}

void Server::Serve(std::shared_ptr<Conn> c) {
  std::string in;
  char buf[65536];
  while (running_ && c->open) {
    pollfd p{c->fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 50);
    if (rc == 0) continue;
    if (rc < 0 && errno == EINTR) continue;
    ssize_t n = rc < 0 ? -1 : ::recv(c->fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
    size_t used = 0;
    for (;;) {
      Frame f;
      size_t consumed = 0;
      Decode d = DecodeFrame(in.data() + used, in.size() - used, &f, &consumed);
      if (d == Decode::kNeedMore) break;
      if (d == Decode::kInvalid || !Handle(*c, f)) {
        c->Close();
        break;
      }
      used += consumed;
    }
    in.erase(0, used);
  }
  c->Close();
  c->done = true;
}

// Joins and closes connections whose thread has finished, so a long-running server does not
// keep a descriptor per past client.
void Server::Reap() {
  std::vector<std::shared_ptr<Conn>> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        finished.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    c->thread.join();
    ::close(c->fd);
  }
}

bool Server::Handle(Conn& c, const Frame& f) {
  if (!c.logged_in) {
    // The first frame of a connection is its login, plain or carrying a request.
    LoginRecord r;
    if (!ParseLogin(f, &r)) return false;
    r.accepted = opt_.user.empty() || (r.user == opt_.user && r.password == opt_.password);
    {
      std::lock_guard<std::mutex> lock(mu_);
      logins_.push_back(r);
    }
    cv_.notify_all();
    if (!r.accepted) return Send(c, opt_.refuse_code, std::string("用户名或密码错误", sizeof "用户名或密码错误"));
    c.logged_in = true;
    std::string reply = r.request.empty() ? std::string("登录成功", sizeof "登录成功") : r.request;
    return Send(c, kLoginAccepted, reply);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(f);
  }
  cv_.notify_all();
  return Send(c, f.code, f.body);
}

bool Server::Send(Conn& c, int code, const std::string& body) {
  Fault f = fault_.exchange(Fault::kNone);
  std::lock_guard<std::mutex> lock(c.send_mu);
  if (!c.open) return false;
  if (f != Fault::kNone) return SendFaulty(c, f, code, body);
  std::string wire = EncodeFrame(code, body, packing_.load());
  return SendAll(c.fd, wire.data(), wire.size());
}

bool Server::SendFaulty(Conn& c, Fault f, int code, const std::string& body) {
  std::string wire = EncodeFrame(code, body, Packing::kPlain);
  switch (f) {
    case Fault::kDrop:
      return false;
    case Fault::kStallMidBody: {
      size_t cut = kHeadSize + body.size() / 2;
      if (!SendAll(c.fd, wire.data(), cut)) return false;
      for (int waited = 0; waited < opt_.stall_ms && running_ && c.open; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return SendAll(c.fd, wire.data() + cut, wire.size() - cut);
    }
    case Fault::kEmptyFrame: {
      std::string empty = Header(0, true, nullptr, code, kHeadSize, kHeadSize);
      return SendAll(c.fd, empty.data(), empty.size()) && SendAll(c.fd, wire.data(), wire.size());
    }
    case Fault::kBadByteOrder:
      wire = EncodeFrame(code, body, Packing::kPlain, false);
      return SendAll(c.fd, wire.data(), wire.size());
    case Fault::kBadCompression:
      wire[0] = 3;
      return SendAll(c.fd, wire.data(), wire.size());
    case Fault::kHugeLength: {
      std::string h = Header(0, true, nullptr, code, 0x7fffffff, 0x7fffffff) + body;
      return SendAll(c.fd, h.data(), h.size());
    }
    case Fault::kNegativeLength: {
      std::string h = Header(0, true, nullptr, code, -1, -1);
      return SendAll(c.fd, h.data(), h.size()) && SendAll(c.fd, wire.data(), wire.size());
    }
    case Fault::kNone:
      break;
  }
  return SendAll(c.fd, wire.data(), wire.size());
}

std::vector<LoginRecord> Server::Logins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logins_;
}

std::vector<Frame> Server::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

bool Server::WaitLogins(size_t n, int ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return logins_.size() >= n; });
}

bool Server::WaitReceived(size_t n, int ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return received_.size() >= n; });
}

int Server::Broadcast(int code, const std::string& body) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns = conns_;
  }
  int sent = 0;
  for (auto& c : conns)
    if (c->open && c->logged_in && Send(*c, code, body)) ++sent;
  return sent;
}

void Server::DropAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : conns_) c->Close();
}

}  // namespace quotesim
