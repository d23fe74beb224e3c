// Worker threads of the quote client: the thread base, the frame queue, and the callback thread
// that delivers frames and status messages to the host's callbacks.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "thread_safety.h"
#include "ZipData.h"
#include "ZqQuotCliPool.h"
#include "luvocli.h"

namespace luvo {

// Message codes of status frames (the function code handed to the error callback).
enum : int {
  kMsgInfo = 0,
  kMsgReconnected = 16,
  kMsgLog = 32,
  kMsgRecvEnded = 255,
  kMsgAddrFailed = -126,
  kMsgWarn = -205,
  kMsgRecvBroken = -222,
  kMsgError = -238,
};

class CZQException {
 public:
  CZQException(int err, const char* message);
  int m_nErrNo;
  char m_szMessage[4096];
};

// Inside a catch (...): true when what unwinds is not a C++ exception but the end of the thread
// (pthread_exit or cancellation, a forced unwind). Such an unwind must be rethrown, never
// swallowed, or the process aborts. A foreign unwind has no exception object to hand out.
inline bool ForcedUnwind() { return !std::current_exception(); }

// Small number naming the calling thread in messages.
unsigned ThreadTag();

class IZqThread {
 public:
  IZqThread();
  virtual ~IZqThread();
  IZqThread(const IZqThread&) = delete;
  IZqThread& operator=(const IZqThread&) = delete;

  virtual void PutDebug(const char* format, ...) {}
  virtual void PutLog(const char* format, ...) {}
  virtual void PutWarn(const char* format, ...) {}
  virtual void PutErr(const char* format, ...) {}
  virtual bool StartBefore() { return true; }
  virtual int TreadFunc() = 0;
  virtual void BeforeDelete() {}

  // Runs StartBefore, then starts the thread. Throws CZQException: "已运行" when a thread of
  // this object has started and not failed, "StartWork::启动前失败", "StartWork::线程创建失败".
  bool StartWork();
  static int RunTrd(void* self);
  // Waits at most `ms` milliseconds for the thread body to return; true when it has.
  bool WaitFinish(int64_t ms);
  bool HasThread() const { return m_bHasThread.load(std::memory_order_acquire); }
  bool Started() const { return m_bStarted.load(std::memory_order_acquire); }
  bool Failed() const { return m_bFailed.load(std::memory_order_acquire); }

  std::atomic<bool> m_bFailed{false};
  std::atomic<bool> m_bStarted{false};
  char m_szName[256] = {};

 protected:
  // Stops the loop (BeforeDelete) and joins the thread; derived destructors call it first,
  // while their overrides still exist.
  void StopAndJoin();

 private:
  void JoinThread();

  vexa::Mutex m_finishLock;
  std::condition_variable m_finishSignal;
  bool m_bFinished VEXA_GUARDED_BY(m_finishLock) = true;
  std::atomic<bool> m_bHasThread{false};
  vexa::Mutex m_threadLock;  // between StartWork, joins and destruction
  std::thread m_thread VEXA_GUARDED_BY(m_threadLock);
};

// FIFO of owned frames. Producers append under the list lock and signal under the mutex; the
// consumer checks the item count and waits under that same mutex, so no wake-up is lost. The
// queue counts the storage its frames hold, so that a producer can hold back while it is large.
class CListenQue {
 public:
  CListenQue() = default;
  ~CListenQue();
  CListenQue(const CListenQue&) = delete;
  CListenQue& operator=(const CListenQue&) = delete;

  void Put(CZipData* frame);
  // Oldest frame, waiting at most `timeout` milliseconds; false when none arrived.
  bool GetData(CZipData*& out, int timeout);
  // Oldest frame without waiting, or null.
  CZipData* TryGet();
  size_t Count() const { return size_t(m_nCount.load(std::memory_order_acquire)); }
  // Bytes of storage (capacity) held by the waiting frames, and the most they ever held.
  size_t Bytes() const { return m_nBytes.load(); }
  size_t HighWater() const { return m_nHighWater.load(std::memory_order_acquire); }
  // Waits at most `ms` milliseconds until the waiting frames hold fewer than `level` bytes;
  // true when they do. The consumer wakes the waiter as it takes frames.
  bool WaitBytesBelow(size_t level, int ms);

