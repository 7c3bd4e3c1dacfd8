/*
 * Checks both lock kinds between real processes and between objects of one process. Forked
 * children take locks and exchange single bytes with the test over pipes, which fixes the order of
 * the steps without relying on sleeps in most tests. The fixture's temporary root supplies the key
 * path, and raw semget lookups show whether a set exists at a given moment. The last test lets
 * eight processes race and measures through shared memory how many ever held the lock together.
 */
#include "util/inter_process_lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "testing/temp_root.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The numbers the installers use.
constexpr int32_t kSingleInstance = 36875944;
constexpr int32_t kNevLock = 1133816989;
constexpr int32_t kHubInstall = 19791198;

// A forked child that runs body and exits with its result. It reports to the
// parent through a pipe: Tell() in the child, Hear() in the parent.
class Child {
 public:
  explicit Child(const std::function<int(Child&)>& body) {
    if (pipe(up_) != 0 || pipe(down_) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(up_[0]);
      close(down_[1]);
      // Exit code 100 marks a body that threw, so it differs from the 0 and 1 the bodies return.
      int rc = 100;
      try {
        rc = body(*this);
      } catch (...) {
      }
      // _exit ends the child without running the exit handlers and static destructors inherited
      // from the test process. Locks local to the body are already destroyed by then, because the
      // body has returned.
      _exit(rc);
    }
    // Unless the parent drops its copy of the write end, Hear() would block forever on a child
    // that exited silently, instead of reaching end of file and returning 0.
    close(up_[1]);
    close(down_[0]);
  }
  // Ends a child that is still running when a test leaves early, for example after a failed
  // ASSERT. The reaped_ flag keeps the signal from going to a process id that has already been
  // collected.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(up_[0]);
    close(down_[1]);
  }
  // Child side.
  void Tell(char c) { (void)!write(up_[1], &c, 1); }
  char AwaitGo() {
    char c = 0;
    return read(down_[0], &c, 1) == 1 ? c : 0;
  }
  // Parent side.
  char Hear() {
    char c = 0;
    return read(up_[0], &c, 1) == 1 ? c : 0;
  }
  void Go(char c = 'g') { (void)!write(down_[1], &c, 1); }
  void Kill() { kill(pid_, SIGKILL); }
  // Returns the exit code, or the negated signal number, so a child ended by SIGKILL gives -9.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int up_[2] = {-1, -1};
  int down_[2] = {-1, -1};
};

// Looks the set up without creating it, so asking does not change what the test observes. A
// missing path and a missing set both give -1.
int SetOf(const std::string& path, int32_t number) {
  key_t key = ftok(path.c_str(), number);
  return key == -1 ? -1 : semget(key, 0, 0);
}

class InterProcessLockTest : public ::testing::Test {
 protected:
  int Set(int32_t number) const { return SetOf(root_.ipcKeyPath(), number); }
  testing_support::TempRoot root_;
};

TEST_F(InterProcessLockTest, LockHeldByAnotherProcessIsFreedWhenItIsKilled) {
  Child holder([](Child& self) {
    InterProcessLock lock(kSingleInstance);
    self.Tell(lock.TryAcquire() ? 'y' : 'n');
    // Keeps the lock held until the kill. SIGKILL runs no destructor, so only the kernel's undo of
    // the semaphore change can return the unit.
    pause();
    return 0;
  });
  ASSERT_EQ(holder.Hear(), 'y');
  EXPECT_TRUE(isInterProcessLockBusy(kSingleInstance));
  InterProcessLock mine(kSingleInstance);
  EXPECT_FALSE(mine.TryAcquire());
  EXPECT_FALSE(mine.IsHeld());
  holder.Kill();
  // The kernel applies the semaphore undo while the process exits, so once the child is reaped its
  // unit is back and the probe cannot run too early.
  holder.Wait();
  EXPECT_FALSE(isInterProcessLockBusy(kSingleInstance));
  EXPECT_TRUE(mine.TryAcquire());
}

