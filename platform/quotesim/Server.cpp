// The simulator's listener and sessions: accepting, one thread per connection reading its
// frames, logins and requests answered, and what clients sent kept for the tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "ServerConn.h"

namespace quotesim {

// Loops until every byte is written, since one send may take only part of the buffer. MSG_NOSIGNAL
// makes a peer that has gone report an error instead of raising SIGPIPE, and EINTR is retried. A
// zero or negative write returns false, and some of the bytes may already be on the wire.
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

// market_mu_ is held because Instrument requires it. Seeding rng_ from opt_.seed makes the random
// walk repeat for the same seed, and the configured instruments exist before any client
// subscribes.
Server::Server(Options options) : opt_(std::move(options)), packing_(opt_.packing) {
  vexa::MutexLock lock(market_mu_);
  rng_.seed(opt_.seed);
  day_ = opt_.trading_day;
  for (const std::string& key : opt_.instruments) Instrument(key);
}

Server::~Server() { Stop(); }

bool Server::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(opt_.port);
  // Fails when the host is not dotted IPv4 text, or when bind or listen fails. The socket is
  // closed and listen_fd_ reset so Stop does not use it.
  if (::inet_pton(AF_INET, opt_.host.c_str(), &a.sin_addr) != 1 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // With port 0 the kernel picks the port; getsockname reads back the one actually bound so Port()
  // can report it.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Set before the threads start, because both loops exit as soon as running_ is false.
  running_ = true;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  if (opt_.push_rate > 0) pusher_ = std::thread([this] { PushLoop(); });
  return true;
}

void Server::Stop() {
  // The exchange makes a second call, such as the destructor after an explicit Stop, do nothing.
  if (!running_.exchange(false)) return;
  // The acceptor is joined first so no connection is added to conns_ after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  if (pusher_.joinable()) pusher_.join();
  Conns conns;
  {
    vexa::MutexLock lock(mu_);
    conns.swap(conns_);
  }
  // Close only shuts the socket down, which wakes Serve and makes replay sends fail. The
  // descriptors are closed only after every thread using them has been joined.
  for (auto& c : conns) c->Close();
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    if (c->replay_thread.joinable()) c->replay_thread.join();
  }
  Forget(conns);
  for (auto& c : conns) ::close(c->fd);
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void Server::AcceptLoop() {
  while (running_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout makes the loop recheck running_ regularly. Timeouts and poll errors simply
    // go round again.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    {
      vexa::MutexLock lock(mu_);
      conns_.push_back(c);
    }
    accepted_++;
    c->thread = std::thread([this, c] { Serve(c); });
    // Finished sessions are reaped only here, when a new client arrives, or in Stop.
    Reap();
  }
}

void Server::Log(const std::string& line) const {
  if (opt_.log)
    opt_.log(line);
  else
    std::fprintf(stderr, "quotesim: %s\n", line.c_str());
}

