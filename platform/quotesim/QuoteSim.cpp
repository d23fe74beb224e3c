/*
 * Runs a TCP quote server for tests. Start opens the listener, the accept thread starts one Serve
 * thread per connection, and Serve cuts frames out of the stream with RequestReader and passes
 * them to Handle: the first frame must be a login, and later frames are subscriptions, queries or
 * commands. A frame is a 19-byte header (compression byte, byte-order flag, five LZMA property
 * bytes, then code, total length and expanded length) followed by a plain, zlib or LZMA body.
 * Quotes, subscriptions and push history are guarded by market_mu_, while the connection list and
 * the kept logins and frames are guarded by mu_, which tests wait on through cv_; where both locks
 * are held, market_mu_ is taken first. Pushes come from PushLoop at push_rate or from a
 * per-connection replay thread, and every send passes through the connection's send_mu and can
 * carry the one pending Fault.
 */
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
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

extern "C" {
#include <LzmaDec.h>
#include <LzmaEnc.h>
}

namespace quotesim {
namespace {

// Allocator for the LZMA library; a size of zero gives null.
void* SzAlloc(void*, size_t size) { return size ? std::malloc(size) : nullptr; }
void SzFree(void*, void* p) { std::free(p); }
ISzAlloc g_alloc = {SzAlloc, SzFree};

// Swaps the bytes when the big flag is set, so a big-endian value reads correctly on a
// little-endian host.
uint32_t Get32(const char* p, bool big) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return big ? __builtin_bswap32(v) : v;
}
void Put32(char* p, uint32_t v, bool big) {
  if (big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// The header is laid out as: byte 0 compression (EncodeFrame uses 0 plain, 1 zlib, 2 LZMA), byte 1
// big-endian flag, bytes 2..6 LZMA properties or zeros, then code at 7, total at 11 and expand at
// 15.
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

// Keeps sending until every byte is out, retrying on EINTR. MSG_NOSIGNAL turns a closed peer into
// an error instead of SIGPIPE, and a send that writes 0 bytes counts as failure.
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

// Without a NUL it returns false and leaves *pos unchanged.
bool TakeString(const std::string& b, size_t* pos, std::string* out) {
  size_t end = b.find('\0', *pos);
  if (end == std::string::npos) return false;
  out->assign(b, *pos, end - *pos);
  *pos = end + 1;
  return true;
}

}  // namespace

// Returns nullptr for a code it does not know.
const char* FunctionName(int code) {
  switch (code) {
    case kLoginRequest: return "login";
    case kLoginAccepted: return "login accepted";
    case kQuoteQuery: return "quote query";
    case kAddSubscription: return "add subscription";
    case kReplaceSubscription: return "replace subscription";
    case kDeleteSubscription: return "delete subscription";
    case kKLineQuery: return "K-line query";
    case kListLogin: return "list login / command";
    case kQuotePush: return "quote push";
    case kDataPush: return "data push";
    default: return nullptr;
  }
}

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
  if (name == "plain")
    *out = Packing::kPlain;
  else if (name == "zlib")
    *out = Packing::kZlib;
  else if (name == "lzma")
    *out = Packing::kLzma;
  else if (name == "auto")
    *out = Packing::kAuto;
  else
    return false;
  return true;
}

// Auto packing sends a frame plain if its plain total is at most 5119, otherwise zlib. A 5000-byte
// body totals 5019 and goes plain; a 5101-byte body totals 5120 and goes zlib. The expand field
// always holds the plain total, header included.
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
    // Room for the compressed data is the body plus a third plus 256 bytes; if the encoder does
    // not fit, the frame is sent plain.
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
  // Reached for plain packing and whenever compression fails.
  return Header(0, big, nullptr, code, plainTotal, plainTotal) + body;
}

// Only a byte-order flag of exactly 1 means big-endian. The total must lie between the header size
// and kMaxFrame, and the whole frame must be present. A compressed body is decoded into expand
// minus header bytes and trimmed to what the decoder produced. Any nonzero compression byte other
// than 2 is treated as zlib.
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
      // The LZMA properties come from header bytes 2..6, and LZMA_FINISH_ANY accepts output that
      // stops before the buffer is full.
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

void RequestReader::Append(const char* data, size_t n) {
  // Input that arrives after a refusal is dropped.
  if (!problem_.empty() || n == 0) return;
  // Taken bytes are dropped once they are the larger part, so the buffer holds about what waits.
  if (used_ > 0 && used_ >= in_.size() / 2) {
    in_.erase(0, used_);
    used_ = 0;
  }
  in_.append(data, n);
}

RequestReader::Next RequestReader::Refuse(std::string why) {
  // The reason is kept and the buffer is freed.
  problem_ = std::move(why);
  in_.clear();
  in_.shrink_to_fit();
  used_ = 0;
  return Next::kRefused;
}

// The header fields are read straight from the bytes, and p[0] is the compression byte, so limits
// are enforced before the body has fully arrived.
RequestReader::Next RequestReader::Take(Frame* out) {
  if (!problem_.empty()) return Next::kRefused;
  const char* p = in_.data() + used_;
  const size_t pending = Pending();
  if (pending < size_t(kHeadSize)) return Next::kNeedMore;
  const bool big = p[1] == 1;
  const int64_t total = int32_t(Get32(p + 11, big));
  const int64_t expand = int32_t(Get32(p + 15, big));
  if (total < kHeadSize) return Refuse("a frame length of " + std::to_string(total) + " bytes, below its header");
  if (uint64_t(total) > limit_)
    return Refuse("a frame of " + std::to_string(total) + " bytes, above the " + std::to_string(limit_) +
                  " a request may have");
  if (p[0] != 0 && (expand < kHeadSize || uint64_t(expand) > limit_))
    return Refuse("a frame expanding to " + std::to_string(expand) + " bytes, outside 19 to " + std::to_string(limit_));
  if (pending < size_t(total)) return Next::kNeedMore;
  size_t used = 0;
  // Checking the decoded body against limit_ stops a small compressed frame from expanding past
  // it.
  if (DecodeFrame(p, pending, out, &used) != Decode::kOk || out->body.size() + kHeadSize > limit_)
    return Refuse("a frame whose body does not expand as its header says");
  used_ += used;
  if (used_ == in_.size()) {
    in_.clear();
    used_ = 0;
  }
  return Next::kFrame;
}

