// The client: one sender connection shared by the calling threads, one receiver thread with a
// connection of its own that browses the answer queue and takes the answers of the calls in
// flight by their request's message id.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "packet_layout.h"
#include "thread_safety.h"
#include "vexacall.h"
#include "vexaserve.h"

using vexa::serve::Receive;
using vexa::serve::ReceivedPacket;
using vexa::serve::XaQueue;

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int kHead = vexa::head::kSize;
constexpr int kBrowseSliceMs = 200;     // the receiver's longest sleep before it looks again
constexpr int kRescanMs = 250;          // a look from the first answer at least this often
constexpr int64_t kDropForMs = 600000;  // how long a late answer is watched for (a server's default expiry)
constexpr size_t kMaxDropped = 100000;
constexpr int kPresentTrustMs = 1000;  // a server seen is trusted this long before it is looked for again
constexpr int kPresenceGraceMs = 900;  // a call fails for want of a server within a second
constexpr int kPresencePollMs = 50;
constexpr int kLeadSliceMs = 200;  // a waiting caller's longest get before it looks around again

void CopyWhy(char* why, size_t size, const std::string& text) {
  if (!why || size == 0) return;
  size_t n = std::min(size - 1, text.size());
  std::memcpy(why, text.data(), n);
  why[n] = '\0';
}

// The request's serial: process, time and a counter, unique among the calls of a machine.
std::string NewSerial() {
  static std::atomic<unsigned> seq{0};
  char s[40];
  std::snprintf(s, sizeof s, "%d-%ld-%u", static_cast<int>(getpid()), static_cast<long>(time(nullptr) % 100000),
                seq.fetch_add(1) + 1);
  return s;
}

// Copies text into a cooked header field of width bytes (terminated).
void SetText(char* field, size_t width, const std::string& text) {
  std::memset(field, 0, width + 1);
  text.copy(field, width);
}

}  // namespace

// What the client and its calls share; it lives as long as any of them.
struct Core {
  std::string qmgr, requestQueue, answerQueue, user;
  vexa::Mutex sendMu;
  XaQueue sender VEXA_GUARDED_BY(sendMu);
  int64_t presentUntilMs VEXA_GUARDED_BY(sendMu) = 0;
  // The receiver thread's and the leading caller's (see vexacall_wait) connections, each opened
  // when it is first needed: a client that never has a call waiting beside another one opens
  // neither the receiver's nor, when it never waits, the leader's.
  XaQueue receiver;
  bool receiverOpen = false;  // the receiver thread's
  XaQueue direct;
  bool directOpen = false;  // the leading caller's
  vexa::Mutex mu;           // the members below, and every call's state
  std::condition_variable work;
  std::map<std::string, vexacall_call*> pending VEXA_GUARDED_BY(mu);  // by the request's message id
  std::map<std::string, int64_t> dropped VEXA_GUARDED_BY(mu);         // answers to drop: message id -> watched until
  bool closing VEXA_GUARDED_BY(mu) = false;
  // The call whose own thread takes its answer on the direct connection ("" none): the receiver
  // leaves that answer alone.
  std::string leader VEXA_GUARDED_BY(mu);
  // After a failure of the direct connection, the receiver takes all until then.
  int64_t noLeadUntilMs VEXA_GUARDED_BY(mu) = 0;
  int followers VEXA_GUARDED_BY(mu) = 0;  // threads waiting for the receiver to hand them their answer
};

struct vexacall_call {
  std::shared_ptr<Core> core;
  std::condition_variable done;
  int status = VEXACALL_PENDING;
  bool ending = false;  // being ended by one thread: others wait for its status
  std::string why, serial, msgId, packet, errorText;
  int timeoutMs = 0;
  int lifetimeS = -1;  // on the queue; -1: the time-out's
  int64_t deadlineMs = 0;
  ReceivedPacket got;
  vexacall_answer answer{};
};

struct vexacall_client {
  std::shared_ptr<Core> core;
  std::thread receiver;
};

