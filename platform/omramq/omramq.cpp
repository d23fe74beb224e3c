// The OMRA_ operations: handle tables, descriptor handling, waits and the test fault switch,
// over the Store of each connection.
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "omramq.h"
#include "store.h"
#include "thread_safety.h"

namespace omramq {

namespace {
thread_local std::string t_errorText;
thread_local unsigned t_textsSet = 0;      // texts set on this thread so far
thread_local unsigned t_textsAtStart = 0;  // ... when the current operation started
}  // namespace

void SetErrorText(const std::string& text) {
  t_errorText = text;
  ++t_textsSet;
}

namespace {

struct Conn {
  Conn(std::unique_ptr<Store> s, std::string file, std::string name)
      : store(std::move(s)), configFile(std::move(file)), qmgr(std::move(name)) {}

  vexa::Mutex mu;  // one operation at a time per connection
  std::unique_ptr<Store> store VEXA_GUARDED_BY(mu);
  std::string configFile;  // queue-manager file nodes are resolved in
  std::string qmgr;        // own queue-manager name (connections by name)
  std::map<std::string, std::unique_ptr<Store>> nodes VEXA_GUARDED_BY(mu);
  // Unit of work: opened by OMRA_Begin (every operation joins) or by a syncpoint option; its
  // name is made on first use, and `work` tells whether the store holds anything of it.
  bool unitOpen VEXA_GUARDED_BY(mu) = false;
  bool work VEXA_GUARDED_BY(mu) = false;
  std::string unit VEXA_GUARDED_BY(mu);

