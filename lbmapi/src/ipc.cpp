// System-resource classes for business programs: the exception family, System V semaphore
// sets (CSem) and fcntl record locks (CFileLock), and the program-ending CLBMException.
#include <fcntl.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <vector>

#include "lbmapi.h"

namespace {

// Marks an exception that has no error number or no line. operator<< leaves out any part holding
// this value.
constexpr int kNone = 32767;

// A null source gives an empty string. Longer text is cut to cap - 1 characters and is always
// terminated.
void CopyText(char* dest, size_t cap, const char* src) {
  if (!src) {
    dest[0] = '\0';
    return;
  }
  std::snprintf(dest, cap, "%s", src);
}

// glibc leaves union semun to the caller.
union SemArg {
  // This is the fourth semctl argument: val is used for SETVAL, array for SETALL and GETALL.
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// Both take their message from errno at the moment of the throw, so errno must still hold the
// failing call's code. The file field carries a fixed tag, and line carries the caller's __LINE__.
[[noreturn]] void ThrowSem(int line) { throw CSemException(std::strerror(errno), "sem", line); }
[[noreturn]] void ThrowLock(int line) { throw CFileLockException(std::strerror(errno), "filelock", line); }

}  // namespace

/* ---- CLBMException ---- */

CLBMException::CLBMException(int errorNo, int errorLevel, const char* message)
    : m_iErrorNo(errorNo), m_iErrorLevel(errorLevel) {
  // A message longer than the member buffer is cut.
  CopyText(m_strErrorMsg, sizeof m_strErrorMsg, message);
}
CLBMException::~CLBMException() = default;
int CLBMException::ErrorNo() const { return m_iErrorNo; }
int CLBMException::ErrorLevel() const { return m_iErrorLevel; }
const char* CLBMException::ErrorMsg() const { return m_strErrorMsg; }

/* ---- CBaseException family ---- */

CBaseException::CBaseException(const char* message, const char* file, int line)
    : CBaseException(kNone, message, file, line) {}

// The three-argument constructor delegates here with kNone as the error number.
CBaseException::CBaseException(int errorNo, const char* message, const char* file, int line)
    : m_iErrorNo(errorNo), m_iLine(line) {
  CopyText(m_strErrorMsg, sizeof m_strErrorMsg, message);
  CopyText(m_strFile, sizeof m_strFile, file);
}

CBaseException::~CBaseException() = default;
int CBaseException::ErrorNo() const { return m_iErrorNo; }

std::ostream& operator<<(std::ostream& os, const CBaseException& e) {
  if (e.m_iErrorNo != kNone) os << e.m_iErrorNo << ":";
  os << e.m_strErrorMsg;
  if (e.m_strFile[0] && e.m_iLine != kNone) os << " [" << e.m_strFile << ":" << e.m_iLine << "]";
  return os;
}

// Each listed type gets a constructor that forwards to the three-argument base constructor, so all
// of them carry kNone as their error number.
#define VEXA_DEFINE_EXCEPTION(Name)                                                                    \
  Name::Name(const char* message, const char* file, int line) : CBaseException(message, file, line) {} \
  Name::~Name() = default;
VEXA_DEFINE_EXCEPTION(CPreforkSvrException)
VEXA_DEFINE_EXCEPTION(CNBTcpSvrException)
VEXA_DEFINE_EXCEPTION(CThreadException)
VEXA_DEFINE_EXCEPTION(CSocketException)
VEXA_DEFINE_EXCEPTION(CShmException)
VEXA_DEFINE_EXCEPTION(CSemException)
VEXA_DEFINE_EXCEPTION(CHtmlException)
VEXA_DEFINE_EXCEPTION(CFileLockException)
VEXA_DEFINE_EXCEPTION(CFileException)
VEXA_DEFINE_EXCEPTION(CMemException)
#undef VEXA_DEFINE_EXCEPTION

/* ---- CSem ---- */

CSem::CSem(key_t key, int nsems, int mode)
    : m_iSems(nsems), m_bCreate(false), m_nSemFlag(0), m_iSemId(-1), m_tKey(key) {
  // Opening or creating the set happens here, and any failure throws CSemException, so a
  // constructed CSem holds a semaphore id.
  GetSem(mode);
}

CSem::~CSem() = default;

void CSem::GetSem(int mode) {
  // Exclusive creation tells this process whether it made the set: m_bCreate, read by IfCreate, is
  // true only in that case.
  int id = semget(m_tKey, m_iSems, mode | IPC_CREAT | IPC_EXCL);
  if (id >= 0) {
    m_iSemId = id;
    m_bCreate = true;
    return;
  }
  if (errno != EEXIST) ThrowSem(__LINE__);
  // The set already exists, so it is opened with nsems 0, which accepts a set of any size. m_iSems
  // keeps the count the caller passed.
  id = semget(m_tKey, 0, mode);
  if (id < 0) ThrowSem(__LINE__);
  m_iSemId = id;
  m_bCreate = false;
}

void CSem::InitSem(unsigned short value) {
  // The vector has at least one element, so data() is valid even when m_iSems is 0. Every
  // semaphore gets the same value.
  std::vector<unsigned short> values(static_cast<size_t>(m_iSems > 0 ? m_iSems : 1), value);
  SemArg arg;
  arg.array = values.data();
  if (semctl(m_iSemId, 0, SETALL, arg) < 0) ThrowSem(__LINE__);
}

void CSem::SetAll(int count, ...) {
  // count must equal the set size. Each variadic value is read as an int and narrowed to unsigned
  // short.
  if (count != m_iSems) throw CSemException("argument error.", "sem", __LINE__);
  std::vector<unsigned short> values(static_cast<size_t>(count > 0 ? count : 1), 0);
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<unsigned short>(va_arg(ap, int));
  va_end(ap);
  SemArg arg;
  arg.array = values.data();
  if (semctl(m_iSemId, 0, SETALL, arg) < 0) ThrowSem(__LINE__);
}

void CSem::SetValue(int num, int value) {
  SemArg arg;
  arg.val = value;
  if (semctl(m_iSemId, num, SETVAL, arg) < 0) ThrowSem(__LINE__);
}

int CSem::GetValue(int num) {
  int v = semctl(m_iSemId, num, GETVAL);
  if (v < 0) ThrowSem(__LINE__);
  return v;
}

void CSem::GetAll(unsigned short* values) {
  SemArg arg;
  arg.array = values;
  if (semctl(m_iSemId, 0, GETALL, arg) < 0) ThrowSem(__LINE__);
}

void CSem::RemoveSem() {
  if (semctl(m_iSemId, 0, IPC_RMID) < 0) ThrowSem(__LINE__);
}

bool CSem::Lock(int num, int op, int waitSeconds) {
  // The index must lie in 0..m_iSems-1; otherwise the call throws.
  if (num < 0 || num >= m_iSems) ThrowSem(__LINE__);
  struct sembuf sb;
  sb.sem_num = static_cast<unsigned short>(num);
  sb.sem_op = static_cast<short>(op);
  // waitSeconds only selects between a single try (0 gives IPC_NOWAIT) and the stored flags. No
  // timeout is measured here, unlike LockArea.
  sb.sem_flg = static_cast<short>(waitSeconds == 0 ? IPC_NOWAIT : m_nSemFlag);
  int rc = semop(m_iSemId, &sb, 1);
  // A no-wait attempt clears the stored flags, so flags set earlier by SetSemFlag no longer apply
  // to later calls.
  if (waitSeconds == 0) m_nSemFlag = 0;
  if (rc == 0) return true;
  // A busy or interrupted semaphore gives a plain false; any other error throws.
  if (errno == EAGAIN || errno == EINTR) return false;
  ThrowSem(__LINE__);
}

void CSem::Unlock(int num) {
  if (num < 0 || num >= m_iSems) ThrowSem(__LINE__);
  // Adds 1 to the one semaphore, using the stored flags.
  struct sembuf sb = {static_cast<unsigned short>(num), 1, static_cast<short>(m_nSemFlag)};
  if (semop(m_iSemId, &sb, 1) < 0) ThrowSem(__LINE__);
}

bool CSem::LockAll(int waitSeconds) {
  if (m_iSems <= 0) return false;
  short flags = static_cast<short>(waitSeconds == 0 ? IPC_NOWAIT : m_nSemFlag);
  std::vector<struct sembuf> ops(static_cast<size_t>(m_iSems));
  // All semaphores are decremented by 1 in a single semop, so either all of them are taken or none
  // is.
  for (int i = 0; i < m_iSems; ++i) ops[static_cast<size_t>(i)] = {static_cast<unsigned short>(i), -1, flags};
  int rc = semop(m_iSemId, ops.data(), ops.size());
  if (waitSeconds == 0) m_nSemFlag = 0;
  if (rc == 0) return true;
  if (errno == EAGAIN || errno == EINTR || errno == ETIMEDOUT) return false;
  ThrowSem(__LINE__);
}

void CSem::UnlockAll() {
  if (m_iSems <= 0) return;
  std::vector<struct sembuf> ops(static_cast<size_t>(m_iSems));
  for (int i = 0; i < m_iSems; ++i)
    ops[static_cast<size_t>(i)] = {static_cast<unsigned short>(i), 1, static_cast<short>(m_nSemFlag)};
  if (semop(m_iSemId, ops.data(), ops.size()) < 0) ThrowSem(__LINE__);
}

bool CSem::LockArea(int first, int end, int seconds) {
  // The range is half-open: first is included and end is excluded. A bad range returns false here,
  // but UnlockArea throws for one.
  if (first < 0 || first >= end || end > m_iSems) return false;
  time_t start = time(nullptr);
  int saved = m_nSemFlag;
  // A non-negative timeout polls with IPC_NOWAIT; a negative one blocks inside semop.
  int flags = seconds >= 0 ? (m_nSemFlag | IPC_NOWAIT) : m_nSemFlag;
  std::vector<struct sembuf> ops(static_cast<size_t>(end - first));
  for (int i = first; i < end; ++i)
    ops[static_cast<size_t>(i - first)] = {static_cast<unsigned short>(i), -1, static_cast<short>(flags)};
  for (;;) {
    if (semop(m_iSemId, ops.data(), ops.size()) == 0) {
      m_nSemFlag = saved;
      return true;
    }
    if (errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
      m_nSemFlag = saved;
      ThrowSem(__LINE__);
    }
    // Example: with seconds 3 it retries about once a second until three seconds have passed. With
    // seconds 0 it tries once and returns false if that try fails.
    if (seconds >= 0 && time(nullptr) - start >= seconds) {
      m_nSemFlag = saved;
      return false;
    }
    sleep(1);
  }
}

void CSem::UnlockArea(int first, int end) {
  if (first < 0 || first >= end || end > m_iSems) ThrowSem(__LINE__);
  std::vector<struct sembuf> ops(static_cast<size_t>(end - first));
  for (int i = first; i < end; ++i)
    ops[static_cast<size_t>(i - first)] = {static_cast<unsigned short>(i), 1, static_cast<short>(m_nSemFlag)};
  if (semop(m_iSemId, ops.data(), ops.size()) < 0) ThrowSem(__LINE__);
}

namespace {

// Reads count operations from the arguments: triples with their own flags, or pairs that take
// `flags`.
std::vector<struct sembuf> ReadOps(int count, va_list ap, bool withFlags, int flags) {
  // A non-positive count gives no operations. With withFlags each operation reads three ints
  // (number, change, flags); otherwise it reads two and uses flags.
  std::vector<struct sembuf> ops(static_cast<size_t>(count > 0 ? count : 0));
  for (auto& op : ops) {
    op.sem_num = static_cast<unsigned short>(va_arg(ap, int));
    op.sem_op = static_cast<short>(va_arg(ap, int));
    op.sem_flg = static_cast<short>(withFlags ? va_arg(ap, int) : flags);
  }
  return ops;
}

bool Perform(int semId, std::vector<struct sembuf>& ops) {
  // An empty list succeeds without calling semop.
  if (ops.empty() || semop(semId, ops.data(), ops.size()) == 0) return true;
  if (errno == EAGAIN || errno == EINTR) return false;
  ThrowSem(__LINE__);
}

}  // namespace

// The variadic arguments are count triples of semaphore number, change and flags.
bool CSem::SemOp(int count, ...) {
  va_list ap;
  va_start(ap, count);
  std::vector<struct sembuf> ops = ReadOps(count, ap, true, 0);
  va_end(ap);
  return Perform(m_iSemId, ops);
}

// Takes count pairs of number and change; every operation gets the flags stored by SetSemFlag.
bool CSem::SemOpWithUndo(int count, ...) {
  va_list ap;
  va_start(ap, count);
  std::vector<struct sembuf> ops = ReadOps(count, ap, false, m_nSemFlag);
  va_end(ap);
  return Perform(m_iSemId, ops);
}

void CSem::SetSemFlag(int flags) { m_nSemFlag = flags; }
int CSem::GetSemFlag() { return m_nSemFlag; }
bool CSem::IfCreate() { return m_bCreate; }
int CSem::Id() { return m_iSemId; }
key_t CSem::Key() { return m_tKey; }

/* ---- CFileLock ---- */

CFileLock::CFileLock(const char* path, int flags) : m_iFd(-1) {
  // O_CLOEXEC keeps the descriptor from being inherited by exec'd programs. Mode 0600 applies only
  // when flags include O_CREAT.
  m_iFd = path ? open(path, flags | O_CLOEXEC, 0600) : -1;
  if (m_iFd < 0) {
    // A null path sets EINVAL so that the thrown message has a cause. Any failure throws, so a
    // constructed object holds an open descriptor.
    if (!path) errno = EINVAL;
    ThrowLock(__LINE__);
  }
}

CFileLock::~CFileLock() {
  if (m_iFd >= 0) close(m_iFd);
}

namespace {

// Builds a zeroed lock record. Under POSIX, a len of 0 reaches to the end of the file however far
// it grows.
struct flock Record(int type, off_t start, off_t len, int whence) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = static_cast<short>(type);
  fl.l_whence = static_cast<short>(whence);
  fl.l_start = start;
  fl.l_len = len;
  return fl;
}

}  // namespace

