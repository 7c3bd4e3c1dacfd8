// A joinable thread running one function with one argument.
#pragma once

#include <pthread.h>

#include <cstdint>

// The result is ignored.
using ThreadFunction = uint32_t (*)(void* argument);

class Thread {
 public:
  Thread() = default;
  // Forgets the handle: the thread is neither joined nor cancelled.
  ~Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts a new joinable thread. A second Create while a thread is held
  // overwrites the handle; the earlier thread is then never joined.
  bool Create(ThreadFunction function, void* argument, pthread_t* outHandle = nullptr);

  // Joins the thread (the join's code goes to outError), or with cancel asks it
  // to stop and returns at once without joining or writing outError.
  bool Stop(int* outError = nullptr, bool cancel = false);

  pthread_t GetHandle() const { return handle_; }

 private:
  pthread_t handle_ = 0;
};
