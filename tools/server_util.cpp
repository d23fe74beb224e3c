// The transaction server behind `vexa serve`.
//
// A slot is a thread with a queue connection of its own (so each request can be a unit of work of
// its own) and a worker process; the main thread watches signals and idleness. A slot takes a
// request under a unit;
// its worker runs the program; the answer is put under the same unit, which is then committed.
// A program that crashes, runs past its time-out or rolls back gets its unit backed out, so
// the request is taken again, until it has had its runs: then it goes to the dead-letter queue
// and its caller gets an error answer. A server that dies leaves its units to the queue, which
// returns their requests.
#include "server_util.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "command.h"
#include "packet_util.h"
#include "packetop.h"

namespace vexa::tool {

namespace {

// Set by the signal handler, read by every slot thread: lock-free atomics are safe for both.
std::atomic<int> g_signals{0};
std::atomic<int> g_lastSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int signo) {
  g_lastSignal = signo;
  ++g_signals;
}

// Making a packet handle sets flags of the whole packet library: one slot at a time.
std::mutex g_packetMu;

using Clock = std::chrono::steady_clock;

// How long a slot waits on the queue (or on its worker) before it looks at the stop flags again.
constexpr int kSliceMs = 100;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

void Server::CatchSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;  // no SA_RESTART: a wait returns early and the loop looks at the flag
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a worker that died while being written to shows as a failed write
}

std::string Server::Timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
  return buf;
}

double Server::RunMs(const Slot& s) {
  return std::chrono::duration<double, std::milli>(Clock::now() - s.started).count();
}