  const std::string* Unit(bool syncpoint) VEXA_REQUIRES(mu) {
    if (!unitOpen && !syncpoint) return nullptr;
    if (unit.empty()) unit = store->NewUnit();
    return &unit;
  }
  void EndUnit() VEXA_REQUIRES(mu) {
    unitOpen = work = false;
    unit.clear();
  }
};

struct QueueHandle {
  int conn;
  std::string name;
  int64_t browsed = 0;  // row of the last message browsed through this handle
};

struct Tables {
  vexa::Mutex mu;
  std::map<int, std::shared_ptr<Conn>> conns VEXA_GUARDED_BY(mu);
  std::map<int, QueueHandle> queues VEXA_GUARDED_BY(mu);
  int next VEXA_GUARDED_BY(mu) = 1;
};

Tables& T() {
  static Tables* t = new Tables;  // never destroyed: handles may be used from atexit code
  return *t;
}

// Fault switch.
vexa::Mutex g_faultMu;
std::string g_faultOp VEXA_GUARDED_BY(g_faultMu);
int g_faultReason VEXA_GUARDED_BY(g_faultMu) = 0;
int g_faultCount VEXA_GUARDED_BY(g_faultMu) = 0;
std::once_flag g_faultEnv;

void ReadFaultEnv() {
  const char* e = std::getenv("OMRAMQ_FAULT");
  if (!e || !*e) return;
  vexa::MutexLock lock(g_faultMu);
  char op[16] = {0};
  int reason = 0, count = 1;
  if (std::sscanf(e, "%15[^:]:%d:%d", op, &reason, &count) >= 2 && count > 0) {
    g_faultOp = op;
    g_faultReason = reason;
    g_faultCount = count;
  }
}

// Every operation starts here. An operation on messages forgets the text of the last failure;
// one that connects, opens or closes keeps it, so that the text of a failed put or get is still
// there after the reconnect that follows it.
bool Fault(const char* op, int* cc, int* rs) {
  static const char* const kKeepText[] = {"conn", "connx", "disconn", "open", "close"};
  bool keep = false;
  for (const char* k : kKeepText) keep |= std::strcmp(op, k) == 0;
  if (!keep) t_errorText.clear();
  t_textsAtStart = t_textsSet;
  std::call_once(g_faultEnv, ReadFaultEnv);
  vexa::MutexLock lock(g_faultMu);
  if (g_faultCount <= 0 || (g_faultOp != "*" && g_faultOp != op)) return false;
  --g_faultCount;
  *cc = OMRA_CC_FAILED;
  *rs = g_faultReason;
  return true;
}

void Set(int* cc, int* rs, int reason) {
  if (cc) *cc = reason == 0 ? OMRA_CC_OK : OMRA_CC_FAILED;
  if (rs) *rs = reason;
  // A failure that said nothing of itself does not show an older one's text.
  if (reason != 0 && reason != OMRA_RC_NO_MSG_AVAILABLE && t_textsSet == t_textsAtStart) t_errorText.clear();
}

// Runs an entry point's body so that no exception leaves the C interface: running out of memory
// fails the call with OMRA_RC_RESOURCE_PROBLEM, anything else with OMRA_RC_UNEXPECTED_ERROR.
template <typename Body>
void Guarded(int* cc, int* rs, Body body) noexcept {
  try {
    body();
  } catch (const std::bad_alloc&) {
    Set(cc, rs, OMRA_RC_RESOURCE_PROBLEM);
  } catch (...) {
    Set(cc, rs, OMRA_RC_UNEXPECTED_ERROR);
  }
}

std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// A fixed-width field: the text, cut to the width, then zeros (no terminator when it fills it).
void PutField(char* dst, size_t n, const std::string& s) {
  std::memset(dst, 0, n);
  s.copy(dst, n);
}

std::shared_ptr<Conn> FindConn(OMRA_HCONN h) {
  vexa::MutexLock lock(T().mu);
  auto it = T().conns.find(h);
  return it == T().conns.end() ? nullptr : it->second;
}

bool FindQueue(OMRA_HCONN h, OMRA_HOBJ q, std::string& name, int64_t* browsed = nullptr) {
  vexa::MutexLock lock(T().mu);
  auto it = T().queues.find(q);
  if (it == T().queues.end() || it->second.conn != h) return false;
  name = it->second.name;
  if (browsed) *browsed = it->second.browsed;
  return true;
}

void SetBrowsed(OMRA_HOBJ q, int64_t row) {
  vexa::MutexLock lock(T().mu);
  auto it = T().queues.find(q);
  if (it != T().queues.end()) it->second.browsed = row;
}

int AddConn(std::unique_ptr<Store> store, const std::string& configFile, const std::string& qmgr = "") {
  auto c = std::make_shared<Conn>(std::move(store), configFile, qmgr);
  vexa::MutexLock lock(T().mu);
  int h = T().next++;
  T().conns[h] = std::move(c);
  return h;
}

int IntKey(const std::string& file, const std::string& qmgr, const char* key, int dflt) {
  std::string v;
  return ReadQMgrKey(file, qmgr, key, v) && !v.empty() ? std::atoi(v.c_str()) : dflt;
}

// Database named by OMRAMQ_PGDATABASE ("" when unset).
std::string PgDatabaseEnv() {
  const char* e = std::getenv("OMRAMQ_PGDATABASE");
  return e ? e : "";
}

// Opens the PostgreSQL server a queue manager's section names (Host and/or Service). The file
// holds no password: libpq takes it from the service file, PGPASSWORD or its password file.
std::unique_ptr<Store> OpenPgByName(const std::string& file, const std::string& qmgr, int& reason) {
  PgSettings s;
  ReadQMgrKey(file, qmgr, "Host", s.host);
  ReadQMgrKey(file, qmgr, "Port", s.port);
  ReadQMgrKey(file, qmgr, "User", s.user);
  if (!ReadQMgrKey(file, qmgr, "Database", s.dbname) || s.dbname.empty()) s.dbname = PgDatabaseEnv();
  ReadQMgrKey(file, qmgr, "Service", s.service);
  ReadQMgrKey(file, qmgr, "SslRootCert", s.sslRootCert);
  if (ReadQMgrKey(file, qmgr, "SslMode", s.sslMode) && !s.sslMode.empty()) {
    static const char* const kModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
    bool known = false;
    for (const char* m : kModes) known |= s.sslMode == m;
    if (!known) {
      SetErrorText("SslMode of queue manager " + qmgr + " is " + s.sslMode +
                   ": expected disable, allow, prefer, require, verify-ca or verify-full");
      reason = OMRA_RC_Q_MGR_NOT_AVAILABLE;
      return nullptr;
    }
  }
  s.defaults.maxDepth = IntKey(file, qmgr, "MaxDepth", s.defaults.maxDepth);
  s.defaults.defPriority = IntKey(file, qmgr, "DefaultPriority", s.defaults.defPriority);
  return OpenPgStore(s, reason);
}

// Opens the storage a queue manager's section names: the SQLite database of DataFile (relative
// to the file), or else the PostgreSQL server of Host or Service.
std::unique_ptr<Store> OpenByName(const std::string& file, const std::string& qmgr, int& reason) {
  std::string data;
  if (!ReadQMgrKey(file, qmgr, "DataFile", data) || data.empty()) {
    std::string host, service;
    if ((ReadQMgrKey(file, qmgr, "Host", host) && !host.empty()) ||
        (ReadQMgrKey(file, qmgr, "Service", service) && !service.empty()))
      return OpenPgByName(file, qmgr, reason);
    reason = OMRA_RC_Q_MGR_NAME_ERROR;
    return nullptr;
  }
  if (data[0] != '/') {
    size_t slash = file.rfind('/');
    if (slash != std::string::npos) data = file.substr(0, slash + 1) + data;
  }
  SqliteOptions o;
  o.defaults.maxDepth = IntKey(file, qmgr, "MaxDepth", o.defaults.maxDepth);
  o.defaults.defPriority = IntKey(file, qmgr, "DefaultPriority", o.defaults.defPriority);
  o.busyMs = IntKey(file, qmgr, "BusyTimeout", o.busyMs);
  std::string v;
  if (ReadQMgrKey(file, qmgr, "FileMode", v) && !v.empty())  // octal in the file
    o.fileMode = static_cast<int>(std::strtol(v.c_str(), nullptr, 8)) & 0777;
  if (ReadQMgrKey(file, qmgr, "Synchronous", v) && !v.empty()) {
    if (strcasecmp(v.c_str(), "FULL") == 0) {
      o.fullSync = true;
    } else if (strcasecmp(v.c_str(), "NORMAL") != 0) {
      SetErrorText("Synchronous of queue manager " + qmgr + " is " + v + ": expected NORMAL or FULL");
      reason = OMRA_RC_Q_MGR_NOT_AVAILABLE;
      return nullptr;
    }
  }
  return OpenSqliteStore(data, o, reason);
}

bool ValidName(const std::string& s) { return !s.empty() && s.size() <= 47; }

// A waiting get looks at its queue at least this often, whatever it is told.
constexpr int kFallbackLookMs = 250;

std::string NewMsgId() {
  // 24 hexadecimal characters from 12 random bytes.
  unsigned char r[12];
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = getrandom(r + got, sizeof r - got, 0);
    if (n <= 0) {
      static std::atomic<uint64_t> counter{0};
      uint64_t v = static_cast<uint64_t>(NowMs()) ^ (static_cast<uint64_t>(getpid()) << 40) ^ ++counter;
      std::memcpy(r + got, &v, sizeof r - got < 8 ? sizeof r - got : 8);
      got += sizeof r - got < 8 ? sizeof r - got : 8;
    } else {
      got += static_cast<size_t>(n);
    }
  }
  static const char hex[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char b : r) s += hex[b >> 4], s += hex[b & 15];
  return s;
}

// Puts on `store` (the connection's own or a node's); `joinUnit` when a unit of work of the
// connection may hold the message (its own storage only).
int DoPut(Conn& c, Store& store, const std::string& queue, OMRA_MD* md, OMRA_PMO* pmo, long length, const void* data,
          bool joinUnit) VEXA_REQUIRES(c.mu) {
  if (!md || !pmo || (length > 0 && !data) || length < 0) return OMRA_RC_BUFFER_ERROR;
  if (length > OMRA_MAX_MSG_LEN) return OMRA_RC_MSG_TOO_BIG;
  PutRecord r;
  r.msgId = (pmo->Options & OMRA_PMO_NEW_MSG_ID) ? NewMsgId() : Field(md->strMsgId, OMRA_ID_LEN);
  r.correlId = Field(md->strCorrelId, OMRA_ID_LEN);
  r.groupId = Field(md->strGroupId, OMRA_ID_LEN);
  r.priority = md->iPriority;
  r.type = md->cbMsgType;
  r.expiryMs = md->iLifeTime > 0 ? NowMs() + md->iLifeTime : 0;
  r.data = data;
  r.length = length;
  if (joinUnit) r.unit = c.Unit(pmo->Options & OMRA_PMO_SYNCPOINT);
  if (pmo->Timeout > 0) store.SetBusyTimeout(pmo->Timeout * 1000);
  int reason = store.Put(queue, r);
  if (reason == 0) PutField(md->strMsgId, OMRA_ID_LEN, r.msgId);
  if (reason == 0 && r.unit) c.work = true;
  return reason;
}

void Put(const char* op, OMRA_HCONN hConn, OMRA_HOBJ hObj, OMRA_MD* md, OMRA_PMO* pmo, long length, const void* data,
         int* cc, int* rs) {
  if (Fault(op, cc, rs)) return;
  auto c = FindConn(hConn);
  if (!c) return Set(cc, rs, OMRA_RC_HCONN_ERROR);
  std::string queue;
  if (!FindQueue(hConn, hObj, queue)) return Set(cc, rs, OMRA_RC_HOBJ_ERROR);
  vexa::MutexLock lock(c->mu);
  Set(cc, rs, DoPut(*c, *c->store, queue, md, pmo, length, data, true));
}

}  // namespace
}  // namespace omramq