// The fields come in a fixed order: six NUL-terminated strings, a proxy-kind byte, the proxy host,
// then a 4-byte port copied raw. For kLoginRequest an optional big-endian serial follows; for
// other codes the rest is the request.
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
      // The 8 bytes are assembled most significant first.
      for (int i = 0; i < 8; ++i) r->serial = r->serial << 8 | uint8_t(b[pos + i]);
    }
  } else {
    r->request.assign(b, pos, std::string::npos);
  }
  return true;
}

// A Conn is shared through shared_ptr by its Serve thread, the push thread, the replay thread and
// control calls, so the flags are atomic and the sets rely on market_mu_.
struct Server::Conn {
  int fd = -1;
  std::atomic<bool> push{false};    // a push session (plain login or login with a list)
  std::set<std::string> subs;       // market_mu_ held
  std::set<std::string> full_sent;  // instruments already sent with every field; market_mu_ held
  std::mutex send_mu;               // one frame at a time on the wire
  std::thread thread;
  std::atomic<bool> logged_in{false};
  std::atomic<bool> open{true};
  std::atomic<bool> done{false};  // Serve has returned
  // Replay (Serve thread until the replay thread starts, which then owns them).
  std::thread replay_thread;
  bool replay_started = false;
  size_t replay_from = 0;
  std::string identity;
  // The exchange makes shutdown happen once. shutdown rather than close keeps the descriptor valid
  // for threads still using it; it is closed only after Stop or Reap has joined them.
  void Close() {
    if (open.exchange(false)) ::shutdown(fd, SHUT_RDWR);
  }
};

// Creating the configured instruments here uses the generator in a fixed order, so the same seed
// gives the same starting prices.
Server::Server(Options options)
    : opt_(std::move(options)), packing_(opt_.packing), rng_(opt_.seed), day_(opt_.trading_day) {
  for (const std::string& key : opt_.instruments) Instrument(key);
}

Server::~Server() { Stop(); }

// Port 0 lets the system choose, and getsockname stores the real port in port_. The push thread is
// started only when push_rate is positive.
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
  if (opt_.push_rate > 0) pusher_ = std::thread([this] { PushLoop(); });
  return true;
}

void Server::Stop() {
  // The exchange makes a second call do nothing.
  if (!running_.exchange(false)) return;
  // Joining the acceptor first means no connection can be added after the list is swapped out.
  if (acceptor_.joinable()) acceptor_.join();
  if (pusher_.joinable()) pusher_.join();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns.swap(conns_);
  }
  // Shutting every socket down ends the Serve and replay loops, so the joins below return.
  // Descriptors are closed only after the joins.
  for (auto& c : conns) c->Close();
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    if (c->replay_thread.joinable()) c->replay_thread.join();
  }
  for (auto& c : conns) ::close(c->fd);
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void Server::AcceptLoop() {
  while (running_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms poll lets the loop see running_ go false.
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
    // Reaping runs after each accept here.
    Reap();
  }
}

void Server::Log(const std::string& line) const {
  if (opt_.log)
    opt_.log(line);
  else
    std::fprintf(stderr, "quotesim: %s\n", line.c_str());
}

// Reads come in 64 KiB chunks, and every complete frame is handled before the next read. A false
// return from Handle closes the connection. done is set last, so Reap only ever joins a thread
// that has already finished.
void Server::Serve(std::shared_ptr<Conn> c) {
  RequestReader reader(opt_.max_request);
  char buf[65536];
  while (running_ && c->open) {
    pollfd p{c->fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 50);
    if (rc == 0) continue;
    if (rc < 0 && errno == EINTR) continue;
    // A poll error other than EINTR is treated like a failed read and ends the loop.
    ssize_t n = rc < 0 ? -1 : ::recv(c->fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reader.Append(buf, size_t(n));
    Frame f;
    RequestReader::Next next = RequestReader::Next::kNeedMore;
    while (c->open && (next = reader.Take(&f)) == RequestReader::Next::kFrame) {
      if (!Handle(*c, f)) {
        c->Close();
        break;
      }
      // A replay can start only once a session has subscriptions, which may come in a later frame
      // than the login, so it is tried after each one.
      if (opt_.replay) MaybeStartReplay(c);
    }
    // A refused stream is logged with the peer's address and the reason, and the connection is
    // closed.
    if (next == RequestReader::Next::kRefused) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      char addr[INET_ADDRSTRLEN] = "?";
      if (::getpeername(c->fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
        ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
      Log("client " + std::string(addr) + ":" + std::to_string(ntohs(peer.sin_port)) +
          " disconnected: " + reader.problem());
      c->Close();
    }
  }
  c->Close();
  c->done = true;
}

// Joins and closes connections whose thread has finished, so a long-running server does not
// keep a descriptor per past client.
void Server::Reap() {
  // Finished connections are collected under mu_ but joined and closed outside it, so the lock is
  // not held while waiting for threads.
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
    // A replay thread ends once its connection is closed (its send fails or it sees the flag).
    if (c->replay_thread.joinable()) c->replay_thread.join();
    ::close(c->fd);
  }
}

std::vector<std::string> SplitIds(const std::string& body) {
  std::vector<std::string> ids;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\0', pos);
    if (end == std::string::npos) end = body.size();
    if (end > pos) ids.push_back(body.substr(pos, end - pos));
    pos = end + 1;
  }
  return ids;
}

