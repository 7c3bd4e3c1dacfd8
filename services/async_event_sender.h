// The one sender thread of the event-tracking client: it posts queued events
// one after the other, in the order they were queued, through the client.
//
// getInstance makes the sender on first use (tlm_init or the first
// asynchronous send) under a process-wide lock: a wake-up event, then the
// thread. When either cannot be made the sender stays without a thread and
// refuses every event. releaseInstance (tlm_shutdown, under the same lock)
// asks the thread to stop, waits until it has posted every event queued
// before, joins it and frees the sender; it waits for nothing when no thread
// ran. The records the queue points to belong to the client.
#pragma once

#include <atomic>
#include <cstdint>

#include "services/tlm_client.h"
#include "util/tesk_event.h"
#include "util/thread.h"

namespace TLMFramework {

class AsyncEventSender {
 public:
  // Values of the state.
  enum : int32_t { kStopRequested = 3, kRunning = 4, kFinished = 5 };

  static AsyncEventSender* getInstance();
  static void releaseInstance();

  void setLogger(tesk::Logger* logger) { logger_.store(logger); }
  // Queues the record and wakes the thread; false, and nothing queued, when
  // the thread is not running (never started, or already finished).
  bool addEvent(TLMData* record);

  int32_t state() const { return state_.load(); }

 private:
  AsyncEventSender() = default;
  ~AsyncEventSender();
  static uint32_t threadMain(void* self);
  void run();

  std::atomic<int32_t> state_{kRunning};
  std::atomic<tesk::Logger*> logger_{nullptr};
  ObjectQueue<TLMData*> queue_;
  // Under the queue's lock: the thread takes events. It is cleared in the
  // same step in which the thread sees the stop and an empty queue, so no
  // event is accepted that nobody will post.
  bool live_ = false;
  Thread thread_;
  bool started_ = false;  // the thread ran and is to be joined
  Tesk_Event_t* wakeUp_ = nullptr;
};

namespace internal {
// Test seam at the sender's OS edge: the next sender made finds that its
// wake-up event, or its thread, cannot be made. Reset after one use.
void FailNextSenderStart(bool eventFails, bool threadFails);
}  // namespace internal

}  // namespace TLMFramework
