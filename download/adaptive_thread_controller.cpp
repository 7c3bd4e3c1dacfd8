/*
 * Steers the number of download workers by comparing smoothed throughput with the level seen at
 * the last full decision. advanceSample turns the byte counter into KB per second and keeps
 * running sums over two rings, one of samples and one of their means; decide reads those results,
 * so a sample has to come first. A long writer queue or an unsteady throughput ends decide early
 * and leaves the reference alone. Otherwise a small state machine picks the next step, and
 * sendStatistics reports what the last sample and decision left behind.
 */
#include "download/adaptive_thread_controller.h"

#include <ctime>

#include "download/download_global_data.h"
#include "download/engine_logger.h"
#include "download/fet.h"

namespace {

uint32_t WallSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }

// A share of a figure, truncated the way the thresholds are compared.
uint64_t Share(uint64_t value, double factor) {
  // Share(1000, 0.1) is 100 and Share(899, 0.1) is 89.
  return static_cast<uint64_t>(static_cast<double>(value) * factor);
}

}  // namespace

// An empty clock is replaced by wall time. The data pointer is kept, not owned, so it must outlive
// the controller.
AdaptiveThreadController::AdaptiveThreadController(DownloadGlobalData* data, Clock clock)
    : data_(data), clock_(clock ? std::move(clock) : Clock(WallSeconds)) {}

std::string AdaptiveThreadController::stateName(int32_t s) {
  switch (s) {
    case DAMP:
      return "DAMP";
    case EXCITE:
      return "EXCITE";
    case PROBE_EXCITE:
      return "PROBE_EXCITE";
    case PROBE_DAMP:
      return "PROBE_DAMP";
    // Covers NOP itself as well as values outside the enum.
    default:
      return "NOP";
  }
}

bool AdaptiveThreadController::advanceSample() {
  ringIndex_ = (ringIndex_ + 1) % kRingSize;
  // The count stops at the ring size and is at least 1 here, so the divisions by n cannot divide
  // by zero and early means cover only samples taken.
  if (sampleCount_ < kRingSize) ++sampleCount_;
  const uint64_t n = static_cast<uint64_t>(sampleCount_);

  const uint32_t now = clock_();
  const uint64_t bytes = data_->bytesReceived();
  uint64_t s = 0;
  // Zero marks that no sample was taken yet. The first one only sets the baseline, so bytes
  // received earlier do not look like a burst.
  if (lastSampleTime_ == 0) {
    lastSampleTime_ = now;
    lastBytes_ = bytes;
  } else if (now != lastSampleTime_) {
    // Whole seconds: a second sample within the same second counts 0.
    s = ((bytes - lastBytes_) / static_cast<uint32_t>(now - lastSampleTime_)) / 1000;
    // Time and bytes move on together, so bytes seen in a same-second sample wait for the next:
    // 900 KB, then 5100 KB two seconds later, give 3000.
    lastSampleTime_ = now;
    lastBytes_ = bytes;
  }

  // Unsigned sums of the rings; a slot's old value leaves as the new enters.
  uint64_t& sample = throughputRing_[static_cast<size_t>(ringIndex_)];
  // The difference may wrap when the new sample is smaller, but the modular sum still comes out
  // right: 3000 + (0 - 700) is 2300.
  throughputSum_ += s - sample;
  sample = s;
  meanThroughput_ = throughputSum_ / n;

  uint64_t& mean = meanRing_[static_cast<size_t>(ringIndex_)];
  meanSum_ += meanThroughput_ - mean;
  meanSquareSum_ += meanThroughput_ * meanThroughput_ - mean * mean;
  mean = meanThroughput_;
  meanOfMeans_ = meanSum_ / n;
  meanOfSquares_ = meanSquareSum_ / n;
  // Mean of squares minus square of the mean: means of 0 and 1500 give 1125000 - 562500 = 562500.
  // Truncating the mean only lowers what is subtracted, so rounding cannot take this below zero.
  variance_ = meanOfSquares_ - meanOfMeans_ * meanOfMeans_;
  return true;
}

void AdaptiveThreadController::sendStatistics() {
  FETAdaptiveReport report;
  report.meanThroughput = meanThroughput_;
  report.reference = reference_;
  report.variance = variance_;
  report.lastStateName = stateName(lastState_);
  report.queueCheckStateName = stateName(queueCheckState_);
  report.backlogStateName = stateName(backlogState_);
  report.divergence = divergence_;
  report.stable = stable_;
  data_->notifyIntercepts(FET_EVENT_ADAPTIVE, &report, sizeof report);
}