 private:
  vexa::SpinWord m_nListLock;
  std::deque<CZipData*> m_list VEXA_GUARDED_BY(m_nListLock);  // owns the frames
  std::atomic<int64_t> m_nCount{0};
  // Sequentially consistent with m_nRoomWaiters: a consumer that lowers the count either sees
  // the waiter registered (and wakes it under the mutex) or the waiter sees the lower count.
  std::atomic<size_t> m_nBytes{0};
  std::atomic<size_t> m_nHighWater{0};
  std::atomic<int> m_nRoomWaiters{0};
  vexa::Mutex m_mutex;
  std::condition_variable m_cond;      // frames arrived (consumers wait)
  std::condition_variable m_roomCond;  // frames taken (a producer holding back waits)
};

// Default bound of the storage held by frames waiting for the callback thread; the receive thread
// stops reading the socket while it is reached.
inline constexpr size_t kDefaultQueueLimit = size_t(4) * 1024 * 1024;
// Smallest and largest bound the environment may set (LUVOCLI_QUEUE_LIMIT).
inline constexpr size_t kMinQueueLimit = size_t(64) * 1024;
inline constexpr size_t kMaxQueueLimit = size_t(1) << 30;
// Reads a queue bound: a decimal number of bytes, optionally followed by K or M (KiB, MiB),
// from kMinQueueLimit to kMaxQueueLimit. False for anything else.
bool ParseQueueLimit(const char* text, size_t* out);

class CLuvoCliTreadApi : public IZqThread {
 public:
  CLuvoCliTreadApi();
  ~CLuvoCliTreadApi() override;

  void PutDebug(const char* format, ...) override;
  void PutLog(const char* format, ...) override;
  void PutWarn(const char* format, ...) override;
  void PutErr(const char* format, ...) override;
  // The loop's running flag is set here, before the thread exists, so that a stop issued before
  // the thread body gets to run is never undone by it.
  bool StartBefore() override {
    m_bRunning.store(true, std::memory_order_release);
    return true;
  }
  int TreadFunc() override;
  void BeforeDelete() override { m_bRunning.store(false, std::memory_order_release); }
  virtual uint64_t GetLastSNo() { return 0; }
  virtual void OnReConnect() {}
  virtual int GetTreadRecvbuf(CZipData& frame);

  // Formats a status text (at most 1023 bytes) into a message frame with `code` and queues it.
  void PutErrMsg(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void PutErrMsgV(int code, const char* format, va_list args);
  CZipData* GetFreeData();
  void Recycle(CZipData* frame);
  void Deliver(CZipData* frame) { m_frameQueue.Put(frame); }

  void SetOnErr(LuvoOnErr callback, void* user);
  void SetOnRecv(LuvoOnRecv callback, void* user);
  // Opens ("ab+") or closes the debug file; nothing is written to it.
  void OpenDebug(bool on);
  int LastMessageCode() const { return m_nLastMsgCode.load(std::memory_order_acquire); }
  bool Running() const { return m_bRunning.load(std::memory_order_acquire); }

  // Bound of the frame queue in bytes (kDefaultQueueLimit, or LUVOCLI_QUEUE_LIMIT when the object
  // is made); 0 keeps the current one. Read by the receive thread before each frame.
  void SetQueueLimit(size_t bytes) {
    if (bytes) m_nQueueLimit.store(bytes, std::memory_order_release);
  }
  size_t QueueLimit() const { return m_nQueueLimit.load(std::memory_order_acquire); }
  size_t QueuedBytes() const { return m_frameQueue.Bytes(); }
  size_t QueuedHighWater() const { return m_frameQueue.HighWater(); }
  bool WaitQueueBelow(size_t level, int ms) { return m_frameQueue.WaitBytesBelow(level, ms); }

 protected:
  // Clears the callbacks, stops and joins the loop, drains the queues and closes the log file.
  void Shutdown();

  vexa::Mutex m_logLock;
  FILE* m_pLogFile VEXA_GUARDED_BY(m_logLock) = nullptr;
  std::atomic<int> m_nLastMsgCode{0};
  vexa::SpinWord m_nCallbackLock;
  LuvoOnErr m_pOnErr VEXA_GUARDED_BY(m_nCallbackLock) = nullptr;
  LuvoOnRecv m_pOnRecv VEXA_GUARDED_BY(m_nCallbackLock) = nullptr;
  void* m_pErrUser VEXA_GUARDED_BY(m_nCallbackLock) = nullptr;
  void* m_pRecvUser VEXA_GUARDED_BY(m_nCallbackLock) = nullptr;
  std::atomic<bool> m_bRunning{false};
  std::atomic<size_t> m_nQueueLimit{kDefaultQueueLimit};
  CListenQue m_frameQueue;
  CListenQue m_freeQueue;
};

class CLuvoCliQuotTreadApi : public CLuvoCliTreadApi {
 public:
  CLuvoCliQuotTreadApi() = default;
  ~CLuvoCliQuotTreadApi() override;
  uint64_t GetLastSNo() override { return m_pool.LastSNo(); }
  int GetTreadRecvbuf(CZipData& frame) override;

  CZqQuotCliPool m_pool;
};

}  // namespace luvo