namespace {
// The length from sizeof includes the terminating NUL, so the reply carries it.
const std::string kLoginOk("登录成功", sizeof "登录成功");

// An estimate of the bytes kept: the struct plus its string contents.
size_t SizeOf(const LoginRecord& r) {
  return sizeof r + r.client_id.size() + r.correlation_id.size() + r.user.size() + r.password.size() +
         r.program.size() + r.mac.size() + r.proxy_host.size() + r.request.size();
}
size_t SizeOf(const Frame& f) { return sizeof f + f.body.size(); }

// Appends an entry to a kept record and drops the oldest ones beyond the bounds.
template <class T>
void Keep(std::deque<T>* kept, size_t* bytes, size_t* total, T entry, size_t maxEntries, size_t maxBytes) {
  *bytes += SizeOf(entry);
  kept->push_back(std::move(entry));
  ++*total;
  // The oldest entries are dropped until both limits hold, and an entry larger than maxBytes on
  // its own is dropped as well. The total still counts it, so WaitLogins and WaitReceived count
  // every entry ever seen.
  while (!kept->empty() && (kept->size() > maxEntries || *bytes > maxBytes)) {
    *bytes -= SizeOf(kept->front());
    kept->pop_front();
  }
}
}  // namespace

bool Server::Handle(Conn& c, const Frame& f) {
  if (!c.logged_in) {
    // The first frame of a connection is its login, plain or carrying a request.
    LoginRecord r;
    if (!ParseLogin(f, &r)) return false;
    // With no user configured, every login is accepted.
    r.accepted = opt_.user.empty() || (r.user == opt_.user && r.password == opt_.password);
    std::vector<std::pair<uint32_t, std::string>> replay;
    if (r.accepted && r.code == kLoginRequest) {
      c.push = true;
      // Resume: push frames the client has not seen yet are sent again after the reply.
      std::lock_guard<std::mutex> lock(market_mu_);
      // Serials 0 and all-ones mean a fresh client. Comparison uses 32 bits, so serial 5 replays
      // the stored pushes numbered 6 and up.
      if (r.has_serial && r.serial != ~uint64_t(0) && r.serial != 0)
        for (auto& h : history_)
          if (h.first > uint32_t(r.serial)) replay.push_back(h);
      r.replayed = replay.size();
    } else if (r.accepted && r.code == kListLogin && !r.request.empty() && !opt_.echo_requests) {
      c.push = true;
      std::vector<std::string> ids = SplitIds(r.request);
      std::lock_guard<std::mutex> lock(market_mu_);
      c.subs.insert(ids.begin(), ids.end());
      c.full_sent.clear();
    }
    if (opt_.replay && c.push) {
      // The fields are joined with NUL, so different field splits cannot form the same identity.
      c.identity = r.client_id + '\0' + r.correlation_id + '\0' + r.user + '\0' + r.program + '\0' + r.mac;
      c.replay_from = ReplayStart(r, c.identity);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      Keep(&logins_, &logins_bytes_, &logins_total_, r, opt_.keep_entries, opt_.keep_bytes);
      if (c.push) last_subs_.clear();
    }
    cv_.notify_all();
    // A refused login gets refuse_code and the result of that Send. logged_in stays false, so the
    // next frame is parsed as a login again.
    if (!r.accepted) return Send(c, opt_.refuse_code, std::string("用户名或密码错误", sizeof "用户名或密码错误"));
    c.logged_in = true;
    std::string reply;
    // In echo mode, or for codes other than quote and K-line queries, the reply is kLoginOk for a
    // push session or an empty request, and otherwise the request echoed back. A query login is
    // answered with its query's result.
    if (opt_.echo_requests || (r.code != kQuoteQuery && r.code != kKLineQuery))
      reply = r.request.empty() || c.push ? kLoginOk : r.request;
    else if (r.code == kQuoteQuery)
      reply = QueryReply(r.request);
    else
      reply = KLineReply(r.request);
    if (!Send(c, kLoginAccepted, reply)) return false;
    // Missed pushes are sent after the accept reply, in history order.
    for (auto& h : replay)
      if (SendPush(c, h.second) < 0) return false;
    return true;
  }
  // Subscription changes are applied before they are recorded, so a test that saw the frame
  // arrive also sees its effect; requests are recorded before they are answered.
  bool subscription = f.code >= kAddSubscription && f.code <= kDeleteSubscription;
  bool ok = subscription ? HandleRequest(c, f) : true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Keep(&received_, &received_bytes_, &received_total_, f, opt_.keep_entries, opt_.keep_bytes);
  }
  cv_.notify_all();
  return subscription ? ok : HandleRequest(c, f);
}

