// The transaction server behind `vexa serve`.
//
// One thread drives every slot: a slot is a queue connection of its own (so each request can be
// a unit of work of its own) and a worker process. An idle slot takes a request under a unit;
// its worker runs the program; the answer is put under the same unit, which is then committed.
// A program that crashes, runs past its time-out or rolls back gets its unit backed out, so
// the request is taken again, until it has had its runs: then it goes to the dead-letter queue
// and its caller gets an error answer. A server that dies leaves its units to the queue, which
// returns their requests.
#include "server_util.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "packet_util.h"
#include "packetop.h"

namespace vexa::tool {

namespace {

volatile sig_atomic_t g_signals = 0;
volatile sig_atomic_t g_lastSignal = 0;

void OnSignal(int signo) {
  g_lastSignal = signo;
  g_signals = g_signals + 1;
}

using Clock = std::chrono::steady_clock;

// An idle server looks at its queue at least this often: the latency a new request may wait.
constexpr int kMaxIdlePollMs = 5;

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

void Server::Log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

bool Server::Open(std::string* error) {
  for (int i = 0; i < config_.workers; ++i) {
    auto s = std::make_unique<Slot>();
    s->queue = std::make_unique<XaQueue>();
    if (!s->queue->Open(config_.qmgr, config_.requestQueue, config_.user, error)) return false;
    (*s->queue)->SetLifeTime(config_.expirySeconds);
    if (!s->worker.Start(host_, config_.maxAnswer, error)) return false;
    slots_.push_back(std::move(s));
  }
  return true;
}

bool Server::Unit(Slot& s, const char* op) {
  OMRA_HCONN h;
  OMRA_HOBJ q;
  s.queue->conn().GetHandle(h, q);
  int cc = 0, rs = 0;
  if (std::strcmp(op, "begin") == 0) OMRA_Begin(h, &cc, &rs);
  else if (std::strcmp(op, "commit") == 0) OMRA_Cmit(h, &cc, &rs);
  else OMRA_Back(h, &cc, &rs);
  if (cc != OMRA_CC_FAILED) return true;
  std::fprintf(stderr, "vexa serve: %s of a unit of work failed (reason %d%s)\n", op, rs, QueueErrorText().c_str());
  failed_ = true;
  return false;
}

bool Server::TakeRequest(Slot& s) {
  if (!Unit(s, "begin")) return false;
  std::string error;
  ReceivedPacket& r = s.request;
  switch (ReceivePacket(s.queue->conn(), 0, &r, &error)) {
    case Receive::Nothing:
      Unit(s, "back");
      return false;
    case Receive::Failed:
      std::fprintf(stderr, "vexa serve: %s\n", error.c_str());
      failed_ = true;
      Unit(s, "back");
      return false;
    case Receive::Malformed:
      ++malformed_;
      Log("message %s is not a request: %s -> %s\n", r.msgId.c_str(), error.c_str(), config_.deadQueue.c_str());
      GiveUp(s, 0, "not a request: " + error, false);
      return true;
    case Receive::Got:
      break;
  }
  ++taken_;
  std::string service = r.head.ServiceName;
  auto it = config_.entries.find(service);
  if (it == config_.entries.end()) it = config_.entries.find("");
  if (it == config_.entries.end()) {
    std::string why = "no program serves '" + service + "'";
    if (PutAnswer(s, kNoProgram, vexa::host::ErrorResponse(kNoProgram, why))) Unit(s, "commit");
    Log("request %s for %s: %s\n", r.head.VEXASerial, service.c_str(), why.c_str());
    return true;
  }
  if (r.backout >= config_.maxBackouts) {
    GiveUp(s, kBackedOutTooOften, "request backed out " + std::to_string(r.backout) + " times", true);
    return true;
  }
  Dispatch(s, it->second);
  return true;
}

void Server::Dispatch(Slot& s, const std::string& entry) {
  if (!s.worker.Send(entry, s.request.body)) return WorkerFailed(s, kCrashed, "program " + s.worker.Reap());
  s.busy = true;
  s.deadline = Clock::now() + std::chrono::seconds(config_.timeoutSeconds);
}

void Server::HandleAnswer(Slot& s) {
  WorkerAnswer a;
  if (!s.worker.Read(&a)) return WorkerFailed(s, kCrashed, "program " + s.worker.Reap());
  s.busy = false;
  const ReceivedPacket& r = s.request;
  if (a.unit == vexa::host::Result::Unit::RollBack) {
    ++rollbacks_;
    if (r.backout + 1 >= config_.maxBackouts)
      return GiveUp(s, kRolledBack, "program rolled back " + std::to_string(r.backout + 1) + " times", true);
    Log("request %s: program rolled back; backed out for another run\n", r.head.VEXASerial);
    Unit(s, "back");
    return;
  }
  size_t answerBytes = a.text.size();
  if (!PutAnswer(s, a.errNo, std::move(a.text)) || !Unit(s, "commit")) return;
  Log("request %s for %s: %zu bytes in %d piece(s) -> answer of %zu bytes%s\n", r.head.VEXASerial,
      r.head.ServiceName, r.body.size(), r.pieces, answerBytes,
      a.errNo ? (" (error " + std::to_string(a.errNo) + ")").c_str() : "");
}

void Server::WorkerFailed(Slot& s, int errNo, const std::string& why) {
  s.busy = false;
  if (errNo == kTimedOut) ++timeouts_;
  else ++crashes_;
  StartWorker(s);
  const ReceivedPacket& r = s.request;
  if (r.backout + 1 >= config_.maxBackouts)
    return GiveUp(s, errNo, why + " (run " + std::to_string(r.backout + 1) + " of " +
                                std::to_string(config_.maxBackouts) + ")", true);
  Log("request %s: %s; backed out for another run\n", r.head.VEXASerial, why.c_str());
  Unit(s, "back");
}

void Server::RestartIdleWorker(Slot& s) {
  std::string how = s.worker.Reap();
  Log("an idle worker %s; starting another\n", how.c_str());
  StartWorker(s);
}

void Server::StartWorker(Slot& s) {
  std::string error;
  if (s.worker.Start(host_, config_.maxAnswer, &error)) return;
  std::fprintf(stderr, "vexa serve: cannot start a worker: %s\n", error.c_str());
  failed_ = true;
}

void Server::GiveUp(Slot& s, int errNo, const std::string& why, bool answer) {
  const ReceivedPacket& r = s.request;
  if (!PutDeadLetters(s, why)) return;
  if (answer && !PutAnswer(s, errNo, vexa::host::ErrorResponse(errNo, why))) return;
  if (!Unit(s, "commit")) return;
  ++deadLetters_;
  if (answer) Log("request %s: %s -> %s, error answer %d\n", r.head.VEXASerial, why.c_str(), config_.deadQueue.c_str(), errNo);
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
      std::fprintf(stderr, "vexa serve: put to %s failed (reason %d%s)\n", config_.deadQueue.c_str(), rs,
                   QueueErrorText().c_str());
      failed_ = true;
      Unit(s, "back");
      return false;
    }
  }
  return true;
}

