#include "download/adaptive_thread_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/download_global_data.h"
#include "download/engine_test_support.h"
#include "download/fet.h"
#include "util/logger.h"

namespace {

using download_testing::EngineLines;

class IdleJob : public BaseJob {
 public:
  uint32_t execute(uint32_t) override { return JOB_RESULT_DONE; }
  bool terminate() override { return true; }
  bool reset() override { return true; }
};

class Reports : public IFetIntercept {
 public:
  int intercept(int event, void* data, int size) override {
    if (event == FET_EVENT_ADAPTIVE && size == static_cast<int>(sizeof(FETAdaptiveReport)))
      all.push_back(*static_cast<FETAdaptiveReport*>(data));
    else
      ++malformed;
    return 0;
  }
  std::vector<FETAdaptiveReport> all;
  int malformed = 0;
};

// A controller over a fake clock and the data's byte counter.
struct Rig {
  explicit Rig(uint32_t& clock) : now(clock) {}
  // One sample a second later, with `kbps` KB received in that second.
  void Second(uint64_t kbps) {
    ++now;
    data.addBytesReceived(kbps * 1000);
    controller.advanceSample();
  }
  // Long enough at one rate that both rings hold only it.
  void Steady(uint64_t kbps) {
    for (int i = 0; i < 2 * AdaptiveThreadController::kRingSize; ++i) Second(kbps);
  }
  // The reference set by a decision at `kbps`, then the state forced.
  void Prime(uint64_t kbps, ControllerState state) {
    Steady(kbps);
    uint8_t act = 0;
    controller.decide(act);
    ASSERT_EQ(act, 1);
    ASSERT_EQ(controller.reference(), kbps);
    controller.setState(state);
  }
  void Backlog(uint32_t jobs) {
    for (uint32_t i = 0; i < jobs; ++i)
      data.jobQueues().enqueueJob(new IdleJob, JobPoolContainer::kSerializationQueue);
  }

  uint32_t& now;
  DownloadGlobalData data;
  AdaptiveThreadController controller{&data, [this] { return now; }};
};

class AdaptiveThreadControllerTest : public ::testing::Test {
 protected:
  void Second(uint64_t kbps) { rig.Second(kbps); }
  void Steady(uint64_t kbps) { rig.Steady(kbps); }
  void Prime(uint64_t kbps, ControllerState state) { rig.Prime(kbps, state); }
  void Backlog(uint32_t jobs) { rig.Backlog(jobs); }