bool Server::HandleRequest(Conn& c, const Frame& f) {
  // Echo mode answers every frame with its own code and body.
  if (opt_.echo_requests) return Send(c, f.code, f.body);
  switch (f.code) {
    case kAddSubscription:
    case kReplaceSubscription:
    case kDeleteSubscription: {
      // This exact 8-byte body, seven characters and its NUL, is counted as a heartbeat and leaves
      // subscriptions untouched.
      if (f.code == kDeleteSubscription && f.body == std::string("#@FFFFF", 8)) {
        heartbeats_++;
        return true;
      }
      std::vector<std::string> ids = SplitIds(f.body);
      std::vector<std::string> now;
      {
        std::lock_guard<std::mutex> lock(market_mu_);
        // Replace empties the set first. Add and replace clear full_sent for each id, so it gets
        // every field next time; delete does not.
        if (f.code == kReplaceSubscription) c.subs.clear();
        for (auto& id : ids) {
          if (f.code == kDeleteSubscription) {
            c.subs.erase(id);
          } else {
            c.subs.insert(id);
            c.full_sent.erase(id);  // a fresh subscriber gets every field first
          }
        }
        now.assign(c.subs.begin(), c.subs.end());
      }
      std::lock_guard<std::mutex> lock(mu_);
      // last_subs_ records the connection's whole set after this change.
      last_subs_ = now;
      return true;
    }
    case kQuoteQuery: return Send(c, kQuoteQuery, QueryReply(f.body));
    case kKLineQuery: return Send(c, kKLineQuery, KLineReply(f.body));
    default: return Send(c, f.code, f.body);  // commands are answered with their own body
  }
}

bool Server::Send(Conn& c, int code, const std::string& body) { return SendPacked(c, code, body, packing_.load()); }

bool Server::SendPacked(Conn& c, int code, const std::string& body, Packing packing) {
  // The exchange gives the pending fault to exactly one frame on any connection. If that
  // connection is already closed, the fault is used up without being sent. send_mu keeps frames
  // from the Serve, push and replay threads from interleaving.
  Fault f = fault_.exchange(Fault::kNone);
  std::lock_guard<std::mutex> lock(c.send_mu);
  if (!c.open) return false;
  if (f != Fault::kNone) return SendFaulty(c, f, code, body);
  std::string wire = EncodeFrame(code, body, packing);
  return SendAll(c.fd, wire.data(), wire.size());
}

bool Server::SendFaulty(Conn& c, Fault f, int code, const std::string& body) {
  // The frame is encoded plain before the fault is applied, and kDrop returns false without
  // sending.
  std::string wire = EncodeFrame(code, body, Packing::kPlain);
  switch (f) {
    case Fault::kDrop: return false;
    case Fault::kStallMidBody: {
      // The header plus half the body goes first, then the rest after up to stall_ms, waited in 10
      // ms steps.
      size_t cut = kHeadSize + body.size() / 2;
      if (!SendAll(c.fd, wire.data(), cut)) return false;
      for (int waited = 0; waited < opt_.stall_ms && running_ && c.open; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return SendAll(c.fd, wire.data() + cut, wire.size() - cut);
    }
    case Fault::kEmptyFrame: {
      // An empty frame, header only, comes before the real one.
      std::string empty = Header(0, true, nullptr, code, kHeadSize, kHeadSize);
      return SendAll(c.fd, empty.data(), empty.size()) && SendAll(c.fd, wire.data(), wire.size());
    }
    case Fault::kBadByteOrder:
      wire = EncodeFrame(code, body, Packing::kPlain, false);
      return SendAll(c.fd, wire.data(), wire.size());
    // 3 is not one of the compression values EncodeFrame writes.
    case Fault::kBadCompression: wire[0] = 3; return SendAll(c.fd, wire.data(), wire.size());
    case Fault::kHugeLength: {
      // The header claims the maximum length, but only the body follows it.
      std::string h = Header(0, true, nullptr, code, 0x7fffffff, 0x7fffffff) + body;
      return SendAll(c.fd, h.data(), h.size());
    }
    case Fault::kNegativeLength: {
      std::string h = Header(0, true, nullptr, code, -1, -1);
      return SendAll(c.fd, h.data(), h.size()) && SendAll(c.fd, wire.data(), wire.size());
    }
    case Fault::kNone: break;
  }
  return SendAll(c.fd, wire.data(), wire.size());
}

std::vector<LoginRecord> Server::Logins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::vector<LoginRecord>(logins_.begin(), logins_.end());
}

std::vector<Frame> Server::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::vector<Frame>(received_.begin(), received_.end());
}

bool Server::WaitLogins(size_t n, int ms) const {
  // The count covers every login ever kept, including dropped ones. Returns false if n is not
  // reached within ms.
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return logins_total_ >= n; });
}

bool Server::WaitReceived(size_t n, int ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return received_total_ >= n; });
}

// ---------------------------------------------------------------------------------------------
// Quotes

namespace {
// Integers are written most significant byte first, while doubles are copied in host order, as
// BodyReader::Double reads them.
void PutBE32(std::string* b, uint32_t v) {
  v = __builtin_bswap32(v);
  b->append(reinterpret_cast<const char*>(&v), 4);
}
void PutBE16(std::string* b, uint16_t v) {
  v = __builtin_bswap16(v);
  b->append(reinterpret_cast<const char*>(&v), 2);
}
void PutDouble(std::string* b, double d) { b->append(reinterpret_cast<const char*>(&d), 8); }
}  // namespace

