/*
 * Implements an auto-reset event on a mutex, a condition variable and one flag, notSignalled,
 * which is read and written under the mutex once the event exists. SetEvnt clears the flag and
 * wakes a waiter; WaitforEvent loops until it finds the flag clear or gives up, then sets it
 * again, so a signal sent while nobody waits is kept for the next caller. Timed waits depend on
 * one clock being used twice: CreateEvnt sets it on the condition and Deadline reads it.
 */
#include "util/tesk_event.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

#include "util/logger.h"

struct Tesk_Event_t {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
  bool notSignalled;
};

namespace {

// Both nanosecond parts are below one second, so a single carry is enough: 1500 ms from 10.7 s
// gives 11 s and 1200000000 ns, then 12 s and 200000000 ns.
timespec Deadline(int64_t milliseconds) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  timespec d;
  d.tv_sec = now.tv_sec + static_cast<time_t>(milliseconds / 1000);
  d.tv_nsec = now.tv_nsec + static_cast<long>(milliseconds % 1000) * 1000000L;
  if (d.tv_nsec >= 1000000000L) {
    d.tv_sec += 1;
    d.tv_nsec -= 1000000000L;
  }
  return d;
}

void UnlockMutex(void* mutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)); }

}  // namespace

extern "C" {

Tesk_Event_t* CreateEvnt(void) {
  auto* event = new (std::nothrow) Tesk_Event_t;
  if (!event) return nullptr;
  event->notSignalled = false;
  if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
    TeskUtils::UtilityLog(nullptr, tesk::kLogError, "TeskEventsIntl", "Failed to initialise the Mutex");
    TeskUtils::UtilityLog(nullptr, tesk::kLogWarn, "TeskEvents", "Failed in CreateEvnt");
    delete event;
    return nullptr;
  }
  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  if (ok) {
    // Without this clock pthread_cond_timedwait would read the deadline as wall-clock time.
    ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
         pthread_cond_init(&event->condition, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!ok) {
    TeskUtils::UtilityLog(nullptr, tesk::kLogError, "TeskEventsIntl",
                          "Failed to initialise the Condition Variable");
    TeskUtils::UtilityLog(nullptr, tesk::kLogWarn, "TeskEvents", "Failed in CreateEvnt");
    // The condition does not exist on this path, so only the mutex is torn down.
    pthread_mutex_destroy(&event->mutex);
    delete event;
    return nullptr;
  }
  pthread_mutex_lock(&event->mutex);
  event->notSignalled = true;
  pthread_mutex_unlock(&event->mutex);
  return event;
}

void SetEvnt(Tesk_Event_t* event) {
  if (!event) {
    TeskUtils::UtilityLog(nullptr, tesk::kLogError, "TeskEvents",
                          "NULL Tesk_Event_t object passed in SetEvnt ");
    return;
  }
  pthread_mutex_lock(&event->mutex);
  event->notSignalled = false;
  pthread_cond_signal(&event->condition);
  pthread_mutex_unlock(&event->mutex);
}

int WaitforEvent(Tesk_Event_t* event, int64_t milliseconds) {
  if (!event) {
    TeskUtils::UtilityLog(nullptr, tesk::kLogError, "TeskEvents",
                          "NULL Tesk_Event_t object passed in WaitforEvent ");
    return kTeskEventError;
  }
  int result = kTeskEventSignalled;
  pthread_mutex_lock(&event->mutex);
  // A waiter cancelled inside the condition wait holds the mutex again; give
  // it back, or the event is locked for good.
  pthread_cleanup_push(UnlockMutex, &event->mutex);
  if (milliseconds == -1) {
    while (event->notSignalled) {
      int rc = pthread_cond_wait(&event->condition, &event->mutex);
      // An error still counts as signalled when the flag was cleared meanwhile; the loop then ends
      // by itself.
      if (rc != 0 && event->notSignalled) {
        result = kTeskEventError;
        break;
      }
    }
  } else {
    // One deadline for the whole call, so spurious wake-ups do not extend it.
    timespec deadline = Deadline(milliseconds > 0 ? milliseconds : 0);
    // Zero and negative values other than -1 only test the flag and never block.
    bool mayWait = milliseconds > 0;
    while (event->notSignalled) {
      if (!mayWait) {
        result = kTeskEventTimedOut;
        break;
      }
      int rc = pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
      // The flag is tested before the return code, so a signal that arrives together with the
      // time-out is not lost.
      if (!event->notSignalled) break;
      if (rc == ETIMEDOUT) {
        result = kTeskEventTimedOut;
        break;
      }
      if (rc != 0) {
        result = kTeskEventError;
        break;
      }
    }
  }
  // One wait consumes one signal; a time-out leaves it not signalled too.
  event->notSignalled = true;
  // Runs UnlockMutex, the unlock of the normal path. Push and pop must pair in one scope, so the
  // loops leave by break; a return in between would skip the unlock.
  pthread_cleanup_pop(1);
  return result;
}

int DestroyEvent(Tesk_Event_t* event) {
  if (!event) {
    TeskUtils::UtilityLog(nullptr, tesk::kLogError, "TeskEvents",
                          "NULL Tesk_Event_t object passed in DestroyEvent ");
    return -1;
  }
  pthread_mutex_destroy(&event->mutex);
  pthread_cond_destroy(&event->condition);
  delete event;
  return 0;
}

}  // extern "C"

namespace internal {

void WakeEventWithoutSignal(Tesk_Event_t* event) {
  pthread_mutex_lock(&event->mutex);
  // The flag stays set, so a woken waiter goes back to waiting unless its deadline has passed.
  pthread_cond_broadcast(&event->condition);
  pthread_mutex_unlock(&event->mutex);
}

}  // namespace internal
