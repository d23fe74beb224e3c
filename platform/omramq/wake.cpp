// The shared wake-up page of an SQLite queue file.
//
// One 4 KiB page mapped by every process that opens the file: a robust process-shared mutex
// that write transactions take (a writer waiting for another is woken by the kernel when the
// lock is free, instead of sleeping and retrying inside SQLite), and an array of counters,
// one per hash of a queue name. A putter bumps its queue's counter after its commit and wakes
// the futex waiters on it; a getter reads the counter before it looks at the queue and, finding
// nothing, sleeps on the counter while it still has the value read. A put between the look and
// the sleep has changed the counter, so the sleep returns at once: no put is missed. Two queues
// that share a counter only wake each other for a look that finds nothing.
//
// The page is initialised under an flock by the first process that finds it without its mark;
// a process that dies while it holds the writers' lock hands it on (EOWNERDEAD) and the next
// holder marks it consistent: SQLite itself rolls back what the dead writer left half done.
#include "wake.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

namespace omramq {

namespace {
constexpr uint32_t kMagic = 0x4F4D574B;  // "OMWK"
constexpr size_t kPageSize = 4096;
constexpr size_t kBells = 960;

long Futex(uint32_t* addr, int op, uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, addr, op, val, ts, nullptr, 0);
}
}  // namespace

struct WakePage::Page {
  uint32_t magic;
  uint32_t version;
  pthread_mutex_t writer;
  alignas(64) uint32_t bells[kBells];
};

WakePage::~WakePage() {
  if (page_) munmap(page_, kPageSize);
}

bool WakePage::Open(const std::string& dbPath, int fileMode) {
  static_assert(sizeof(Page) <= kPageSize, "the wake page is one page");
  std::string path = dbPath + "-wake";
  struct stat db;
  if (stat(dbPath.c_str(), &db) != 0) return false;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fileMode);
  if (fd < 0) return false;
  bool ok = false;
  struct stat st;
  int rc;
  do rc = flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  // A page is used only when it is the queue file's owner's and nobody may write it who may not
  // write the queue file: anyone else could hold the writers' lock or wake nobody.
  bool trusted = rc == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == db.st_uid &&
                 (st.st_mode & 0777 & ~(db.st_mode | static_cast<mode_t>(fileMode))) == 0;
  if (trusted) {
    bool sized = st.st_size >= static_cast<off_t>(kPageSize);
    if (!sized) {
      fchmod(fd, static_cast<mode_t>(fileMode & 0777));  // a new page: the queue file's mode, not the umask's
      sized = ftruncate(fd, kPageSize) == 0;
    }
    void* p = sized ? mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (p != MAP_FAILED) {
      auto* page = static_cast<Page*>(p);
      if (__atomic_load_n(&page->magic, __ATOMIC_ACQUIRE) != kMagic) {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&page->writer, &a);
        pthread_mutexattr_destroy(&a);
        page->version = 1;
        __atomic_store_n(&page->magic, kMagic, __ATOMIC_RELEASE);
      }
      page_ = page;
      ok = true;
    }
  }
  // Unlocked by hand: the mapping keeps the open file (and with it an flock) alive.
  if (rc == 0) flock(fd, LOCK_UN);
  close(fd);
  return ok;
}

uint32_t* WakePage::Bell(const std::string& queue) const {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : queue) h = (h ^ c) * 16777619u;
  return &page_->bells[h % kBells];
}

uint32_t WakePage::Token(const std::string& queue) const {
  return page_ ? __atomic_load_n(Bell(queue), __ATOMIC_ACQUIRE) : 0;
}

void WakePage::Wait(const std::string& queue, uint32_t token, int ms) const {
  if (ms <= 0) return;
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  if (!page_) {
    nanosleep(&ts, nullptr);
    return;
  }
  Futex(Bell(queue), FUTEX_WAIT, token, &ts);  // EAGAIN at once when the counter moved
}

void WakePage::Ring(const std::string& queue) const {
  if (!page_) return;
  uint32_t* b = Bell(queue);
  __atomic_add_fetch(b, 1, __ATOMIC_SEQ_CST);
  Futex(b, FUTEX_WAKE, INT_MAX, nullptr);
}

void WakePage::RingAll() const {
  if (!page_) return;
  for (uint32_t& b : page_->bells) {
    __atomic_add_fetch(&b, 1, __ATOMIC_SEQ_CST);
    Futex(&b, FUTEX_WAKE, INT_MAX, nullptr);
  }
}

bool WakePage::LockWriter() const {
  if (!page_) return false;
  int rc = pthread_mutex_lock(&page_->writer);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&page_->writer);
    return true;
  }
  return rc == 0;
}

void WakePage::UnlockWriter() const { pthread_mutex_unlock(&page_->writer); }

}  // namespace omramq