int32_t AdaptiveThreadController::decide(uint8_t& act) {
  stable_ = 0;
  queueCheckState_ = NOP;

  const uint32_t backlog = data_->jobQueues().size(JobPoolContainer::kSerializationQueue);
  backlogState_ = backlog < kBacklogLimit ? NOP : DAMP;
  // This exit leaves the reference, last state and divergence text of the last full decision in
  // place.
  if (backlog >= kBacklogLimit) {
    // The writer falls behind: fewer workers whatever the network does.
    state_ = DAMP;
    act = 1;
    return DECISION_REMOVE_WORKER;
  }

  const uint64_t tolerance = Share(meanOfMeans_, 0.1);
  // Comparing squares avoids a root: with a mean of 1000, a variance up to 10000 counts as steady.
  stable_ = variance_ <= tolerance * tolerance ? 1 : 0;
  if (!stable_) {
    act = 0;
    return DECISION_NO_CHANGE;
  }

  const bool probing = state_ == PROBE_EXCITE || state_ == PROBE_DAMP;
  const uint64_t band = Share(reference_, probing ? 0.05 : 0.1);
  const uint64_t m = meanThroughput_;
  const uint64_t r = reference_;
  // Adding the band on either side avoids an unsigned subtraction that could wrap. With a
  // reference of 1000 and a band of 100, 1101 is positive, 899 negative, and 900 to 1100 equal.
  enum { kPositive, kNegative, kEqual } divergence = r + band < m   ? kPositive
                                                    : m + band < r ? kNegative
                                                                   : kEqual;

  int32_t decision = DECISION_NO_CHANGE;
  // Only consecutive equal results at rest may add up to a probe.
  if (divergence != kEqual || state_ != NOP) stabilityCount_ = 0;
  switch (state_) {
    case DAMP:
      if (divergence == kNegative) {
        state_ = EXCITE, decision = DECISION_ADD_WORKER;
      } else {
        // Removal goes on while throughput holds; only a drop turns it round.
        state_ = DAMP, decision = DECISION_REMOVE_WORKER;
      }
      break;
    case EXCITE:
      if (divergence == kPositive) {
        state_ = EXCITE, decision = DECISION_ADD_WORKER;
      } else if (divergence == kNegative) {
        state_ = DAMP, decision = DECISION_REMOVE_WORKER;
      } else {
        state_ = NOP, decision = DECISION_NO_CHANGE;
      }
      break;
    case PROBE_EXCITE:
      if (divergence == kPositive) {
        state_ = EXCITE, decision = DECISION_ADD_WORKER;
      } else {
        // The extra worker brought no gain, so it is taken back.
        state_ = NOP, decision = DECISION_REMOVE_WORKER;
      }
      break;
    case PROBE_DAMP:
      if (divergence == kNegative) {
        state_ = NOP, decision = DECISION_ADD_WORKER;
      } else {
        state_ = DAMP, decision = DECISION_REMOVE_WORKER;
      }
      break;
    default:  // NOP
      if (divergence == kPositive) {
        state_ = EXCITE, decision = DECISION_ADD_WORKER;
      } else if (divergence == kNegative) {
        state_ = DAMP, decision = DECISION_REMOVE_WORKER;
      } else {
        // At rest: after two calm decisions, probe the other way than last time.
        ++stabilityCount_;
        wux::Trace("the stability count is %d", stabilityCount_);
        state_ = NOP;
        if (stabilityCount_ >= 2) {
          // lastProbe_ starts as PROBE_EXCITE, so the first probe damps.
          if (lastProbe_ == PROBE_EXCITE) {
            state_ = PROBE_DAMP;
            lastProbe_ = PROBE_DAMP;
            wux::Trace("probe damping the system - %d", stabilityCount_);
            decision = DECISION_REMOVE_WORKER;
          } else {
            state_ = PROBE_EXCITE;
            lastProbe_ = PROBE_EXCITE;
            wux::Trace("probe exciting the system - %d", stabilityCount_);
            decision = DECISION_ADD_WORKER;
          }
          stabilityCount_ = 0;
        }
      }
      break;
  }

  divergence_ = divergence == kPositive   ? "Positive Divergence"
                : divergence == kNegative ? "negative Divergence"
                                          : "Equal Divergence";
  // The reference follows each full decision, so slow drift stays equal: 1000 to 1090, then to
  // 1180, never leaves the band.
  reference_ = m;
  lastState_ = state_;
  act = 1;
  return decision;
}