void Server::Log(int level, const char* fmt, ...) {
  if (level > config_.logLevel) return;
  std::lock_guard<std::mutex> lock(outMu_);
  std::printf("%s ", Timestamp().c_str());
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

void Server::Warn(const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(outMu_);
  std::fprintf(stderr, "%s error: ", Timestamp().c_str());
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

bool Server::Open(std::string* error) {
  for (int i = 0; i < config_.workers; ++i) {
    auto s = std::make_unique<Slot>();
    s->queue = std::make_unique<XaQueue>();
    if (!s->queue->Open(config_.qmgr, config_.requestQueue, config_.user, error)) return false;
    (*s->queue)->SetLifeTime(config_.expirySeconds);
    if (!s->worker.Start(config_.args, error)) return false;
    Log(kLogDetail, "worker %d started (pid %d)\n", i + 1, static_cast<int>(s->worker.pid()));
    slots_.push_back(std::move(s));
  }
  return true;
}

bool Server::Unit(Slot& s, const char* op) {
  OMRA_HCONN h;
  OMRA_HOBJ q;
  s.queue->conn().GetHandle(h, q);
  int cc = 0, rs = 0;
  if (std::strcmp(op, "begin") == 0)
    OMRA_Begin(h, &cc, &rs);
  else if (std::strcmp(op, "commit") == 0)
    OMRA_Cmit(h, &cc, &rs);
  else
    OMRA_Back(h, &cc, &rs);
  if (cc != OMRA_CC_FAILED) return true;
  Warn("%s of a unit of work failed (reason %d%s)", op, rs, QueueErrorText().c_str());
  failed_ = true;
  return false;
}

bool Server::TakeRequest(Slot& s) {
  if (!Unit(s, "begin")) return false;
  std::string error;
  ReceivedPacket& r = s.request;
  switch (ReceivePacket(s.queue->conn(), kSliceMs, &r, &error)) {
    case Receive::Nothing: Unit(s, "back"); return false;
    case Receive::Failed:
      Warn("%s", error.c_str());
      failed_ = true;
      Unit(s, "back");
      return false;
    case Receive::Malformed:
      ++malformed_;
      Log(kLogErrors, "message %s is not a request: %s -> %s\n", Escaped(r.msgId).c_str(), error.c_str(),
          config_.deadQueue.c_str());
      GiveUp(s, 0, "not a request: " + error, false);
      return false;
    case Receive::Got: break;
  }
  ++taken_;
  lastTakeMs_ = NowMs();
  std::string service = r.head.ServiceName;
  auto it = config_.entries.find(service);
  if (it == config_.entries.end()) it = config_.entries.find("");
  if (it == config_.entries.end()) {
    std::string why = "no program serves '" + Escaped(service) + "'";
    if (PutAnswer(s, kNoProgram, vexa::host::ErrorResponse(kNoProgram, why))) Unit(s, "commit");
    Log(kLogErrors, "request %s for %s: %s\n", Escaped(r.head.VEXASerial).c_str(), Escaped(service).c_str(),
        why.c_str());
    return true;
  }
  Log(kLogDetail, "request %s taken: service %s, message %s, %d piece(s), %zu bytes, backed out %d time(s)\n",
      Escaped(r.head.VEXASerial).c_str(), Escaped(service).c_str(), Escaped(r.msgId).c_str(), r.pieces, r.body.size(),
      r.backout);
  if (r.backout >= config_.maxBackouts) {
    GiveUp(s, kBackedOutTooOften, "request backed out " + std::to_string(r.backout) + " times", true);
    return true;
  }
  Dispatch(s, it->second);
  return true;
}

void Server::Dispatch(Slot& s, const std::string& entry) {
  s.started = Clock::now();
  if (!s.worker.Send(entry, s.request.body)) return WorkerFailed(s, kCrashed, "program " + s.worker.Reap());
  s.busy = true;
  // The caller's time-out travels as the request's lifetime: a program may not run past it.
  s.timeoutMs = config_.timeoutSeconds * 1000LL;
  if (s.request.lifetimeMs > 0 && (s.timeoutMs == 0 || s.request.lifetimeMs < s.timeoutMs))
    s.timeoutMs = s.request.lifetimeMs;
  s.deadline = s.timeoutMs > 0 ? s.started + std::chrono::milliseconds(s.timeoutMs) : Clock::time_point::max();
  Log(kLogDetail, "request %s: program %s on worker pid %d, %s\n", Escaped(s.request.head.VEXASerial).c_str(),
      entry.c_str(), static_cast<int>(s.worker.pid()),
      s.timeoutMs > 0 ? ("time-out " + std::to_string(s.timeoutMs) + " ms").c_str() : "no time-out");
}

void Server::HandleAnswer(Slot& s) {
  WorkerAnswer a;
  if (!s.worker.Read(&a)) return WorkerFailed(s, kCrashed, "program " + s.worker.Reap());
  s.busy = false;
  double ms = RunMs(s);
  const ReceivedPacket& r = s.request;
  if (a.unit == vexa::host::Result::Unit::RollBack) {
    ++rollbacks_;
    if (r.backout + 1 >= config_.maxBackouts)
      return GiveUp(s, kRolledBack, "program rolled back " + std::to_string(r.backout + 1) + " times", true, ms);
    Log(kLogErrors, "request %s: program rolled back after %.1f ms; backed out for another run\n",
        Escaped(r.head.VEXASerial).c_str(), ms);
    Unit(s, "back");
    return;
  }
  size_t answerBytes = a.text.size();
  if (!PutAnswer(s, a.errNo, std::move(a.text)) || !Unit(s, "commit")) return;
  Log(a.errNo ? kLogErrors : kLogRequests,
      "request %s for %s: %zu bytes in %d piece(s) -> answer of %zu bytes%s; program %.1f ms\n",
      Escaped(r.head.VEXASerial).c_str(), Escaped(r.head.ServiceName).c_str(), r.body.size(), r.pieces, answerBytes,
      a.errNo ? (" (error " + std::to_string(a.errNo) + ")").c_str() : "", ms);
}

void Server::WorkerFailed(Slot& s, int errNo, const std::string& why) {
  s.busy = false;
  double ms = RunMs(s);
  if (errNo == kTimedOut)
    ++timeouts_;
  else
    ++crashes_;
  StartWorker(s);
  const ReceivedPacket& r = s.request;
  if (r.backout + 1 >= config_.maxBackouts)
    return GiveUp(s, errNo,
                  why + " (run " + std::to_string(r.backout + 1) + " of " + std::to_string(config_.maxBackouts) + ")",
                  true, ms);
  Log(kLogErrors, "request %s: %s after %.1f ms; backed out for another run\n", Escaped(r.head.VEXASerial).c_str(),
      why.c_str(), ms);
  Unit(s, "back");
}

void Server::RestartIdleWorker(Slot& s) {
  std::string how = s.worker.Reap();
  Log(kLogErrors, "an idle worker %s; starting another\n", how.c_str());
  StartWorker(s);
}

void Server::StartWorker(Slot& s) {
  std::string error;
  if (s.worker.Start(config_.args, &error)) {
    Log(kLogDetail, "worker started (pid %d)\n", static_cast<int>(s.worker.pid()));
    return;
  }
  Warn("cannot start a worker: %s", error.c_str());
  failed_ = true;
}

void Server::GiveUp(Slot& s, int errNo, const std::string& why, bool answer, double ms) {
  const ReceivedPacket& r = s.request;
  if (!PutDeadLetters(s, why)) return;
  if (answer && !PutAnswer(s, errNo, vexa::host::ErrorResponse(errNo, why))) return;
  if (!Unit(s, "commit")) return;
  ++deadLetters_;
  char ran[48] = "";
  if (ms >= 0) std::snprintf(ran, sizeof ran, " (last run %.1f ms)", ms);
  if (answer)
    Log(kLogErrors, "request %s: %s%s -> %s, error answer %d\n", Escaped(r.head.VEXASerial).c_str(), why.c_str(), ran,
        config_.deadQueue.c_str(), errNo);
}

bool Server::PutDeadLetters(Slot& s, const std::string& why) {
  const ReceivedPacket& r = s.request;
  OMRA_HCONN h;
  OMRA_HOBJ q;
  s.queue->conn().GetHandle(h, q);
  std::string line = DeadLetterLine(config_.requestQueue, r.backout, why);
  size_t pieces = r.heads.size() + (r.badPiece.empty() ? 0 : 1);
  size_t offset = 0;
  for (size_t k = 0; k < pieces; ++k) {
    std::string data = line;
    if (k < r.heads.size()) {
      data += r.heads[k];
      data.append(r.body, offset, r.bodyLens[k]);
      offset += r.bodyLens[k];
    } else {
      data += r.badPiece;
    }
    if (data.size() > OMRA_MAX_MSG_LEN) data.resize(OMRA_MAX_MSG_LEN);  // only a 4 MiB piece loses its tail
    OMRA_OD od{};
    od.iObjectType = OMRA_OT_Q;
    std::snprintf(od.strObjectName, sizeof od.strObjectName, "%s", config_.deadQueue.c_str());
    OMRA_MD md{};
    md.cbMsgType = 1;
    md.iPriority = 5;
    std::memcpy(md.strMsgId, r.msgId.data(), std::min(r.msgId.size(), sizeof md.strMsgId));
    std::snprintf(md.strCorrelId, sizeof md.strCorrelId, "%zu", k);
    std::memcpy(md.strGroupId, r.groupId.data(), std::min(r.groupId.size(), sizeof md.strGroupId));
    OMRA_PMO pmo{};
    pmo.Options = OMRA_PMO_SYNCPOINT | (r.msgId.empty() ? OMRA_PMO_NEW_MSG_ID : 0);
    int cc = 0, rs = 0;
    OMRA_Put1(h, &od, &md, &pmo, static_cast<long>(data.size()), data.data(), &cc, &rs);
    if (cc == OMRA_CC_FAILED) {
      Warn("put to %s failed (reason %d%s)", config_.deadQueue.c_str(), rs, QueueErrorText().c_str());
      failed_ = true;
      Unit(s, "back");
      return false;
    }
  }
  return true;
}

namespace {

// The answer packet exactly as the packet library writes it for this comm area (its header, the
// text, and the '&' that ends a write), built around the text: passing the text through the
// library would hold the answer three times at once.
std::string AnswerPacket(const ReceivedPacket& r, int errNo, std::string& text) {
  VEXAPacketHeadCooked cooked;
  {
    std::lock_guard<std::mutex> lock(g_packetMu);
    Handle h;
    VEXAOP_BeginWrite(h.h);
    VEXAOP_SetSystemParam(h.h, 3, r.head.VEXASerial);
    VEXAOP_SetSystemParam(h.h, 6, r.head.ServiceName);
    VEXAOP_SetSystemParam(h.h, 13, std::to_string(errNo).c_str());
    VEXAOP_EndWrite(h.h);  // marks the answer's last piece
    std::vector<char> empty(static_cast<size_t>(VEXAOP_GetVEXAPacketLen(h.h)) + 1);
    int len = 0;
    VEXAOP_GetVEXAPacket(h.h, empty.data(), static_cast<int>(empty.size()), &len);
    PacketHeadRaw2Cooked(&cooked, reinterpret_cast<const VEXAPacketHeadRaw*>(empty.data()));
  }
  cooked.PacketLength = static_cast<int32_t>(text.size() + 1);
  VEXAPacketHeadRaw raw;
  PacketHeadCooked2Raw(&raw, &cooked);
  std::string packet;
  packet.reserve(sizeof raw + text.size() + 1);
  packet.append(reinterpret_cast<const char*>(&raw), sizeof raw);
  packet += text;
  text = std::string();
  packet += '&';
  return packet;
}

}  // namespace

bool Server::PutAnswer(Slot& s, int errNo, std::string text) {
  const ReceivedPacket& r = s.request;
  std::string packet = AnswerPacket(r, errNo, text);
  // The answer carries the request's message id (its caller takes it by that id) and a group id
  // of its own, so that the pieces of two answers to one request are never mixed.
  char group[OMRA_ID_LEN + 1];
  std::snprintf(group, sizeof group, "A%08X%08X", static_cast<unsigned>(getpid()), ++answerSeq_);
  ConnectClass& c = s.queue->conn();
  c.SetGroupId(group);
  std::string error;
  long rc = SendPacket(c, config_.answerQueue, packet, &error, r.msgId);
  c.SetGroupId("");
  if (rc != 0) {
    Warn("%s", error.c_str());
    // A full answer queue is this answer's trouble: the request goes back to be tried again
    // (and, failing that, dead-lettered); any other failure is the queue's, and stops serving.
    if (rc != OMRA_RC_Q_FULL) failed_ = true;
    Unit(s, "back");
    return false;
  }
  ++answered_;
  if (errNo) ++errors_;
  return true;
}

int Server::StopAtOnce(int signo) {
  abort_ = true;
  int under = 0;
  for (auto& s : slots_) {
    if (s->busy) ++under;
    if (s->worker.pid() > 0) kill(s->worker.pid(), SIGKILL);  // the slot reaps it
  }
  for (auto& s : slots_) s->thread.join();
  slots_.clear();  // each connection closes with its unit backed out: its request returns
  Log(kLogRequests, "second signal: stopped at once, %d request(s) under way returned to the queue\n", under);
  Summary();
  return 128 + signo;
}

void Server::Summary() {
  Log(kLogRequests,
      "served %d request(s): %d answered (%d with an error), %d worker crash(es), %d time-out(s), %d rollback(s), "
      "%d dead letter(s) (%d not a request)\n",
      taken_.load(), answered_.load(), errors_.load(), crashes_.load(), timeouts_.load(), rollbacks_.load(),
      deadLetters_.load(), malformed_.load());
}

bool Server::Stopping() const { return g_signals > 0 || failed_ || stop_ || abort_; }

void Server::SlotLoop(Slot& s) {
  while (!Stopping()) {
    // A worker that died between requests is replaced before it is given one.
    pollfd p{s.worker.fd(), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) RestartIdleWorker(s);
    if (config_.count >= 0 && reserved_.fetch_add(1) >= config_.count) {
      --reserved_;
      return;
    }
    if (!TakeRequest(s)) {
      if (config_.count >= 0) --reserved_;
      continue;
    }
    if (s.busy) AwaitAnswer(s);
    s.request = ReceivedPacket();  // a large request is not kept while the slot waits for the next
  }
}

void Server::AwaitAnswer(Slot& s) {
  for (;;) {
    if (abort_) return;  // the worker is being killed; its unit goes back with the connection
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline - Clock::now()).count();
    if (left <= 0) {
      s.worker.Kill();
      return WorkerFailed(s, kTimedOut, "program ran past its time-out of " + std::to_string(s.timeoutMs) + " ms");
    }
    pollfd p{s.worker.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left < kSliceMs ? left : kSliceMs)) > 0 && !abort_) return HandleAnswer(s);
  }
}