bool Server::PutAnswer(Slot& s, int errNo, std::string text) {
  const ReceivedPacket& r = s.request;
  Handle ans;
  VEXAOP_BeginWrite(ans.h);
  VEXAOP_SetCommArea(ans.h, text.c_str());
  text = std::string();  // the handle holds the answer now: one copy less at the peak
  VEXAOP_SetSystemParam(ans.h, 3, r.head.VEXASerial);
  VEXAOP_SetSystemParam(ans.h, 6, r.head.ServiceName);
  VEXAOP_SetSystemParam(ans.h, 13, std::to_string(errNo).c_str());
  VEXAOP_EndWrite(ans.h);  // marks the answer's last piece
  // The answer carries the request's message id (its caller takes it by that id) and a group id
  // of its own, so that the pieces of two answers to one request are never mixed.
  char group[OMRA_ID_LEN + 1];
  std::snprintf(group, sizeof group, "A%08X%08X", static_cast<unsigned>(getpid()), ++answerSeq_);
  ConnectClass& c = s.queue->conn();
  c.SetGroupId(group);
  std::string error;
  long rc = SendPacket(c, config_.answerQueue, ans.h, &error, r.msgId);
  c.SetGroupId("");
  if (rc != 0) {
    std::fprintf(stderr, "vexa serve: %s\n", error.c_str());
    failed_ = true;
    Unit(s, "back");
    return false;
  }
  ++answered_;
  if (errNo) ++errors_;
  return true;
}

