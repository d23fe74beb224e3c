/*
 * Runs the quote client's network side: a receive thread that logs in over a list of server
 * addresses, reads frames and hands them to the thread API object, and a quote subclass that adds
 * a subscription list, a heartbeat, re-login with that list, and a second query session for quote
 * queries, raw commands and K-line requests. The first login runs on a separate login thread
 * (StartBefore, then CLuvoCliLogin::TreadFunc, StartLogin, Login); TreadFunc then calls
 * ReadRecvData until the running flag clears. The address lists, m_nCurAddr, m_nState (0 after
 * login, 1 while reconnecting, -1 otherwise) and m_bRunning are shared by the host, login and
 * receive threads. Query requests on m_query take turns through a gate, and their replies are
 * decoded into the packed records of luvocli.h.
 */
#include "LuvoCliQuotRecv.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdarg>
#include <cstring>

#include "Clock.h"
#include "LuvoMessages.h"

namespace luvo {
namespace {

// Reconnect pacing: the wait after the n-th failed attempt grows by this much per attempt, and
// is slept in steps of kStopPollMs so that a stop is noticed within that time.
constexpr int kReconnectStepMs = 300;
constexpr int kStopPollMs = 10;
// A pause for the callback thread is waited out in steps of this length, a second at most.
constexpr int kPauseStepMs = 100;
constexpr int kPauseMs = 1000;

// Log lines (code 32) of the back-pressure towards the server.
constexpr char kTextQueueBehind[] = "回调处理跟不上接收，暂停读取行情(待处理%zu字节，上限%zu字节)";
constexpr char kTextQueueCaughtUp[] = "回调处理已跟上接收，继续读取行情(待处理%zu字节)";

// Fills the exception's own 4096-byte message buffer and returns a copy as a std::string, so the
// text can be passed on as a call argument while the exception is still owned.
std::string SocketText(CWLSocketException* e) {
  e->GetErrorMessage(e->m_szMessage, 4096, nullptr);
  return e->m_szMessage;
}

// Process-wide time of the last heartbeat (0: none yet).
std::atomic<int64_t> g_nLastPing{0};

// Space counts as an id character, so "IF2406 IF2407" comes out as one 13-character id, not two.
bool IdChar(unsigned char c) { return std::isalnum(c) || c == ' ' || c == '*' || c == '&' || c == '/'; }

// Splits an instrument list: ids of [0-9 a-z A-Z space * & /] up to 32 characters, separated by
// runs (up to 9) of other characters; '^' is neither and ends the list.
template <class F>
void ForEachId(const char* list, F&& f) {
  // A null list yields no ids.
  if (!list) return;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(list);
  auto skipSep = [&p] {
    // At most 9 separators are skipped per run; a longer run leaves p on a separator, the next id
    // is then empty, and the list ends there.
    for (int n = 0; n < 9 && *p && *p != '^' && !IdChar(*p); ++n) ++p;
  };
  skipSep();
  for (;;) {
    const unsigned char* start = p;
    while (*p && IdChar(*p) && p - start < 32) ++p;
    // Trace of "a,,b^c": "a" is passed, ",," is skipped, "b" is passed, then '^' is neither an id
    // character nor a separator, so the id is empty and "c" is never reached.
    if (p == start) return;
    // An id is cut at 32 characters, and the remaining characters start the next id: a
    // 40-character run gives one id of 32 and one of 8.
    f(std::string(reinterpret_cast<const char*>(start), size_t(p - start)));
    skipSep();
    if (!*p) return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Receive thread

template <class T>
CLuvoCliRecv<T>::CLuvoCliRecv(CLuvoCliTreadApi* api) : m_pApi(api) {
  m_session.m_strClientId = kClientId;
  // The name is printed in the message that reports the start of the receive thread.
  std::snprintf(m_szName, sizeof m_szName, "%s", "行情");
}

template <class T>
CLuvoCliRecv<T>::~CLuvoCliRecv() {
  // The running flag is cleared first, so the read loop and any reconnect wait end within their
  // short polling steps, before the thread is joined.
  m_bRunning.store(false, std::memory_order_release);
  m_session.SocketClose();
  StopAndJoin();
}

// Hands the caller's variable arguments as a va_list to PutErrMsgV under the given message code;
// va_end runs only after that call returns.
#define LUVO_FORWARD(code)              \
  va_list ap;                           \
  va_start(ap, format);                 \
  m_pApi->PutErrMsgV(code, format, ap); \
  va_end(ap)

template <class T>
void CLuvoCliRecv<T>::PutDebug(const char* format, ...) {
  LUVO_FORWARD(kMsgInfo);
}
template <class T>
void CLuvoCliRecv<T>::PutLog(const char* format, ...) {
  LUVO_FORWARD(kMsgLog);
}
template <class T>
void CLuvoCliRecv<T>::PutWarn(const char* format, ...) {
  LUVO_FORWARD(kMsgWarn);
}
template <class T>
void CLuvoCliRecv<T>::PutErr(const char* format, ...) {
  LUVO_FORWARD(kMsgError);
}
#undef LUVO_FORWARD

template <class T>
void CLuvoCliRecv<T>::SetConnAddr(const char* host, int port) {
  vexa::MutexLock lock(m_connAddrLock);
  // The two address texts work as a double buffer: the slot that is not published is written, then
  // its index is published with release, so a reader that loads the index with acquire sees a
  // finished text. The mutex only serializes writers.
  int next = 1 - m_nConnAddrIdx.load(std::memory_order_relaxed);
  if (host)
    std::snprintf(m_szConnAddr[next], sizeof m_szConnAddr[next], "%s:%d", host, port);
  else
    std::memset(m_szConnAddr[next], 0, sizeof m_szConnAddr[next]);
  m_nConnAddrIdx.store(next, std::memory_order_release);
}

template <class T>
void CLuvoCliRecv<T>::SetAddress(char kind, const char* host, int port) {
  // The three lists are parallel: they are built aside and swapped in, so a failed allocation
  // leaves the previous list whole.
  std::vector<char> kinds(1, kind);
  std::vector<std::string> hosts(1, host ? host : "");
  std::vector<int> ports(1, port);
  // The host is copied before any swap, so every allocation happens before the client's state
  // changes.
  std::string server = hosts[0];
  // The displayed address is cleared and m_nCurAddr reset to 0, so the next login starts at the
  // new single address.
  SetConnAddr(nullptr, 0);
  m_vecKinds.swap(kinds);
  m_vecHosts.swap(hosts);
  m_vecPorts.swap(ports);
  m_nCurAddr.store(0);
  m_session.m_cAddrKind = uint8_t(kind);
  m_session.m_strServerHost.swap(server);
  m_session.m_nServerPort = uint32_t(port);
}

template <class T>
void CLuvoCliRecv<T>::AddAddress(char kind, const char* host, int port) {
  // Duplicates must match on kind, port and host together; the same host with another port is a
  // new address.
  if (!host || !*host || port <= 0) return;
  for (size_t i = 0; i < m_vecKinds.size(); ++i)
    if (m_vecKinds[i] == kind && m_vecPorts[i] == port && m_vecHosts[i] == host) return;
  // Room first and the host (the only element that allocates) next, so that a failed
  // allocation leaves the three parallel lists the same length.
  m_vecKinds.reserve(m_vecKinds.size() + 1);
  m_vecPorts.reserve(m_vecPorts.size() + 1);
  m_vecHosts.push_back(host);
  m_vecKinds.push_back(kind);
  m_vecPorts.push_back(port);
}

template <class T>
void CLuvoCliRecv<T>::UseAddress(size_t i) {
  // i must be below the list size; the session takes these values for its next Connect.
  m_session.m_cAddrKind = uint8_t(m_vecKinds[i]);
  m_session.m_strServerHost = m_vecHosts[i];
  m_session.m_nServerPort = uint32_t(m_vecPorts[i]);
}

template <class T>
bool CLuvoCliRecv<T>::StartBefore() {
  // The state is -1 and the connecting flag is set for the whole first login, so BeforeDelete can
  // see that a login is running and close its socket.
  m_nState.store(-1);
  m_bConnecting.store(true);
  bool result = false;
  CLuvoCliLogin login(this);
  try {
    login.StartWork();
    // Waits in one-second steps until the login thread has finished; the result is the running
    // flag, which StartLogin leaves set only on success.
    while (!login.WaitFinish(1000)) {
    }
    result = m_bRunning.load();
  } catch (...) {
    // Exceptions for which ForcedUnwind() is true are rethrown; any other exception closes the
    // socket and counts as a failed start.
    if (ForcedUnwind()) throw;
    m_session.SocketClose();
    m_bRunning.store(false);
    result = false;
  }
  m_bConnecting.store(false);
  return result;  // the login thread is joined when `login` goes out of scope
}

template <class T>
bool CLuvoCliRecv<T>::StartLogin() {
  // Set before Login because Login's address loop runs only while the flag is set.
  m_bRunning.store(true);
  if (Login()) return true;
  m_bRunning.store(false);
  return false;
}

template <class T>
bool CLuvoCliRecv<T>::Login() {
  size_t n = m_vecKinds.size();
  size_t start = size_t(m_nCurAddr.load());
  bool connecting = m_bConnecting.load();
  // The loop also stops when the connecting flag changes during it, for example when BeforeDelete
  // clears it while the first login is still running.
  for (size_t i = start; i < n && m_bRunning.load() && m_bConnecting.load() == connecting; ++i) {
    const std::string host = m_vecHosts[i];
    const int port = m_vecPorts[i];
    SetConnAddr(host.c_str(), port);
    UseAddress(i);
    // With resume on, the last sequence number kept by the API object is sent; otherwise the
    // all-ones value is sent.
    m_session.m_nLastSNo = m_bResume.load() ? m_pApi->GetLastSNo() : ~uint64_t(0);
    try {
      // Any previous connection is closed before each attempt, so a failed address leaves no
      // half-open socket behind.
      m_session.SocketClose();
      uint64_t to = m_nConnTimeOut.load();
      if (m_session.Connect(to) && m_session.Login(to)) {
        if (LoginAfter()) {
          m_nCurAddr.store(int(i));
          m_nState.store(0);
          return true;
        }
      }
    } catch (CWLSocketException* e) {
      OwnedSocketException owned(e);
      int expected = 1;
      // Keeps state 1 (reconnecting) when it is already 1 and sets -1 in every other case.
      if (!m_nState.compare_exchange_strong(expected, 1)) m_nState.store(-1);
      if (!m_bRunning.load())
        m_pApi->PutErrMsg(kMsgAddrFailed, kGbkConnAddrFailed, host.c_str(), port, SocketText(e).c_str());
    } catch (...) {
      if (ForcedUnwind()) throw;
      int expected = 1;
      if (!m_nState.compare_exchange_strong(expected, 1)) m_nState.store(-1);
      if (!m_bRunning.load()) m_pApi->PutErrMsg(kMsgAddrFailed, kGbkConnAddrLoginError, host.c_str(), port);
    }
  }
  // After every address has failed, the index goes back to 0. With three addresses and m_nCurAddr
  // 1, this call tried addresses 1 and 2; the next call tries 0, 1 and 2.
  m_nCurAddr.store(0);
  SetConnAddr(nullptr, 0);
  return false;
}

template <class T>
bool CLuvoCliRecv<T>::ReLogin() {
  if (!m_bRunning.load()) return false;
  // The API object is told about the reconnect before Login starts again at the current address
  // index.
  m_pApi->OnReConnect();
  return Login();
}

template <class T>
bool CLuvoCliRecv<T>::LoginAfter() {
  if (!m_bRunning.load()) m_pApi->PutErrMsg(kMsgInfo, kGbkAddrConnected, Host().c_str(), Port());
  return true;
}

template <class T>
int CLuvoCliRecv<T>::TreadFunc() {
  unsigned tag = ThreadTag();
  m_pApi->PutErrMsg(kMsgInfo, kGbkRecvStarted, m_szName, tag);
  // The running flag was set by the first login; a stop that came before this body started
  // must stay in force, so it is not set again here.
  if (m_bRunning.load()) m_nState.store(0);
  // Cleared so that a pause reported in an earlier run is not carried into this one.
  m_bBehind = false;
  CZipData* frame = nullptr;
  while (m_bRunning.load()) {
    try {
      // A false result (stopped, or reconnecting given up) ends the loop; caught exceptions only
      // pause 100 microseconds before the next iteration.
      if (!ReadRecvData(frame)) break;
    } catch (CWLSocketException* e) {
      OwnedSocketException owned(e);
      ::usleep(100);
    } catch (...) {
      if (ForcedUnwind()) throw;
      ::usleep(100);
    }
  }
  // A frame that was taken but never delivered goes back to the API object's pool.
  if (frame) m_pApi->Recycle(frame);
  m_nState.store(-1);
  m_pApi->PutErrMsg(kMsgRecvEnded, kGbkRecvExited, tag);
  return 0;
}

template <class T>
bool CLuvoCliRecv<T>::ReadRecvData(CZipData*& frame) {
  // The frame is kept across calls and is replaced only after Deliver has taken it.
  if (!frame) frame = m_pApi->GetFreeData();
  // While the last message code is negative, the address being read is logged again as a code-32
  // line.
  if (m_pApi->LastMessageCode() < 0) m_pApi->PutErrMsg(kMsgLog, kGbkRecvAddrData, Host().c_str(), Port());
  if (!m_session.IsOpen()) {
    m_nState.store(1);
    m_pApi->PutErrMsg(kMsgWarn, kGbkAddrLostReconnecting, Host().c_str(), Port());
    int attempts = 0;
    bool gaveUp = false;
    while (m_bRunning.load()) {
      if (ReLogin()) break;
      ++attempts;
      // After the n-th failure wait 300 * (n - 1) ms: a restarted server or a network blip of a
      // few seconds gets the client back. The wait is slept in short steps so that a stop
      // (the running flag cleared) ends it promptly.
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kReconnectStepMs * (attempts - 1));
      while (m_bRunning.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
      // The wait runs before the limit check. With limit 3 the waits are 0, 300 and 600 ms, and
      // the thread gives up after the third failure. Limit 0, or any negative value other than -1,
      // gives up after the first failure.
      int limit = m_nFailTryCount.load();
      if (limit != -1 && attempts >= limit) {
        gaveUp = true;
        break;
      }
      // With endless retries the counter restarts after 100 attempts, so the wait never exceeds
      // 300 * 99 = 29700 ms and then starts again at 0.
      if (limit == -1 && attempts >= 100) attempts = 0;
    }
    if (gaveUp) {
      // The give-up text goes through Deliver like received data, and the frame is handed off with
      // it. Returning false ends the receive thread.
      frame->clear();
      frame->SetFuncCode(kMsgWarn);
      frame->push_back(kGbkGiveUp, int(sizeof kGbkGiveUp));
      m_pApi->Deliver(frame);
      frame = nullptr;
      return false;
    }
    if (m_bRunning.load()) {
      m_nState.store(0);
      m_pApi->PutErrMsg(kMsgReconnected, kGbkReconnected, Host().c_str(), Port());
    }
  }
  if (!m_bRunning.load()) return false;
  if (!QueueHasRoom()) {
    // Holding back is our own doing, not a quiet server: the second counts as a quiet one, so
    // the heartbeat keeps the server hearing from us, and nothing is read or taken for lost.
    if (m_bRunning.load() && !SockPing()) m_nState.store(-1);
    return m_bRunning.load();
  }
  // Waits up to one second for data. A frame that arrives after the stop is not delivered but kept
  // for reuse.
  if (m_session.WaitReadable(1000)) {
    frame->clear();
    if (m_session.RecvData(*frame)) {
      if (m_bRunning.load()) {
        m_pApi->Deliver(frame);
        frame = nullptr;
      }
    } else {
      m_nState.store(-1);
      if (m_bRunning.load()) {
        const char* why = "";
        // When the failed frame still unzips to a non-empty body, that body is passed on as the
        // reason text.
        if (frame->UnZip() == 0 && frame->BodyLength() > 0) why = frame->Body();
        m_pApi->PutErrMsg(kMsgRecvBroken, kGbkRecvBroken, Host().c_str(), Port(), why);
      }
      // Closing the socket makes IsOpen false, so the next call goes through the reconnect loop.
      m_session.SocketClose();
    }
  } else if (!SockPing()) {
    m_nState.store(-1);
  }
  return m_bRunning.load();
}

template <class T>
bool CLuvoCliRecv<T>::QueueHasRoom() {
  const size_t limit = m_pApi->QueueLimit();
  size_t queued = m_pApi->QueuedBytes();
  // Example with a limit of 1000 bytes: reading pauses at 1000 queued, resumes once the queue is
  // below 500, and "caught up" is logged once, at 250 or below.
  if (queued < limit) {
    // Caught up once the callback thread has worked the queue well down, so that a backlog
    // that only hovers at the bound is reported once rather than at every pause.
    if (m_bBehind && queued <= limit / 4) {
      m_bBehind = false;
      m_pApi->PutErrMsg(kMsgLog, kTextQueueCaughtUp, queued);
    }
    return true;
  }
  if (!m_bBehind) {
    m_bBehind = true;
    m_pApi->PutErrMsg(kMsgLog, kTextQueueBehind, queued, limit);
  }
  // Reading goes on once half the bound is free, so a pause is not followed by another at once.
  const size_t resume = limit / 2 ? limit / 2 : 1;
  for (int waited = 0; waited < kPauseMs && m_bRunning.load(); waited += kPauseStepMs)
    if (m_pApi->WaitQueueBelow(resume, kPauseStepMs)) return m_bRunning.load();
  // Still full after about a second: the caller then treats that second as quiet and may send a
  // heartbeat.
  return false;
}

template <class T>
void CLuvoCliRecv<T>::BeforeDelete() {
  // The flag is cleared before the socket is closed, so the loops that notice the failed read stop
  // instead of reconnecting.
  m_bRunning.store(false);
  if (m_bConnecting.exchange(false)) m_session.SocketClose();
  m_session.SocketClose();
}

// The template's members are defined only in this source, so the CQuotSession instance is made
// here for other sources to link against.
template class CLuvoCliRecv<CQuotSession>;

int CLuvoCliLogin::TreadFunc() {
  // The result is not returned; StartBefore reads it from the running flag.
  m_pRecv->StartLogin();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Quote receive object: subscriptions, heartbeat, re-login

CLuvoCliQuotRecv::CLuvoCliQuotRecv(CLuvoCliQuotTreadApi* api) : CLuvoCliRecv<CQuotSession>(api), m_pQuotApi(api) {
  m_query.m_strClientId = kClientId;
}

CLuvoCliQuotRecv::~CLuvoCliQuotRecv() {
  // Both sessions are closed before the join, so a blocked query and the receive loop both end.
  m_bRunning.store(false);
  m_query.SocketClose();
  m_session.SocketClose();
  StopAndJoin();
}

void CLuvoCliQuotRecv::BeforeDelete() {
  m_bRunning.store(false);
  m_bConnecting.store(false);
  m_query.SocketClose();
  m_session.SocketClose();
}

std::vector<std::string> CLuvoCliQuotRecv::SubscriptionList() {
  // Returns a copy made under the spin lock, so callers can walk the list without holding the
  // lock.
  vexa::SpinGuard lock(m_nListLock);
  return m_vecSubscribed;
}

void CLuvoCliQuotRecv::SubScrTreat(const char* list, CZipData& frame, SubscrMode mode) {
  ForEachId(list, [&](const std::string& id) {
    bool present;
    {
      vexa::SpinGuard lock(m_nListLock);
      auto it = std::find(m_vecSubscribed.begin(), m_vecSubscribed.end(), id);
      present = it != m_vecSubscribed.end();
      // The list is changed under the lock: add appends only ids that are missing, delete removes
      // only ids that are present, and query leaves it as it is.
      if (mode == SubscrMode::kAdd && !present) m_vecSubscribed.push_back(id);
      if (mode == SubscrMode::kDelete && present) m_vecSubscribed.erase(it);
    }
    // Delete sends only ids that were present; add and query send every id, each followed by its
    // NUL. Example: adding "a,b" while "a" is listed adds "b" to the list and sends "a\0b\0".
    if (mode != SubscrMode::kDelete || present) frame.push_back(id.c_str(), int(id.size()) + 1);
  });
}

bool CLuvoCliQuotRecv::SubScrInstrIdTread(const char* list, int code) {
  const char* text = list ? list : "";
  PutDebug("订阅/删除行情[%s]", text);
  if (!m_bRunning.load()) {
    m_pApi->PutErrMsg(kMsgLog, "订阅/删除行情[%s 连接已断开]失败", text);
    return false;
  }
  try {
    CZipData frame;
    // The replace code and any other code other than query or delete are handled as add.
    SubscrMode mode = code == kQuoteQuery           ? SubscrMode::kQuery
                      : code == kDeleteSubscription ? SubscrMode::kDelete
                                                    : SubscrMode::kAdd;
    SubScrTreat(text, frame, mode);
    // A frame with only its head (an empty list, or a delete of ids that are not listed) is not
    // sent and counts as success.
    if (frame.TotalLength() <= kFrameHeadSize) return true;
    frame.SetFuncCode(code);
    frame.PrepareForSend();
    (void)m_session.SendData(frame);
    return true;
  } catch (CWLSocketException* e) {
    OwnedSocketException owned(e);
    std::string why = SocketText(e);
    PutDebug("订阅/删除行情[%s ]失败: %s", text, why.c_str());
    m_pApi->PutErrMsg(kMsgLog, "行情订阅操作 %s", why.c_str());
  } catch (...) {
    if (ForcedUnwind()) throw;
    PutDebug("订阅/删除行情[%s ]失败: 数据发送错误", text);
    m_pApi->PutErrMsg(kMsgLog, "%s", "数据发送错误");
  }
  return false;
}

bool CLuvoCliQuotRecv::AddSubScrInstrId(const char* list) {
  const char* text = list ? list : "";
  PutDebug("添加订阅行情[%s]", text);
  if (m_bRunning.load()) {
    // The pooled quotes of the added ids reach the host at once, before the server's pushes.
    CZipData* f = m_pApi->GetFreeData();
    f->clear();
    f->SetFuncCode(kLocalLookupCode);
    f->push_back(text, int(std::strlen(text)) + 1);
    m_pApi->Deliver(f);
  }
  return SubScrInstrIdTread(text, kAddSubscription);
}

bool CLuvoCliQuotRecv::DelSubScrInstrId(const char* list) {
  PutDebug("删除指定订阅行情[%s]", list ? list : "");
  return SubScrInstrIdTread(list, kDeleteSubscription);
}

bool CLuvoCliQuotRecv::ReSubScrInstrId(const char* list) {
  PutDebug("重订阅行情[%s]", list ? list : "");
  {
    vexa::SpinGuard lock(m_nListLock);
    // The list is emptied first, so afterwards it holds exactly the ids that were sent.
    m_vecSubscribed.clear();
  }
  return SubScrInstrIdTread(list, kReplaceSubscription);
}

bool CLuvoCliQuotRecv::ReSubScrInstrId() {
  std::string text;
  {
    vexa::SpinGuard lock(m_nListLock);
    for (size_t i = 0; i < m_vecSubscribed.size(); ++i) {
      // Commas are separators for ForEachId, so the joined text splits back into the same ids;
      // since every id is already listed, the add mode leaves the list unchanged.
      if (i) text += ',';
      text += m_vecSubscribed[i];
    }
  }
  if (text.empty()) return true;
  return SubScrInstrIdTread(text.c_str(), kReplaceSubscription);
}

bool CLuvoCliQuotRecv::SubScrAllInstrId() {
  if (m_bRunning.load()) {
    // Closing the main socket makes the receive thread reconnect through ReLogin, which sends the
    // whole subscription list with the login.
    m_session.SocketClose();
    return true;
  }
  m_pApi->PutErrMsg(kMsgLog, "%s", "SubScrAllInstrId::连接未开启");
  return false;
}

bool CLuvoCliQuotRecv::SockPing() {
  int64_t now = NowMs();
  int64_t zero = 0;
  // The first call stores the current time, so no heartbeat goes out during the first interval.
  g_nLastPing.compare_exchange_strong(zero, now);
  // Example with a time-out of 10000: after a heartbeat at time t, calls return true until t +
  // 10000. g_nLastPing is process-wide, so every instance shares one pace.
  if (now - g_nLastPing.load() < int64_t(m_nConnTimeOut.load())) return true;
  bool ok = false;
  try {
    CZipData frame;
    frame.push_back(kHeartbeatBody, int(sizeof kHeartbeatBody));
    // The heartbeat body goes out under the delete-subscription code.
    frame.SetFuncCode(kDeleteSubscription);
    frame.PrepareForSend();
    ok = m_session.SendData(frame);
  } catch (CWLSocketException* e) {
    OwnedSocketException owned(e);
    ok = false;
  } catch (...) {
    if (ForcedUnwind()) throw;
    ok = false;
  }
  // The time is stored even after a failed send, so the next attempt waits a whole interval.
  g_nLastPing.store(NowMs());
  return ok;
}

bool CLuvoCliQuotRecv::ReLogin() {
  // With no subscriptions the plain address login is used; otherwise each attempt logs in with a
  // list-login frame that carries every subscribed id.
  if (SubscriptionList().empty()) return CLuvoCliRecv<CQuotSession>::ReLogin();
  if (m_vecKinds.empty() || !m_bRunning.load()) return false;
  for (size_t i = 0; i < m_vecKinds.size() && m_bRunning.load(); ++i) {
    CZipData frame;
    for (const std::string& id : SubscriptionList()) {
      if (i == 0) PutDebug("ReLogin： %s", id.c_str());
      frame.push_back(id.c_str(), int(id.size()) + 1);
    }
    frame.SetFuncCode(kListLogin);
    const std::string host = m_vecHosts[i];
    const int port = m_vecPorts[i];
    UseAddress(i);
    SetConnAddr(host.c_str(), port);
    try {
      m_session.SocketClose();
      uint64_t to = m_nConnTimeOut.load();
      (void)m_session.Connect(to);
      bool ok = m_session.Login(frame, to);
      if (ok) m_nCurAddr.store(int(i));
      return ok;
    } catch (CWLSocketException* e) {
      OwnedSocketException owned(e);
      if (!m_bRunning.load())
        m_pApi->PutErrMsg(kMsgAddrFailed, kGbkConnAddrFailed, host.c_str(), port, SocketText(e).c_str());
    } catch (...) {
      if (ForcedUnwind()) throw;
      if (!m_bRunning.load()) m_pApi->PutErrMsg(kMsgAddrFailed, kGbkConnAddrLoginError, host.c_str(), port);
    }
  }
  return false;
}

bool CLuvoCliQuotRecv::LoginAfter() {
  try {
    timeval tv{};
    socklen_t len = sizeof tv;
    m_session.m_socket.GetSockOpt(SO_RCVTIMEO, &tv, &len, SOL_SOCKET);
    // The receive time-out is set to exactly one second, and is written only when the socket holds
    // another value.
    if (!(tv.tv_sec == 1 && tv.tv_usec == 0)) {
      timeval want{1, 0};
      m_session.m_socket.SetSockOpt(SO_RCVTIMEO, &want, sizeof want, SOL_SOCKET);
    }
  } catch (CWLSocketException* e) {
    OwnedSocketException owned(e);
    m_pApi->PutErrMsg(kMsgAddrFailed, "GetSockOpt： %s", SocketText(e).c_str());
    // A socket-option failure counts as a failed address, so Login moves on to the next one.
    return false;
  }
  if (!m_bRunning.load()) m_pApi->PutErrMsg(kMsgInfo, kGbkAddrConnected, Host().c_str(), Port());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Query session

void CLuvoCliQuotRecv::AcquireQuery() {
  vexa::MutexLock lock(m_queryGateLock);
  // The predicate runs with the lock held, inside the wait.
  m_queryGate.wait(lock.native(), [this]() VEXA_NO_THREAD_SAFETY_ANALYSIS { return !m_bQueryBusy; });
  m_bQueryBusy = true;
}

void CLuvoCliQuotRecv::ReleaseQuery() {
  {
    vexa::MutexLock lock(m_queryGateLock);
    m_bQueryBusy = false;
  }
  // Notifies after the lock is released, so the woken waiter does not block at once on the mutex.
  m_queryGate.notify_one();
}

namespace {
// Holds the query session for one request; released before the host's callback runs.
class QueryTurn {
 public:
  // Release can run early and runs once only: release_ is cleared, so the destructor does not
  // release a second time. This lets the gate open before the host's callback runs, so the
  // callback can start another request without a deadlock.
  QueryTurn(std::function<void()> acquire, std::function<void()> release) : release_(std::move(release)) { acquire(); }
  ~QueryTurn() { Release(); }
  void Release() {
    if (release_) release_();
    release_ = nullptr;
  }

 private:
  std::function<void()> release_;
};
}  // namespace

bool CLuvoCliQuotRecv::QuerySessionUsable() {
  if (!m_query.IsOpen()) return false;
  CWLSocket::Use use(m_query.m_socket);
  int fd = use.fd();
  if (fd < 0) return false;
  fd_set w;
  FD_ZERO(&w);
  // A descriptor at or above FD_SETSIZE cannot be put in an fd_set, so it is treated as usable
  // without a check.
  if (fd >= FD_SETSIZE) return true;
  FD_SET(fd, &w);
  timeval tv{0, 0};
  // A zero time-out makes this a poll: the session counts as usable only if it is writable right
  // now.
  int rc = ::select(fd + 1, nullptr, &w, nullptr, &tv);
  if (rc < 0) ThrowSocketError(errno);
  return rc > 0;
}

// Steps 2-3 of DemandLogin: fresh connect and a login carrying `frame`.
bool CLuvoCliQuotRecv::QueryConnect(CZipData& frame, bool* socketError) {
  *socketError = false;
  m_query.SocketClose();
  m_session.CopyPara(m_query);
  m_query.m_nLastSNo = m_pApi->GetLastSNo();
  uint64_t to = m_nConnTimeOut.load();
  try {
    // The connect time-out is capped at 6000 while the login keeps the full value: 10000 gives
    // 6000 and 10000, and 3000 gives 3000 for both. The login sends frame and leaves the reply in
    // it.
    if (m_query.Connect(to < 6000 ? to : 6000) && m_query.Login(frame, to)) return true;
    m_pApi->PutErrMsg(kMsgError, kGbkQueryConnTimeout, m_session.m_strServerHost.c_str(), int(m_session.m_nServerPort));
  } catch (CWLSocketException* e) {
    OwnedSocketException owned(e);
    *socketError = true;
    m_pApi->PutErrMsg(kMsgError, kGbkQueryConnFailed, m_session.m_strServerHost.c_str(), int(m_session.m_nServerPort),
                      SocketText(e).c_str());
    m_query.SocketClose();
  } catch (...) {
    if (ForcedUnwind()) throw;
    m_pApi->PutErrMsg(kMsgError, kGbkQueryConnError, m_session.m_strServerHost.c_str(), int(m_session.m_nServerPort));
  }
  return false;
}

bool CLuvoCliQuotRecv::DemandLogin(CZipData& frame) {
  try {
    // An open, writable session is reused. A select failure is swallowed and leads to a fresh
    // connect.
    if (QuerySessionUsable()) return true;
  } catch (CWLSocketException* e) {
    OwnedSocketException owned(e);
  }
  bool socketError;
  return QueryConnect(frame, &socketError);
}

// frame is both the request and, on success, the reply. Any failure closes the query session, so
// the next request reconnects.
bool CLuvoCliQuotRecv::DemandSendcmd(CZipData& frame) {
  try {
    frame.PrepareForSend();
    if (!m_query.SendData(frame)) {
      PutDebug("发送失败");
      m_query.SocketClose();
      return false;
    }
    // A reply may take up to 20 seconds.
    if (!m_query.WaitReadable(20000)) {
      PutDebug("接收超时失败");
      m_query.SocketClose();
      return false;
    }
    if (!m_query.RecvData(frame)) {
      PutDebug("接收失败");
      m_query.SocketClose();
      return false;
    }
    return true;
  } catch (CWLSocketException* e) {
    OwnedSocketException owned(e);
  } catch (...) {
    if (ForcedUnwind()) throw;
  }
  m_query.SocketClose();
  return false;
}

int DecodeQueryReply(CZipData& reply, tagInfoQuot* out, int slots, CZqQuotCliPool* pool, IZqThread* log) {
  reply.m_nReadPos = 0;
  CFrameReader in(reply);
  int filled = 0;
  // At most `slots` records are written. Example: slots 2 and a reply of three records fills only
  // two.
  for (int slot = 0; slot < slots; ++slot) {
    char m1, m2, depth;
    // A first byte of 0, or a short read, ends the list without touching the slot; the caller's
    // zeroed buffer then supplies the market-code-0 end mark.
    if (!in.Byte(&m1) || m1 == 0 || !in.Byte(&m2) || !in.Byte(&depth)) break;
    tagInfoQuot* r = out + slot;
    if (!in.Byte(&r->cMarket) || r->cMarket < '0' || r->cMarket > 'z') {
      // A market code outside '0'..'z' (or a bad id or depth) sets this slot's market code to 0,
      // which ends the list the caller reads, and stops decoding.
      r->cMarket = 0;
      break;
    }
    std::string_view id;
    if (!in.View(&id) || !CZqQuotCliPool::DepthValid(depth)) {
      r->cMarket = 0;
      break;
    }
    std::memset(r->szInstrumentId, 0, sizeof r->szInstrumentId);
    // The id is cut at 32 bytes, and the zeroed rest keeps it NUL-terminated.
    std::memcpy(r->szInstrumentId, id.data(), std::min<size_t>(id.size(), 32));
    if (pool) {
      tagInfoQuot pooled;
      std::string key = PoolKey(r->cMarket, r->szInstrumentId);
      // The pooled record is copied in first, so fields that the reply does not carry keep their
      // pooled values.
      if (pool->GetQuotCopy(key.c_str(), &pooled)) std::memcpy(r, &pooled, sizeof pooled);
    }
    CZqQuotCliPool::GetBufQuot10(reply, m1, m2, depth, r);
    if (log)
      log->PutDebug(
          "查询行情%c%s "
          "昨持仓量:%d;昨结算价:%.3f;最新价:%.3f;买价:%.3f;买量:%d;卖价:%.3f;卖量:%d;最高价:%.3f;最低价:%.3f;"
          "今开盘:%.3f;涨停价:%.3f;跌停价:%.3f;持仓量:%d;成交数量:%.3f成交金额:%.3f;成交均价:%.3f",
          r->cMarket, r->szInstrumentId, r->nPreOpenInterest, r->dPreSettlementPrice, r->dLastPrice, r->Bid[0].dPrice,
          r->Bid[0].nVolume, r->Ask[0].dPrice, r->Ask[0].nVolume, r->dHighPrice, r->dLowPrice, r->dOpenPrice,
          r->dUpperLimitPrice, r->dLowerLimitPrice, r->nOpenInterest, r->dVolume, r->dTurnover, r->dAveragePrice);
    ++filled;
  }
  return filled;
}

bool CLuvoCliQuotRecv::DemandInstrId(const char* list, void* out) {
  const char* text = list ? list : "";
  PutDebug("订阅行情[%s]", text);
  if (!m_bRunning.load()) {
    m_pApi->PutErrMsg(kMsgLog, "%s", "订阅行情::连接未开启");
    return false;
  }
  CZipData frame;
  SubScrTreat(text, frame, SubscrMode::kQuery);
  frame.SetFuncCode(kQuoteQuery);
  // The caller's buffer holds one slot per requested id (plus one): never write beyond that.
  int requested = 0;
  // Each id in the body ends with a NUL, so the NULs count the ids: "a,b" becomes "a\0b\0", which
  // gives 2.
  for (int i = 0; i < frame.BodyLength(); ++i)
    if (frame.Body()[i] == 0) ++requested;
  QueryTurn turn([this] { AcquireQuery(); }, [this] { ReleaseQuery(); });
  bool usable = false;
  try {
    usable = QuerySessionUsable();
  } catch (CWLSocketException* e) {
    OwnedSocketException owned(e);
  }
  if (usable) {
    try {
      if (!DemandSendcmd(frame)) {
        PutDebug("查询[%s],失败(发送)", text);
        return false;
      }
    } catch (CWLSocketException* e) {
      OwnedSocketException owned(e);
      m_pApi->PutErrMsg(kMsgLog, "查询失[%s]：败 %s", text, SocketText(e).c_str());
      return false;
    } catch (...) {
      if (ForcedUnwind()) throw;
      PutDebug("查询[%s],失败(发送错误)", text);
      m_pApi->PutErrMsg(kMsgLog, "%s", "查询数据发送错误");
      return false;
    }
  } else {
    // A copy of the body is kept because the first attempt may leave a reply in frame, and the
    // second attempt needs the original request.
    CZipData request;
    request.push_back(frame.Body(), frame.BodyLength());
    request.SetFuncCode(kQuoteQuery);
    bool socketError = false;
    if (!QueryConnect(frame, &socketError)) {
      // One more direct attempt with the same request.
      frame.clear();
      frame.push_back(request.Body(), request.BodyLength());
      frame.SetFuncCode(kQuoteQuery);
      if (!QueryConnect(frame, &socketError)) {
        if (socketError) PutDebug("查询[%s],失败(Login)", text);
        return false;
      }
    }
  }
  // The gate opens before decoding: the frame is local, and decoding does not touch the query
  // session.
  turn.Release();
  if (!out) {
    PutDebug("查询[%s],失败(未分配空间，函数参数错误)", text);
    return false;
  }
  // An unzip failure, an empty body, or a first byte of 0 means the server found nothing.
  if (frame.UnZip() != 0 || frame.BodyLength() < 1 || frame.Body()[0] == 0) {
    PutDebug("查询[%s],失败(服务端未查询到数据)", text);
    m_pApi->PutErrMsg(kMsgLog, "%s", "服务端未查询到数据");
    return false;
  }
  DecodeQueryReply(frame, static_cast<tagInfoQuot*>(out), requested, &m_pQuotApi->m_pool, this);
  return true;
}

bool CLuvoCliQuotRecv::SendQuotCmd(CZipData& frame, int code, const char* data, int length, LuvoOnRequest callback,
                                   void* user) {
  if (!m_bRunning.load()) {
    // With a callback, every failure goes to the callback as code -238 with a message; without
    // one, it goes to the log.
    if (callback)
      callback(kMsgError, "SendQuotCmd::连接未开启", code, nullptr, 0, user);
    else
      m_pApi->PutErrMsg(kMsgError, "%s", "SendQuotCmd::连接未开启");
    return false;
  }
  // The data is shown in logs only up to its length or its first NUL, whichever comes first.
  std::string shown(data ? data : "",
                    data && length > 0 ? std::min<size_t>(size_t(length), strnlen(data, size_t(length))) : 0);
  bool ok;
  {
    QueryTurn turn([this] { AcquireQuery(); }, [this] { ReleaseQuery(); });
    frame.clear();
    // If the session has to be reopened, an empty list-login frame is used for the login.
    frame.SetFuncCode(kListLogin);
    ok = DemandLogin(frame);
    if (ok) {
      frame.clear();
      if (data && length > 0) frame.push_back(data, length);
      frame.SetFuncCode(code);
      // On success the reply stays in frame for the caller.
      ok = DemandSendcmd(frame);
      if (!ok) {
        // The gate is released before the callback, so the callback can send another command.
        turn.Release();
        if (callback)
          callback(kMsgError, "发送指令失败", code, nullptr, 0, user);
        else
          PutDebug("发送指令[%s]失败(发送)", shown.c_str());
        return false;
      }
      return true;
    }
  }
  if (callback)
    callback(kMsgError, "发送指令,请求登陆失败", code, nullptr, 0, user);
  else
    PutDebug("发送指令[%s]，请求登陆失败", shown.c_str());
  return false;
}

bool CLuvoCliQuotRecv::ReqQuotCmd(int code, const char* data, int length, LuvoOnRequest callback, void* user) {
  CZipData frame;
  if (!SendQuotCmd(frame, code, data, length, callback, user)) return false;
  if (!callback) return true;
  if (frame.UnZip() != 0) {
    // A reply that does not unzip is still reported as success, with no data.
    callback(0, "", code, nullptr, 0, user);
    return true;
  }
  // The body belongs to the local frame, so the pointer is valid only during the callback.
  callback(0, "", code, frame.Body(), frame.BodyLength(), user);
  return true;
}

int DecodeKLineReply(CZipData& reply, char market, const char* instrument, std::vector<tagKLineBar>* bars,
                     IZqThread* log) {
  reply.m_nReadPos = 0;
  CFrameReader in(reply);
  tagKLineBar head{};
  std::string_view id;
  if (!in.Byte(&head.cMarket) || !in.View(&id) || !in.Int32(&head.nTradingDay)) return -1;
  std::memcpy(head.szInstrumentId, id.data(), std::min<size_t>(id.size(), 32));
  // The head must name the requested market, contain the requested id as a substring, and carry a
  // non-zero trading day. A request "IF24" accepts a head "IF2406".
  if (head.cMarket != market || !std::strstr(head.szInstrumentId, instrument ? instrument : "") ||
      head.nTradingDay == 0)
    return -1;
  if (log) log->PutDebug("查询K线数据%c%s 交易日:%d", head.cMarket, head.szInstrumentId, head.nTradingDay);
  // Each bar on the wire: millisecond, time, open interest (big-endian), then seven doubles.
  constexpr int kWireBar = 2 + 4 + 4 + 7 * 8;
  // Bars are 66 bytes on the wire; with 140 bytes left, two bars are read and the last 8 bytes are
  // ignored.
  while (in.Left() >= kWireBar) {
    // Each bar starts as a copy of the head, so it carries the market, id and trading day.
    tagKLineBar b = head;
    in.Int16(&b.nUpdateMillisec);
    in.Int32(&b.nUpdateTime);
    in.Int32(&b.nOpenInterest);
    in.Double(&b.dVolume);
    in.Double(&b.dTurnover);
    in.Double(&b.dOpenPrice);
    in.Double(&b.dLastPrice);
    in.Double(&b.dAveragePrice);
    in.Double(&b.dHighPrice);
    in.Double(&b.dLowPrice);
    if (log)
      log->PutDebug(
          "K线数据 修改时间:%d 修改毫秒:%d 持仓量:%d,成交数量:%.1f,成交金额:%.3f 开盘价:%.3f 最近成交:%.3f "
          "成交均价:%.3f "
          "最高成交:%.3f 最低成交:%.3f ",
          b.nUpdateTime, b.nUpdateMillisec, b.nOpenInterest, b.dVolume, b.dTurnover, b.dOpenPrice, b.dLastPrice,
          b.dAveragePrice, b.dHighPrice, b.dLowPrice);
    bars->push_back(b);
  }
  return int(bars->size());
}

bool CLuvoCliQuotRecv::ReqKDataQuot(char market, const char* instrument, LuvoOnRequest callback, void* user, int value,
                                    char byte1, char byte2) {
  wire::KLineRequest request;
  request.market = market;
  // The id is taken up to 32 bytes or its first NUL.
  if (instrument) request.id.assign(instrument, strnlen(instrument, 32));
  request.value = value;
  request.byte1 = byte1;
  request.byte2 = byte2;
  char block[wire::kKLineRequestSize];
  wire::EncodeKLineRequest(request, block);
  CZipData frame;
  if (!SendQuotCmd(frame, kKLineQuery, block, int(sizeof block), callback, user)) return false;
  if (!callback) return true;
  std::vector<tagKLineBar> bars;
  int n = frame.UnZip() == 0 ? DecodeKLineReply(frame, market, block + 1, &bars, this) : -1;
  if (n < 0) {
    // A reply that does not unzip or does not decode also closes the query session, so the next
    // request reconnects.
    m_query.SocketClose();
    callback(kMsgError, "未查询到K线数据", kKLineQuery, nullptr, 0, user);
    return false;
  }
  // A valid head with no bars is reported to the callback as an error, yet the function returns
  // true.
  if (n == 0) {
    callback(kMsgError, "未查询到K线数据", kKLineQuery, nullptr, 0, user);
    return true;
  }
  // length is bars * 104 bytes, so the host gets length / 104 packed tagKLineBar records.
  callback(0, "", kKLineQuery, reinterpret_cast<char*>(bars.data()), int(bars.size() * sizeof(tagKLineBar)), user);
  return true;
}

}  // namespace luvo
