/*
 * Looks a System V semaphore set up by key and creates it exclusively when the key has none. A
 * found set passes the caller's check and then a wait for its initialisation; a new one gets its
 * value and then the caller's own setup. Losing the creation race, or a set that vanishes on the
 * way, leads to another lookup.
 */
#include "util/semaphore_set.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/settings.h"

namespace TeskUtils {
namespace {

union semun {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

// Ends the retries with -1 when sets for the key keep appearing and vanishing.
constexpr int kLookups = 64;

bool SetValue(int semid, int semnum, int value) {
  semun arg;
  arg.val = value;
  return semctl(semid, semnum, SETVAL, arg) == 0;
}

// Tests only: widens the window between creating a set and initialising it.
void CreateDelayForTests() {
  int64_t ms = platform::Settings::Get().Int("ipc_lock_create_delay_ms", 0);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

enum class InitState { kReady, kTimedOut, kGone };

InitState WaitInitialised(int semid, int64_t waitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    semid_ds ds{};
    semun arg;
    arg.buf = &ds;
    if (semctl(semid, 0, IPC_STAT, arg) != 0) {
      // Unreadable but present: let the semop that follows decide.
      return SemaphoreSetWentAway(errno) ? InitState::kGone : InitState::kReady;
    }
    if (ds.sem_otime != 0) return InitState::kReady;
    // Checked after the status query, so even a wait of 0 ms looks at the set once.
    if (std::chrono::steady_clock::now() >= deadline) return InitState::kTimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

bool SemaphoreSetWentAway(int err) { return err == EIDRM || err == EINVAL; }

int FindOrCreateSemaphoreSet(key_t key, const SemaphoreSetOptions& o) {
  for (int i = 0; i < kLookups; ++i) {
    // With count 0 and no flags this only looks up, and a set of any size matches.
    int id = semget(key, 0, 0);
    if (id >= 0) {
      if (o.acceptExisting && !o.acceptExisting(id)) {
        if (SemaphoreSetWentAway(errno)) continue;
        return -1;
      }
      InitState state = WaitInitialised(id, o.initWaitMs);
      if (state == InitState::kGone) continue;
      if (state == InitState::kTimedOut && !SetValue(id, o.initialSemaphore, o.initialValue)) {
        if (SemaphoreSetWentAway(errno)) continue;
        return -1;
      }
      return id;
    }
    if (errno != ENOENT) return -1;
    id = semget(key, o.count, IPC_CREAT | IPC_EXCL | (o.mode & 0777));
    if (id < 0) {
      // Another process created the set after the lookup above failed; the next pass finds it and
      // waits.
      if (errno == EEXIST) continue;
      return -1;
    }
    CreateDelayForTests();
    if (!SetValue(id, o.initialSemaphore, o.initialValue) || (o.onCreated && !o.onCreated(id))) {
      if (SemaphoreSetWentAway(errno)) continue;
      // Leave no uninitialised set for others to wait on.
      semctl(id, 0, IPC_RMID);
      return -1;
    }
    return id;
  }
  return -1;
}

}  // namespace TeskUtils
