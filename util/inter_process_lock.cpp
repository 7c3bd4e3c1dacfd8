/*
 * Builds locks that never wait for a unit, using System V semaphores keyed by ftok. The counting
 * lock keeps two semaphores in one set, one for free units and one for attached objects. Its
 * constructor joins the set, TryAcquire and Release move one unit, and the destructor returns a
 * held unit before leaving and removes the set once the user count reads 0. The single-unit lock
 * finds its one-semaphore set when first taken. Both look the set up again, a bounded number of
 * times, if it vanishes during a take.
 */
#include "util/inter_process_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/settings.h"
#include "util/path_utils.h"
#include "util/semaphore_set.h"

namespace {

// How often a set is looked up again after it vanished under us.
constexpr int kLookups = 64;

bool SetWentAway(int err) { return TeskUtils::SemaphoreSetWentAway(err); }

int FindOrCreate(key_t key, int nsems, int semnum, int value) {
  TeskUtils::SemaphoreSetOptions options;
  options.count = nsems;
  options.initialSemaphore = semnum;
  options.initialValue = value;
  options.initWaitMs = platform::Settings::Get().Int("ipc_lock_init_wait_ms", 1000);
  return TeskUtils::FindOrCreateSemaphoreSet(key, options);
}

// Returns false with errno set by semop, which the callers read straight afterwards to tell a
// vanished set from a unit that is taken.
bool Change(int semid, uint16_t semnum, short delta, short flags) {
  sembuf op{};
  op.sem_num = semnum;
  op.sem_op = delta;
  op.sem_flg = flags;
  return semop(semid, &op, 1) == 0;
}

std::string BuildPath(int pathKind, const std::string& name) {
  std::string path;
  if (pathKind == 0) {
    path = platform::IpcKeyPath();
  } else if (pathKind == 1) {
    PathUtils::GetSpecialFolderPath(9, path);
  } else {
    return name;
  }
  if (!name.empty()) path += "/" + name;
  return path;
}

}  // namespace

InterProcessLock::InterProcessLock(int32_t keyId, int32_t initialValue, int pathKind,
                                   const std::string& name, bool lockIsSecond)
    : keyId_(keyId),
      initialValue_(initialValue),
      path_(BuildPath(pathKind, name)),
      lockSemNum_(lockIsSecond ? 1 : 0),
      userSemNum_(lockIsSecond ? 0 : 1) {
  if (path_.empty()) return;
  bool madeFile = false;
  struct stat st;
  if (lstat(path_.c_str(), &st) != 0 && errno == ENOENT) {
    // ftok needs an existing file. O_EXCL makes madeFile true only for a file created right here,
    // so one that was there before is never unlinked below.
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      madeFile = true;
    }
  }
  Attach();
  if (madeFile) unlink(path_.c_str());
}

bool InterProcessLock::Attach() {
  if (semid_ != -1) return true;
  if (path_.empty()) return false;
  key_t key = ftok(path_.c_str(), keyId_);
  if (key == -1) return false;
  for (int i = 0; i < kLookups; ++i) {
    int id = FindOrCreate(key, 2, lockSemNum_, initialValue_);
    if (id < 0) return false;
    // The creator's first semop; it also marks the set initialised.
    if (Change(id, userSemNum_, 1, SEM_UNDO)) {
      semid_ = id;
      return true;
    }
    if (!SetWentAway(errno)) return false;
  }
  return false;
}

bool InterProcessLock::TryAcquire() {
  // One object holds at most one unit; a second take would leak it.
  if (held_) return true;
  for (int i = 0; i < kLookups; ++i) {
    if (!Attach()) return false;
    // With an initial value of 2, two takes bring the semaphore from 2 to 0, and a third fails at
    // once because of IPC_NOWAIT.
    if (Change(semid_, lockSemNum_, -1, IPC_NOWAIT | SEM_UNDO)) {
      held_ = true;
      return true;
    }
    if (!SetWentAway(errno)) return false;
    // Removed by its last user meanwhile; our count went with it.
    Detach();
  }
  return false;
}

bool InterProcessLock::Release() {
  if (!held_) return true;
  // The +1 also carries SEM_UNDO so that it cancels the adjustment left by the take; otherwise the
  // kernel would give the unit back a second time at process exit.
  if (semid_ != -1 && !Change(semid_, lockSemNum_, 1, SEM_UNDO)) return false;
  held_ = false;
  return true;
}

int InterProcessLock::FreeUnits() const {
  if (semid_ == -1) return -1;
  return semctl(semid_, lockSemNum_, GETVAL);
}

InterProcessLock::~InterProcessLock() {
  if (held_) {
    if (semid_ == -1 || Change(semid_, lockSemNum_, 1, SEM_UNDO)) held_ = false;
  }
  if (semid_ != -1) {
    // The count is lowered before it is read: with two objects left, 2 becomes 1 and the set
    // stays; the last one reads 0 and removes it.
    if (Change(semid_, userSemNum_, -1, IPC_NOWAIT | SEM_UNDO) &&
        semctl(semid_, userSemNum_, GETVAL) == 0) {
      semctl(semid_, 0, IPC_RMID);
    }
    Detach();
  }
}

bool SimpleInterProcessLock::TryAcquire() {
  if (held_) return true;
  for (int i = 0; i < kLookups; ++i) {
    if (semid_ == -1) {
      key_t key = ftok(platform::IpcKeyPath().c_str(), keyId_);
      if (key == -1) return false;
      semid_ = FindOrCreate(key, 1, 0, 1);
      if (semid_ == -1) return false;
    }
    if (Change(semid_, 0, -1, IPC_NOWAIT | SEM_UNDO)) {
      held_ = true;
      return true;
    }
    if (!SetWentAway(errno)) return false;
    semid_ = -1;
  }
  return false;
}

bool SimpleInterProcessLock::Release() {
  if (!held_) return true;
  if (semid_ == -1) return false;
  if (!Change(semid_, 0, 1, SEM_UNDO)) return false;
  // Forgetting the id makes the next take look the set up again.
  semid_ = -1;
  held_ = false;
  return true;
}

SimpleInterProcessLock::~SimpleInterProcessLock() {
  if (held_ && semid_ != -1) Release();
}

bool isInterProcessLockBusy(int32_t keyId, int32_t initialValue, int pathKind,
                            const std::string& name, bool lockIsSecond) {
  InterProcessLock probe(keyId, initialValue, pathKind, name, lockIsSecond);
  if (!probe.IsAttached()) return true;
  // One unit taken out of 255 leaves 254, which is below 255 and so counts as busy.
  return probe.FreeUnits() < initialValue;
}

bool isSimpleLockHeld(int32_t keyId) {
  key_t key = ftok(platform::IpcKeyPath().c_str(), keyId);
  if (key == -1) return false;
  // Size 0 and no flags only find an existing set; a missing one counts as not held.
  int id = semget(key, 0, 0);
  if (id < 0) return false;
  return semctl(id, 0, GETVAL) == 0;
}
