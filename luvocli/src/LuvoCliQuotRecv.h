// The receive thread (push session, address list, reconnects), the short-lived first-login
// thread, and the quote receive object with subscriptions, heartbeat and the query session.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "thread_safety.h"
#include "ZqCliSession.h"
#include "ZqThread.h"

namespace luvo {

inline constexpr char kClientId[] = "ZQQuot(CLIENT)L2";
using wire::kAddSubscription;
using wire::kDeleteSubscription;
using wire::kHeartbeatBody;
using wire::kKLineQuery;
using wire::kListLogin;
using wire::kQuoteQuery;
using wire::kReplaceSubscription;

struct CQuotSession {};

template <class TSession>
class CLuvoCliRecv : public IZqThread {
 public:
  explicit CLuvoCliRecv(CLuvoCliTreadApi* api);
  ~CLuvoCliRecv() override;

  void PutDebug(const char* format, ...) override;
  void PutLog(const char* format, ...) override;
  void PutWarn(const char* format, ...) override;
  void PutErr(const char* format, ...) override;
  bool StartBefore() override;
  int TreadFunc() override;
  void BeforeDelete() override;
  virtual bool StartLogin();
  virtual bool SockPing() { return true; }
  virtual bool ReLogin();
  virtual bool LoginAfter();

  bool Login();
  bool ReadRecvData(CZipData*& frame);
  // Back-pressure towards the server: true when the frames waiting for the callback thread leave
  // room for another; otherwise waits up to a second for the callback thread to drain half the
  // bound and tells whether it did. Reports falling behind and catching up once each.
  bool QueueHasRoom();

  // Address list (the three vectors stay the same length). Changed only while not running.
  void SetAddress(char kind, const char* host, int port);
  void AddAddress(char kind, const char* host, int port);
  size_t AddressCount() const { return m_vecKinds.size(); }
  // "host:port" of the address being tried or in use (empty when none); changes in place.
  const char* ConnAddr() const { return m_szConnAddr[m_nConnAddrIdx.load(std::memory_order_acquire)]; }
  void SetConnAddr(const char* host, int port);

  bool Running() const { return m_bRunning.load(std::memory_order_acquire); }
  int State() const { return m_nState.load(std::memory_order_acquire); }

  CZqCliSession m_session;
  std::atomic<bool> m_bResume{true};
  std::atomic<int> m_nState{-1};
  std::atomic<bool> m_bConnecting{false};
  std::atomic<uint64_t> m_nConnTimeOut{30000};
  std::atomic<int> m_nFailTryCount{6};
  vexa::SpinWord m_nListLock;  // guards the subscription list of the derived class
  std::vector<char> m_vecKinds;
  std::vector<int> m_vecPorts;
  std::vector<std::string> m_vecHosts;
  std::atomic<int> m_nCurAddr{0};
  CLuvoCliTreadApi* m_pApi;
  std::atomic<bool> m_bRunning{false};

 protected:
  // Host and port of the push session, read by message texts of the receive thread.
  std::string Host() const { return m_session.m_strServerHost; }
  int Port() const { return int(m_session.m_nServerPort); }
  void UseAddress(size_t i);

 private:
  bool m_bBehind = false;  // receive thread only: reading is held back for the callback thread
  char m_szConnAddr[2][100] = {};
  std::atomic<int> m_nConnAddrIdx{0};
  vexa::Mutex m_connAddrLock;  // one writer at a time; readers take the current buffer
};

class CLuvoCliLogin : public IZqThread {
 public:
  explicit CLuvoCliLogin(CLuvoCliRecv<CQuotSession>* recv) : m_pRecv(recv) {}
  ~CLuvoCliLogin() override { StopAndJoin(); }
  int TreadFunc() override;
  void BeforeDelete() override {}
  CLuvoCliRecv<CQuotSession>* m_pRecv;
};

// What SubScrTreat does with each id of a list besides copying it into the request frame.
enum class SubscrMode : int {
  kQuery = 0,   // the list is left alone
  kAdd = 1,     // ids not yet subscribed are appended
  kDelete = 2,  // subscribed ids are removed; only those go into the frame
};

class CLuvoCliQuotRecv : public CLuvoCliRecv<CQuotSession> {
 public:
  explicit CLuvoCliQuotRecv(CLuvoCliQuotTreadApi* api);
  ~CLuvoCliQuotRecv() override;

  void BeforeDelete() override;
  bool SockPing() override;
  bool ReLogin() override;
  bool LoginAfter() override;

  bool AddSubScrInstrId(const char* list);
  bool DelSubScrInstrId(const char* list);
  bool ReSubScrInstrId(const char* list);
  bool ReSubScrInstrId();
  bool SubScrAllInstrId();
  bool SubScrInstrIdTread(const char* list, int code);
  void SubScrTreat(const char* list, CZipData& frame, SubscrMode mode);
  std::vector<std::string> SubscriptionList();

  // Requests on the query session; each runs whole on the calling thread, one at a time.
  bool DemandInstrId(const char* list, void* out);
  bool SendQuotCmd(CZipData& frame, int code, const char* data, int length, LuvoOnRequest callback, void* user);
  bool ReqQuotCmd(int code, const char* data, int length, LuvoOnRequest callback, void* user);
  bool ReqKDataQuot(char market, const char* instrument, LuvoOnRequest callback, void* user, int value, char byte1,
                    char byte2);
  bool DemandLogin(CZipData& frame);
  bool DemandSendcmd(CZipData& frame);

  CZqCliSession m_query;
  std::vector<std::string> m_vecSubscribed VEXA_GUARDED_BY(m_nListLock);

 private:
  bool QueryConnect(CZipData& frame, bool* socketError);
  bool QuerySessionUsable();
  void AcquireQuery();
  void ReleaseQuery();

  CLuvoCliQuotTreadApi* m_pQuotApi;
  vexa::Mutex m_queryGateLock;  // never held during I/O
  std::condition_variable m_queryGate;
  bool m_bQueryBusy VEXA_GUARDED_BY(m_queryGateLock) = false;
};

// Decoders of the query replies, usable on their own (the query path and the fuzz targets).
// Applies the items of a quote-query reply into consecutive 447-byte slots of `out`, starting
// each from the pooled record when there is one (pool may be null). Returns the slots filled.
int DecodeQueryReply(CZipData& reply, tagInfoQuot* out, int slots, CZqQuotCliPool* pool, IZqThread* log);
// Decodes a K-line reply into bar records. -1 when the header does not match the request
// (market, instrument id containing the requested one, non-zero trading day), else the bar count.
int DecodeKLineReply(CZipData& reply, char market, const char* instrument, std::vector<tagKLineBar>* bars,
                     IZqThread* log);

}  // namespace luvo
