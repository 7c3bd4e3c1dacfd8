/*
 * Fixes the kind of a pthread mutex once, at construction, and passes later calls straight on
 * without checking their results.
 */
#include "util/mutex.h"

Mutex::Mutex(const std::string& name) : name_(name) {
  if (name_.empty()) {
    pthread_mutex_init(&mutex_, nullptr);
    return;
  }
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  // The initialised mutex no longer needs the attribute object.
  pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

void Mutex::Lock() { pthread_mutex_lock(&mutex_); }

void Mutex::Unlock() { pthread_mutex_unlock(&mutex_); }