TEST_F(InterProcessLockTest, ReleaseLetsTheOtherProcessIn) {
  InterProcessLock mine(kNevLock);
  ASSERT_TRUE(mine.TryAcquire());
  // The child tries once while the parent holds the unit and again only after Go(), which is sent
  // after the release. That order makes 'n' and then 'y' the only correct answers.
  Child other([](Child& self) {
    InterProcessLock lock(kNevLock);
    self.Tell(lock.TryAcquire() ? 'y' : 'n');
    self.AwaitGo();
    self.Tell(lock.TryAcquire() ? 'y' : 'n');
    return 0;
  });
  EXPECT_EQ(other.Hear(), 'n');
  EXPECT_TRUE(mine.Release());
  // The second call must not add a unit: the value would rise from 1 to 2 and let two holders in.
  EXPECT_TRUE(mine.Release()) << "releasing what is not held is fine";
  other.Go();
  EXPECT_EQ(other.Hear(), 'y');
  EXPECT_EQ(other.Wait(), 0);
}

TEST_F(InterProcessLockTest, ObjectsOfOneProcessExcludeEachOtherAndHoldOneUnitEach) {
  // Two units for three objects: a takes 2 to 1, and its repeated take changes nothing. b takes 1
  // to 0, so c fails until a's release brings the value back to 1.
  InterProcessLock a(kHubInstall, 2), b(kHubInstall, 2), c(kHubInstall, 2);
  EXPECT_TRUE(a.TryAcquire());
  EXPECT_TRUE(a.TryAcquire()) << "a second take by the holder keeps its one unit";
  EXPECT_EQ(a.FreeUnits(), 1);
  EXPECT_TRUE(b.TryAcquire());
  EXPECT_FALSE(c.TryAcquire());
  EXPECT_TRUE(a.Release());
  EXPECT_TRUE(c.TryAcquire());
}

TEST_F(InterProcessLockTest, CountingProbeSeesAnyTakenUnit) {
  EXPECT_FALSE(isInterProcessLockBusy(kHubInstall, 255));
  {
    InterProcessLock lock(kHubInstall, 255);
    ASSERT_TRUE(lock.TryAcquire());
    EXPECT_EQ(lock.FreeUnits(), 254);
    EXPECT_TRUE(isInterProcessLockBusy(kHubInstall, 255));
    ASSERT_TRUE(lock.Release());
    // The probe joins the set that lock still uses, so when it leaves, the user count drops from 2
    // to 1 and the set stays.
    EXPECT_FALSE(isInterProcessLockBusy(kHubInstall, 255));
  }
}

TEST_F(InterProcessLockTest, SetLivesAsLongAsItsUsers) {
  // The probe makes the set and removes it again.
  EXPECT_FALSE(isInterProcessLockBusy(kSingleInstance));
  EXPECT_EQ(Set(kSingleInstance), -1);
  auto first = std::make_unique<InterProcessLock>(kSingleInstance);
  auto second = std::make_unique<InterProcessLock>(kSingleInstance);
  ASSERT_TRUE(first->TryAcquire());
  EXPECT_NE(Set(kSingleInstance), -1);
  // Destroying the first object returns its unit and lowers the user count from 2 to 1. The second
  // reset brings it to 0, and only then does the set disappear.
  first.reset();
  EXPECT_NE(Set(kSingleInstance), -1) << "removed while a user is left";
  EXPECT_TRUE(second->TryAcquire()) << "the unit of a destroyed holder is back";
  second.reset();
  EXPECT_EQ(Set(kSingleInstance), -1);
}

