/*
 * Tests the estimate at two levels. The first tests drive ProgressEstimate directly with chosen
 * seconds and compare exact figures. The later ones go through ProgressWorld, which joins the UI
 * mediator to a workflow, records what the page receives and reads the blocks sent to the peer
 * from the gateway. Time comes from a clock the test replaces, so no test waits for real seconds
 * to pass.
 */
#include "ui/progress_estimate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/workflow_test_support.h"
#include "ui/view_mediator_ui.h"
#include "util/json_string_map.h"

// Found by the test framework beside the type.
void PrintTo(const ProgressFigures& f, std::ostream* out) {
  *out << "{" << f.progress << ", " << f.minutesLeftMin << ", " << f.minutesLeftMax << "}";
}

namespace {

// It must not be 0, which the estimate takes to mean that no update has happened yet.
constexpr int64_t kStart = 1700000000;

// One step of a case; -1 in product or hub marks the side that is not reporting.
struct Update {
  int64_t second;  // after the first update
  int32_t product;
  int32_t hub;
  ProgressFigures expected;
  int64_t alertWait = 0;
};

struct Case {
  std::string name;
  float weight;
  std::vector<Update> updates;
};

TEST(ProgressEstimateTest, FiguresOfEachRoad) {
  const float w = ProgressEstimate::kDefaultZpxWeight;
  // The updates of a case build on each other, because weight, start and bounds carry over;
  // changing one second or percentage can alter the expected figures of the later rows. In the
  // second case the hub's 100 lowers the weight to 0.05, giving 5, and product 50 then gives 0.95
  // * 50 + 5 = 52.5, cut to 52.
  const std::vector<Case> cases = {
      {"the hub fills the first 30 percent, the product the rest", w,
       {{0, -1, 50, {15, 0, 0}}, {1, 0, -1, {30, 0, 0}}, {2, 50, -1, {65, 0, 0}}, {3, 100, -1, {100, 0, 0}}}},
      {"a hub that jumps to 100 takes 5 percent", w,
       {{0, -1, 100, {5, 0, 0}}, {1, 50, -1, {52, 0, 0}}}},
      {"a hub seen between 6 and 99 keeps its weight at 100", w,
       {{0, -1, 6, {1, 0, 0}}, {1, -1, 100, {30, 0, 0}}, {2, 50, -1, {65, 0, 0}}}},
      {"hub values below 6 leave the jump rule armed", w,
       {{0, -1, 5, {1, 0, 0}}, {1, -1, 100, {5, 0, 0}}}},
      {"no range within 60 seconds, one at 61", w,
       {{0, 10, -1, {37, 0, 0}}, {60, 40, -1, {58, 0, 0}}, {61, 40, -1, {58, 0, 2}}}},
      {"p 40 after 120 seconds: 4 to 6 minutes", 0.5f,
       {{0, -1, 0, {0, 0, 0}}, {120, -1, 80, {40, 4, 6}}}},
      {"p 100 after the first minute: 0 to 2", w,
       {{0, 0, -1, {30, 0, 0}}, {61, 100, -1, {100, 0, 2}}}},
      {"seconds with alerts shown do not count", 0.5f,
       {{0, -1, 0, {0, 0, 0}}, {90, -1, 80, {40, 0, 0}, 30}, {151, -1, 80, {40, 4, 6}, 30}}},
      {"with weight 0.3 the range needs p 6", w,
       {{0, -1, 0, {0, 0, 0}}, {120, -1, 19, {5, 0, 0}}, {121, -1, 20, {6, 34, 36}}}},
      {"with weight 0.05 it needs p 1", w,
       {{0, -1, 100, {5, 0, 0}}, {120, -1, 19, {0, 0, 0}}, {121, -1, 20, {1, 220, 222}}}},
      {"bounds never rise", 0.5f,
       {{0, -1, 0, {0, 0, 0}},
        {120, -1, 80, {40, 4, 6}},
        {600, -1, 80, {40, 4, 6}},   // a longer road: 16 to 18 computed, the old range repeated
        {601, 100, -1, {100, 0, 2}},
        {1200, 90, -1, {95, 0, 2}}}},
      {"a weight below 0.05 lets p 0 through: the starting bounds", 0.04f,
       {{0, -1, 0, {0, 0, 0}}, {61, -1, 0, {0, 10000, 10002}}}},
  };
  for (const Case& c : cases) {
    // A new estimate for each case, so bounds and start time do not leak from one case to the
    // next.
    ProgressEstimate estimate;
    estimate.zpxWeight = c.weight;
    for (size_t i = 0; i < c.updates.size(); ++i) {
      const Update& u = c.updates[i];
      EXPECT_EQ(estimate.update(u.product, u.hub, kStart + u.second, u.alertWait), u.expected)
          << c.name << ", update " << i;
    }
  }
}

TEST(ProgressEstimateTest, StartIsTheFirstUpdateAndTheWeightRuleFiresOnce) {
  ProgressEstimate estimate;
  estimate.update(-1, 100, kStart, 0);
  EXPECT_EQ(estimate.progressStartTime, kStart);
  EXPECT_FLOAT_EQ(estimate.zpxWeight, ProgressEstimate::kJumpedZpxWeight);
  EXPECT_TRUE(estimate.zpxWeightFresh);  // 100 alone is no report between 6 and 99
  // A weight the sizes gave later is not replaced by a second 100.
  estimate.zpxWeight = 0.25f;
  // A 50 clears the fresh flag, so the 100 that follows finds the jump rule off and 0.25 stays.
  // Without this step the second 100 would set the weight to 0.05 again.
  estimate.update(-1, 50, kStart + 5, 0);
  estimate.update(-1, 100, kStart + 6, 0);
  EXPECT_EQ(estimate.progressStartTime, kStart);
  EXPECT_FLOAT_EQ(estimate.zpxWeight, 0.25f);
}

TEST(ProgressEstimateTest, FiguresOutsideTheRangeAreHeldAtItsEnds) {
  using ui::internal::TruncateToInt32;
  EXPECT_EQ(TruncateToInt32(2.9f), 2);
  EXPECT_EQ(TruncateToInt32(-2.9f), -2);
  EXPECT_EQ(TruncateToInt32(3e9f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(TruncateToInt32(-3e9f), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(TruncateToInt32(std::numeric_limits<float>::quiet_NaN()), 0);
  // A hub percentage far out of range gives a held figure, not a crash.
  ProgressEstimate estimate;
  // 1000 times this weight is about 1e12, far above the largest 32-bit integer, so the conversion
  // has to hold the result at its end.
  estimate.zpxWeight = 1e9f;
  EXPECT_EQ(estimate.update(-1, 1000, kStart, 0).progress, std::numeric_limits<int32_t>::max());
}

// The UI mediator of a workflow world, its page recorded, on a clock the
// test sets.
struct ProgressWorld {
  ProgressWorld() : mediator(0, nullptr) {
    // Installed in the constructor's body, when all members exist, including the lock and page
    // declared after the mediator. The lock is needed because updates may come from several
    // threads at once.
    mediator.setPageForTesting([this](const std::string& message, const std::string& data) {
      std::lock_guard<std::mutex> hold(lock);
      page.push_back({message, data});
    });
    // Calls through the clock member instead of copying it, so a test can assign w.clock after
    // construction and the mediator follows.
    mediator.setClock([this] { return clock(); });
  }
  std::vector<core_test::ViewMessage> Page() {
    // Returns a copy made under the lock, so callers can walk it without holding the lock.
    std::lock_guard<std::mutex> hold(lock);
    return page;
  }
  // The figures of every "updateProgress" the page got, in order.
  std::vector<ProgressFigures> Sent() {
    std::vector<ProgressFigures> out;
    for (const core_test::ViewMessage& m : Page()) {
      if (m.message != "updateProgress") continue;
      JsonStringMap map;
      map.parse(m.data);
      // The page data carries its numbers as strings, hence the conversion; std::stoi throws if a
      // key holds no number, which fails the test.
      out.push_back({std::stoi(map.get("progress")), std::stoi(map.get("minutesLeftMin")),
                     std::stoi(map.get("minutesLeftMax"))});
    }
    return out;
  }
  // The progress blocks sent to the peer, in order.
  std::vector<ProgressFigures> Synced() const {
    std::vector<ProgressFigures> out;
    for (const core_test::Packet& p : world.gateway.packets(CB_PktID_Progress)) {
      WorkflowProgress block{};
      // A block that cannot be decoded fails the test, but its zero-initialised figures are still
      // listed, so positions match the packets.
      EXPECT_TRUE(decodeWorkflowProgress(p.text, &block));
      out.push_back({block.progress, block.minutesLeftMin, block.minutesLeftMax});
    }
    return out;
  }

  core_test::WorkflowWorld world;
  ViewMediatorUI mediator;
  std::function<int64_t()> clock = [] { return kStart; };
  std::mutex lock;
  std::vector<core_test::ViewMessage> page;
};

// The hub's 50 gives 50 * 0.3 = 15 with no range at second 0. Product 50 at second 120 gives 35 +
// 30 = 65; the time left is 35 * 120 / 65, about 64.6 seconds, plus 60, times 1.1, which makes q 1
// and the range 2 to 4.
TEST(ProgressEstimateTest, EachUpdateSendsTheCancelStateFirstThenTheFiguresToPageAndPeer) {
  ProgressWorld w;
  int64_t now = kStart;
  w.clock = [&] { return now; };
  w.world.workflow->setScreen(WorkflowScreen_SpinnerAfterSignIn);
  w.mediator.sendMessageToView("updateZPXProgress", R"({"progress":"50","isCancelEnabled":"false"})");
  now = kStart + 120;
  w.mediator.sendMessageToView("updateProductProgress", R"({"progress":"50"})");
  // One second more leaves q at 1, so the figures repeat. The page is sent them again, the peer is
  // not.
  now = kStart + 121;
  w.mediator.sendMessageToView("updateProductProgress", R"({"progress":"50"})");  // the same figures again

  const std::string cancelOff = R"({"enabled":"false"})", cancelOn = R"({"enabled":"true"})";
  // Comparing the whole list checks the order and the absence of extra messages as well as the
  // content.
  EXPECT_EQ(w.Page(), (std::vector<core_test::ViewMessage>{
                          {"updateCancelButtonState", cancelOff},
                          {"updateProgress", R"({"minutesLeftMax":"0","minutesLeftMin":"0","progress":"15"})"},
                          {"updateCancelButtonState", cancelOn},
                          {"updateProgress", R"({"minutesLeftMax":"4","minutesLeftMin":"2","progress":"65"})"},
                          {"updateCancelButtonState", cancelOn},
                          {"updateProgress", R"({"minutesLeftMax":"4","minutesLeftMin":"2","progress":"65"})"},
                      }));
  EXPECT_EQ(w.world.workflow->uiStateSnapshot().screen, WorkflowScreen_Main);
  WorkflowProgress block = w.world.workflow->progressSnapshot();
  EXPECT_EQ((ProgressFigures{block.progress, block.minutesLeftMin, block.minutesLeftMax}), (ProgressFigures{65, 2, 4}));
  // The peer gets a block only when it changed.
  EXPECT_EQ(w.Synced(), (std::vector<ProgressFigures>{{15, 0, 0}, {65, 2, 4}}));
}

TEST(ProgressEstimateTest, AlertTimeIsLeftOutOfTheEstimate) {
  ProgressWorld w;
  int64_t now = kStart;
  w.clock = [&] { return now; };
  // Starts the estimate's clock at kStart with 0.7 * 10 + 30 = 37.
  w.mediator.updateProgress(10, -1, true);
  now = kStart + 30;
  w.mediator.sendMessageToView("showErrorAlert", "{}");
  now = kStart + 90;
  // The alert was up from second 30 to second 90, so 60 seconds are taken off later readings.
  w.mediator.processMessageFromView("retryClicked", "");  // 60 s in front of the alert
  now = kStart + 120;
  // 120 seconds less 60 of alert is 60, one short of the 61 needed, so the range is still 0 to 0.
  // A second later the count reaches 61 and the range becomes 0 to 2.
  w.mediator.updateProgress(40, -1, true);
  now = kStart + 121;  // 61 s of progress without the alert
  w.mediator.updateProgress(40, -1, true);
  EXPECT_EQ(w.Sent(), (std::vector<ProgressFigures>{{37, 0, 0}, {58, 0, 0}, {58, 0, 2}}));
}

// Three senders with very different progress compete, so their separate results would give bounds
// that go up and down. The test passes when what is sent still falls or stays level, in the order
// of arrival at both page and peer.
TEST(ProgressEstimateTest, UpdatesFromThreeThreadsAtOnceNeverSendARisingBound) {
  ProgressWorld w;
  // Atomic because the clock may be read from each sender's thread.
  std::atomic<int64_t> now{kStart};
  // Every reading is a second later, so the estimates start after 61
  // updates and differ from thread to thread.
  w.clock = [&] { return now++; };
  w.mediator.updateZPXInstallWeightage("100");  // no product size: the weight stays
  auto sender = [&](int32_t product, int32_t hub) {
    // A product sender cycles through three neighbouring percentages, such as 20, 21 and 22, so
    // its figures keep changing; -1 stays -1, leaving the hub's value to count.
    for (int i = 0; i < 300; ++i) w.mediator.updateProgress(product < 0 ? -1 : product + i % 3, hub, true);
  };
  std::thread hub(sender, -1, 80);           // the gateway's reader
  std::thread product(sender, 20, -1);       // the product installation
  std::thread workflow(sender, 90, -1);      // the workflow's fixed values
  // The records are read after all three threads have ended, so they are complete.
  hub.join();
  product.join();
  workflow.join();

  for (const auto& [what, figures] : {std::pair{"page", w.Sent()}, std::pair{"peer", w.Synced()}}) {
    // Starts from the estimate's own initial bounds, so the first range given is checked as well.
    ProgressFigures last{0, ProgressEstimate::kNoMinutesLeftMin, ProgressEstimate::kNoMinutesLeftMax};
    size_t given = 0;
    for (size_t i = 0; i < figures.size(); ++i) {
      const ProgressFigures& f = figures[i];
      // A range that has been given has an upper bound of at least 2 here, so 0 to 0 can be told
      // apart from a real estimate.
      if (f.minutesLeftMin == 0 && f.minutesLeftMax == 0) continue;  // no estimate yet
      ++given;
      EXPECT_LE(f.minutesLeftMin, last.minutesLeftMin) << what << " " << i;
      EXPECT_LE(f.minutesLeftMax, last.minutesLeftMax) << what << " " << i;
      last = f;
    }
    // Guards against an empty success: if nearly all updates carried no range, the comparisons
    // above would prove little.
    EXPECT_GT(given, 100u) << what;
  }
  // Three threads with 300 updates each; the page gets one message per update, even when figures
  // repeat.
  EXPECT_EQ(w.Sent().size(), 900u);
  // Each update sent its cancel state right before its figures.
  std::vector<core_test::ViewMessage> page = w.Page();
  // An assertion that stops the test, since the loop below reads in pairs and would run past the
  // end of an odd-sized list.
  ASSERT_EQ(page.size(), 1800u);
  for (size_t i = 0; i < page.size(); i += 2) {
    // Strict alternation shows that one update's two messages are not split by another thread's.
    EXPECT_EQ(page[i].message, "updateCancelButtonState") << i;
    EXPECT_EQ(page[i + 1].message, "updateProgress") << i;
  }
}

}  // namespace
