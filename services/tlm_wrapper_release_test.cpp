// Senders on several threads while the application context releases the
// wrapper. Also built with ThreadSanitizer (target tlm_tsan_tests).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "services/tlm_test_support.h"
#include "services/tlm_wrapper.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Send {
  std::string id;
  Clock::time_point began, returned;
};

TEST(TLMWrapperReleaseIntegration, SendsBeforeTheReleaseArePostedAndNoneAfterIt) {
  tlm_test::WrapperWorld world;
  constexpr int kThreads = 4;
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> returned{0};
  std::vector<std::vector<Send>> sends(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // One thread keeps its handle across the release, the others take one
      // per call as the program does.
      TLMWrapper::Handle kept = t == 0 ? TLMWrapper::getInstance() : nullptr;
      for (int n = 0; !stop.load(); ++n) {
        Send s{std::to_string(t) + "-" + std::to_string(n), Clock::now(), {}};
        if (kept) {
          kept->sendServiceEventWithParams("nev-stress", {{"send", s.id}});
          kept->setCountryCode("C" + s.id);
        } else {
          auto tlm = TLMWrapper::getInstance();
          tlm->sendServiceEventWithParams("nev-stress", {{"send", s.id}});
          tlm->sendCarouselLoadEvent(n % 2 == 0);
          tlm->setDownloadingVersion(s.id);
        }
        s.returned = Clock::now();
        sends[t].push_back(s);
        returned.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Under load a thread may not have finished a send within the pauses, so
  // each pause also waits for enough returned sends: one per thread before
  // the release, and after it one more per thread than were in flight.
  auto waitForReturned = [&](int count) {
    for (int i = 0; i < 1000 && returned.load() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  go.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  waitForReturned(kThreads);
  Clock::time_point releaseBegan = Clock::now();
  TLMWrapper::releaseInstance();
  Clock::time_point releaseReturned = Clock::now();
  const int atRelease = returned.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  waitForReturned(atRelease + 2 * kThreads);
  stop.store(true);
  for (auto& thread : threads) thread.join();

  // Every holder is gone: the wrapper has posted its queue.
  std::set<std::string> posted;
  for (const auto& e : world.Posts()) {
    if (e.Param("eventType") == "nev-stress") {
      EXPECT_TRUE(posted.insert(e.Param("send")).second) << "posted twice";
    }
  }
  size_t before = 0, after = 0;
  for (const auto& list : sends) {
    for (const Send& s : list) {
      if (s.returned < releaseBegan) {
        ++before;
        EXPECT_EQ(posted.count(s.id), 1u) << s.id << " was sent before the release and not posted";
      } else if (s.began > releaseReturned) {
        ++after;
        EXPECT_EQ(posted.count(s.id), 0u) << s.id << " was sent after the release and posted";
      }
    }
  }
  EXPECT_GT(before, 0u);
  EXPECT_GT(after, 0u);
}

}  // namespace