TEST_F(InterProcessLockTest, PathKindsGiveSeparateLocks) {
  std::string own = root_.dir() + "/own-lock-file";
  // Kept, so that the file made for `own` cannot reuse its inode (and key).
  testing_support::WriteFile(root_.ipcKeyPath() + "/named", "");
  // Each lock has a single unit, so all three can be taken together only if the folder, the file
  // in it and the separate file lead to different sets.
  InterProcessLock plain(kSingleInstance);
  InterProcessLock named(kSingleInstance, 1, 0, "named");
  InterProcessLock whole(kSingleInstance, 1, 2, own);
  ASSERT_TRUE(plain.TryAcquire());
  EXPECT_TRUE(named.TryAcquire());
  EXPECT_TRUE(whole.TryAcquire());
  // A path made only to key the set is removed again.
  EXPECT_NE(access(own.c_str(), F_OK), 0);
  EXPECT_EQ(access((root_.ipcKeyPath() + "/named").c_str(), F_OK), 0);
  // Without a path nothing can attach.
  InterProcessLock none(kSingleInstance, 1, 2, "");
  EXPECT_FALSE(none.IsAttached());
  EXPECT_FALSE(none.TryAcquire());
  // A probe that cannot attach answers busy, even though nobody holds anything.
  EXPECT_TRUE(isInterProcessLockBusy(kSingleInstance, 1, 2, ""));
}

TEST_F(InterProcessLockTest, SetLeftUninitialisedByADeadCreatorIsTakenOverAfterTheWait) {
  root_.Set("ipc_lock_init_wait_ms", "50");
  key_t key = ftok(root_.ipcKeyPath().c_str(), kSingleInstance);
  // A bare semget without any semop leaves the set as a creator would that died before its first
  // change.
  ASSERT_NE(semget(key, 2, IPC_CREAT | IPC_EXCL | 0666), -1);
  // The clock starts before the constructor because attaching, not TryAcquire, is where the wait
  // takes place.
  auto start = Clock::now();
  InterProcessLock lock(kSingleInstance);
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_TRUE(lock.TryAcquire());
}

