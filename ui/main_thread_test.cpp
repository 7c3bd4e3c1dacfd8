/*
 * Checks the queue that carries work to the main thread: its order, inline calls, waiting, the end
 * of the loop and exceptions. The test's own thread is bound as the main thread and no GTK loop
 * runs; queued work moves only while this thread iterates GLib's default context, through
 * RunUntil, Drain or its own Await. A worker that waits therefore needs the test to iterate before
 * joining it.
 */
#include "ui/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ui::MainThread;

// The test's thread is the main thread; the loop is GLib's default context.
class MainThreadTest : public ::testing::Test {
 protected:
  // Binding comes first, so that this thread is the main one when anything left in the context
  // runs.
  void SetUp() override {
    MainThread::Bind();
    Drain();
  }
  // Opens the queue again after the test that calls LoopEnded.
  void TearDown() override { MainThread::Bind(); }

  // Iterates without blocking and sleeps a millisecond when idle, so a flag set by a worker is
  // noticed even if nothing wakes the context. After 20 seconds it gives up, and the result tells
  // whether the condition holds.
  static bool RunUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  // Runs what is ready now; a timer that is not yet due stays behind.
  static void Drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  std::mutex lock_;
  std::vector<std::string> ran_;
  void Note(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock_);
    ran_.push_back(what);
  }
  // Returns a copy, so callers can search it without holding the lock.
  std::vector<std::string> Ran() {
    std::lock_guard<std::mutex> hold(lock_);
    return ran_;
  }
};

TEST_F(MainThreadTest, CallsRunOnTheMainThreadInTheOrderTheyCame) {
  const auto main = std::this_thread::get_id();
  std::atomic<int> offMain{0};
  std::atomic<bool> waitedDone{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      EXPECT_FALSE(MainThread::IsCurrent());
      for (int i = 0; i < 50; ++i) {
        MainThread::Post([&, w, i] {
          if (std::this_thread::get_id() != main) ++offMain;
          Note(std::to_string(w) + ":" + std::to_string(i));
        });
      }
      if (w == 0) {
        // A waiting call comes after the same thread's posted ones.
        EXPECT_TRUE(MainThread::Call([&] { Note("0:call"); }));
        waitedDone = true;
      }
    });
  }
  // 4 workers times 50 posts plus one waiting call make 201. Joining first would hang, since
  // worker 0 is blocked until this thread runs its call.
  ASSERT_TRUE(RunUntil([&] { return Ran().size() == 201 && waitedDone; }));
  for (auto& t : workers) t.join();
  EXPECT_EQ(offMain.load(), 0);
  // Holds the next number expected from each worker. Workers may interleave freely, but each one's
  // own entries must count up from 0 to 49.
  std::vector<int> next(4, 0);
  for (const std::string& entry : Ran()) {
    int w = entry[0] - '0';
    std::string rest = entry.substr(2);
    if (rest == "call") {
      EXPECT_EQ(next[0], 50) << "the waiting call overtook a posted one";
      continue;
    }
    EXPECT_EQ(std::stoi(rest), next[w]++) << entry;
  }
}

TEST_F(MainThreadTest, WaitingCallsOnTheMainThreadRunInline) {
  EXPECT_TRUE(MainThread::IsCurrent());
  // Stays queued, because nothing iterates the context until Drain; the inline call therefore
  // overtakes it.
  MainThread::Post([&] { Note("posted"); });
  EXPECT_TRUE(MainThread::Call([&] { Note("inline"); }));
  EXPECT_EQ(Ran(), std::vector<std::string>{"inline"});
  Drain();
  EXPECT_EQ(Ran(), (std::vector<std::string>{"inline", "posted"}));
}

TEST_F(MainThreadTest, AwaitWaitsForWorkThatFinishesLater) {
  auto later = [&](std::function<void()> done) {
    // On the heap, because the timer fires after `later` has returned; the timer callback deletes
    // it after its single run.
    auto* keep = new std::function<void()>([&, done] {
      Note("finished");
      done();
    });
    g_timeout_add(
        30,
        [](gpointer p) -> gboolean {
          auto* f = static_cast<std::function<void()>*>(p);
          (*f)();
          delete f;
          return G_SOURCE_REMOVE;
        },
        keep);
  };
  // On the main thread the loop runs meanwhile.
  EXPECT_TRUE(MainThread::Await(later));
  EXPECT_EQ(Ran(), std::vector<std::string>{"finished"});

  std::atomic<bool> back{false};
  bool result = false;
  std::thread worker([&] {
    result = MainThread::Await(later);
    back = true;
  });
  // The worker sleeps in Await, so this thread has to run both the start and the timer.
  ASSERT_TRUE(RunUntil([&] { return back.load(); }));
  worker.join();
  // `result` is a plain bool, read only after the join.
  EXPECT_TRUE(result);
  EXPECT_EQ(Ran(), (std::vector<std::string>{"finished", "finished"}));
}

TEST_F(MainThreadTest, AfterTheLoopEndedWaitingCallsReturnWithoutRunning) {
  std::atomic<int> started{0};
  std::atomic<int> returned{0};
  // Both start as true, so a false must come from the calls.
  bool callResult = true, awaitResult = true;
  std::thread caller([&] {
    ++started;
    callResult = MainThread::Call([&] { Note("call"); });
    ++returned;
  });
  std::thread awaiter([&] {
    ++started;
    // Started, but its work never says it is done.
    awaitResult = MainThread::Await([&](std::function<void()>) { Note("await started"); });
    ++returned;
  });
  MainThread::Post([&] { Note("posted"); });
  // Let the awaiting worker's work start, then end the loop.
  ASSERT_TRUE(RunUntil([&] {
    // `started` says only that the threads have begun; the waiting call may by now be queued,
    // finished or not yet made. The awaiter's work must have run, so that LoopEnded meets a waiter
    // whose `done` will never come.
    auto r = Ran();
    return started == 2 && std::find(r.begin(), r.end(), "await started") != r.end();
  }));
  // Whatever is still queued now is dropped.
  MainThread::LoopEnded();
  // Would hang if the end of the loop did not release the waiting threads.
  caller.join();
  awaiter.join();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_FALSE(awaitResult);
  auto ran = Ran();
  // The waiting call either ran before the end or not at all.
  EXPECT_EQ(callResult, std::find(ran.begin(), ran.end(), "call") != ran.end());
  EXPECT_FALSE(MainThread::Post([&] { Note("too late"); }));
  // Made from another thread, because on the main thread the call would run inline even now.
  std::thread([&] { EXPECT_FALSE(MainThread::Call([&] { Note("too late"); })); }).join();
  Drain();
  ran = Ran();
  EXPECT_EQ(std::find(ran.begin(), ran.end(), "too late"), ran.end());

  // The main thread itself still runs its own calls inline.
  EXPECT_TRUE(MainThread::Call([&] { Note("inline after the end"); }));
  EXPECT_EQ(Ran().back(), "inline after the end");
}

TEST_F(MainThreadTest, AFailingCallDoesNotStopTheOthers) {
  MainThread::Post([] { throw std::runtime_error("broken"); });
  MainThread::Post([&] { Note("next"); });
  std::atomic<bool> back{false};
  std::thread caller([&] {
    // Throws an int, which is no std::exception, and still returns true: the call ran, and the
    // waiting thread is released despite the throw.
    EXPECT_TRUE(MainThread::Call([] { throw 7; }));
    back = true;
  });
  ASSERT_TRUE(RunUntil([&] { return !Ran().empty() && back; }));
  caller.join();
  EXPECT_EQ(Ran(), std::vector<std::string>{"next"});
}

}  // namespace