void AppendItem(std::string* b, const Quote& q, uint8_t m1, uint8_t m2) {
  b->push_back(char(m1));
  b->push_back(char(m2));
  b->push_back(char((q.bids & 0x0f) << 4 | (q.asks & 0x0f)));
  b->push_back(q.market);
  b->append(q.id);
  b->push_back('\0');
  if (m1 & 0x01) {
    b->append(q.extra_text);
    b->push_back('\0');
    b->push_back(q.extra1);
  }
  if (m1 & 0x02) PutBE32(b, uint32_t(q.trading_day));
  if (m1 & 0x04) {
    PutBE32(b, uint32_t(q.pre_open_interest));
    PutDouble(b, q.pre_settlement);
    PutDouble(b, q.pre_extra);
  }
  if (m1 & 0x08) PutDouble(b, q.open);
  if (m1 & 0x10) {
    PutDouble(b, q.upper);
    PutDouble(b, q.lower);
  }
  if (m1 & 0x40) PutDouble(b, q.extra_a);
  if (m1 & 0x20) PutDouble(b, q.extra_b);
  PutBE16(b, uint16_t(q.millisec));
  PutBE32(b, uint32_t(q.time));
  if (m2 & 0x01) b->push_back(q.extra2);
  if (m2 & 0x02) PutBE32(b, uint32_t(q.open_interest));
  if (m2 & 0x04) {
    PutDouble(b, q.volume);
    PutDouble(b, q.turnover);
  }
  if (m2 & 0x08) PutDouble(b, q.last);
  if (m2 & 0x10) PutDouble(b, q.average);
  if (m2 & 0x20) PutDouble(b, q.high);
  if (m2 & 0x40) PutDouble(b, q.low);
  for (int i = 0; i < (q.asks & 0x0f); ++i) {
    PutDouble(b, q.ask_price[i]);
    PutBE32(b, uint32_t(q.ask_volume[i]));
  }
  for (int i = 0; i < (q.bids & 0x0f); ++i) {
    PutDouble(b, q.bid_price[i]);
    PutBE32(b, uint32_t(q.bid_volume[i]));
  }
}

void EndPush(std::string* b, uint32_t serial) {
  b->push_back('\0');
  PutBE32(b, serial);
  PutBE32(b, 0);
}

namespace {
// Reads big-endian integers, raw doubles and NUL-terminated strings off a body; every read
// checks that the bytes are there.
class BodyReader {
 public:
  // Holds a reference, so the string must outlive the reader. BigEndian reads sizeof(T) bytes most
  // significant first and converts, so 0xFFFFFFFF read into an int32_t gives -1.
  explicit BodyReader(const std::string& b) : b_(b) {}
  bool Byte(uint8_t* v) {
    if (pos_ + 1 > b_.size()) return false;
    *v = uint8_t(b_[pos_++]);
    return true;
  }
  bool Char(char* v) { return Byte(reinterpret_cast<uint8_t*>(v)); }
  template <class T>
  bool BigEndian(T* v) {
    if (pos_ + sizeof(T) > b_.size()) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < sizeof(T); ++i) x = x << 8 | uint8_t(b_[pos_ + i]);
    *v = T(x);
    pos_ += sizeof(T);
    return true;
  }
  bool Double(double* v) {
    if (pos_ + 8 > b_.size()) return false;
    std::memcpy(v, b_.data() + pos_, 8);
    pos_ += 8;
    return true;
  }
  // Without a NUL, String returns false and leaves the position where it was.
  bool String(std::string* v) { return TakeString(b_, &pos_, v); }
  size_t Left() const { return b_.size() - pos_; }

 private:
  const std::string& b_;
  size_t pos_ = 0;
};

// The fields of one item after its header, in wire order; false when the body ends inside.
bool ReadItemFields(BodyReader& r, uint8_t m1, uint8_t m2, Quote* q) {
  // Follows AppendItem's write order field for field, including 0x40 before 0x20.
  if ((m1 & 0x01) && !(r.String(&q->extra_text) && r.Char(&q->extra1))) return false;
  if ((m1 & 0x02) && !r.BigEndian(&q->trading_day)) return false;
  if ((m1 & 0x04) && !(r.BigEndian(&q->pre_open_interest) && r.Double(&q->pre_settlement) && r.Double(&q->pre_extra)))
    return false;
  if ((m1 & 0x08) && !r.Double(&q->open)) return false;
  if ((m1 & 0x10) && !(r.Double(&q->upper) && r.Double(&q->lower))) return false;
  if ((m1 & 0x40) && !r.Double(&q->extra_a)) return false;
  if ((m1 & 0x20) && !r.Double(&q->extra_b)) return false;
  if (!r.BigEndian(&q->millisec) || !r.BigEndian(&q->time)) return false;
  if ((m2 & 0x01) && !r.Char(&q->extra2)) return false;
  if ((m2 & 0x02) && !r.BigEndian(&q->open_interest)) return false;
  if ((m2 & 0x04) && !(r.Double(&q->volume) && r.Double(&q->turnover))) return false;
  if ((m2 & 0x08) && !r.Double(&q->last)) return false;
  if ((m2 & 0x10) && !r.Double(&q->average)) return false;
  if ((m2 & 0x20) && !r.Double(&q->high)) return false;
  if ((m2 & 0x40) && !r.Double(&q->low)) return false;
  for (int i = 0; i < q->asks; ++i)
    if (!r.Double(&q->ask_price[i]) || !r.BigEndian(&q->ask_volume[i])) return false;
  for (int i = 0; i < q->bids; ++i)
    if (!r.Double(&q->bid_price[i]) || !r.BigEndian(&q->bid_volume[i])) return false;
  return true;
}
}  // namespace

std::string PoolKeyOf(const Quote& q) { return std::string(1, q.market) + q.id; }