TEST_F(InterProcessLockTest, SetRemovedWhileJoiningIsLookedUpAgain) {
  // The creator stays between creating and initialising long enough for the
  // set to be removed under the probe that waits on it.
  root_.Set("ipc_lock_create_delay_ms", "300");
  Child creator([](Child&) {
    InterProcessLock lock(kSingleInstance);
    return 0;
  });
  auto deadline = Clock::now() + 5s;
  // Polls until the child's set shows up, for at most 5 seconds, so the removal below hits a set
  // that really exists.
  int id = -1;
  while ((id = Set(kSingleInstance)) == -1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_NE(id, -1);
  // The 50 ms let the probe below start waiting on the set, and still fall well inside the
  // creator's 300 ms delay.
  std::thread remover([id] {
    std::this_thread::sleep_for(50ms);
    semctl(id, 0, IPC_RMID);
  });
  // The set goes away under this probe, which must look it up again and report a free lock rather
  // than give up and answer busy.
  EXPECT_FALSE(isInterProcessLockBusy(kSingleInstance));
  remover.join();
  // The creator loses its set as well and must still finish normally.
  EXPECT_EQ(creator.Wait(), 0);
}

TEST_F(InterProcessLockTest, SimpleLockProbeNeverCreatesAndSetStays) {
  EXPECT_FALSE(isSimpleLockHeld(kSingleInstance));
  EXPECT_EQ(Set(kSingleInstance), -1);
  {
    SimpleInterProcessLock lock(kSingleInstance);
    EXPECT_TRUE(lock.Release()) << "nothing held";
    ASSERT_TRUE(lock.TryAcquire());
    EXPECT_TRUE(lock.TryAcquire());
    EXPECT_TRUE(isSimpleLockHeld(kSingleInstance));
    // This second object fails while the first holds the unit, then succeeds after the release. It
    // still holds the unit at the end of the block, so its destructor has to give it back.
    SimpleInterProcessLock other(kSingleInstance);
    EXPECT_FALSE(other.TryAcquire());
    EXPECT_TRUE(lock.Release());
    EXPECT_FALSE(isSimpleLockHeld(kSingleInstance));
    EXPECT_TRUE(other.TryAcquire());
  }
  // The set outlives both objects, with its value back at 1, so the probe finds it and reports it
  // free.
  EXPECT_NE(Set(kSingleInstance), -1);
  EXPECT_FALSE(isSimpleLockHeld(kSingleInstance));
}

TEST_F(InterProcessLockTest, SimpleLockOfAKilledProcessIsFree) {
  Child holder([](Child& self) {
    SimpleInterProcessLock lock(kNevLock);
    self.Tell(lock.TryAcquire() ? 'y' : 'n');
    pause();
    return 0;
  });
  ASSERT_EQ(holder.Hear(), 'y');
  EXPECT_TRUE(isSimpleLockHeld(kNevLock));
  SimpleInterProcessLock mine(kNevLock);
  EXPECT_FALSE(mine.TryAcquire());
  // As with the counting lock, no destructor runs in the child, so the free unit seen below comes
  // from SEM_UNDO alone.
  holder.Kill();
  holder.Wait();
  EXPECT_FALSE(isSimpleLockHeld(kNevLock));
  EXPECT_TRUE(mine.TryAcquire());
}

TEST_F(InterProcessLockTest, KeyPathSettingSeparatesKeySpaces) {
  InterProcessLock here(kSingleInstance);
  ASSERT_TRUE(here.TryAcquire());
  testing_support::TempRoot other;  // switches the settings to its own key path
  // The first lock is still held under the old key path, so a probe that ended up at the same set
  // would answer busy.
  EXPECT_FALSE(isInterProcessLockBusy(kSingleInstance));
  InterProcessLock there(kSingleInstance);
  EXPECT_TRUE(there.TryAcquire());
}

// Many processes start at once on a lock nobody has made yet; the creator
// waits between creating and initialising the set, so the others always find
// it half made.
TEST_F(InterProcessLockTest, RacingProcessesHoldOneAtATime) {
  root_.Set("ipc_lock_create_delay_ms", "50");
  struct Shared {
    std::atomic<int> holders;
    std::atomic<int> maxHolders;
    std::atomic<int> done;
  };
  for (bool simple : {false, true}) {
    SCOPED_TRACE(simple ? "single-unit lock" : "counting lock");
    // A shared anonymous mapping stays common to parent and children after fork, whereas ordinary
    // memory would give each process its own copy of the counters.
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    new (shared) Shared{};
    auto body = [shared, simple](Child& self) {
      // Waiting for the go byte holds every child back until all eight are forked, so that they
      // really compete.
      self.AwaitGo();
      auto hold = [shared] {
        int now = ++shared->holders;
        int seen = shared->maxHolders;
        // Raises the recorded maximum to now. A failed exchange reloads seen, and the loop ends
        // once another process has stored an equal or higher number.
        while (now > seen && !shared->maxHolders.compare_exchange_weak(seen, now)) {
        }
        // Holding for 20 ms gives a wrongly admitted second process time to show up as 2 in
        // holders.
        std::this_thread::sleep_for(20ms);
        --shared->holders;
      };
      auto deadline = Clock::now() + 20s;
      if (simple) {
        SimpleInterProcessLock lock(kHubInstall);
        while (!lock.TryAcquire()) {
          // Giving up after 20 seconds returns 1, which the parent sees as a failed exit code
          // instead of hanging.
          if (Clock::now() > deadline) return 1;
          std::this_thread::sleep_for(200us);
        }
        hold();
        lock.Release();
      } else {
        // Constructed outside the loop, so the object stays counted as a user of the set between
        // its attempts.
        InterProcessLock lock(kHubInstall);
        while (!lock.TryAcquire()) {
          if (Clock::now() > deadline) return 1;
          std::this_thread::sleep_for(200us);
        }
        hold();
        lock.Release();
      }
      ++shared->done;
      return 0;
    };
    constexpr int kProcesses = 8;
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kProcesses; ++i) children.push_back(std::make_unique<Child>(body));
    for (auto& c : children) c->Go();
    for (auto& c : children) EXPECT_EQ(c->Wait(), 0);
    EXPECT_EQ(shared->done.load(), kProcesses);
    // Exactly 1 is expected: 0 would mean that nobody got in, and 2 or more that holders
    // overlapped.
    EXPECT_EQ(shared->maxHolders.load(), 1);
    munmap(shared, sizeof(Shared));
  }
}

}  // namespace