using namespace omramq;

extern "C" {

void OMRA_InjectFault(const char* op, int reason, int count) {
  try {
    std::call_once(g_faultEnv, ReadFaultEnv);
    vexa::MutexLock lock(g_faultMu);
    g_faultOp = op ? op : "";
    g_faultReason = reason;
    g_faultCount = count > 0 ? count : 0;
  } catch (...) {
    // no memory for the operation's name: no fault is armed
  }
}

void OMRA_Conn(const char* qmgrName, OMRA_HCONN* hConn, int* cc, int* rs) {
  Guarded(cc, rs, [&] {
    if (hConn) *hConn = OMRA_HCONN_NONE;
    if (Fault("conn", cc, rs)) return;
    if (!hConn || !qmgrName || !*qmgrName) return Set(cc, rs, OMRA_RC_Q_MGR_NAME_ERROR);
    std::string file = QMgrFilePath();
    int reason = 0;
    auto store = OpenByName(file, qmgrName, reason);
    if (!store) return Set(cc, rs, reason);
    *hConn = AddConn(std::move(store), file, qmgrName);
    Set(cc, rs, 0);
  });
}

void OMRA_Connx(const char* address, int port, const char* user, const char* password, OMRA_HCONN* hConn, int* cc,
                int* rs) {
  Guarded(cc, rs, [&] {
    if (hConn) *hConn = OMRA_HCONN_NONE;
    if (Fault("connx", cc, rs)) return;
    if (!hConn || !address || !*address || port <= 0 || port > 65535 || !user)
      return Set(cc, rs, OMRA_RC_Q_MGR_NOT_AVAILABLE);
    int reason = 0;
    PgSettings s;
    s.host = address;
    s.port = std::to_string(port);
    s.user = user;
    s.password = password ? password : "";
    s.dbname = PgDatabaseEnv();
    if (s.dbname.empty()) s.dbname = user;
    auto store = OpenPgStore(s, reason);
    if (!store) return Set(cc, rs, reason);
    *hConn = AddConn(std::move(store), QMgrFilePath());
    Set(cc, rs, 0);
  });
}

void OMRA_Disconn(OMRA_HCONN* hConn, int, int* cc, int* rs) {
  Guarded(cc, rs, [&] {
    if (Fault("disconn", cc, rs)) return;
    if (!hConn) return Set(cc, rs, OMRA_RC_HCONN_ERROR);
    std::shared_ptr<Conn> c;
    {
      vexa::MutexLock lock(T().mu);
      auto it = T().conns.find(*hConn);
      if (it == T().conns.end()) return Set(cc, rs, OMRA_RC_HCONN_ERROR);
      c = std::move(it->second);
      T().conns.erase(it);
      for (auto q = T().queues.begin(); q != T().queues.end();)
        q = q->second.conn == *hConn ? T().queues.erase(q) : std::next(q);
    }
    {
      // A unit left open is backed out: its messages return without a raised count.
      vexa::MutexLock lock(c->mu);
      if (c->work || c->store->HoldsUnit()) c->store->Backout(c->unit, false);
      c->EndUnit();
    }
    *hConn = OMRA_HCONN_NONE;
    Set(cc, rs, 0);
  });
}

void OMRA_Open(OMRA_HCONN hConn, OMRA_OD* od, unsigned int, OMRA_HOBJ* hObj, int* cc, int* rs) {
  Guarded(cc, rs, [&] {
    if (hObj) *hObj = OMRA_HOBJ_NONE;
    if (Fault("open", cc, rs)) return;
    auto c = FindConn(hConn);
    if (!c) return Set(cc, rs, OMRA_RC_HCONN_ERROR);
    if (!od || !hObj) return Set(cc, rs, OMRA_RC_BUFFER_ERROR);
    if (od->iObjectType != OMRA_OT_Q) return Set(cc, rs, OMRA_RC_OPTIONS_ERROR);
    std::string name = Field(od->strObjectName, sizeof od->strObjectName);
    if (!ValidName(name)) return Set(cc, rs, OMRA_RC_UNKNOWN_OBJECT);
    {
      vexa::MutexLock lock(c->mu);
      int reason = c->store->EnsureQueue(name);
      if (reason) return Set(cc, rs, reason);
    }
    vexa::MutexLock lock(T().mu);
    int h = T().next++;
    T().queues[h] = QueueHandle{hConn, name};
    *hObj = h;
    Set(cc, rs, 0);
  });
}

void OMRA_Close(OMRA_HCONN hConn, OMRA_HOBJ* hObj, int, int* cc, int* rs) {
  Guarded(cc, rs, [&] {
    if (Fault("close", cc, rs)) return;
    if (!hObj) return Set(cc, rs, OMRA_RC_HOBJ_ERROR);
    vexa::MutexLock lock(T().mu);
    auto it = T().queues.find(*hObj);
    if (it == T().queues.end() || it->second.conn != hConn) return Set(cc, rs, OMRA_RC_HOBJ_ERROR);
    T().queues.erase(it);
    *hObj = OMRA_HOBJ_NONE;
    Set(cc, rs, 0);
  });
}

void OMRA_Put(OMRA_HCONN hConn, OMRA_HOBJ hObj, OMRA_MD* md, OMRA_PMO* pmo, long length, const void* data, int* cc,
              int* rs) {
  Guarded(cc, rs, [&] { Put("put", hConn, hObj, md, pmo, length, data, cc, rs); });
}

void OMRA_Put2(OMRA_HCONN hConn, OMRA_HOBJ hObj, OMRA_MD* md, OMRA_PMO* pmo, long length, const void* data, int* cc,
               int* rs) {
  Guarded(cc, rs, [&] { Put("put2", hConn, hObj, md, pmo, length, data, cc, rs); });
}

void OMRA_Put1(OMRA_HCONN hConn, OMRA_OD* od, OMRA_MD* md, OMRA_PMO* pmo, long length, const void* data, int* cc,
               int* rs) {
  Guarded(cc, rs, [&] {
    if (Fault("put1", cc, rs)) return;
    auto c = FindConn(hConn);
    if (!c) return Set(cc, rs, OMRA_RC_HCONN_ERROR);
    if (!od) return Set(cc, rs, OMRA_RC_BUFFER_ERROR);
    std::string object = Field(od->strObjectName, sizeof od->strObjectName);
    std::string qmgr = Field(od->strQmgrName, sizeof od->strQmgrName);
    std::string node, queue;
    if (od->iObjectType == OMRA_OT_Q) {
      queue = object;
      node = qmgr;  // empty: this queue manager
    } else if (od->iObjectType == OMRA_OT_NODE) {
      node = object;
      queue = qmgr;
    } else {
      return Set(cc, rs, OMRA_RC_OPTIONS_ERROR);
    }
    if (!ValidName(queue)) return Set(cc, rs, OMRA_RC_UNKNOWN_OBJECT);
    vexa::MutexLock lock(c->mu);
    Store* target = c->store.get();
    if (!node.empty() && node != c->qmgr) {
      // A node is a queue manager of the queue-manager file; this connection's own manager too.
      auto it = c->nodes.find(node);
      if (it == c->nodes.end()) {
        int reason = 0;
        auto s = OpenByName(c->configFile, node, reason);
        if (!s) return Set(cc, rs, reason == OMRA_RC_Q_MGR_NAME_ERROR ? OMRA_RC_UNKNOWN_OBJECT : reason);
        it = c->nodes.emplace(node, std::move(s)).first;
      }
      target = it->second.get();
    }
    // A unit of work holds only what this connection's own storage holds.
    Set(cc, rs, DoPut(*c, *target, queue, md, pmo, length, data, target == c->store.get()));
  });
}

void OMRA_Get(OMRA_HCONN hConn, OMRA_HOBJ hObj, OMRA_MD* md, OMRA_GMO* gmo, long bufferSize, void* buffer,
              long* dataLength, int* cc, int* rs) {
  Guarded(cc, rs, [&] {
    if (dataLength) *dataLength = 0;
    if (Fault("get", cc, rs)) return;
    auto c = FindConn(hConn);
    if (!c) return Set(cc, rs, OMRA_RC_HCONN_ERROR);
    std::string queue;
    int64_t browsed = 0;
    if (!FindQueue(hConn, hObj, queue, &browsed)) return Set(cc, rs, OMRA_RC_HOBJ_ERROR);
    if (!md || !gmo || bufferSize < 0 || (bufferSize > 0 && !buffer)) return Set(cc, rs, OMRA_RC_BUFFER_ERROR);
    vexa::MutexLock lock(c->mu);
    if (gmo->Options & OMRA_GMO_PURGE) return Set(cc, rs, c->store->Purge(queue));
    MatchSpec m;
    if (gmo->MatchOptions & OMRA_MO_MSG_ID) m.msgId = Field(md->strMsgId, OMRA_ID_LEN);
    if (gmo->MatchOptions & OMRA_MO_CORREL_ID) m.correlId = Field(md->strCorrelId, OMRA_ID_LEN);
    if (gmo->MatchOptions & OMRA_MO_GROUP_ID) m.groupId = Field(md->strGroupId, OMRA_ID_LEN);
    bool accept = gmo->Options & OMRA_GMO_ACCEPT_TRUNCATED;
    bool browse = gmo->Options & (OMRA_GMO_BROWSE_FIRST | OMRA_GMO_BROWSE_NEXT);
    if (gmo->Options & OMRA_GMO_BROWSE_FIRST) browsed = 0;
    const std::string* unit = browse ? nullptr : c->Unit(gmo->Options & OMRA_GMO_SYNCPOINT);
    // A wait sleeps until a put to the queue is committed (the store's wake-up), bounded by the
    // interval; a wake-up lost (a putter killed between its commit and its ring, a connection
    // that drops its unit) costs at most one fallback look later.
    bool wait = (gmo->Options & OMRA_GMO_WAIT) && gmo->WaitInterval > 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait ? gmo->WaitInterval : 0);
    GetResult out;
    int reason;
    for (;;) {
      uint64_t token = wait ? c->store->WaitToken(queue) : 0;
      reason = browse ? c->store->Browse(queue, m, NowMs(), browsed, bufferSize, buffer, out)
                      : c->store->Get(queue, m, NowMs(), bufferSize, accept, buffer, unit, out);
      if (reason != OMRA_RC_NO_MSG_AVAILABLE) break;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      c->store->WaitForPut(queue, token, static_cast<int>(left < kFallbackLookMs ? left : kFallbackLookMs));
    }
    if (reason == 0 || reason == OMRA_RC_TRUNCATED_MSG) {
      if (dataLength) *dataLength = out.length;
      PutField(md->strMsgId, OMRA_ID_LEN, out.msgId);
      PutField(md->strCorrelId, OMRA_ID_LEN, out.correlId);
      PutField(md->strGroupId, OMRA_ID_LEN, out.groupId);
      md->iPriority = out.priority;
      md->cbMsgType = out.type;
      md->iPutTime = static_cast<int>(out.putTime);
      md->iBackoutCount = out.backout;
      // What is left of the message's lifetime (at least 1 ms), or -1 for none.
      int64_t left = out.expiryMs ? out.expiryMs - NowMs() : -1;
      md->iLifeTime = out.expiryMs == 0 ? -1 : left < 1 ? 1 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    if (browse && reason == 0) SetBrowsed(hObj, out.rowId);
    if (unit && reason == 0) c->work = true;
    if (reason == 0 && out.length > bufferSize) {
      // Taken although it did not fit (truncation accepted): a warning.
      if (cc) *cc = OMRA_CC_WARNING;
      if (rs) *rs = OMRA_RC_TRUNCATED_MSG;
      return;
    }
    Set(cc, rs, reason);
  });
}

void OMRA_Begin(OMRA_HCONN hConn, int* cc, int* rs) {
  Guarded(cc, rs, [&] {
    if (Fault("begin", cc, rs)) return;
    auto c = FindConn(hConn);
    if (!c) return Set(cc, rs, OMRA_RC_HCONN_ERROR);
    vexa::MutexLock lock(c->mu);
    if (c->unitOpen) {
      if (cc) *cc = OMRA_CC_WARNING;
      if (rs) *rs = OMRA_RC_NONE;
      return;
    }
    c->unitOpen = true;
    Set(cc, rs, 0);
  });
}

namespace {
void EndUnit(const char* op, OMRA_HCONN hConn, bool commit, int* cc, int* rs) {
  if (Fault(op, cc, rs)) return;
  auto c = FindConn(hConn);
  if (!c) return Set(cc, rs, OMRA_RC_HCONN_ERROR);
  vexa::MutexLock lock(c->mu);
  int reason = 0;
  if (c->work || c->store->HoldsUnit()) reason = commit ? c->store->Commit(c->unit) : c->store->Backout(c->unit, true);
  // A unit the storage still holds after a failure stays open: it may be committed again or
  // backed out, and its messages are not lost in between.
  if (reason == 0 || !c->store->HoldsUnit()) c->EndUnit();
  Set(cc, rs, reason);
}
}  // namespace

void OMRA_Cmit(OMRA_HCONN hConn, int* cc, int* rs) {
  Guarded(cc, rs, [&] { EndUnit("cmit", hConn, true, cc, rs); });
}

void OMRA_Back(OMRA_HCONN hConn, int* cc, int* rs) {
  Guarded(cc, rs, [&] { EndUnit("back", hConn, false, cc, rs); });
}

int OMRA_ErrorText(char* buf, int size) {
  int n = static_cast<int>(t_errorText.size());
  if (buf && size > 0) {
    int copy = n < size - 1 ? n : size - 1;
    std::memcpy(buf, t_errorText.data(), static_cast<size_t>(copy));
    buf[copy] = '\0';
  }
  return n;
}

void OMRA_InqQueueNames(OMRA_HCONN hConn, long bufferSize, char* buffer, long* dataLength, int* cc, int* rs) {
  Guarded(cc, rs, [&] {
    if (dataLength) *dataLength = 0;
    if (Fault("inq", cc, rs)) return;
    auto c = FindConn(hConn);
    if (!c) return Set(cc, rs, OMRA_RC_HCONN_ERROR);
    if (bufferSize < 0 || (bufferSize > 0 && !buffer)) return Set(cc, rs, OMRA_RC_BUFFER_ERROR);
    vexa::MutexLock lock(c->mu);
    std::vector<std::string> names;
    if (int reason = c->store->QueueNames(names)) return Set(cc, rs, reason);
    std::string list;
    for (const std::string& n : names) list += n + "\n";
    if (dataLength) *dataLength = static_cast<long>(list.size());
    size_t copy = std::min(list.size(), static_cast<size_t>(bufferSize));
    if (copy) std::memcpy(buffer, list.data(), copy);
    if (copy < static_cast<size_t>(bufferSize)) buffer[copy] = '\0';
    if (list.size() > static_cast<size_t>(bufferSize)) {
      if (cc) *cc = OMRA_CC_WARNING;
      if (rs) *rs = OMRA_RC_TRUNCATED_MSG;
      return;
    }
    Set(cc, rs, 0);
  });
}

void OMRA_Inq(OMRA_HCONN hConn, OMRA_HOBJ hObj, int selectorCount, int* selectors, int* intAttrCount, int* intAttrs,
              int, char*, int* cc, int* rs) {
  Guarded(cc, rs, [&] {
    if (Fault("inq", cc, rs)) return;
    auto c = FindConn(hConn);
    if (!c) return Set(cc, rs, OMRA_RC_HCONN_ERROR);
    std::string queue;
    if (!FindQueue(hConn, hObj, queue)) return Set(cc, rs, OMRA_RC_HOBJ_ERROR);
    if (selectorCount < 0 || (selectorCount > 0 && (!selectors || !intAttrCount || !intAttrs)) ||
        (intAttrCount && *intAttrCount < selectorCount))
      return Set(cc, rs, OMRA_RC_BUFFER_ERROR);
    vexa::MutexLock lock(c->mu);
    QueueAttrs a;
    int reason = c->store->Attrs(queue, a);
    if (reason) return Set(cc, rs, reason);
    for (int i = 0; i < selectorCount; ++i) {
      switch (selectors[i]) {
        case OMRA_IA_DEF_PRIORITY: intAttrs[i] = a.defPriority; break;
        case OMRA_IA_MAX_Q_DEPTH: intAttrs[i] = a.maxDepth; break;
        case OMRA_IA_CURRENT_Q_DEPTH: {
          long d = 0;
          if ((reason = c->store->Depth(queue, NowMs(), d)) != 0) return Set(cc, rs, reason);
          intAttrs[i] = static_cast<int>(d);
          break;
        }
        default: return Set(cc, rs, OMRA_RC_OPTIONS_ERROR);
      }
    }
    Set(cc, rs, 0);
  });
}

}  // extern "C"
