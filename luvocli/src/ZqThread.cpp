#include "ZqThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "LuvoMessages.h"

namespace luvo {

CZQException::CZQException(int err, const char* message) : m_nErrNo(err) {
  std::snprintf(m_szMessage, sizeof m_szMessage, "%s", message ? message : "");
}

unsigned ThreadTag() { return unsigned(::syscall(SYS_gettid)) & 0xffffu; }

// ---------------------------------------------------------------------------------------------

IZqThread::IZqThread() = default;

IZqThread::~IZqThread() { JoinThread(); }

void IZqThread::JoinThread() {
  std::thread t;
  {
    vexa::MutexLock lock(m_threadLock);
    t.swap(m_thread);
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // a thread body tearing itself down: nothing to wait for
    else
      t.join();
  }
  m_bHasThread.store(false, std::memory_order_release);
}

void IZqThread::StopAndJoin() {
  if (HasThread()) BeforeDelete();
  JoinThread();
  m_bStarted.store(false, std::memory_order_release);
}

bool IZqThread::StartWork() {
  if (HasThread()) {
    if (Started()) throw CZQException(0, "已运行");
    // The previous body ended by throwing: collect it before starting anew.
    BeforeDelete();
    JoinThread();
  }
  bool ok = false;
  try {
    ok = StartBefore();
  } catch (...) {
    if (ForcedUnwind()) throw;
    ok = false;
  }
  if (!ok) {
    m_bFailed.store(true, std::memory_order_release);
    throw CZQException(0, "StartWork::启动前失败");
  }
  m_bFailed.store(false, std::memory_order_release);
  m_bStarted.store(true, std::memory_order_release);
  {
    vexa::MutexLock lock(m_finishLock);
    m_bFinished = false;
  }
  try {
    vexa::MutexLock lock(m_threadLock);
    m_thread = std::thread([this] { RunTrd(this); });
    m_bHasThread.store(true, std::memory_order_release);
  } catch (...) {
    if (ForcedUnwind()) throw;
    m_bFailed.store(true, std::memory_order_release);
    m_bStarted.store(false, std::memory_order_release);
    {
      vexa::MutexLock lock(m_finishLock);
      m_bFinished = true;
    }
    throw CZQException(0, "StartWork::线程创建失败");
  }
  return true;
}

int IZqThread::RunTrd(void* p) {
  IZqThread* self = static_cast<IZqThread*>(p);
  // Marks the body finished however it ends. A body ended by a forced unwind (a callback that
  // calls pthread_exit, or a cancelled thread) counts as one that threw: waiters are released and
  // the object can be started again.
  struct FinishMark {
    IZqThread* self;
    bool clean = false;
    ~FinishMark() {
      if (!clean) self->m_bFailed.store(true, std::memory_order_release);
      {
        vexa::MutexLock lock(self->m_finishLock);
        self->m_bFinished = true;
        // Cleared under the finish lock: whoever sees the finish also sees the cleared flag.
        if (!clean) self->m_bStarted.store(false, std::memory_order_release);
      }
      self->m_finishSignal.notify_all();
    }
  } mark{self};
  int rc = -1;
  try {
    rc = self->TreadFunc();
    mark.clean = true;
  } catch (...) {
    if (ForcedUnwind()) throw;
    self->PutErr("线程[%04X]异常", ThreadTag());
  }
  return rc;
}

bool IZqThread::WaitFinish(int64_t ms) {
  vexa::MutexLock lock(m_finishLock);
  // The predicate runs with the lock held, inside the wait.
  return m_finishSignal.wait_for(lock.native(), std::chrono::milliseconds(ms < 0 ? 0 : ms),
                                 [this]() VEXA_NO_THREAD_SAFETY_ANALYSIS { return m_bFinished; });
}

// ---------------------------------------------------------------------------------------------

CListenQue::~CListenQue() {
  vexa::SpinGuard lock(m_nListLock);
  for (CZipData* f : m_list) delete f;
}

void CListenQue::Put(CZipData* frame) {
  if (!frame) return;
  // The queue owns the frame from here: when it cannot be appended (no memory) it is freed.
  std::unique_ptr<CZipData> owned(frame);
  // Nobody changes a frame while it waits, so its capacity is the same when it is taken.
  // Counted before the frame can be taken, so the count never drops below what is queued.
  const size_t bytes = size_t(frame->Capacity());
  size_t now = m_nBytes.fetch_add(bytes) + bytes;
  try {
    vexa::SpinGuard lock(m_nListLock);
    m_list.push_back(owned.get());
    (void)owned.release();  // the list holds it now
    m_nCount.fetch_add(1, std::memory_order_acq_rel);
  } catch (...) {
    m_nBytes.fetch_sub(bytes);
    throw;
  }
  size_t high = m_nHighWater.load(std::memory_order_relaxed);
  while (now > high && !m_nHighWater.compare_exchange_weak(high, now, std::memory_order_acq_rel)) {
  }
  vexa::MutexLock lock(m_mutex);
  m_cond.notify_one();
}

bool CListenQue::WaitBytesBelow(size_t level, int ms) {
  if (m_nBytes.load() < level) return true;
  vexa::MutexLock lock(m_mutex);
  m_nRoomWaiters.fetch_add(1);
  // The predicate runs with the mutex held, inside the wait.
  bool below = m_roomCond.wait_for(lock.native(), std::chrono::milliseconds(ms < 0 ? 0 : ms),
                                   [this, level] { return m_nBytes.load() < level; });
  m_nRoomWaiters.fetch_sub(1);
  return below;
}

CZipData* CListenQue::TryGet() {
  if (m_nCount.load(std::memory_order_acquire) == 0) return nullptr;
  CZipData* out = nullptr;
  bool more = false;
  {
    vexa::SpinGuard lock(m_nListLock);
    if (!m_list.empty()) {
      out = m_list.front();
      m_list.pop_front();
      m_nCount.fetch_sub(1, std::memory_order_acq_rel);
      more = !m_list.empty();
    }
  }
  if (out) m_nBytes.fetch_sub(size_t(out->Capacity()));
  const bool roomWaited = out && m_nRoomWaiters.load() > 0;
  if (more || roomWaited) {
    vexa::MutexLock lock(m_mutex);
    if (more) m_cond.notify_one();  // another waiter may take the next one
    if (roomWaited) m_roomCond.notify_all();
  }
  return out;
}

bool CListenQue::GetData(CZipData*& out, int timeout) {
  out = TryGet();
  if (out) return true;
  {
    vexa::MutexLock lock(m_mutex);
    m_cond.wait_for(lock.native(), std::chrono::milliseconds(timeout < 0 ? 0 : timeout),
                    [this] { return m_nCount.load(std::memory_order_acquire) > 0; });
  }
  out = TryGet();
  return out != nullptr;
}

// ---------------------------------------------------------------------------------------------

bool ParseQueueLimit(const char* text, size_t* out) {
  if (!text || *text < '0' || *text > '9') return false;  // no sign, no blanks
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0) return false;
  unsigned long long unit = 1;
  if (*end == 'K' || *end == 'k') {
    unit = 1024;
    ++end;
  } else if (*end == 'M' || *end == 'm') {
    unit = 1024 * 1024;
    ++end;
  }
  if (*end != '\0' || v > kMaxQueueLimit / unit) return false;
  v *= unit;
  if (v < kMinQueueLimit) return false;
  *out = size_t(v);
  return true;
}

