/*
 * Turns one percentage, from either the hub or the product, into a combined figure and a range of
 * minutes left. An update first settles the start time and the weight, then computes the progress,
 * and last the range from the elapsed time and that progress. The weight, the start and the lowest
 * bounds stay in the struct between calls, so the results depend on the order of updates.
 */
#include "ui/progress_estimate.h"

#include <cmath>
#include <limits>

namespace ui::internal {

int32_t TruncateToInt32(float value) {
  if (std::isnan(value)) return 0;
  // 2^31 is exactly representable; every float below it fits once truncated.
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace ui::internal

namespace {

constexpr float kThresholdFactor = 20.0f;
constexpr int64_t kFirstEstimateSeconds = 61;
constexpr float kNoProgressSeconds = 6000000.0f;
constexpr float kExtraSeconds = 60.0f;
constexpr float kMargin = 1.1f;

}  // namespace

ProgressFigures ProgressEstimate::update(int32_t productProgress, int32_t hubProgress, int64_t now,
                                         int64_t alertWaitSeconds) {
  using ui::internal::TruncateToInt32;
  if (progressStartTime == 0) progressStartTime = now;
  // Runs before the check for 100 below, so a hub seen in this range keeps its weight when it
  // finishes. 100 itself leaves the flag set.
  if (hubProgress >= 6 && hubProgress <= 99) zpxWeightFresh = false;

  ProgressFigures out;
  if (productProgress == -1) {
    if (hubProgress == 100 && zpxWeightFresh) zpxWeight = kJumpedZpxWeight;
    out.progress = TruncateToInt32(static_cast<float>(hubProgress) * zpxWeight);
  } else {
    const float productPart = (1.0f - zpxWeight) * static_cast<float>(productProgress);
    const float hubPart = 100.0f * zpxWeight;
    out.progress = TruncateToInt32(productPart + hubPart);
  }

  const int64_t elapsed = now - progressStartTime - alertWaitSeconds;
  const int32_t p = out.progress;
  if (elapsed >= kFirstEstimateSeconds && p >= TruncateToInt32(kThresholdFactor * zpxWeight)) {
    // With p 40 after 120 seconds: 60 * 120 / 40 = 180, plus 60 is 240; times 1.1, in minutes and
    // halved, is 2.2. So q is 2 and the range 4 to 6. The p > 0 test keeps the division from a
    // zero divisor.
    float s = p > 0 ? (100.0f - static_cast<float>(p)) * static_cast<float>(elapsed) / static_cast<float>(p)
                    : kNoProgressSeconds;
    s = s + kExtraSeconds;
    const int64_t q = TruncateToInt32(s * kMargin / 60.0f * 0.5f);
    const int64_t lower = 2 * q;
    const int64_t upper = 2 * q + 2;
    // Each bound is lowered separately, and a higher result leaves the old one to be given again.
    if (lower <= lastMinutesLeftMin) lastMinutesLeftMin = static_cast<int32_t>(lower);
    if (upper <= lastMinutesLeftMax) lastMinutesLeftMax = static_cast<int32_t>(upper);
    out.minutesLeftMin = lastMinutesLeftMin;
    out.minutesLeftMax = lastMinutesLeftMax;
  }
  return out;
}
