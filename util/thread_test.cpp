/*
 * Tests starting, joining and cancelling a Thread, then the recursive Mutex and its scoped lock.
 * Threads report through atomic flags that WaitUntil polls for at most five seconds. A cancelled
 * Thread is detached and cannot be joined, so the cancel tests judge it by such flags and by the
 * state of the event it waited on.
 */
#include "util/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/mutex.h"
#include "util/tesk_event.h"

namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::atomic<bool>& flag) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return flag;
}

TEST(ThreadTest, CreateRunsTheFunctionAndStopJoinsIt) {
  struct Arg {
    std::atomic<int> calls{0};
    pthread_t self = 0;
  } arg;
  Thread t;
  pthread_t out = 0;
  ASSERT_TRUE(t.Create(
      [](void* p) -> uint32_t {
        auto* a = static_cast<Arg*>(p);
        // A plain field is enough: Stop joins the thread before the test reads it.
        a->self = pthread_self();
        ++a->calls;
        return 7;
      },
      &arg, &out));
  EXPECT_NE(t.GetHandle(), 0u);
  EXPECT_EQ(out, t.GetHandle());
  int error = -1;
  EXPECT_TRUE(t.Stop(&error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(t.GetHandle(), 0u);
  EXPECT_EQ(arg.calls.load(), 1);
  EXPECT_TRUE(pthread_equal(arg.self, out));
  // Nothing left to stop.
  EXPECT_FALSE(t.Stop(&error));
}

TEST(ThreadTest, WithoutThreadOrFunctionNothingHappens) {
  Thread t;
  // A marker value that must survive, since Stop with no thread held returns before writing
  // outError.
  int error = 12345;
  EXPECT_FALSE(t.Stop(&error));
  EXPECT_FALSE(t.Stop(&error, true));
  EXPECT_EQ(error, 12345);
  EXPECT_FALSE(t.Create(nullptr, nullptr));
  EXPECT_EQ(t.GetHandle(), 0u);
}

TEST(ThreadTest, StopWithCancelReturnsWithoutWaitingForTheThread) {
  struct Arg {
    Tesk_Event_t* go;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
  } arg;
  arg.go = CreateEvnt();
  ASSERT_NE(arg.go, nullptr);
  Thread t;
  ASSERT_TRUE(t.Create(
      [](void* p) -> uint32_t {
        auto* a = static_cast<Arg*>(p);
        // Ignores the cancel request until it is told to finish.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        // Set after cancellation is disabled, so the test cannot cancel the thread before that.
        a->started = true;
        WaitforEvent(a->go, -1);
        a->done = true;
        return 0;
      },
      &arg));
  ASSERT_TRUE(WaitUntil(arg.started));
  int error = 12345;
  EXPECT_TRUE(t.Stop(&error, true));
  EXPECT_EQ(t.GetHandle(), 0u);
  EXPECT_EQ(error, 12345);
  // The event is not signalled yet, so Stop must have returned while the thread was still waiting.
  EXPECT_FALSE(arg.done);
  SetEvnt(arg.go);
  EXPECT_TRUE(WaitUntil(arg.done));
  std::this_thread::sleep_for(10ms);
  DestroyEvent(arg.go);
}

TEST(ThreadTest, CancelledWaiterLeavesTheEventUsable) {
  // Static so that the lambda, which must stay captureless to convert to a ThreadFunction, can
  // reach it; reset below because it outlives one run of the test.
  static std::atomic<bool> started;
  started = false;
  Tesk_Event_t* event = CreateEvnt();
  ASSERT_NE(event, nullptr);
  Thread t;
  ASSERT_TRUE(t.Create(
      [](void* p) -> uint32_t {
        started = true;
        WaitforEvent(static_cast<Tesk_Event_t*>(p), -1);
        return 0;
      },
      event));
  ASSERT_TRUE(WaitUntil(started));
  // Gives the thread time to get from the flag into the condition wait, where the cancel takes
  // effect.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(t.Stop(nullptr, true));
  // The cancelled wait must not keep the event's lock.
  std::atomic<bool> done{false};
  // Done in a thread of its own, so that a lock still held shows as a failure and does not hang
  // the test.
  std::thread user([&] {
    SetEvnt(event);
    EXPECT_EQ(WaitforEvent(event, 0), 0);
    done = true;
  });
  if (!WaitUntil(done)) {
    user.detach();
    FAIL() << "the event stayed locked after its waiter was cancelled";
  }
  user.join();
  EXPECT_EQ(DestroyEvent(event), 0);
}

TEST(MutexTest, NamedMutexIsRecursiveAndNeedsAsManyUnlocks) {
  Mutex m("test.named");
  EXPECT_EQ(m.GetName(), "test.named");
  m.Lock();
  m.Lock();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    m.Lock();
    entered = true;
    m.Unlock();
  });
  m.Unlock();
  // Lets the other thread enter if a single unlock had freed the mutex.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered) << "one unlock released a lock taken twice";
  m.Unlock();
  other.join();
  EXPECT_TRUE(entered);
}

TEST(MutexTest, ScopedObjectLockExcludesOtherThreads) {
  for (const char* name : {"", "test.counter"}) {
    SCOPED_TRACE(name);
    Mutex m(name);
    long counter = 0;
    auto work = [&] {
      for (int i = 0; i < 100000; ++i) {
        ScopedObjectLock lock(&m);
        // Read and write are separate steps: without the lock two threads could read the same
        // value and lose a count. Three threads of 100000 rounds must give 300000.
        long v = counter;
        counter = v + 1;
      }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 300000);
  }
}

}  // namespace