CLuvoCliTreadApi::CLuvoCliTreadApi() {
  // The host has no call of its own for the bound: it comes from the environment, read once
  // when the client object is made (the library is loaded). A value of the wrong form is ignored.
  size_t limit = 0;
  if (ParseQueueLimit(std::getenv("LUVOCLI_QUEUE_LIMIT"), &limit)) m_nQueueLimit.store(limit);
}

CLuvoCliTreadApi::~CLuvoCliTreadApi() { Shutdown(); }

void CLuvoCliTreadApi::Shutdown() {
  SetOnErr(nullptr, nullptr);
  SetOnRecv(nullptr, nullptr);
  StopAndJoin();
  while (CZipData* f = m_frameQueue.TryGet()) delete f;
  while (CZipData* f = m_freeQueue.TryGet()) delete f;
  OpenDebug(false);
}

void CLuvoCliTreadApi::PutDebug(const char* format, ...) {
  // Debug texts are formatted and discarded.
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
}

#define LUVO_FORWARD(code)      \
  va_list ap;                   \
  va_start(ap, format);         \
  PutErrMsgV(code, format, ap); \
  va_end(ap)

void CLuvoCliTreadApi::PutLog(const char* format, ...) { LUVO_FORWARD(kMsgLog); }
void CLuvoCliTreadApi::PutWarn(const char* format, ...) { LUVO_FORWARD(kMsgWarn); }
void CLuvoCliTreadApi::PutErr(const char* format, ...) { LUVO_FORWARD(kMsgError); }
void CLuvoCliTreadApi::PutErrMsg(int code, const char* format, ...) { LUVO_FORWARD(code); }
#undef LUVO_FORWARD

void CLuvoCliTreadApi::PutErrMsgV(int code, const char* format, va_list args) {
  char text[1024];
  int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) n = 0;
  if (n > int(sizeof text) - 1) n = int(sizeof text) - 1;
  CZipData* f = nullptr;
  if (!m_freeQueue.GetData(f, 1) || !f) f = new CZipData();
  f->clear();
  f->SetFuncCode(code);
  f->push_back(text, n + 1);
  m_frameQueue.Put(f);
}

