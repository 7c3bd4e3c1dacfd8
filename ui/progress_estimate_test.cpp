#include "ui/progress_estimate.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

// Found by the test framework beside the type.
void PrintTo(const ProgressFigures& f, std::ostream* out) {
  *out << "{" << f.progress << ", " << f.minutesLeftMin << ", " << f.minutesLeftMax << "}";
}

namespace {

constexpr int64_t kStart = 1700000000;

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
  estimate.zpxWeight = 1e9f;
  EXPECT_EQ(estimate.update(-1, 1000, kStart, 0).progress, std::numeric_limits<int32_t>::max());
}

}  // namespace
