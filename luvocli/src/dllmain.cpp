// The quote client object of the process and the exported functions that act on it.
#include <new>

#include "LuvoCliQuotRecv.h"
#include "LuvoMessages.h"
#include "luvocli.h"

// LUVO_EXPORT gives each export C linkage, so its symbol name is not mangled, plus the library's
// export attribute from luvocli.h.
#define LUVO_EXPORT extern "C" LUVOCLI_API

namespace luvo {

// The process holds one instance, g_objNtConn. It owns the receive object through a raw pointer
// and the API object by value. Every setting call except SetConnTimeOut goes through
// RefusedWhileRunning first.
class CLuvoQuotCli {
 public:
  // m_api is declared before m_pRecv, so it is already constructed when the receive object is
  // given its address; swapping the two fields would hand over an unconstructed object.
  CLuvoQuotCli() : m_pRecv(new CLuvoCliQuotRecv(&m_api)) {}
  // Stops everything when the library is unloaded.
  ~CLuvoQuotCli();
  // Copying is deleted because a copy would share m_pRecv and delete it a second time.
  CLuvoQuotCli(const CLuvoQuotCli&) = delete;
  CLuvoQuotCli& operator=(const CLuvoQuotCli&) = delete;

  virtual int Start();
  virtual int StopWork();
  virtual int SetNetParam(char kind, const char* host, int port);
  virtual int AddNetParam(char kind, const char* host, int port);
  virtual int SetNetProxyParam(char kind, const char* host, int port, const char* user, const char* password);
  virtual int SetUserInfo(const char* user, const char* password);
  virtual int SetCorrolID(const char* id);
  virtual void SetConnTimeOut(unsigned long milliseconds);

  int InitComm();
  // True (after reporting -238) when the receive object runs and settings must not change.
  bool RefusedWhileRunning();

  CLuvoCliQuotTreadApi m_api;
  CLuvoCliQuotRecv* m_pRecv;
};

// A missing receive object counts as not running, so this returns false without reporting
// anything.
bool CLuvoQuotCli::RefusedWhileRunning() {
  if (!m_pRecv || !m_pRecv->Running()) return false;
  m_api.PutErrMsg(kMsgError, "%s", kGbkRefusedRunning);
  return true;
}

// Returns 0 when the receive object has already started or StartWork succeeds, and -1 otherwise. A
// CZQException's own text is reported; any other exception is reported with a fixed text.
int CLuvoQuotCli::Start() {
  if (!m_pRecv) return -1;
  if (m_pRecv->Started()) return 0;
  try {
    return m_pRecv->StartWork() ? 0 : -1;
  } catch (CZQException& e) {
    m_api.PutErrMsg(kMsgError, "%s", e.m_szMessage);
  } catch (...) {
    // A forced unwind is rethrown rather than reported, so the thread's end is not stopped here.
    if (ForcedUnwind()) throw;
    m_api.PutErrMsg(kMsgError, "%s", "StartWork::线程创建失败");
  }
  return -1;
}

// m_api's thread is started first, and only when it has not started yet. If that start throws, the
// result is -1 and the receive object is not started.
int CLuvoQuotCli::InitComm() {
  if (!m_api.Started()) {
    try {
      m_api.StartWork();
    } catch (CZQException& e) {
      m_api.PutErrMsg(kMsgError, "%s", e.m_szMessage);
      return -1;
    } catch (...) {
      if (ForcedUnwind()) throw;
      m_api.PutErrMsg(kMsgError, "%s", "StartWork::线程创建失败");
      return -1;
    }
  }
  // Start returns 0 for a receive object that has already started, so calling InitComm again is
  // harmless.
  return Start();
}

// Always returns 0. When the receive object has a thread and WaitFinish(0) is true, it returns at
// once. Otherwise it logs, calls BeforeDelete and waits at most 1000 ms.
int CLuvoQuotCli::StopWork() {
  if (!m_pRecv) return 0;
  if (m_pRecv->HasThread() && m_pRecv->WaitFinish(0)) return 0;
  m_api.PutErrMsg(kMsgLog, "%s", "正在停止行情接收线程.....");
  m_pRecv->BeforeDelete();
  if (m_pRecv->HasThread()) m_pRecv->WaitFinish(1000);
  return 0;
}

int CLuvoQuotCli::SetNetParam(char kind, const char* host, int port) {
  if (RefusedWhileRunning()) return -1;
  m_pRecv->SetAddress(kind, host, port);
  return 0;
}

int CLuvoQuotCli::AddNetParam(char kind, const char* host, int port) {
  if (RefusedWhileRunning()) return -1;
  m_pRecv->AddAddress(kind, host, port);
  return 0;
}

int CLuvoQuotCli::SetNetProxyParam(char kind, const char* host, int port, const char* user, const char* password) {
  if (RefusedWhileRunning()) return -1;
  // Null texts become empty strings. The casts wrap the values: a port of -1 is stored as
  // 4294967295.
  CZqCliSession& s = m_pRecv->m_session;
  s.m_cProxyKind = uint8_t(kind);
  s.m_strProxyHost = host ? host : "";
  s.m_nProxyPort = uint32_t(port);
  s.m_strProxyUser = user ? user : "";
  s.m_strProxyPassword = password ? password : "";
  return 0;
}

int CLuvoQuotCli::SetUserInfo(const char* user, const char* password) {
  if (RefusedWhileRunning()) return -1;
  // The user goes into slot 3 of m_strLogin and SetCorrolID's id into slot 0; GetLocAddrInf reads
  // slot 1.
  m_pRecv->m_session.m_strLogin[3] = user ? user : "";
  m_pRecv->m_session.m_strPassword = password ? password : "";
  return 0;
}

int CLuvoQuotCli::SetCorrolID(const char* id) {
  if (RefusedWhileRunning()) return -1;
  m_pRecv->m_session.m_strLogin[0] = id ? id : "";
  return 0;
}

void CLuvoQuotCli::SetConnTimeOut(unsigned long milliseconds) {
  // A time-out of 0 is ignored and the previous value is kept; the value is written with an atomic
  // store.
  if (milliseconds && m_pRecv) m_pRecv->m_nConnTimeOut.store(milliseconds);
}

// The callbacks are cleared before the stop, so no user callback is left to call while the receive
// object shuts down; the receive object is then deleted before m_api is destroyed.
CLuvoQuotCli::~CLuvoQuotCli() {
  m_api.PutDebug("行情回调线程正在退出.....");
  m_api.SetOnErr(nullptr, nullptr);
  m_api.SetOnRecv(nullptr, nullptr);
  StopWork();
  delete m_pRecv;  // joins the receive thread
  m_pRecv = nullptr;
  // m_api's destructor stops and joins the callback thread and frees the queues and the pool.
}

}  // namespace luvo