int Server::StopAtOnce(int signo) {
  int under = 0;
  for (auto& s : slots_) {
    if (!s->busy) continue;
    ++under;
    s->worker.Kill();
  }
  slots_.clear();  // each connection closes with its unit backed out: its request returns
  Log("second signal: stopped at once, %d request(s) under way returned to the queue\n", under);
  Summary();
  return 128 + signo;
}

void Server::Summary() {
  Log("served %d request(s): %d answered (%d with an error), %d worker crash(es), %d time-out(s), %d rollback(s), "
      "%d dead letter(s) (%d not a request)\n",
      taken_, answered_, errors_, crashes_, timeouts_, rollbacks_, deadLetters_, malformed_);
}

int Server::Run() {
  auto idleSince = Clock::now();
  int backoffMs = 1;
  bool announced = false;
  for (;;) {
    if (g_signals >= 2) return StopAtOnce(g_lastSignal);
    bool stopping = g_signals > 0 || failed_ || (config_.count >= 0 && taken_ >= config_.count);
    if (g_signals > 0 && !announced) {
      announced = true;
      int under = static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](auto& s) { return s->busy; }));
      Log("signal %d: stopping, finishing %d request(s) under way\n", static_cast<int>(g_lastSignal), under);
    }
    bool took = false;
    for (auto& s : slots_) {
      if (stopping || failed_ || (config_.count >= 0 && taken_ >= config_.count)) break;
      if (s->busy) continue;
      // An empty queue is empty for every slot: one look per round is enough.
      if (!TakeRequest(*s)) break;
      took = true;
    }
    // Every worker is watched: a busy one for its answer, an idle one for its death.
    std::vector<pollfd> fds;
    std::vector<Slot*> watched, busy;
    auto now = Clock::now();
    auto next = now + std::chrono::milliseconds(took ? 0 : backoffMs);
    for (auto& s : slots_) {
      fds.push_back({s->worker.fd(), POLLIN, 0});
      watched.push_back(s.get());
      if (s->busy) busy.push_back(s.get());
    }
    if (busy.empty() && (stopping || failed_)) break;
    if (took || !busy.empty()) {
      idleSince = now;
    } else if (config_.idleSeconds > 0 && now - idleSince >= std::chrono::seconds(config_.idleSeconds)) {
      Log("no request for %d s: stopping\n", config_.idleSeconds);
      break;
    }
    // With every slot busy there is no queue to poll: wait for a worker (or its deadline).
    bool allBusy = busy.size() == slots_.size();
    if (allBusy && !busy.empty()) next = std::min(busy.front()->deadline, now + std::chrono::seconds(1));
    for (Slot* s : busy) next = std::min(next, s->deadline);
    backoffMs = took ? 1 : std::min(backoffMs * 2, kMaxIdlePollMs);
    int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
    poll(fds.data(), fds.size(), waitMs > 0 ? waitMs : 0);
    now = Clock::now();
    for (size_t i = 0; i < watched.size(); ++i) {
      Slot& s = *watched[i];
      if (!s.busy) {
        if (fds[i].revents) RestartIdleWorker(s);
      } else if (fds[i].revents) {
        HandleAnswer(s);
      } else if (now >= s.deadline) {
        s.worker.Kill();
        WorkerFailed(s, kTimedOut, "program ran past the time-out of " + std::to_string(config_.timeoutSeconds) + " s");
      }
    }
  }
  Summary();
  return failed_ ? 1 : 0;
}

}  // namespace vexa::tool