void Server::Serve(std::shared_ptr<Conn> c) {
  RequestReader reader(opt_.max_request);
  char buf[65536];
  while (running_ && c->open) {
    pollfd p{c->fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 50);
    if (rc == 0) continue;
    if (rc < 0 && errno == EINTR) continue;
    // A poll error counts as a failed read. recv returning 0 (peer closed) or an error ends the
    // session.
    ssize_t n = rc < 0 ? -1 : ::recv(c->fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reader.Append(buf, size_t(n));
    Frame f;
    RequestReader::Next next = RequestReader::Next::kNeedMore;
    // Checking open stops handling frames that were already buffered once the connection has been
    // closed.
    while (c->open && (next = reader.Take(&f)) == RequestReader::Next::kFrame) {
      if (!Handle(*c, f)) {
        c->Close();
        break;
      }
      // Runs after each frame, because the replay may start only once the session is logged in, is
      // a push session and has subscriptions.
      if (opt_.replay) MaybeStartReplay(c);
    }
    // The reader stays refused, so the session is logged and closed rather than read further.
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
  // Set last, after Close, so Reap never joins a thread that still has work to do.
  c->done = true;
}

// Joins and closes connections whose thread has finished, so a long-running server does not
// keep a descriptor per past client.
void Server::Reap() {
  Conns finished;
  {
    vexa::MutexLock lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        finished.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The threads are joined outside mu_, because Serve's Handle takes mu_; joining while holding it
  // could deadlock.
  for (auto& c : finished) {
    c->thread.join();
    // A replay thread ends once its connection is closed (its send fails or it sees the flag).
    if (c->replay_thread.joinable()) c->replay_thread.join();
  }
  Forget(finished);
  for (auto& c : finished) ::close(c->fd);
}

// Drops what the market keeps of connections that are gone.
void Server::Forget(const Conns& closed) {
  vexa::MutexLock lock(market_mu_);
  // subs_ is keyed by the Conn's address, so its entry must go before the Conn is freed. Otherwise
  // a later Conn at the same address would inherit the old subscriptions.
  for (auto& c : closed) subs_.erase(c.get());
}

Server::Conns Server::Snapshot() const {
  vexa::MutexLock lock(mu_);
  return conns_;
}

namespace {
// The size includes the literal's terminating NUL, so the reply body ends with a zero byte.
const std::string kLoginOk("登录成功", sizeof "登录成功");
const std::string kLoginRefused("用户名或密码错误", sizeof "用户名或密码错误");

// An estimate of the memory held: the struct plus the contents of its strings. It is used only
// against keep_bytes.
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
  // total counts every arrival and is never decreased, so WaitLogins and WaitReceived still count
  // entries dropped here.
  ++*total;
  // For example, with maxEntries 2 a third entry drops the first. A single entry larger than
  // maxBytes drops itself and leaves the deque empty.
  while (!kept->empty() && (kept->size() > maxEntries || *bytes > maxBytes)) {
    *bytes -= SizeOf(kept->front());
    kept->pop_front();
  }
}
}  // namespace

bool Server::Handle(Conn& c, const Frame& f) {
  // The first frame of a connection is its login, plain or carrying a request.
  if (!c.logged_in) return HandleLogin(c, f);
  // Subscription changes are applied before they are recorded, so a test that saw the frame
  // arrive also sees its effect; requests are recorded before they are answered.
  bool subscription = f.code >= kAddSubscription && f.code <= kDeleteSubscription;
  // The result of a subscription change is held back and returned only after the frame has been
  // kept and waiters notified.
  bool ok = subscription ? HandleRequest(c, f) : true;
  {
    vexa::MutexLock lock(mu_);
    Keep(&received_, &received_bytes_, &received_total_, f, opt_.keep_entries, opt_.keep_bytes);
  }
  cv_.notify_all();
  return subscription ? ok : HandleRequest(c, f);
}

bool Server::HandleLogin(Conn& c, const Frame& f) {
  LoginRecord r;
  // A body that does not parse returns false, which makes Serve close the connection.
  if (!ParseLogin(f, &r)) return false;
  // With no configured user, every login that parses is accepted.
  r.accepted = opt_.user.empty() || (r.user == opt_.user && r.password == opt_.password);
  std::vector<std::pair<uint32_t, std::string>> resend;
  if (r.accepted && r.code == kLoginRequest) {
    c.push = true;
    // Resume: push frames the client has not seen yet are sent again after the reply.
    if (r.has_serial && r.serial != ~uint64_t(0) && r.serial != 0) resend = PushesAfter(r.serial);
    r.replayed = resend.size();
  } else if (r.accepted && r.code == kListLogin && !r.request.empty() && !opt_.echo_requests) {
    c.push = true;
    Subscribe(c, SplitIds(r.request));
  }
  if (opt_.replay && c.push) {
    // NUL separators keep field boundaries apart, so for example user "ab" with program "c"
    // differs from user "a" with program "bc".
    c.identity = r.client_id + '\0' + r.correlation_id + '\0' + r.user + '\0' + r.program + '\0' + r.mac;
    c.replay_from = ReplayStart(r, c.identity);
  }
  {
    vexa::MutexLock lock(mu_);
    Keep(&logins_, &logins_bytes_, &logins_total_, r, opt_.keep_entries, opt_.keep_bytes);
    if (c.push) last_subs_.clear();
  }
  cv_.notify_all();
  // A refused login keeps the connection open and logged out, so the client's next frame is parsed
  // as a login again.
  if (!r.accepted) return Send(c, opt_.refuse_code, kLoginRefused);
  // Set before the reply, so MaybeStartReplay, which Serve calls after Handle returns, sees the
  // session as logged in.
  c.logged_in = true;
  if (!Send(c, kLoginAccepted, LoginReply(r, c.push))) return false;
  // Resent pushes follow the login reply; a negative SendPush result ends the session.
  for (auto& h : resend)
    if (SendPush(c, h.second) < 0) return false;
  return true;
}

// A push session's login is answered with the success text; a login carrying a query with the
// query's answer; one carrying a command (or any request when echoing) with its own body.
std::string Server::LoginReply(const LoginRecord& r, bool push) {
  // A push session, or a login with an empty request, gets the success text; otherwise the request
  // body is echoed back.
  if (opt_.echo_requests || (r.code != kQuoteQuery && r.code != kKLineQuery))
    return r.request.empty() || push ? kLoginOk : r.request;
  if (r.code == kQuoteQuery) return QueryReply(r.request);
  return KLineReply(r.request);
}

bool Server::HandleRequest(Conn& c, const Frame& f) {
  if (opt_.echo_requests) return Send(c, f.code, f.body);
  switch (f.code) {
    case kAddSubscription:
    case kReplaceSubscription:
    case kDeleteSubscription: return ChangeSubscriptions(c, f);
    case kQuoteQuery: return Send(c, kQuoteQuery, QueryReply(f.body));
    case kKLineQuery: return Send(c, kKLineQuery, KLineReply(f.body));
    default: return Send(c, f.code, f.body);  // commands are answered with their own body
  }
}

bool Server::ChangeSubscriptions(Conn& c, const Frame& f) {
  // The heartbeat reuses the delete code with a fixed body. It is only counted and never touches
  // subscriptions.
  if (f.code == kDeleteSubscription &&
      f.body == std::string(luvo::wire::kHeartbeatBody, sizeof luvo::wire::kHeartbeatBody)) {
    heartbeats_++;
    return true;
  }
  std::vector<std::string> ids = SplitIds(f.body);
  std::vector<std::string> now;
  {
    vexa::MutexLock lock(market_mu_);
    // operator[] creates the entry for a connection's first change.
    Subscriptions& s = subs_[&c];
    if (f.code == kReplaceSubscription) s.ids.clear();
    for (auto& id : ids) {
      if (f.code == kDeleteSubscription) {
        s.ids.erase(id);
      } else {
        s.ids.insert(id);
        s.full_sent.erase(id);  // a fresh subscriber gets every field first
      }
    }
    now.assign(s.ids.begin(), s.ids.end());
  }
  // mu_ is taken only after market_mu_ has been released, so the two locks are never nested.
  vexa::MutexLock lock(mu_);
  last_subs_ = now;
  return true;
}

bool Server::Send(Conn& c, int code, const std::string& body) { return SendPacked(c, code, body, packing_.load()); }

bool Server::SendPacked(Conn& c, int code, const std::string& body, Packing packing) {
  // The fault is taken before the lock, so only one send among all connections consumes it.
  Fault f = fault_.exchange(Fault::kNone);
  vexa::MutexLock lock(c.send_mu);
  if (!c.open) return false;
  if (f != Fault::kNone) return SendFaulty(c, f, code, body);
  // Encoding is done under send_mu so the frame reads the current packing. The lock keeps frames
  // from different threads from interleaving on the socket.
  std::string wire = EncodeFrame(code, body, packing);
  return SendAll(c.fd, wire.data(), wire.size());
}

std::vector<LoginRecord> Server::Logins() const {
  vexa::MutexLock lock(mu_);
  return std::vector<LoginRecord>(logins_.begin(), logins_.end());
}

std::vector<Frame> Server::Received() const {
  vexa::MutexLock lock(mu_);
  return std::vector<Frame>(received_.begin(), received_.end());
}

bool Server::WaitLogins(size_t n, int ms) const {
  // The deadline is fixed once, so spurious wakeups do not extend the wait. On timeout the count
  // is checked one last time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  vexa::MutexLock lock(mu_);
  while (logins_total_ < n)
    if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return logins_total_ >= n;
  return true;
}

bool Server::WaitReceived(size_t n, int ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  vexa::MutexLock lock(mu_);
  while (received_total_ < n)
    if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return received_total_ >= n;
  return true;
}

int Server::Broadcast(int code, const std::string& body) {
  int sent = 0;
  // Iterates a snapshot so that mu_ is not held while sending.
  for (auto& c : Snapshot())
    if (c->open && c->logged_in && Send(*c, code, body)) ++sent;
  return sent;
}

void Server::DropAll() {
  vexa::MutexLock lock(mu_);
  // Only shuts sockets down. Their threads and descriptors are cleaned up later by Reap or Stop.
  for (auto& c : conns_) c->Close();
}

}  // namespace quotesim