namespace {

// Ends a call under core->mu.
void Finish(vexacall_call* c, int status, std::string why) {
  c->status = status;
  c->why = std::move(why);
  c->done.notify_all();
}

// Hands an answer to its call, under core->mu.
void Deliver(vexacall_call* c, ReceivedPacket&& got) {
  c->got = std::move(got);
  void* h = nullptr;
  int errNo = 0;
  std::string text(1024, '\0');
  if (VEXAOP_Init(&h) == 0) {
    VEXAOP_SetCommArea(h, c->got.body.c_str());
    VEXAOP_GetErr(h, &errNo, text.data(), static_cast<int>(text.size()) - 1);
    VEXAOP_Exit(h);
  }
  c->errorText = text.c_str();
  vexacall_answer& a = c->answer;
  a.comm_area = c->got.body.c_str();
  a.comm_area_len = c->got.body.size();
  a.error_number = errNo;
  a.error_text = c->errorText.c_str();
  a.header = c->got.heads.empty() ? "" : c->got.heads[0].data();
  a.pieces = c->got.pieces;
  a.last_eop = c->got.head.EOP;
  if (errNo == 0)
    Finish(c, VEXACALL_OK, "answered");
  else
    Finish(c, VEXACALL_ERROR_ANSWER, "answered with error " + std::to_string(errNo) + ": " + c->errorText);
}

// Takes the answer with message id msgId, now seen on the answer queue, for its call or to drop.
// Hands what was taken with a pending call's message id to the call, under core.mu: the answer,
// or BAD_ANSWER for what is not a packet. An answer with another serial is not its answer: the
// call goes on waiting.
void Settle(Core& core, vexacall_call* c, Receive rc, ReceivedPacket&& got, const std::string& error)
    VEXA_REQUIRES(core.mu) {
  if (rc == Receive::Got && c->serial != got.head.VEXASerial) return;
  core.pending.erase(c->msgId);
  if (rc == Receive::Malformed) return Finish(c, VEXACALL_BAD_ANSWER, "the answer is not a packet: " + error);
  Deliver(c, std::move(got));
}

void TakeAnswer(Core& core, const std::string& msgId) {
  ReceivedPacket got;
  std::string error;
  Receive rc = vexa::serve::ReceivePacket(core.receiver.conn(), 0, &got, &error, msgId);
  if (rc == Receive::Nothing || rc == Receive::Failed) return;  // gone, or looked for again
  vexa::MutexLock lock(core.mu);
  core.dropped.erase(msgId);
  auto it = core.pending.find(msgId);
  if (it == core.pending.end()) return;  // dropped: nobody waits for it any more
  Settle(core, it->second, rc, std::move(got), error);
}

// True when an answer with this message id is waited for or to be dropped.
bool Wanted(Core& core, const std::string& msgId) {
  vexa::MutexLock lock(core.mu);
  return (core.pending.count(msgId) && msgId != core.leader) || core.dropped.count(msgId);
}

// True when the receiver has answers to look for: calls that no caller's own thread waits for,
// or answers to drop.
// A lone call that no thread waits for yet is left to the thread that will: its answer waits on
// the queue meanwhile.
bool ReceiverHasWork(const Core& core) VEXA_REQUIRES(core.mu) {
  if (!core.dropped.empty() || core.pending.size() > 1) return true;
  return core.pending.size() == 1 && core.leader.empty() && core.followers > 0;
}

// The receiver: while calls wait, it browses the answer queue (asleep until an answer is put)
// and takes each answer one of them waits for. Answers come in the order of their ids nearly
// always; one committed out of that order is found by the look from the first answer that
// follows every quiet slice and at least every kRescanMs.
void ReceiverLoop(Core& core) {
  bool fromFirst = true;
  int64_t firstAt = 0;
  int backoffMs = 0;
  for (;;) {
    {
      vexa::MutexLock lock(core.mu);
      int64_t now = NowMs();
      for (auto it = core.dropped.begin(); it != core.dropped.end();)
        it = it->second < now ? core.dropped.erase(it) : std::next(it);
      while (!core.closing && !ReceiverHasWork(core)) core.work.wait(lock.native());
      if (core.closing) return;
    }
    if (backoffMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
    if (!core.receiverOpen) {
      std::string error;
      core.receiverOpen = core.receiver.Open(core.qmgr, core.answerQueue, core.user, &error);
      if (!core.receiverOpen) {
        backoffMs = backoffMs == 0 ? 50 : std::min(backoffMs * 2, 1000);
        continue;
      }
    } else if (backoffMs > 0 && !core.receiver->IsConnect()) {
      core.receiver->ReOpen();
    }
    OMRA_HCONN h;
    OMRA_HOBJ q;
    core.receiver->GetHandle(h, q);
    if (NowMs() - firstAt >= kRescanMs) fromFirst = true;
    OMRA_MD md{};
    OMRA_GMO gmo{};
    gmo.Options =
        (fromFirst ? OMRA_GMO_BROWSE_FIRST : OMRA_GMO_BROWSE_NEXT) | OMRA_GMO_WAIT | OMRA_GMO_ACCEPT_TRUNCATED;
    gmo.WaitInterval = kBrowseSliceMs;
    long len = 0;
    int cc = 0, rs = 0;
    OMRA_Get(h, q, &md, &gmo, 0, nullptr, &len, &cc, &rs);
    if (fromFirst) firstAt = NowMs();
    if (cc == OMRA_CC_FAILED) {
      fromFirst = true;
      if (rs == OMRA_RC_NO_MSG_AVAILABLE) continue;
      // The queue failed: the answers are put whenever the servers can; look again once the
      // connection is back, waiting longer after each failure.
      backoffMs = backoffMs == 0 ? 50 : std::min(backoffMs * 2, 1000);
      if (core.receiver->IsBroken(rs)) core.receiver->ReOpen();
      continue;
    }
    backoffMs = 0;
    fromFirst = false;
    try {
      std::string msgId(md.strMsgId, strnlen(md.strMsgId, OMRA_ID_LEN));
      if (Wanted(core, msgId)) TakeAnswer(core, msgId);
    } catch (const std::bad_alloc&) {
      // The answer stays on the queue and is taken again once memory allows.
      fromFirst = true;
      backoffMs = 1000;
    }
  }
}

// Takes back the request of a call that stopped waiting, or marks its answer to be dropped; the
// text says which. Outside core->mu.
std::string TakeBack(Core& core, const std::string& msgId) {
  bool withdrawn;
  {
    vexa::MutexLock lock(core.sendMu);
    withdrawn = vexa::serve::Withdraw(core.sender.conn(), core.requestQueue, msgId);
  }
  if (withdrawn) return "the request was taken back (no server had taken it)";
  vexa::MutexLock lock(core.mu);
  if (core.dropped.size() >= kMaxDropped) core.dropped.erase(core.dropped.begin());
  core.dropped[msgId] = NowMs() + kDropForMs;
  core.work.notify_all();
  return "a server has taken the request; its answer will be dropped";
}

// Ends a waiting call of core with status; lock holds core.mu and holds it again on return.
void StopWaiting(vexa::MutexLock& lock, Core& core, vexacall_call* c, int status, const std::string& what)
    VEXA_REQUIRES(core.mu) {
  if (c->ending) {
    while (c->status == VEXACALL_PENDING) c->done.wait(lock.native());
    return;
  }
  c->ending = true;
  core.pending.erase(c->msgId);
  // Let go of the mutex itself for the take-back: lock still owns it once it is taken again.
  core.mu.unlock();
  std::string how = TakeBack(core, c->msgId);
  core.mu.lock();
  Finish(c, status, what + ": " + how);
}

int Fail(vexacall_call* c, int status, std::string why) {
  vexa::MutexLock lock(c->core->mu);
  Finish(c, status, std::move(why));
  return status;
}

// The request packet of a call: the handle's packet (an empty one for null) with the service
// and the serial in its header. False when the handle holds no packet.
bool BuildPacket(void* request, const std::string& service, const std::string& serial, std::string* packet) {
  void* own = nullptr;
  if (!request) {
    if (VEXAOP_Init(&own) != 0) throw std::bad_alloc();
    VEXAOP_BeginWrite(own);
    VEXAOP_EndWrite(own);
  }
  void* h = request ? request : own;
  int size = VEXAOP_GetVEXAPacketLen(h);
  packet->assign(static_cast<size_t>(size > 0 ? size : 0) + 1, '\0');
  int len = 0;
  int rc = size >= kHead ? VEXAOP_GetVEXAPacket(h, packet->data(), static_cast<int>(packet->size()), &len) : 1;
  if (own) VEXAOP_Exit(own);
  if (rc != 0 || len < kHead) return false;
  packet->resize(static_cast<size_t>(len));
  auto* raw = reinterpret_cast<VEXAPacketHeadRaw*>(packet->data());
  VEXAPacketHeadCooked cooked;
  PacketHeadRaw2Cooked(&cooked, raw);
  SetText(cooked.ServiceName, vexa::head::kServiceName.width, service);
  SetText(cooked.VEXASerial, vexa::head::kSerial.width, serial);
  PacketHeadCooked2Raw(raw, &cooked);
  return true;
}

// Whether a live server reads the request queue, looked for during kPresenceGraceMs (a server
// being started makes itself known within it): 0, or a failure status (*why set).
int CheckPresence(Core& core, std::string* why) {
  int64_t until = NowMs() + kPresenceGraceMs;
  for (;;) {
    std::string error;
    int present;
    {
      vexa::MutexLock lock(core.sendMu);
      if (NowMs() < core.presentUntilMs) return 0;
      present = vexa::serve::ServerPresent(core.sender.conn(), core.requestQueue, &error);
      if (present > 0) core.presentUntilMs = NowMs() + kPresentTrustMs;
    }
    if (present > 0) return 0;
    if (present < 0) {
      *why = "cannot tell whether a server reads " + core.requestQueue + ": " + error;
      return VEXACALL_UNREACHABLE;
    }
    if (NowMs() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPresencePollMs));
  }
  *why = "no live server reads " + core.requestQueue + " on " + core.qmgr + " (none has renewed its record on " +
         vexa::serve::kPresenceQueue + " in the last " + std::to_string(vexa::serve::kPresenceLifeMs / 1000) +
         " s); the request was not sent";
  return VEXACALL_NO_SERVER;
}

// Sends a call's request: 0, or a failure status (*why set).
int Send(Core& core, vexacall_call* c, int flags, std::string* why) {
  if (!(flags & VEXACALL_QUEUE_ANYWAY))
    if (int rc = CheckPresence(core, why)) return rc;
  vexa::MutexLock lock(core.sendMu);
  core.sender->SetLifeTime(c->lifetimeS >= 0 ? c->lifetimeS : static_cast<int>((c->timeoutMs + 999LL) / 1000));
  std::string error;
  if (vexa::serve::SendPacket(core.sender.conn(), core.requestQueue, c->packet, &error, c->msgId) != 0) {
    *why = error;
    return VEXACALL_SEND_FAILED;
  }
  return 0;
}

int StartCall(vexacall_client* client, const char* service, void* request, int timeoutMs, int lifetimeS, int flags,
              vexacall_call* c) {
  if (!client) return Fail(c, VEXACALL_BAD_ARGUMENT, "no client");
  Core& core = *client->core;
  if (!service || !*service || std::strlen(service) > static_cast<size_t>(vexa::head::kServiceName.width))
    return Fail(c, VEXACALL_BAD_ARGUMENT, "a service is a name of 1 to 8 bytes");
  if (timeoutMs < 1) return Fail(c, VEXACALL_BAD_ARGUMENT, "the time-out must be at least 1 ms");
  c->timeoutMs = timeoutMs;
  c->lifetimeS = lifetimeS < 0 ? -1 : lifetimeS;
  c->deadlineMs = NowMs() + timeoutMs;
  c->serial = NewSerial();
  c->msgId = vexa::serve::NewMessageId();
  if (!BuildPacket(request, service, c->serial, &c->packet))
    return Fail(c, VEXACALL_BAD_REQUEST, "no packet could be taken from the request handle");
  {
    // Waited for before it is sent: an answer may come before the send returns.
    vexa::MutexLock lock(core.mu);
    if (core.closing) {
      Finish(c, VEXACALL_CLOSED, "the client is closed");
      return VEXACALL_CLOSED;
    }
    core.pending[c->msgId] = c;
    if (ReceiverHasWork(core)) core.work.notify_all();
  }
  std::string why;
  if (int rc = Send(core, c, flags, &why)) {
    vexa::MutexLock lock(core.mu);
    core.pending.erase(c->msgId);
    Finish(c, rc, why);
    return rc;
  }
  return VEXACALL_PENDING;
}

// The waiting thread takes its call's answer itself, on the direct connection, for up to
// sliceMs: no hand-over between threads when one call at a time waits. Called with core.mu held;
// holds it again on return.
void Lead(Core& core, vexacall_call* c, int sliceMs) VEXA_REQUIRES(core.mu) {
  core.leader = c->msgId;
  core.mu.unlock();  // lock still owns it once it is taken again
  ReceivedPacket got;
  std::string error;
  if (!core.directOpen) core.directOpen = core.direct.Open(core.qmgr, core.answerQueue, core.user, &error);
  Receive rc = core.directOpen ? vexa::serve::ReceivePacket(core.direct.conn(), sliceMs, &got, &error, c->msgId)
                               : Receive::Failed;
  core.mu.lock();
  core.leader.clear();
  core.work.notify_all();  // the receiver looks after this call again while it waits
  if (rc == Receive::Failed) core.noLeadUntilMs = NowMs() + 1000;
  if (c->status != VEXACALL_PENDING || c->ending || (rc != Receive::Got && rc != Receive::Malformed)) return;
  Settle(core, c, rc, std::move(got), error);
}

}  // namespace