int Server::Run() {
  Log(kLogRequests, "serving %s on %s, answers to %s, %d worker(s)\n", config_.requestQueue.c_str(),
      config_.qmgr.c_str(), config_.answerQueue.c_str(), config_.workers);
  lastTakeMs_ = NowMs();
  for (auto& s : slots_) {
    Slot* slot = s.get();
    s->thread = std::thread([this, slot] {
      SlotLoop(*slot);
      slot->ended = true;
    });
  }
  bool announced = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (g_signals >= 2) return StopAtOnce(g_lastSignal);
    int under = static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](auto& s) { return s->busy.load(); }));
    if (g_signals > 0 && !announced) {
      announced = true;
      Log(kLogRequests, "signal %d: stopping, finishing %d request(s) under way\n", static_cast<int>(g_lastSignal),
          under);
    }
    if (config_.idleSeconds > 0 && !stop_ && under == 0 && NowMs() - lastTakeMs_ >= config_.idleSeconds * 1000LL) {
      Log(kLogRequests, "no request for %d s: stopping\n", config_.idleSeconds);
      stop_ = true;
    }
    // Every slot ends by itself once it may take no more and has answered what it took.
    bool running = false;
    for (auto& s : slots_) running |= !s->ended;
    if (!running) break;
  }
  for (auto& s : slots_) s->thread.join();
  Summary();
  return failed_ ? 1 : 0;
}

}  // namespace vexa::tool
