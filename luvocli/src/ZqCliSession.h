// One TCP session between the quote client and a quote server: connect (directly or through a
// proxy), login, whole-frame send and receive, and the process-wide receive-rate figure.
// Every operation blocks on the calling thread, bounded by the time-outs documented below.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ZipData.h"
#include "wlsocket.h"

namespace luvo {

// Reasons RecvData leaves in the frame body when it fails (UTF-8, NUL included in the body).
inline constexpr char kTextHeadFailed[] = "接收包头失败";
inline constexpr char kTextHeadInvalid[] = "接收包头数据验证失败";
inline constexpr char kTextNetBroken[] = "网络中断";

inline constexpr int kLoginCode = wire::kLoginRequest;
using wire::kLoginAccepted;

class CZqCliSession {
 public:
  CZqCliSession();
  ~CZqCliSession();
  CZqCliSession(const CZqCliSession&) = delete;
  CZqCliSession& operator=(const CZqCliSession&) = delete;

  // Opens the socket if needed, sets its options and connects directly or through the proxy
  // named by m_cProxyKind, within `timeout` ms in all (a proxy's whole handshake included).
  // Throws CWLSocketException* on failure.
  bool Connect(unsigned long timeout);
  bool ConnectViaSocks4(unsigned long timeout);
  bool ConnectViaSocks5(unsigned long timeout);
  bool ConnectViaHTTPProxy(unsigned long timeout, const char* unused);
  void ConnectSuccess();
  // Fills the program name and MAC text; false when the fallback MAC "001122334455" was used.
  bool get_locaddr();

  // Appends the login body to `frame` and sets its function code to 221.
  void GetLogin(CZipData& frame);
  // Plain login carrying the last serial number; true when the server answers 170. The whole
  // exchange (sending, then the reply to its last byte) ends within `timeout` ms.
  bool Login(unsigned long timeout);
  // Login carrying `request`; the server's reply is left in `request`. True when it is 170.
  // Sending ends within `timeout` ms, the whole reply within 6 seconds after it.
  bool Login(CZipData& request, unsigned long timeout);

  // Sends the frame's bytes unchanged. Sends of all threads are serialised, so frames never
  // interleave. A send that cannot complete closes the socket; errors throw.
  bool SendData(CZipData& frame);
  // Receives one whole frame with a non-empty body, left in wire form. On failure the reason
  // (or nothing, for a body that stalled more than 0.6 s) is left in the body and the socket
  // is closed. Must be called by one thread at a time (the session's receiving thread).
  bool RecvData(CZipData& frame);
  bool RecvHeadData(char* buffer, int size);
  int RecvDataLoop(void* buffer, int size);
  // Waits up to `ms` for received data (buffered or on the socket): 1 ready, 0 expired; a wait
  // error throws. Receive loops must use this rather than polling the descriptor: bytes the
  // session has already read ahead are not visible on the socket.
  int WaitReadable(int ms);

  void Traffic();
  // Rate text "接收数据%.3fK/秒", empty until the first rate is computed. Stays valid for the
  // session's life; the text changes in place.
  const char* RateText() const { return m_szRate[m_nRateIdx.load(std::memory_order_acquire)]; }
  double RecvRate() const { return m_dRecvRate.load(std::memory_order_relaxed); }

  void SocketClose() { m_socket.Close(); }
  bool IsOpen() const { return m_socket.IsCreated(); }

  void CopyPara(CZqCliSession& target) const;
  void CopyLoginPara(CZqCliSession& target) const;

  CWLSocket m_socket;
  uint64_t m_nLastSNo = 0;
  uint8_t m_cProxyKind = 0;
  std::string m_strProxyHost;
  uint32_t m_nProxyPort = 0;
  std::string m_strProxyUser;
  std::string m_strProxyPassword;
  std::string m_strServerHost;
  std::string m_strClientId;
  uint32_t m_nServerPort = 0;
  uint8_t m_cAddrKind = 0;
  std::string m_strLogin[4];  // [0] correlation id, [1] MAC text, [2] program name, [3] user
  std::string m_strPassword;

 private:
  bool ConnectThroughProxyKind(uint8_t kind, unsigned long timeout);
  enum class Read { kOk, kClosed, kStalled };
  // Bounds every wait of the receiving thread until a monotonic-ms deadline (0: none) for the
  // guard's life; a wait past it counts as a stall.
  class RecvDeadline;
  Read ReadExact(char* dst, int n, int firstWaitMs, int nextWaitMs);
  int RecvCounted(void* buffer, int size, int flags);
  bool SendWhole(const char* data, int length);
  int WaitWritable(unsigned long ms);

  std::atomic<double> m_dRecvRate{0};
  char m_szRate[2][48] = {};
  std::atomic<int> m_nRateIdx{0};
  vexa::Mutex m_sendLock;  // held for the length of one frame's send
  // Read-ahead of the receiving thread; reset on every connect.
  std::unique_ptr<char[]> m_pReadBuf;
  int m_nReadHead = 0;
  int m_nReadTail = 0;
  int64_t m_nRecvDeadline = 0;  // receiving thread only
  int WaitFor(int ms) const;    // `ms` (-1: no bound) cut to what is left of m_nRecvDeadline
};

// Process-wide receive counters shared by every session.
uint64_t RecvByteCount();

}  // namespace luvo