namespace {
// The object is constructed during static initialisation when the library loads, and destroyed
// when it unloads.
luvo::CLuvoQuotCli g_objNtConn;

// Runs the body of an export: no exception reaches the C caller (a failed allocation while
// copying a text gives the export's failure result). The end of the thread (a forced unwind)
// is let through.
template <class Result, class Body>
Result Guarded(Result failure, Body&& body) {
  try {
    return body();
  } catch (...) {
    if (luvo::ForcedUnwind()) throw;
    return failure;
  }
}

// This overload is for exports without a result: every exception except a forced unwind is
// dropped.
template <class Body>
void Guarded(Body&& body) {
  try {
    body();
  } catch (...) {
    if (luvo::ForcedUnwind()) throw;
  }
}
}  // namespace

LUVO_EXPORT int InitComm(void) {
  return Guarded(-1, [&]() -> int { return g_objNtConn.InitComm(); });
}

// The failure result is 0, the same as success, so the caller cannot tell that an exception
// occurred.
LUVO_EXPORT int ExitComm(void) {
  return Guarded(0, [&]() -> int { return g_objNtConn.StopWork(); });
}

LUVO_EXPORT int SetLinkParam(char kind, const char* host, int port) {
  return Guarded(-1, [&]() -> int { return g_objNtConn.SetNetParam(kind, host, port); });
}

LUVO_EXPORT int AddLinkParam(char kind, const char* host, int port) {
  return Guarded(-1, [&]() -> int { return g_objNtConn.AddNetParam(kind, host, port); });
}

LUVO_EXPORT int SetProxyParam(char kind, const char* host, int port, const char* user, const char* password) {
  return Guarded(-1, [&]() -> int { return g_objNtConn.SetNetProxyParam(kind, host, port, user, password); });
}

LUVO_EXPORT int SetLogInfo(const char* user, const char* password) {
  return Guarded(-1, [&]() -> int { return g_objNtConn.SetUserInfo(user, password); });
}

LUVO_EXPORT int SetLogTimeOut(unsigned seconds) {
  return Guarded(-1, [&]() -> int {
    // The product wraps modulo 2^32: 4294968 s gives 4294968000, which becomes 704 ms. A product
    // that wraps to 0 is skipped, and 0 is returned either way.
    unsigned ms = seconds * 1000u;  // 32-bit arithmetic
    if (ms) g_objNtConn.SetConnTimeOut(ms);
    return 0;
  });
}