CZipData* CLuvoCliTreadApi::GetFreeData() {
  CZipData* f = m_freeQueue.TryGet();
  if (!f) m_freeQueue.GetData(f, 0);
  return f ? f : new CZipData();
}

void CLuvoCliTreadApi::Recycle(CZipData* frame) {
  frame->clear();
  m_freeQueue.Put(frame);
}

void CLuvoCliTreadApi::SetOnErr(LuvoOnErr callback, void* user) {
  PutDebug("SetCallbackOnErr(%s)", callback ? "1" : "NULL");
  {
    vexa::SpinGuard lock(m_nCallbackLock);
    m_pOnErr = callback;
    m_pErrUser = user;
  }
  PutDebug("SetCallbackOnErr(end)");
}

void CLuvoCliTreadApi::SetOnRecv(LuvoOnRecv callback, void* user) {
  PutDebug("SetCallbackOnRecv(%s)", callback ? "1" : "NULL");
  {
    vexa::SpinGuard lock(m_nCallbackLock);
    m_pOnRecv = callback;
    m_pRecvUser = user;
  }
  PutDebug("SetCallbackOnRecv(end)");
}

void CLuvoCliTreadApi::OpenDebug(bool on) {
  vexa::MutexLock lock(m_logLock);
  if (on) {
    if (m_pLogFile) return;
    // A Linux path in the working directory, named after this object's address.
    char name[128];
    std::snprintf(name, sizeof name, "./%s_%p.log", "LuvoCliQuot", static_cast<void*>(this));
    m_pLogFile = std::fopen(name, "ab+");
  } else if (m_pLogFile) {
    std::fclose(m_pLogFile);
    m_pLogFile = nullptr;
  }
}

int CLuvoCliTreadApi::GetTreadRecvbuf(CZipData& frame) {
  switch (frame.FuncCode()) {
    case kQuotePushCode: return frame.m_nItemCount;
    case kDataPushCode: return frame.UnZip() == 0 ? frame.BodyLength() : 0;
    default: return -1;
  }
}

int CLuvoCliTreadApi::TreadFunc() {
  PutErrMsg(kMsgInfo, kGbkCallbackStarted, ThreadTag());
  while (m_bRunning.load(std::memory_order_acquire)) {
    CZipData* f = nullptr;
    if (!m_frameQueue.GetData(f, 100) || !f) continue;
    try {
      if (f->UnZip() == 0 && f->TotalLength() != kFrameHeadSize) {
        int n = GetTreadRecvbuf(*f);
        LuvoOnErr onErr;
        LuvoOnRecv onRecv;
        void *errUser, *recvUser;
        {
          vexa::SpinGuard lock(m_nCallbackLock);
          onErr = m_pOnErr;
          onRecv = m_pOnRecv;
          errUser = m_pErrUser;
          recvUser = m_pRecvUser;
        }
        if (n == -1) {
          if (onErr && f->m_pBuffer && f->UnZip() == 0) {
            int code = f->FuncCode();
            m_nLastMsgCode.store(code, std::memory_order_release);
            const char* body = f->UnZip() == 0 ? f->Body() : nullptr;
            onErr(code, body, errUser);
          }
        } else if (n > 0 && onRecv) {
          if (f->UnZip() == 0) {
            onRecv(f->Body(), n, recvUser);
            PutDebug(kGbkInfoDebug, n, f->Body());
          }
          f->m_nReadPos = 0;
          std::memset(f->m_pBuffer, 0, kFrameHeadSize);
        }
      }
    } catch (...) {
      if (ForcedUnwind()) {
        Recycle(f);  // a callback ended this thread: the frame goes back before the unwind goes on
        throw;
      }
      // The frame is abandoned; the loop goes on.
    }
    Recycle(f);
  }
  SetOnErr(nullptr, nullptr);
  return 0;
}

CLuvoCliQuotTreadApi::~CLuvoCliQuotTreadApi() { Shutdown(); }

int CLuvoCliQuotTreadApi::GetTreadRecvbuf(CZipData& frame) {
  switch (frame.FuncCode()) {
    case kQuotePushCode: {
      int n = m_pool.GetRecvbuf(frame);
      PutDebug("收到行情信息：%s (%d) %lld", "", n, static_cast<long long>(m_pool.LastSNo()));
      return n;
    }
    case kLocalLookupCode: return m_pool.SearchLocaQuot(frame);
    case kDataPushCode: return frame.UnZip() == 0 ? frame.BodyLength() : 0;
    default: return -1;
  }
}

}  // namespace luvo
