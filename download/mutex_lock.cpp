/*
 * Passes the result of each pthread mutex call through one check that returns on zero and
 * otherwise logs the failure and ends the process.
 */
#include "download/mutex_lock.h"

#include <cstdlib>

#include "download/engine_logger.h"

namespace {

void Check(int rc, const char* message, int exitCode) {
  if (rc == 0) return;
  wux::Error("%s", message);
  // A parent process sees the low eight bits only: -21 arrives as 235, -24 as 232.
  std::exit(exitCode);
}

}  // namespace

void MutexLock::init() { Check(pthread_mutex_init(&mutex_, nullptr), "Error initializing mutex", -21); }
void MutexLock::lock() { Check(pthread_mutex_lock(&mutex_), "Error acquiring mutex", -22); }
void MutexLock::unlock() { Check(pthread_mutex_unlock(&mutex_), "Error releasing mutex", -23); }
void MutexLock::destroy() { Check(pthread_mutex_destroy(&mutex_), "Error deleting mutex", -24); }
