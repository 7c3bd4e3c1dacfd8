// The engine's plain (non-recursive) lock. A failing pthread call ends the
// process, as the engine cannot go on with a broken lock.
#pragma once

#include <pthread.h>

class MutexLock {
 public:
  void init();
  void lock();
  void unlock();
  void destroy();

 private:
  pthread_mutex_t mutex_;
};

// Holds a MutexLock for a scope.
class MutexLockGuard {
 public:
  explicit MutexLockGuard(MutexLock& lock) : lock_(lock) { lock_.lock(); }
  ~MutexLockGuard() { lock_.unlock(); }
  MutexLockGuard(const MutexLockGuard&) = delete;
  MutexLockGuard& operator=(const MutexLockGuard&) = delete;

 private:
  MutexLock& lock_;
};