LUVO_EXPORT void SetFailTryCount(int count) {
  Guarded([&] {
    // The count is stored atomically as given, with no range check.
    if (g_objNtConn.m_pRecv) g_objNtConn.m_pRecv->m_nFailTryCount.store(count);
  });
}

LUVO_EXPORT int SetOnErr(LuvoOnErr callback, void* user) {
  return Guarded(-1, [&]() -> int {
    // Passing a null callback clears it, as the destructor does.
    g_objNtConn.m_api.SetOnErr(callback, user);
    return 0;
  });
}

LUVO_EXPORT int SetOnFtmdRecv(LuvoOnRecv callback, void* user) {
  return Guarded(-1, [&]() -> int {
    g_objNtConn.m_api.SetOnRecv(callback, user);
    return 0;
  });
}

LUVO_EXPORT void OpenDebug(int on) {
  // Only the low byte counts: 256 turns debugging off, while 1 or 257 turns it on.
  Guarded([&] { g_objNtConn.m_api.OpenDebug((on & 0xff) != 0); });
}

LUVO_EXPORT void Luvo_WaitJoin(int milliseconds) {
  Guarded([&] {
    // Waits only for m_api's thread, not for the receive object's thread.
    if (g_objNtConn.m_api.HasThread()) g_objNtConn.m_api.WaitFinish(milliseconds);
  });
}

LUVO_EXPORT int IsConneced(void) {
  return Guarded(-1, [&]() -> int { return g_objNtConn.m_pRecv ? g_objNtConn.m_pRecv->State() : -1; });
}

LUVO_EXPORT const char* GetConnAddr(void) {
  // The "" fallbacks are string literals, so they stay valid for the whole program.
  return Guarded<const char*>(
      "", [&]() -> const char* { return g_objNtConn.m_pRecv ? g_objNtConn.m_pRecv->ConnAddr() : ""; });
}

LUVO_EXPORT const char* GetLocAddrInf(void) {
  return Guarded<const char*>("", [&]() -> const char* {
    // The pointer comes from c_str() and stays valid only while slot 1 of the login strings is
    // unchanged.
    return g_objNtConn.m_pRecv ? g_objNtConn.m_pRecv->m_session.m_strLogin[1].c_str() : "";
  });
}

LUVO_EXPORT const char* TrafficStr(void) {
  return Guarded<const char*>(
      "", [&]() -> const char* { return g_objNtConn.m_pRecv ? g_objNtConn.m_pRecv->m_session.RateText() : ""; });
}

LUVO_EXPORT int AddSubScribe(const char* ids) {
  // Each subscription export returns 0 only when a receive object exists and its call returns
  // true; otherwise it returns -1.
  return Guarded(-1,
                 [&]() -> int { return g_objNtConn.m_pRecv && g_objNtConn.m_pRecv->AddSubScrInstrId(ids) ? 0 : -1; });
}

LUVO_EXPORT int DelSubScribe(const char* ids) {
  return Guarded(-1,
                 [&]() -> int { return g_objNtConn.m_pRecv && g_objNtConn.m_pRecv->DelSubScrInstrId(ids) ? 0 : -1; });
}

LUVO_EXPORT int ReSubScribe(const char* ids) {
  return Guarded(-1,
                 [&]() -> int { return g_objNtConn.m_pRecv && g_objNtConn.m_pRecv->ReSubScrInstrId(ids) ? 0 : -1; });
}

LUVO_EXPORT int SubScribeAll(void) {
  return Guarded(-1, [&]() -> int { return g_objNtConn.m_pRecv && g_objNtConn.m_pRecv->SubScrAllInstrId() ? 0 : -1; });
}

LUVO_EXPORT int SearchInstrId(const char* list, void* out) {
  return Guarded(
      -1, [&]() -> int { return g_objNtConn.m_pRecv && g_objNtConn.m_pRecv->DemandInstrId(list, out) ? 0 : -1; });
}

LUVO_EXPORT int SendCmd(int code, const char* data, int length, LuvoOnRequest callback, void* user) {
  return Guarded(-1, [&]() -> int {
    return g_objNtConn.m_pRecv && g_objNtConn.m_pRecv->ReqQuotCmd(code, data, length, callback, user) ? 0 : -1;
  });
}

LUVO_EXPORT int GetKDataQuot(int market, const char* instrument, LuvoOnRequest callback, void* user, int value,
                             int byte1, int byte2) {
  return Guarded(-1, [&]() -> int {
    // market, byte1 and byte2 are narrowed to char, which keeps their low 8 bits: 300 becomes 44.
    return g_objNtConn.m_pRecv && g_objNtConn.m_pRecv->ReqKDataQuot(char(market), instrument, callback, user, value,
                                                                    char(byte1), char(byte2))
               ? 0
               : -1;
  });
}
