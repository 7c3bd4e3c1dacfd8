#include "util/thread.h"

#include <memory>

namespace {

struct ThreadStartData {
  ThreadFunction function;
  void* argument;
};

void* StartRoutine(void* raw) {
  // Owned here so that a cancelled thread frees it as it unwinds, too.
  std::unique_ptr<ThreadStartData> data(static_cast<ThreadStartData*>(raw));
  data->function(data->argument);
  return nullptr;
}

}  // namespace

bool Thread::Create(ThreadFunction function, void* argument, pthread_t* outHandle) {
  if (!function) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  auto* data = new ThreadStartData{function, argument};
  pthread_t id = 0;
  int rc = pthread_create(&id, &attr, StartRoutine, data);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete data;
    return false;
  }
  handle_ = id;
  if (outHandle) *outHandle = id;
  return true;
}

bool Thread::Stop(int* outError, bool cancel) {
  if (handle_ == 0) return false;
  if (cancel && pthread_cancel(handle_) == 0) {
    // Nobody joins it any more: let it free its own resources when it ends.
    pthread_detach(handle_);
    handle_ = 0;
    return true;
  }
  int rc = pthread_join(handle_, nullptr);
  if (outError) *outError = rc;
  if (rc != 0) return false;
  handle_ = 0;
  return true;
}