// Stops at the first problem and keeps the items read so far; an item cut short is kept with
// complete false.
PushBody ParsePush(const std::string& body, bool trailer) {
  PushBody out;
  BodyReader r(body);
  for (;;) {
    PushItem it;
    if (!r.Byte(&it.mask1)) {
      out.problem = "the body ends before the terminator";
      return out;
    }
    if (it.mask1 == 0) break;
    if (!r.Byte(&it.mask2) || !r.Byte(&it.depth) || !r.Char(&it.quote.market)) {
      out.problem = "the body ends inside an item header";
      return out;
    }
    if (it.quote.market < '0' || it.quote.market > 'z') {
      out.problem = "market code " + std::to_string(uint8_t(it.quote.market)) + " outside '0'..'z' ends the list";
      return out;
    }
    it.quote.asks = it.depth & 0x0f;
    // The high nibble is bids and the low nibble is asks; a nibble above 10 ends the list.
    it.quote.bids = it.depth >> 4;
    if (it.quote.asks > 10 || it.quote.bids > 10) {
      out.problem = "a depth above 10 levels ends the list";
      return out;
    }
    if (!r.String(&it.quote.id)) {
      out.problem = "the body ends inside an instrument id";
      return out;
    }
    it.complete = ReadItemFields(r, it.mask1, it.mask2, &it.quote);
    out.items.push_back(std::move(it));
    if (!out.items.back().complete) {
      out.problem = "the body ends inside the fields of " + PoolKeyOf(out.items.back().quote);
      return out;
    }
  }
  out.terminated = true;
  if (trailer && r.Left() >= 8) {
    // Reads only the first 4 of the 8 trailer bytes, as the serial.
    out.has_serial = r.BigEndian(&out.serial);
  } else if (trailer) {
    out.problem = "no serial number after the items";
  }
  return out;
}

void AppendBar(std::string* b, int16_t ms, int32_t time, int32_t oi, const double v[7]) {
  PutBE16(b, uint16_t(ms));
  PutBE32(b, uint32_t(time));
  PutBE32(b, uint32_t(oi));
  for (int i = 0; i < 7; ++i) PutDouble(b, v[i]);
}

namespace {
// Local time as HHMMSS, so 09:30:00 gives 93000.
int32_t ClockTime() {
  time_t t = ::time(nullptr);
  tm lt;
  ::localtime_r(&t, &lt);
  return lt.tm_hour * 10000 + lt.tm_min * 100 + lt.tm_sec;
}
}  // namespace

// Creates a quote on first use. The first character of the key is the market; an empty key gives
// 'S' and a one-character key gives id "X". Prices start from a random base of 1000..90999, with
// limits at plus or minus 7% and ten book levels each side, one unit apart.
Quote& Server::Instrument(const std::string& key) {
  auto it = market_.find(key);
  if (it != market_.end()) return it->second;
  Quote q;
  q.market = key.empty() ? 'S' : key[0];
  q.id = key.size() > 1 ? key.substr(1) : "X";
  q.extra_text = "sim";
  q.trading_day = day_;
  double base = 1000.0 + double(rng_() % 90000);
  q.pre_settlement = base;
  q.pre_open_interest = int32_t(rng_() % 100000);
  q.open = q.last = q.high = q.low = q.average = base;
  q.upper = base * 1.07;
  q.lower = base * 0.93;
  q.open_interest = q.pre_open_interest;
  q.asks = q.bids = 10;
  for (int i = 0; i < 10; ++i) {
    q.ask_price[i] = base + (i + 1);
    q.bid_price[i] = base - (i + 1);
    q.ask_volume[i] = int32_t(1 + rng_() % 200);
    q.bid_volume[i] = int32_t(1 + rng_() % 200);
  }
  return market_.emplace(key, q).first->second;
}

void Server::Step(Quote& q) {
  // Last moves by -2..+2 within the limits. Volume is at least 1 afterwards, so the average is a
  // true division.
  int move = int(rng_() % 5) - 2;
  q.last += move;
  if (q.last > q.upper) q.last = q.upper;
  if (q.last < q.lower) q.last = q.lower;
  if (q.last > q.high) q.high = q.last;
  if (q.last < q.low) q.low = q.last;
  int traded = int(1 + rng_() % 50);
  q.volume += traded;
  q.turnover += traded * q.last;
  q.average = q.volume > 0 ? q.turnover / q.volume : q.last;
  q.open_interest += int32_t(rng_() % 21) - 10;
  q.time = ClockTime();
  q.millisec = int16_t(rng_() % 1000);
  for (int i = 0; i < 10; ++i) {
    q.ask_price[i] = q.last + (i + 1);
    q.bid_price[i] = q.last - (i + 1);
    q.ask_volume[i] = int32_t(1 + rng_() % 200);
    q.bid_volume[i] = int32_t(1 + rng_() % 200);
  }
}

// The first item for a key carries every field and marks it in full_sent. After that, mask1 0x80
// sends no mask1 fields, and mask2 sends open interest, volume/turnover, last, average, high and
// low. Invalid keys are skipped.
std::string Server::PushBodyFor(Conn& c, bool all) {
  std::string body;
  for (const std::string& key : c.subs) {
    if (key.size() < 2 || key[0] < '0' || key[0] > 'z') continue;
    Quote& q = Instrument(key);
    if (all || !c.full_sent.count(key)) {
      AppendItem(&body, q, 0x7f, 0x7f);
      c.full_sent.insert(key);
    } else {
      AppendItem(&body, q, 0x80, 0x02 | 0x04 | 0x08 | 0x10 | 0x20 | 0x40);
    }
  }
  return body;
}