bool CFileLock::Fcntl(int cmd, int type, off_t start, off_t len, int whence) {
  struct flock fl = Record(type, start, len, whence);
  // An F_SETLKW wait interrupted by a signal also yields false, so the caller may retry.
  if (fcntl(m_iFd, cmd, &fl) == 0) return true;
  // A non-waiting lock held elsewhere answers EACCES or EAGAIN: that is a refusal, not a fault.
  if (errno == EINTR || errno == EACCES || errno == EAGAIN) return false;
  ThrowLock(__LINE__);
}

pid_t CFileLock::GetLockOwner(int type, off_t start, off_t len, int whence) {
  struct flock fl = Record(type, start, len, whence);
  // F_GETLK only tests. The record comes back as F_UNLCK if the lock could be placed; otherwise it
  // describes a conflicting lock.
  if (fcntl(m_iFd, F_GETLK, &fl) < 0) ThrowLock(__LINE__);
  // -1 means the range is free; otherwise the result is the pid of a process whose lock conflicts.
  return fl.l_type == F_UNLCK ? -1 : fl.l_pid;
}

// These are non-waiting locks; the W variants below use F_SETLKW and block until the lock is
// granted.
bool CFileLock::ReadLock(off_t start, off_t len, int whence) { return Fcntl(F_SETLK, F_RDLCK, start, len, whence); }
bool CFileLock::WriteLock(off_t start, off_t len, int whence) { return Fcntl(F_SETLK, F_WRLCK, start, len, whence); }
bool CFileLock::ReadLockW(off_t start, off_t len, int whence) { return Fcntl(F_SETLKW, F_RDLCK, start, len, whence); }
bool CFileLock::WriteLockW(off_t start, off_t len, int whence) { return Fcntl(F_SETLKW, F_WRLCK, start, len, whence); }
// Unlocking uses F_SETLK with F_UNLCK over the same range.
bool CFileLock::Unlock(off_t start, off_t len, int whence) { return Fcntl(F_SETLK, F_UNLCK, start, len, whence); }
pid_t CFileLock::GetReadLockOwner(off_t start, off_t len, int whence) {
  return GetLockOwner(F_RDLCK, start, len, whence);
}
pid_t CFileLock::GetWriteLockOwner(off_t start, off_t len, int whence) {
  return GetLockOwner(F_WRLCK, start, len, whence);
}

ssize_t CFileLock::Read(void* buffer, size_t count) {
  ssize_t n;
  // Retries only on EINTR. A short count, or -1 with any other errno, goes back to the caller.
  do n = read(m_iFd, buffer, count);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t CFileLock::Write(const void* buffer, size_t count) {
  ssize_t n;
  do n = write(m_iFd, buffer, count);
  while (n < 0 && errno == EINTR);
  return n;
}

// The raw descriptor stays owned by the object and is closed by the destructor.
int CFileLock::Handle() { return m_iFd; }