  EngineLines log;
  uint32_t now = 1000;
  Rig rig{now};
  DownloadGlobalData& data = rig.data;
  AdaptiveThreadController& controller = rig.controller;
};

TEST_F(AdaptiveThreadControllerTest, SamplesAreWholeSecondsAveragedOverTheSamplesTaken) {
  struct Step {
    uint32_t seconds;  // clock advance before the sample
    uint64_t kb;       // received since the last sample
    uint64_t mean, meanOfMeans, variance;
  } steps[] = {
      {0, 500, 0, 0, 0},                  // the first sample is 0 whatever came before
      {1, 3000, 1500, 750, 562500},       // samples 0, 3000: divided by 2
      {0, 900, 1000, 833, 389444},        // same second: 0, and the bytes wait; divided by 3
      {2, 5100, 1500, 1000, 375000},      // (900 + 5100) over two seconds = 3000
  };
  for (const auto& s : steps) {
    now += s.seconds;
    data.addBytesReceived(s.kb * 1000);
    controller.advanceSample();
    EXPECT_EQ(controller.meanThroughput(), s.mean) << s.kb;
    EXPECT_EQ(controller.meanOfMeans(), s.meanOfMeans) << s.kb;
    EXPECT_EQ(controller.variance(), s.variance) << s.kb;
  }
  // Bytes short of a whole KB per second are dropped, not rounded.
  for (int i = 0; i < 4; ++i) {
    ++now;
    data.addBytesReceived(2999);
    controller.advanceSample();
  }
  EXPECT_EQ(controller.meanThroughput(), (3000u + 3000u + 2u * 4u) / 8u);
  // Once the ring is full the oldest samples leave it.
  Steady(700);
  EXPECT_EQ(controller.meanThroughput(), 700u);
  EXPECT_EQ(controller.meanOfMeans(), 700u);
  EXPECT_EQ(controller.variance(), 0u);
}

TEST_F(AdaptiveThreadControllerTest, TransitionsAroundAReferenceOf1000) {
  struct Case {
    ControllerState before;
    uint64_t mean;
    ControllerState after;
    int32_t decision;
    const char* divergence;
  } cases[] = {
      {EXCITE, 1101, EXCITE, DECISION_ADD_WORKER, "Positive Divergence"},
      {EXCITE, 1100, NOP, DECISION_NO_CHANGE, "Equal Divergence"},
      {EXCITE, 900, NOP, DECISION_NO_CHANGE, "Equal Divergence"},
      {EXCITE, 899, DAMP, DECISION_REMOVE_WORKER, "negative Divergence"},
      {DAMP, 1101, DAMP, DECISION_REMOVE_WORKER, "Positive Divergence"},
      {DAMP, 1000, DAMP, DECISION_REMOVE_WORKER, "Equal Divergence"},
      {DAMP, 899, EXCITE, DECISION_ADD_WORKER, "negative Divergence"},
      {NOP, 1101, EXCITE, DECISION_ADD_WORKER, "Positive Divergence"},
      {NOP, 1000, NOP, DECISION_NO_CHANGE, "Equal Divergence"},
      {NOP, 899, DAMP, DECISION_REMOVE_WORKER, "negative Divergence"},
      // Probes judge against half the band: 50.
      {PROBE_EXCITE, 1051, EXCITE, DECISION_ADD_WORKER, "Positive Divergence"},
      {PROBE_EXCITE, 1050, NOP, DECISION_REMOVE_WORKER, "Equal Divergence"},
      {PROBE_EXCITE, 949, NOP, DECISION_REMOVE_WORKER, "negative Divergence"},
      {PROBE_DAMP, 1051, DAMP, DECISION_REMOVE_WORKER, "Positive Divergence"},
      {PROBE_DAMP, 950, DAMP, DECISION_REMOVE_WORKER, "Equal Divergence"},
      {PROBE_DAMP, 949, NOP, DECISION_ADD_WORKER, "negative Divergence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(AdaptiveThreadController::stateName(c.before) + " " + std::to_string(c.mean));
    Rig fresh(now);
    auto& ctl = fresh.controller;
    fresh.Prime(1000, c.before);
    fresh.Steady(c.mean);
    uint8_t act = 0;
    EXPECT_EQ(ctl.decide(act), c.decision);
    EXPECT_EQ(act, 1);
    EXPECT_EQ(ctl.state(), c.after);
    EXPECT_EQ(ctl.lastState(), c.after);
    EXPECT_EQ(ctl.divergence(), c.divergence);
    EXPECT_EQ(ctl.reference(), c.mean);
    EXPECT_EQ(ctl.stable(), 1);
  }
}

TEST_F(AdaptiveThreadControllerTest, ALongWriterQueueRemovesWorkersWhateverTheThroughput) {
  struct Case {
    uint32_t waiting;
    int32_t decision;
    ControllerState state, backlog;
  } cases[] = {{500, DECISION_ADD_WORKER, EXCITE, NOP}, {501, DECISION_REMOVE_WORKER, DAMP, DAMP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waiting);
    Rig fresh(now);
    auto& ctl = fresh.controller;
    fresh.Steady(1000);
    fresh.Backlog(c.waiting);
    uint8_t act = 0;
    EXPECT_EQ(ctl.decide(act), c.decision);
    EXPECT_EQ(act, 1);
    EXPECT_EQ(ctl.state(), c.state);
    EXPECT_EQ(ctl.backlogState(), c.backlog);
  }
  // A long queue acts even while the throughput is unsteady, and leaves the
  // reference and the texts of the last real decision.
  Prime(1000, EXCITE);
  Second(5000);
  Backlog(AdaptiveThreadController::kBacklogLimit);
  uint8_t act = 0;
  EXPECT_EQ(controller.decide(act), DECISION_REMOVE_WORKER);
  EXPECT_EQ(act, 1);
  EXPECT_EQ(controller.state(), DAMP);
  EXPECT_EQ(controller.lastState(), EXCITE);
  EXPECT_EQ(controller.reference(), 1000u);
  EXPECT_EQ(controller.divergence(), "Positive Divergence");
}

TEST_F(AdaptiveThreadControllerTest, AnUnsteadyThroughputChangesNothing) {
  Prime(1000, EXCITE);
  // A jump: the recent means spread far more than a tenth of their mean.
  for (int i = 0; i < 4; ++i) Second(3000);
  const uint64_t tolerance = controller.meanOfMeans() / 10;
  ASSERT_GT(controller.variance(), tolerance * tolerance);
  uint8_t act = 7;
  EXPECT_EQ(controller.decide(act), DECISION_NO_CHANGE);
  EXPECT_EQ(act, 0);
  EXPECT_EQ(controller.stable(), 0);
  EXPECT_EQ(controller.state(), EXCITE);
  EXPECT_EQ(controller.reference(), 1000u);
  EXPECT_EQ(controller.divergence(), "Positive Divergence");
  // Once it settles the jump is judged against the old reference.
  Steady(3000);
  EXPECT_EQ(controller.decide(act), DECISION_ADD_WORKER);
  EXPECT_EQ(act, 1);
  EXPECT_EQ(controller.reference(), 3000u);
  // A small spread passes: the means move between 1060 and 1090.
  for (int i = 0; i < 16; ++i) Second(i % 3 == 2 ? 1240 : 1000);
  EXPECT_NE(controller.variance(), 0u);
  controller.decide(act);
  EXPECT_EQ(controller.stable(), 1);
  EXPECT_EQ(act, 1);
}

TEST_F(AdaptiveThreadControllerTest, RestingProbesDownThenUpInTurn) {
  struct Step {
    uint64_t kbps;
    int32_t forced;  // setState before deciding, or -1
    ControllerState state;
    int32_t decision;
  } steps[] = {
      {1000, -1, EXCITE, DECISION_ADD_WORKER},      // reference 0: the first decision adds
      {1000, -1, NOP, DECISION_NO_CHANGE},          // equal in EXCITE rests
      {1000, -1, NOP, DECISION_NO_CHANGE},          // count 1
      {1000, -1, PROBE_DAMP, DECISION_REMOVE_WORKER},  // count 2: the first probe damps
      {900, -1, NOP, DECISION_ADD_WORKER},          // the damping hurt: back up, rest
      {900, -1, NOP, DECISION_NO_CHANGE},
      {900, -1, PROBE_EXCITE, DECISION_ADD_WORKER},    // the next probe excites
      {900, -1, NOP, DECISION_REMOVE_WORKER},       // nothing gained: back down
      {900, -1, NOP, DECISION_NO_CHANGE},           // count 1
      {900, DAMP, DAMP, DECISION_REMOVE_WORKER},    // equal elsewhere clears the count
      {900, NOP, NOP, DECISION_NO_CHANGE},          // count 1 again, no probe
      {900, -1, PROBE_DAMP, DECISION_REMOVE_WORKER},
      {1000, -1, DAMP, DECISION_REMOVE_WORKER},     // a gain while damping keeps damping
      {1000, NOP, NOP, DECISION_NO_CHANGE},
      {1200, -1, EXCITE, DECISION_ADD_WORKER},      // a change clears the count
      {1200, -1, NOP, DECISION_NO_CHANGE},
      {1200, -1, NOP, DECISION_NO_CHANGE},
      {1200, -1, PROBE_EXCITE, DECISION_ADD_WORKER},
  };
  int row = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(row++);
    Steady(s.kbps);
    if (s.forced >= 0) controller.setState(static_cast<ControllerState>(s.forced));
    uint8_t act = 0;
    EXPECT_EQ(controller.decide(act), s.decision);
    EXPECT_EQ(act, 1);
    EXPECT_EQ(controller.state(), s.state);
  }
  EXPECT_TRUE(log.Has(std::to_string(tesk::kLogTrace) + " probe damping the system - 2"));
  EXPECT_TRUE(log.Has(std::to_string(tesk::kLogTrace) + " probe exciting the system - 2"));
  EXPECT_TRUE(log.Has(std::to_string(tesk::kLogTrace) + " the stability count is 1"));
}

TEST_F(AdaptiveThreadControllerTest, StatisticsCarryThePreviousDecision) {
  Reports reports;
  ASSERT_TRUE(data.addFETIntercept(FET_EVENT_ADAPTIVE, &reports));
  controller.advanceSample();
  controller.sendStatistics();
  Prime(1000, EXCITE);
  Second(1000);
  Backlog(AdaptiveThreadController::kBacklogLimit);
  uint8_t act = 0;
  controller.decide(act);
  controller.sendStatistics();
  ASSERT_EQ(reports.all.size(), 2u);
  EXPECT_EQ(reports.malformed, 0);
  struct Want {
    uint64_t mean, reference, variance;
    const char* lastState;
    const char* backlog;
    const char* divergence;
    uint8_t stable;
  } want[] = {{0, 0, 0, "NOP", "NOP", "", 0},
              // a long queue's decision tests nothing and keeps the last texts
              {1000, 1000, 0, "EXCITE", "DAMP", "Positive Divergence", 0}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& r = reports.all[i];
    EXPECT_EQ(r.meanThroughput, want[i].mean);
    EXPECT_EQ(r.reference, want[i].reference);
    EXPECT_EQ(r.variance, want[i].variance);
    EXPECT_EQ(r.lastStateName, want[i].lastState);
    EXPECT_EQ(r.queueCheckStateName, "NOP");
    EXPECT_EQ(r.backlogStateName, want[i].backlog);
    EXPECT_EQ(r.divergence, want[i].divergence);
    EXPECT_EQ(r.stable, want[i].stable);
  }
}

TEST(AdaptiveThreadControllerNames, EveryValueHasAName) {
  struct Case {
    int32_t state;
    const char* name;
  } cases[] = {{0, "DAMP"}, {1, "NOP"},        {2, "EXCITE"}, {3, "PROBE_EXCITE"},
               {4, "PROBE_DAMP"}, {5, "NOP"}, {-1, "NOP"}};
  for (const auto& c : cases) EXPECT_EQ(AdaptiveThreadController::stateName(c.state), c.name);
}

}  // namespace
