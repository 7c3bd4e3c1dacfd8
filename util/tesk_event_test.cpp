/*
 * Checks the event's results, its timing and its behaviour with several threads, using a fresh
 * event for each fixture test. Expected results are written as plain numbers: 0 signalled, 1 timed
 * out, 2 error. Upper time bounds are far wider than the waits they check, which leaves room for a
 * slow machine. Helper threads are joined before a test ends, because they use the fixture's
 * event, which TearDown destroys.
 */
#include "util/tesk_event.h"

#include "util/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "testing/utility_log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class TeskEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    event_ = CreateEvnt();
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(DestroyEvent(event_), 0); }
  Tesk_Event_t* event_ = nullptr;
};

TEST_F(TeskEventTest, ZeroAndNegativeWaitsReturnAtOnce) {
  struct Case {
    int64_t ms;
    bool signalled;
    int expected;
  };
  // The -1 case appears only with a signal, since without one the wait would never end.
  for (const Case& c : {Case{0, false, 1}, Case{0, true, 0}, Case{-5, false, 1},
                        Case{-5, true, 0}, Case{-1, true, 0}}) {
    SCOPED_TRACE(testing::Message() << "ms=" << c.ms << " signalled=" << c.signalled);
    if (c.signalled) SetEvnt(event_);
    auto start = Clock::now();
    EXPECT_EQ(WaitforEvent(event_, c.ms), c.expected);
    EXPECT_LT(MsSince(start), 1000);
    // Whatever the result, the event is left not signalled.
    EXPECT_EQ(WaitforEvent(event_, 0), 1);
  }
}

// Both calls clear the same flag, so the first wait takes the signal and the second runs out its
// 50 ms.
TEST_F(TeskEventTest, SignalsDoNotAccumulate) {
  SetEvnt(event_);
  SetEvnt(event_);
  EXPECT_EQ(WaitforEvent(event_, 1000), 0);
  EXPECT_EQ(WaitforEvent(event_, 50), 1);
}

// The waker begins after 100 ms and strikes about every 20 ms, so a wait that restarted its 300 ms
// at each wake-up would not time out while the waker runs.
TEST_F(TeskEventTest, TimedWaitKeepsItsDeadlineAcrossSpuriousWakeUps) {
  std::atomic<bool> stop{false};
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (!stop) {
      internal::WakeEventWithoutSignal(event_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto start = Clock::now();
  int result = WaitforEvent(event_, 300);
  int64_t elapsed = MsSince(start);
  stop = true;
  waker.join();
  EXPECT_EQ(result, 1);
  EXPECT_GE(elapsed, 300);
  EXPECT_LT(elapsed, 5000);
}

TEST_F(TeskEventTest, UnlimitedWaitEndsWhenSignalledFromAnotherThread) {
  std::thread setter([&] {
    // Gives the main thread time to block; if the signal came first, the wait would still return
    // 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SetEvnt(event_);
  });
  EXPECT_EQ(WaitforEvent(event_, -1), 0);
  setter.join();
}

TEST_F(TeskEventTest, OneSignalReleasesExactlyOneOfSeveralWaiters) {
  constexpr int kWaiters = 3;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      if (WaitforEvent(event_, 10000) == 0) ++released;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SetEvnt(event_);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (released == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Time for a second waiter to get through, should one signal release more than one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(released.load(), 1);
  // Release the others one signal at a time.
  for (int want = 2; want <= kWaiters; ++want) {
    // The next signal goes out after the last one is counted; two sent back to back could merge
    // into one and leave a waiter to time out.
    SetEvnt(event_);
    deadline = Clock::now() + std::chrono::seconds(5);
    while (released < want && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), kWaiters);
}

TEST(TeskEventNullTest, NullEventIsRefusedAndLogged) {
  std::vector<std::string> logged;
  {
    // The lines are copied out inside this block, because the capture ends with it.
    testing_support::UtilityLogCapture capture;
    SetEvnt(nullptr);
    EXPECT_EQ(WaitforEvent(nullptr, 0), 2);
    EXPECT_EQ(DestroyEvent(nullptr), -1);
    for (const auto& l : capture.lines()) {
      logged.push_back(std::to_string(l.level) + "|" + l.component + "|" + l.module + "|" + l.reserved + "|" +
                       l.context + "|" + l.message);
    }
  }
  EXPECT_EQ(logged, (std::vector<std::string>{
                         "50|TeskUtils|TeskEvents|||NULL Tesk_Event_t object passed in SetEvnt ",
                         "50|TeskUtils|TeskEvents|||NULL Tesk_Event_t object passed in WaitforEvent ",
                         "50|TeskUtils|TeskEvents|||NULL Tesk_Event_t object passed in DestroyEvent ",
                     }));
}

}  // namespace
