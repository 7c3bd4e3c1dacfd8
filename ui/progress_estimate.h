// The combined progress of the two installations that run one after the
// other (the hub application, then the product) and its minutes-left range.
//
// The hub application fills the first `zpxWeight` of the bar and the
// product the rest. The range is 0 to 0 during the first 61 seconds of
// progress (time spent with alerts on screen does not count) and while the
// bar is below 20 x weight percent; once given, each bound is the smallest
// value computed so far, so it never rises. All arithmetic is single
// precision, as the figures sent to the page and the peer depend on it.
//
// Threads: none of its own. The mediator holds its lock around a whole
// update (the figures and their sending), so bounds sent from several
// threads still never rise.
#pragma once

#include <cstdint>

struct ProgressFigures {
  int32_t progress = 0;
  int32_t minutesLeftMin = 0;
  int32_t minutesLeftMax = 0;
  bool operator==(const ProgressFigures&) const = default;
};

struct ProgressEstimate {
  static constexpr float kDefaultZpxWeight = 0.3f;
  // The weight a hub application takes that reports 100 before anything
  // between 6 and 99 (already present, or installed without reports).
  static constexpr float kJumpedZpxWeight = 0.05f;
  static constexpr int32_t kNoMinutesLeftMin = 10000;
  static constexpr int32_t kNoMinutesLeftMax = 10002;

  // One update: the product's percentage, or the hub's, with -1 for the
  // other. `now` and the alert seconds are whole seconds; the first update
  // takes `now` as the start.
  ProgressFigures update(int32_t productProgress, int32_t hubProgress, int64_t now, int64_t alertWaitSeconds);

  float zpxWeight = kDefaultZpxWeight;  // set from the sizes by the mediator
  bool zpxWeightFresh = true;           // no hub value between 6 and 99 yet
  int64_t progressStartTime = 0;        // 0: no update yet
  int32_t lastMinutesLeftMin = kNoMinutesLeftMin;
  int32_t lastMinutesLeftMax = kNoMinutesLeftMax;
};

namespace ui::internal {
// Drops the fraction; values beyond the 32-bit range (and NaN, as 0) are
// held at its ends instead of being undefined.
int32_t TruncateToInt32(float value);
}  // namespace ui::internal