int Server::SendPush(Conn& c, std::string body) {
  Packing p = packing_.load();
  // 5119 is EncodeFrame's auto threshold, so only frames that auto would compress are counted, and
  // every lzma_every-th of them goes out as LZMA.
  if (p == Packing::kAuto && kHeadSize + body.size() > 5119) {
    uint64_t n = ++large_pushes_;
    if (opt_.lzma_every > 0 && n % uint64_t(opt_.lzma_every) == 0) p = Packing::kLzma;
  }
  if (opt_.push_counters) opt_.push_counters[0]++;
  if (!SendPacked(c, kQuotePush, body, p)) return -1;
  if (opt_.push_counters) opt_.push_counters[1]++;
  pushes_++;
  return 1;
}

int Server::PushNow() {
  // The connections are copied under mu_, then bodies are built under market_mu_, and sending
  // happens with neither lock held.
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns = conns_;
  }
  std::vector<std::pair<std::shared_ptr<Conn>, std::string>> out;
  {
    std::lock_guard<std::mutex> lock(market_mu_);
    std::set<std::string> keys;
    for (auto& c : conns)
      if (c->open && c->logged_in && c->push) keys.insert(c->subs.begin(), c->subs.end());
    // A key shared by several sessions still moves once per round.
    for (const std::string& k : keys)
      if (k.size() >= 2) Step(Instrument(k));
    for (auto& c : conns) {
      if (!c->open || !c->logged_in || !c->push || c->subs.empty()) continue;
      std::string body = PushBodyFor(*c, false);
      if (body.empty()) continue;
      uint32_t serial = ++serial_;
      EndPush(&body, serial);
      history_.emplace_back(serial, body);
      // Only the newest 256 push bodies are kept for resuming clients.
      if (history_.size() > 256) history_.erase(history_.begin());
      out.emplace_back(c, std::move(body));
    }
  }
  int sent = 0;
  for (auto& [c, body] : out)
    if (SendPush(*c, body) > 0) ++sent;
  return sent;
}

// Sends the same body to every logged-in push session, without a serial or a history entry.
int Server::PushRaw(const std::string& body) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns = conns_;
  }
  int sent = 0;
  for (auto& c : conns)
    if (c->open && c->logged_in && c->push && SendPush(*c, body) > 0) ++sent;
  return sent;
}

// market_mu_ is taken before mu_, and full_sent is cleared so the next push carries the new day in
// full.
void Server::ChangeTradingDay(int day) {
  std::lock_guard<std::mutex> lock(market_mu_);
  day_ = day;
  for (auto& [key, q] : market_) {
    q.trading_day = day;
    q.pre_settlement = q.last;
    q.open = q.high = q.low = q.average = q.last;
    q.volume = q.turnover = 0;
  }
  std::lock_guard<std::mutex> lock2(mu_);
  for (auto& c : conns_) c->full_sent.clear();
}

// A single DELALL item under market '@' with only header and time fields. It is added to history
// so resuming clients receive it again, and full_sent is cleared so quotes are resent in full
// afterwards.
int Server::ClearAll() {
  std::string body;
  {
    std::lock_guard<std::mutex> lock(market_mu_);
    Quote q;
    q.market = '@';
    q.id = "DELALL";
    q.time = ClockTime();
    AppendItem(&body, q, 0x80, 0);
    uint32_t serial = ++serial_;
    EndPush(&body, serial);
    history_.emplace_back(serial, body);
    std::lock_guard<std::mutex> lock2(mu_);
    for (auto& c : conns_) c->full_sent.clear();
  }
  return PushRaw(body);
}

// Looks up a quote without creating one.
bool Server::GetQuote(const std::string& key, Quote* out) const {
  std::lock_guard<std::mutex> lock(market_mu_);
  auto it = market_.find(key);
  if (it == market_.end()) return false;
  *out = it->second;
  return true;
}

void Server::SetQuote(const std::string& key, const Quote& q) {
  std::lock_guard<std::mutex> lock(market_mu_);
  market_[key] = q;
}

std::vector<std::string> Server::LastSubscriptions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_subs_;
}

// Unknown ids are skipped, and the final NUL ends the item list without a serial.
std::string Server::QueryReply(const std::string& ids) {
  std::string body;
  std::lock_guard<std::mutex> lock(market_mu_);
  for (const std::string& key : SplitIds(ids)) {
    auto it = market_.find(key);
    if (it != market_.end()) AppendItem(&body, it->second, 0x7f, 0x7f);
  }
  body.push_back('\0');
  return body;
}

// The block must hold at least 44 bytes. Byte 0 is the market, the id is up to 32 bytes from byte
// 1 and ends at a NUL if there is one, and the bar count is a big-endian word at byte 34. A count
// of 0 gives 10 bars, and 800 is capped to 500.
std::string Server::KLineReply(const std::string& block) {
  std::string body;
  if (block.size() < 44) return std::string(1, '\0');
  char market = block[0];
  std::string id(block.data() + 1, strnlen(block.data() + 1, 32));
  uint32_t value;
  std::memcpy(&value, block.data() + 34, 4);
  value = __builtin_bswap32(value);
  int bars = value == 0 ? 10 : int(std::min<uint32_t>(value, 500));
  std::lock_guard<std::mutex> lock(market_mu_);
  // The longest known instrument of that market whose id starts with the requested one.
  const Quote* found = nullptr;
  // Keys are visited in map order, and the last match is the one kept.
  for (auto& [key, q] : market_)
    if (q.market == market && q.id.compare(0, id.size(), id) == 0) found = &q;
  body.push_back(market);
  body.append(found ? found->id : id);
  body.push_back('\0');
  PutBE32(&body, found ? uint32_t(found->trading_day) : 0);
  if (!found) return body;
  double px = found->pre_settlement, vol = 0, turn = 0;
  for (int i = 0; i < bars; ++i) {
    double open = px;
    px += double(int(rng_() % 7) - 3);
    double v = double(1 + rng_() % 500);
    vol += v;
    turn += v * px;
    double values[7] = {vol, turn, open, px, turn / vol, std::max(open, px) + 1, std::min(open, px) - 1};
    // Bars are one minute apart from 09:00: i=0 gives 90000 and i=75 gives 101500.
    int minute = 9 * 60 + i;
    AppendBar(&body, 0, (minute / 60) * 10000 + (minute % 60) * 100, found->open_interest + i, values);
  }
  return body;
}

