// Creation of System V semaphore sets that several processes race to make.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace TeskUtils {

// A set removed between finding and using it (look it up again).
bool SemaphoreSetWentAway(int err);

struct SemaphoreSetOptions {
  int count = 1;            // semaphores in a new set
  mode_t mode = 0666;       // permission bits of a new set
  int initialSemaphore = 0; // set to initialValue by the creator
  int initialValue = 1;
  int64_t initWaitMs = 1000;  // how long to wait for another creator
  // Run by the creator after initialisation; false removes the set again.
  std::function<bool(int semid)> onCreated;
  // Run on a set found in place; false refuses it.
  std::function<bool(int semid)> acceptExisting;
};

// Finds the set of `key` or creates it. Creation is exclusive (IPC_EXCL), so
// of racing processes exactly one initialises it; the others wait until the
// creator's first semop has stamped sem_otime (SETVAL does not), and after
// initWaitMs initialise it themselves, since a creator may have died in
// between. A set that vanishes meanwhile is looked up again. -1 on failure.
int FindOrCreateSemaphoreSet(key_t key, const SemaphoreSetOptions& options);

}  // namespace TeskUtils
