#include "ui/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/bootstrapper_log.h"

namespace ui {
namespace {

struct Waiter {
  bool done = false;  // the caller may go on
  bool ran = false;   // the work finished (rather than the loop ending)
};

// All under gLock.
std::mutex gLock;
std::condition_variable gDone;
std::deque<std::function<void()>> gQueue;
std::set<std::shared_ptr<Waiter>> gWaiting;
bool gScheduled = false;
bool gEnded = false;
bool gBound = false;
std::thread::id gMainThread;

void RunGuarded(const std::function<void()>& call) {
  // Nothing may unwind through GLib's C frames.
  try {
    call();
  } catch (const std::exception& e) {
    bootstrapperLog(50, "MainThread", "", "A main-thread call failed: %s", e.what());
  } catch (...) {
    bootstrapperLog(50, "MainThread", "", "A main-thread call failed");
  }
}

gboolean Drain(gpointer) {
  // Only the calls queued so far, so a steady stream cannot starve the
  // other sources of the loop.
  size_t batch;
  {
    std::lock_guard<std::mutex> hold(gLock);
    batch = gQueue.size();
  }
  for (size_t i = 0; i < batch; ++i) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> hold(gLock);
      if (gQueue.empty()) break;
      call = std::move(gQueue.front());
      gQueue.pop_front();
    }
    RunGuarded(call);
  }
  std::lock_guard<std::mutex> hold(gLock);
  if (!gQueue.empty()) return G_SOURCE_CONTINUE;
  gScheduled = false;
  return G_SOURCE_REMOVE;
}

// Under gLock.
void EnqueueLocked(std::function<void()> call) {
  gQueue.push_back(std::move(call));
  if (!gScheduled) {
    gScheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, Drain, nullptr, nullptr);
  }
}

void Finish(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard<std::mutex> hold(gLock);
  if (waiter->done) return;
  waiter->done = true;
  waiter->ran = true;
  gWaiting.erase(waiter);
  gDone.notify_all();
}

}  // namespace

void MainThread::Bind() {
  std::lock_guard<std::mutex> hold(gLock);
  gMainThread = std::this_thread::get_id();
  gBound = true;
  gEnded = false;
}

bool MainThread::IsCurrent() {
  std::lock_guard<std::mutex> hold(gLock);
  return gBound && gMainThread == std::this_thread::get_id();
}

bool MainThread::Post(std::function<void()> call) {
  std::lock_guard<std::mutex> hold(gLock);
  if (gEnded) return false;
  EnqueueLocked(std::move(call));
  return true;
}

bool MainThread::Call(std::function<void()> call) {
  if (IsCurrent()) {
    RunGuarded(call);
    return true;
  }
  return Await([call = std::move(call)](std::function<void()> done) {
    RunGuarded(call);
    done();
  });
}

bool MainThread::Await(std::function<void(std::function<void()> done)> start) {
  auto waiter = std::make_shared<Waiter>();
  std::function<void()> done = [waiter] { Finish(waiter); };
  if (IsCurrent()) {
    RunGuarded([&] { start(done); });
    // Nested: the work finishes from a source of this same context.
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(gLock);
        if (waiter->done || gEnded) return waiter->ran;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  std::unique_lock<std::mutex> hold(gLock);
  if (gEnded) return false;
  gWaiting.insert(waiter);
  EnqueueLocked([start = std::move(start), done] { start(done); });
  gDone.wait(hold, [&] { return waiter->done; });
  return waiter->ran;
}

void MainThread::LoopEnded() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> hold(gLock);
    gEnded = true;
    dropped.swap(gQueue);
    for (const auto& waiter : gWaiting) waiter->done = true;
    gWaiting.clear();
    gDone.notify_all();
  }
  // The dropped calls' captures are released outside the lock, since their
  // destructors may post again.
}

}  // namespace ui
