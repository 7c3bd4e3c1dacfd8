// In-process locks. A named mutex is recursive; an unnamed one is a plain
// POSIX mutex that its owner must not lock twice.
#pragma once

#include <pthread.h>

#include <string>

class Mutex {
 public:
  explicit Mutex(const std::string& name = "");
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock();
  void Unlock();

  const std::string& GetName() const { return name_; }

 private:
  std::string name_;
  pthread_mutex_t mutex_;
};

// Holds a Mutex for the length of a scope.
class ScopedObjectLock {
 public:
  explicit ScopedObjectLock(Mutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~ScopedObjectLock() { mutex_->Unlock(); }
  ScopedObjectLock(const ScopedObjectLock&) = delete;
  ScopedObjectLock& operator=(const ScopedObjectLock&) = delete;

 private:
  Mutex* mutex_;
};