// ---------------------------------------------------------------------------------------------
// Replay

size_t Server::ReplayStart(const LoginRecord& r, const std::string& identity) {
  // For example, with frame serials 10, 11 and 13: serial 11 starts at index 2, just after it;
  // serial 12 also starts at index 2, the first frame above it; serial 20 returns frames.size(),
  // so nothing is left unless the replay loops.
  const std::vector<ReplayFrame>& frames = opt_.replay->frames;
  if (r.code == kLoginRequest) {
    if (!r.has_serial || r.serial == 0 || r.serial == ~uint64_t(0)) return 0;  // a fresh client
    // Right after the frame the client applied last; failing that, the first one it has not seen.
    uint32_t s = uint32_t(r.serial);
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i].has_serial && frames[i].serial == s) return i + 1;
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i].has_serial && frames[i].serial > s) return i;
    return frames.size();
  }
  // A login carrying the subscription list has no serial: it continues where the same client
  // was cut off, or starts at the beginning for a client not seen before.
  std::lock_guard<std::mutex> lock(replay_mu_);
  auto it = replay_next_.find(identity);
  return it == replay_next_.end() ? 0 : it->second;
}

void Server::MaybeStartReplay(const std::shared_ptr<Conn>& c) {
  // Starts at most once per connection, and only for a logged-in push session with at least one
  // subscription. replay_started is touched only by the Serve thread.
  if (c->replay_started || !c->push || !c->logged_in) return;
  {
    std::lock_guard<std::mutex> lock(market_mu_);
    if (c->subs.empty()) return;
  }
  c->replay_started = true;
  c->replay_thread = std::thread([this, c] { ReplayLoop(c); });
}

// Recorded bytes are sent unchanged. When a fault is pending, the frame is decoded and the fault
// applied to its plain form; if decoding fails, the frame goes out unchanged and the fault is
// still used up.
bool Server::SendRecorded(Conn& c, const ReplayFrame& f) {
  Fault fault = fault_.exchange(Fault::kNone);
  std::lock_guard<std::mutex> lock(c.send_mu);
  if (!c.open) return false;
  if (fault != Fault::kNone) {
    Frame plain;
    size_t used = 0;
    if (DecodeFrame(f.wire.data(), f.wire.size(), &plain, &used) == Decode::kOk)
      return SendFaulty(c, fault, plain.code, plain.body);
  }
  return SendAll(c.fd, f.wire.data(), f.wire.size());
}

// Each frame is due at base plus (offset - first) / speed. At speed 2, a frame recorded 3 s after
// the first is sent 1.5 s after the replay starts. The interval between rounds is the mean frame
// gap, at least 1 ms, or 1 s for a single frame.
void Server::ReplayLoop(std::shared_ptr<Conn> c) {
  const std::vector<ReplayFrame>& frames = opt_.replay->frames;
  if (frames.empty()) return;
  const double speed = opt_.replay_speed > 0 ? opt_.replay_speed : 1.0;
  // Rounds of a looped replay follow one another with the recording's mean frame interval.
  const uint64_t span = frames.back().offset_us - frames.front().offset_us;
  const uint64_t interval = frames.size() > 1 ? std::max<uint64_t>(span / (frames.size() - 1), 1000) : 1000000;
  size_t i = c->replay_from;
  const auto base = std::chrono::steady_clock::now();
  const uint64_t first = i < frames.size() ? frames[i].offset_us : frames.front().offset_us;
  uint64_t shift = 0;  // added to recorded times in later rounds
  while (running_ && c->open) {
    if (i >= frames.size()) {
      if (!opt_.replay_loop) return;
      // Each round shifts recorded times by the recording's span plus one interval, so due times
      // keep rising from round to round.
      shift += frames.back().offset_us + interval - frames.front().offset_us;
      i = 0;
    }
    // With replay_max set, frames go out back to back with no waiting.
    if (!opt_.replay_max) {
      uint64_t at = frames[i].offset_us + shift;
      auto due = base + std::chrono::microseconds(at > first ? uint64_t(double(at - first) / speed) : 0);
      for (auto now = std::chrono::steady_clock::now(); now < due && running_ && c->open;
           now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(5)));
      if (!running_ || !c->open) return;
    }
    if (!SendRecorded(*c, frames[i])) {
      c->Close();
      return;
    }
    ++replayed_;
    ++i;
    // The next index is stored after every frame, so the same identity logging in again with a
    // list resumes from here.
    std::lock_guard<std::mutex> lock(replay_mu_);
    replay_next_[c->identity] = i;
  }
}

void Server::PushLoop() {
  while (running_) {
    int rate = std::max(1, opt_.push_rate);
    for (int waited = 0; waited < 1000 / rate && running_; waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (running_) PushNow();
  }
}

// Goes to every logged-in connection, push session or not, through Send, so it may carry the
// pending fault.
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

// Only shuts the sockets down. The Serve threads then end, and Reap or Stop joins them and closes
// the descriptors.
void Server::DropAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : conns_) c->Close();
}

}  // namespace quotesim
