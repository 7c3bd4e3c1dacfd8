/*
 * Moves the posting of events off the calling thread: addEvent puts a record on the queue and
 * signals the wake-up event, and the thread's loop pops records and hands them to the client,
 * waiting on that event when the queue is empty. The state carries the stop request to the loop,
 * while live_, guarded by the queue's lock, decides whether a record is still taken. Making and
 * releasing the sender are serialised by one lock; an existing sender is found without it through
 * an atomic pointer.
 */
#include "services/async_event_sender.h"

#include <mutex>
#include <string>

#include "util/logger.h"

namespace TLMFramework {

namespace {

constexpr const char* kModule = "AsyncEventSender";

std::atomic<AsyncEventSender*> gSender{nullptr};

std::mutex& SenderLock() {
  // Never freed, so the lock still works while static objects are being destroyed at exit.
  static auto* lock = new std::mutex;
  return *lock;
}

std::atomic<bool> gFailEvent{false};
std::atomic<bool> gFailThread{false};

}  // namespace

namespace internal {
void FailNextSenderStart(bool eventFails, bool threadFails) {
  gFailEvent.store(eventFails);
  gFailThread.store(threadFails);
}
}  // namespace internal

AsyncEventSender* AsyncEventSender::getInstance() {
  AsyncEventSender* sender = gSender.load();
  if (sender != nullptr) return sender;
  std::lock_guard<std::mutex> hold(SenderLock());
  // Looked up again under the lock, since another thread may have made the sender while this one
  // waited.
  sender = gSender.load();
  if (sender != nullptr) return sender;
  sender = new AsyncEventSender();
  sender->wakeUp_ = gFailEvent.exchange(false) ? nullptr : CreateEvnt();
  bool failThread = gFailThread.exchange(false);
  // Without its wake-up event the thread could only spin; it is not started.
  if (sender->wakeUp_ != nullptr && !failThread) {
    {
      ScopedObjectLock hold(&sender->queue_.lock());
      sender->live_ = true;
    }
    sender->started_ = sender->thread_.Create(&AsyncEventSender::threadMain, sender);
    if (!sender->started_) {
      ScopedObjectLock hold(&sender->queue_.lock());
      sender->live_ = false;
    }
  }
  // Published last, so a caller that skips the lock sees a sender whose setup is complete.
  gSender.store(sender);
  return sender;
}

void AsyncEventSender::releaseInstance() {
  std::lock_guard<std::mutex> hold(SenderLock());
  AsyncEventSender* sender = gSender.load();
  if (sender == nullptr) return;
  tesk::Logger* log = sender->logger_.load();
  if (log) log->Info("Waiting for the async thread to get the task completed");
  // The state changes before the signal. In the other order the thread could wake, still find
  // kRunning and go back to waiting, and the join would not end.
  sender->state_.store(kStopRequested);
  if (sender->started_) {
    SetEvnt(sender->wakeUp_);
    sender->thread_.Stop();
  }
  if (log) log->Debug("Cleaning up the event queue");
  gSender.store(nullptr);
  delete sender;
}

AsyncEventSender::~AsyncEventSender() {
  if (wakeUp_ != nullptr) DestroyEvent(wakeUp_);
  queue_.clear();
}

bool AsyncEventSender::addEvent(TLMData* record) {
  tesk::Logger* log = logger_.load();
  // Copied first: once queued, the record is the thread's.
  const std::string guid = record->event->eventGuid;
  bool accepted = false;
  {
    ScopedObjectLock hold(&queue_.lock());
    if (live_) {
      queue_.pushLocked(record);
      accepted = true;
    }
  }
  if (!accepted) {
    if (log) log->Info("Thread is not live. So event with guid '%s' will NOT not be sent",
                       guid.c_str());
    return false;
  }
  SetEvnt(wakeUp_);
  if (log) log->Debug("Event with guid '%s' is added to the queue", guid.c_str());
  return true;
}

uint32_t AsyncEventSender::threadMain(void* self) {
  static_cast<AsyncEventSender*>(self)->run();
  return 0;
}

void AsyncEventSender::run() {
  for (;;) {
    {
      ScopedObjectLock hold(&queue_.lock());
      // A stop takes effect only on an empty queue: with three records left, the loop posts all
      // three and leaves on the fourth pass.
      if (state_.load() == kStopRequested && queue_.emptyLocked()) {
        live_ = false;
        break;
      }
    }
    TLMData* record = nullptr;
    if (!queue_.pop(&record)) {
      if (WaitforEvent(wakeUp_, -1) == kTeskEventError) {
        if (tesk::Logger* log = logger_.load()) log->Warn(kModule, "failure in WaitforEvent");
      }
      // Each wake-up goes back to the top, so the stop request and the queue are both looked at
      // again.
      continue;
    }
    tesk::Logger* log = logger_.load();
    if (log) log->Info("Event with guid '%s' is being sent", record->event->eventGuid.c_str());
    // Shutdown keeps the client while this thread posts its queue.
    if (TLMClient* client = TLMClient::existingInstance()) client->postEvent(record);
  }
  state_.store(kFinished);
  if (tesk::Logger* log = logger_.load()) log->Info("Async thread is completed. Now exiting from function.");
}

}  // namespace TLMFramework