extern "C" {

int vexacall_open(const char* qmgr, const char* requestQueue, const char* answerQueue, const char* user,
                  vexacall_client** client, char* why, size_t whySize) {
  CopyWhy(why, whySize, "");
  if (!client || !qmgr || !*qmgr || !requestQueue || !*requestQueue || !answerQueue || !*answerQueue) {
    CopyWhy(why, whySize, "needs a queue manager, a request queue, an answer queue and a place for the client");
    return VEXACALL_BAD_ARGUMENT;
  }
  *client = nullptr;
  try {
    auto core = std::make_shared<Core>();
    core->qmgr = qmgr;
    core->requestQueue = requestQueue;
    core->answerQueue = answerQueue;
    core->user = user ? user : "";
    std::string error;
    vexa::MutexLock sending(core->sendMu);
    if (!core->sender.Open(core->qmgr, core->answerQueue, core->user, &error)) {
      CopyWhy(why, whySize, error);
      return VEXACALL_UNREACHABLE;
    }
    auto c = std::make_unique<vexacall_client>();
    c->core = core;
    c->receiver = std::thread([core] { ReceiverLoop(*core); });
    *client = c.release();
    return VEXACALL_OK;
  } catch (const std::bad_alloc&) {
    CopyWhy(why, whySize, "out of memory");
    return VEXACALL_NO_MEMORY;
  } catch (const std::system_error& e) {
    CopyWhy(why, whySize, std::string("cannot start the receiver thread: ") + e.what());
    return VEXACALL_NO_MEMORY;
  }
}

void vexacall_close(vexacall_client* client) {
  if (!client) return;
  Core& core = *client->core;
  vexa::MutexLock lock(core.mu);
  core.closing = true;
  core.work.notify_all();
  while (!core.pending.empty())
    StopWaiting(lock, core, core.pending.begin()->second, VEXACALL_CLOSED, "the client closed");
  lock.Unlock();
  if (client->receiver.joinable()) client->receiver.join();
  delete client;
}

int vexacall_start(vexacall_client* client, const char* service, void* request, int timeoutMs, int flags,
                   vexacall_call** call) {
  return vexacall_start_for(client, service, request, timeoutMs, -1, flags, call);
}

int vexacall_start_for(vexacall_client* client, const char* service, void* request, int timeoutMs, int lifetimeS,
                       int flags, vexacall_call** call) {
  if (!call) return VEXACALL_BAD_ARGUMENT;
  *call = nullptr;
  vexacall_call* c = new (std::nothrow) vexacall_call;
  if (!c) return VEXACALL_NO_MEMORY;
  // A call without a client still gets a core, so that every function works on it.
  try {
    c->core = client ? client->core : std::make_shared<Core>();
    *call = c;
    return StartCall(client, service, request, timeoutMs, lifetimeS, flags, c);
  } catch (const std::bad_alloc&) {
    if (!c->core) {
      delete c;
      return VEXACALL_NO_MEMORY;
    }
    return Fail(c, VEXACALL_NO_MEMORY, "out of memory");
  }
}

int vexacall_wait(vexacall_call* c, int waitMs) {
  if (!c) return VEXACALL_BAD_ARGUMENT;
  Core& core = *c->core;
  vexa::MutexLock lock(core.mu);
  int64_t until = waitMs < 0 ? c->deadlineMs : std::min(c->deadlineMs, NowMs() + waitMs);
  while (c->status == VEXACALL_PENDING) {
    int64_t now = NowMs();
    if (now >= c->deadlineMs) {
      StopWaiting(lock, core, c, VEXACALL_TIMED_OUT, "no answer within " + std::to_string(c->timeoutMs) + " ms");
      break;
    }
    if (now >= until) return VEXACALL_PENDING;
    // The only call waiting: its thread takes the answer itself. With more, the receiver takes
    // them all in one pass over the answer queue.
    if (core.leader.empty() && core.pending.size() == 1 && core.dropped.empty() && !core.closing && !c->ending &&
        now >= core.noLeadUntilMs) {
      Lead(core, c, static_cast<int>(std::min<int64_t>(until - now, kLeadSliceMs)));
      continue;
    }
    if (++core.followers == 1) core.work.notify_all();
    c->done.wait_for(lock.native(), std::chrono::milliseconds(until - now));
    --core.followers;
  }
  return c->status;
}

int vexacall_invoke(vexacall_client* client, const char* service, void* request, int timeoutMs, int flags,
                    vexacall_call** call) {
  int rc = vexacall_start(client, service, request, timeoutMs, flags, call);
  return rc == VEXACALL_PENDING ? vexacall_wait(*call, -1) : rc;
}

int vexacall_cancel(vexacall_call* c) {
  if (!c) return VEXACALL_BAD_ARGUMENT;
  Core& core = *c->core;
  vexa::MutexLock lock(core.mu);
  if (c->status == VEXACALL_PENDING) StopWaiting(lock, core, c, VEXACALL_CANCELLED, "cancelled");
  return c->status;
}

int vexacall_status(const vexacall_call* c) {
  if (!c) return VEXACALL_BAD_ARGUMENT;
  vexa::MutexLock lock(c->core->mu);
  return c->status;
}

const vexacall_answer* vexacall_answer_of(const vexacall_call* c) {
  if (!c) return nullptr;
  vexa::MutexLock lock(c->core->mu);
  return c->status == VEXACALL_OK || c->status == VEXACALL_ERROR_ANSWER ? &c->answer : nullptr;
}

const char* vexacall_why(const vexacall_call* c) {
  if (!c) return "no call";
  vexa::MutexLock lock(c->core->mu);
  return c->why.c_str();
}

const char* vexacall_serial(const vexacall_call* c) { return c ? c->serial.c_str() : ""; }
const char* vexacall_msg_id(const vexacall_call* c) { return c ? c->msgId.c_str() : ""; }

const char* vexacall_request_packet(const vexacall_call* c, size_t* len) {
  if (len) *len = c ? c->packet.size() : 0;
  return c ? c->packet.data() : "";
}

void vexacall_free(vexacall_call* c) {
  if (!c) return;
  vexacall_cancel(c);
  delete c;
}

const char* vexacall_strerror(int status) {
  switch (status) {
    case VEXACALL_OK: return "answered";
    case VEXACALL_PENDING: return "waiting for the answer";
    case VEXACALL_ERROR_ANSWER: return "answered with an error";
    case VEXACALL_BAD_ARGUMENT: return "bad argument";
    case VEXACALL_NO_MEMORY: return "out of memory";
    case VEXACALL_UNREACHABLE: return "the queue cannot be reached";
    case VEXACALL_NO_SERVER: return "no live server reads the request queue";
    case VEXACALL_SEND_FAILED: return "the request could not be sent";
    case VEXACALL_TIMED_OUT: return "no answer in time";
    case VEXACALL_CANCELLED: return "cancelled";
    case VEXACALL_BAD_ANSWER: return "the answer is not a packet";
    case VEXACALL_CLOSED: return "the client was closed";
    case VEXACALL_BAD_REQUEST: return "no packet could be taken from the request handle";
    default: return "unknown status";
  }
}

}  // extern "C"
