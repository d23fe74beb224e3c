// CSem and CFileLock with real processes, and the exception family's stream output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>
#include <sstream>
#include <string>

#include "lbmapi.h"

namespace {

// Runs fn in a child process; its return value is the child's exit status. The child never
// returns into the test framework.
pid_t Spawn(const std::function<int()>& fn) {
  // If fn throws, the child exits with 100. _exit skips destructors and atexit handlers inherited
  // from the test process.
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = fn();
    } catch (...) {
      rc = 100;
    }
    _exit(rc);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// A semaphore set on a key of this test process, removed at the end.
struct SemFixture : ::testing::Test {
  // The low 24 bits of the pid go into the key, so pid 1234 gives 0x5E0004D2 and concurrent test
  // processes get different keys.
  key_t key = static_cast<key_t>(0x5E000000 | (getpid() & 0xffffff));
  std::unique_ptr<CSem> sem;
  void Make(int n) {
    sem.reset(new CSem(key, n, 0600));
    // Asserts that this process, not some earlier leftover, created the set.
    ASSERT_TRUE(sem->IfCreate());
  }
  void TearDown() override {
    if (sem) sem->RemoveSem();
  }
};

TEST_F(SemFixture, SecondProcessGetsTheSameSet) {
  Make(2);
  int id = sem->Id();
  pid_t child = Spawn([&] {
    CSem other(key, 2, 0600);
    // A second opener of the same key must not create anything. It must see the same id and key.
    return !other.IfCreate() && other.Id() == id && other.Key() == key ? 0 : 1;
  });
  EXPECT_EQ(Wait(child), 0);
}

TEST_F(SemFixture, ProcessesRacingToCreateTheSameKeyGetOneCreator) {
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  auto* ids =
      static_cast<int*>(mmap(nullptr, 4 * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(ids, MAP_FAILED);
  std::vector<pid_t> kids;
  for (int k = 0; k < 4; ++k) {
    kids.push_back(Spawn([&, k] {
      close(gate[1]);
      char c;
      // read returns 0 only after every write end is closed. Each child closes its copy, and the
      // parent's close releases them all at once.
      if (read(gate[0], &c, 1) != 0) return 3;  // released together when the parent closes its end
      CSem s(key, 1, 0600);
      ids[k] = s.Id();
      // The creator exits with 1, so summing the exit codes counts the creators.
      return s.IfCreate() ? 1 : 0;
    }));
  }
  close(gate[0]);
  close(gate[1]);
  int creators = 0;
  for (pid_t k : kids) {
    int rc = Wait(k);
    ASSERT_TRUE(rc == 0 || rc == 1) << rc;
    creators += rc;
  }
  EXPECT_EQ(creators, 1);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(ids[k], ids[0]);
  // The set was made by a child, so the fixture is given a handle to remove it.
  sem.reset(new CSem(key, 1, 0600));  // removed by the fixture
  munmap(ids, 4 * sizeof(int));
}

TEST_F(SemFixture, ValuesAndArgumentErrors) {
  Make(2);
  sem->InitSem(3);
  EXPECT_EQ(sem->GetValue(0), 3);
  // SetAll takes a count first, followed by that many values.
  sem->SetAll(2, 4, 5);
  unsigned short all[2];
  sem->GetAll(all);
  EXPECT_EQ(all[0], 4);
  EXPECT_EQ(all[1], 5);
  sem->SetValue(1, 9);
  EXPECT_EQ(sem->GetValue(1), 9);
  try {
    // A count of 3 on a two-semaphore set is refused with "argument error." from "sem".
    sem->SetAll(3, 1, 2, 3);
    FAIL() << "no exception";
  } catch (const CSemException& e) {
    EXPECT_STREQ(e.m_strErrorMsg, "argument error.");
    EXPECT_STREQ(e.m_strFile, "sem");
  }
  // Out-of-range indexes make Lock, Unlock and UnlockArea throw. LockArea with a range that is too
  // wide answers false instead.
  EXPECT_THROW(sem->Lock(2), CSemException);
  EXPECT_THROW(sem->Unlock(-1), CSemException);
  EXPECT_THROW(sem->UnlockArea(1, 1), CSemException);
  EXPECT_FALSE(sem->LockArea(1, 3, 0));
}

TEST_F(SemFixture, NoWaitAttemptFailsAtOnceAndABlockingOneWaitsForTheRelease) {
  Make(1);
  sem->InitSem(0);
  // Semaphore 0 holds 0 and the last argument is 0, so the attempt fails at once without waiting.
  EXPECT_FALSE(sem->Lock(0, -1, 0));
  EXPECT_EQ(sem->GetSemFlag(), 0);
  pid_t child = Spawn([&] {
    usleep(200 * 1000);
    CSem other(key, 1, 0600);
    other.Unlock(0);
    return 0;
  });
  EXPECT_TRUE(sem->Lock(0, -1, 5));  // the number is not a time limit: this blocks
  EXPECT_EQ(Wait(child), 0);
  EXPECT_EQ(sem->GetValue(0), 0);
}

TEST_F(SemFixture, LockAreaGivesUpAfterItsTimeAndWaitsWithoutOne) {
  Make(3);
  sem->SetAll(3, 1, 0, 1);  // semaphore 1 is held elsewhere
  time_t start = time(nullptr);
  // The timed attempt gives up after at least a second. Semaphore 0 is still 1, so nothing was
  // taken.
  EXPECT_FALSE(sem->LockArea(0, 2, 1));
  EXPECT_GE(time(nullptr) - start, 1);
  EXPECT_EQ(sem->GetValue(0), 1);  // all or nothing
  pid_t child = Spawn([&] {
    usleep(300 * 1000);
    CSem other(key, 3, 0600);
    other.UnlockArea(1, 2);
    return 0;
  });
  // -1 waits with no time limit, until the child's release.
  EXPECT_TRUE(sem->LockArea(0, 2, -1));
  EXPECT_EQ(Wait(child), 0);
  EXPECT_EQ(sem->GetValue(0), 0);
  EXPECT_EQ(sem->GetValue(1), 0);
  sem->UnlockArea(0, 2);
  EXPECT_TRUE(sem->LockAll(0));
  sem->UnlockAll();
}

TEST_F(SemFixture, ProcessesRacingForTheSetLoseNoUpdate) {
  Make(1);
  sem->InitSem(1);
  auto* counter =
      static_cast<int*>(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counter, MAP_FAILED);
  *counter = 0;
  const int kChildren = 3, kRounds = 300;
  std::vector<pid_t> kids;
  for (int k = 0; k < kChildren; ++k) {
    kids.push_back(Spawn([&] {
      CSem s(key, 1, 0600);
      for (int i = 0; i < kRounds; ++i) {
        // The counter update is guarded the same way as the work-area counter, and the yield
        // widens the race window.
        if (!s.Lock(0)) return 1;
        int v = *counter;
        sched_yield();
        *counter = v + 1;
        s.Unlock(0);
      }
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(Wait(k), 0);
  EXPECT_EQ(*counter, kChildren * kRounds);
  munmap(counter, sizeof(int));
}

TEST_F(SemFixture, UndoRestoresWhatADeadProcessHeld) {
  Make(2);
  sem->SetAll(2, 1, 1);
  pid_t child = Spawn([&] {
    CSem s(key, 2, 0600);
    // With SEM_UNDO, the operations the child took are reversed when it exits, so the parent sees
    // both values back at 1.
    s.SetSemFlag(SEM_UNDO);
    return s.SemOpWithUndo(2, 0, -1, 1, -1) && s.GetValue(0) == 0 ? 0 : 1;
  });
  EXPECT_EQ(Wait(child), 0);
  EXPECT_EQ(sem->GetValue(0), 1);
  EXPECT_EQ(sem->GetValue(1), 1);
  // The first no-wait take drops the value from 1 to 0. The second finds 0 and fails.
  EXPECT_TRUE(sem->SemOp(1, 0, -1, IPC_NOWAIT));
  EXPECT_FALSE(sem->SemOp(1, 0, -1, IPC_NOWAIT));
}

struct FileLockFixture : ::testing::Test {
  std::string path;
  void SetUp() override {
    // mkstemp gives a unique file. It is closed here, and each CFileLock reopens it by path.
    char tmpl[] = "/tmp/lbmapi_lock_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
  }
  void TearDown() override { unlink(path.c_str()); }
};

TEST_F(FileLockFixture, OwnerAndConflictsAcrossProcesses) {
  CFileLock lock(path.c_str(), O_RDWR);
  // -1 means no other process holds a conflicting lock.
  EXPECT_EQ(lock.GetLockOwner(F_WRLCK, 0, 10, SEEK_SET), -1);
  ASSERT_TRUE(lock.WriteLock(0, 10, SEEK_SET));
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t me = getpid();
  pid_t child = Spawn([&] {
    CFileLock other(path.c_str(), O_RDWR);
    // The parent's pid owns [0,10), so a write lock at 0 fails. A read lock on [10,15) lies
    // outside that region and succeeds.
    if (other.GetWriteLockOwner(5, 1, SEEK_SET) != me) return 1;
    if (other.WriteLock(0, 1, SEEK_SET)) return 2;
    if (!other.ReadLock(10, 5, SEEK_SET)) return 3;  // outside the parent's region
    char c = 'r';
    if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1) return 4;
    if (!other.WriteLockW(0, 10, SEEK_SET)) return 5;  // waits for the release
    return other.GetReadLockOwner(0, 10, SEEK_SET) == -1 ? 0 : 6;
  });
  char c;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  // The child's lock at 12 is a read lock, so it blocks only writers.
  EXPECT_EQ(lock.GetReadLockOwner(12, 1, SEEK_SET), -1);  // a read lock does not block readers
  EXPECT_EQ(lock.GetWriteLockOwner(12, 1, SEEK_SET), child);
  EXPECT_EQ(write(toChild[1], "g", 1), 1);
  // The release lets the child's waiting WriteLockW go ahead.
  ASSERT_TRUE(lock.Unlock(0, 10, SEEK_SET));
  EXPECT_EQ(Wait(child), 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
  EXPECT_EQ(lock.Write("data", 4), 4);
  EXPECT_GE(lock.Handle(), 0);
}

TEST(FileLock, OpenFailureThrows) {
  try {
    CFileLock lock("/nonexistent-dir/x", O_RDWR);
    FAIL() << "no exception";
  } catch (const CFileLockException& e) {
    EXPECT_STREQ(e.m_strFile, "filelock");
    // An open failure carries errno 32767, and its message includes the system's error text.
    EXPECT_EQ(e.ErrorNo(), 32767);
    EXPECT_NE(std::string(e.m_strErrorMsg).find("No such file"), std::string::npos);
  }
}

TEST(Exceptions, StreamOutput) {
  // The number prints only when given explicitly. The bracketed file and line are left out when
  // the file is empty or the line is 32767, and null strings print nothing.
  struct Case {
    CBaseException e;
    const char* text;
  } cases[] = {
      {CBaseException(5, "msg", "sem", 12), "5:msg [sem:12]"},
      {CBaseException("msg", "", 12), "msg"},
      {CBaseException("msg", "sem", 32767), "msg"},
      {CBaseException(nullptr, nullptr, 1), ""},
      {CSemException("boom", "sem", 7), "boom [sem:7]"},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    os << c.e;
    EXPECT_EQ(os.str(), c.text);
  }
  // A 300-character message is cut to 255 characters.
  CLBMException e(100, 2, std::string(300, 'm').c_str());
  EXPECT_EQ(std::strlen(e.ErrorMsg()), 255u);
}

}  // namespace
