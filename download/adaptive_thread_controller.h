// The monitor's feedback loop over the number of active download workers:
// it samples the bytes received, smooths them over two rings of eight values
// and decides, one step at a time, to add a worker, remove one or rest.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

class DownloadGlobalData;

enum ControllerState : int32_t {
  DAMP = 0,
  NOP = 1,
  EXCITE = 2,
  PROBE_EXCITE = 3,
  PROBE_DAMP = 4,
};

// What `decide` asks of the caller.
enum ControllerDecision : int32_t {
  DECISION_REMOVE_WORKER = 0,
  DECISION_NO_CHANGE = 1,
  DECISION_ADD_WORKER = 2,
};

class AdaptiveThreadController {
 public:
  // Whole seconds; the default reads time().
  using Clock = std::function<uint32_t()>;

  // Writers' queue length from which the controller removes workers whatever
  // the throughput.
  static constexpr uint32_t kBacklogLimit = 501;
  static constexpr int kRingSize = 8;

  explicit AdaptiveThreadController(DownloadGlobalData* data, Clock clock = {});

  // Moves to the next ring slot and takes one sample; always true.
  bool advanceSample();
  // Event 11 with the figures of the previous decision.
  void sendStatistics();
  // act = 1 when the caller is to apply the decision; 0 when the throughput
  // was not steady enough to judge (decide again at the next step).
  int32_t decide(uint8_t& act);
  // The caller could not apply a decision.
  void setState(ControllerState s) { state_ = s; }
  static std::string stateName(int32_t s);

  ControllerState state() const { return state_; }
  ControllerState lastState() const { return lastState_; }
  ControllerState backlogState() const { return backlogState_; }
  uint64_t meanThroughput() const { return meanThroughput_; }
  uint64_t meanOfMeans() const { return meanOfMeans_; }
  uint64_t variance() const { return variance_; }
  uint64_t reference() const { return reference_; }
  uint8_t stable() const { return stable_; }
  const std::string& divergence() const { return divergence_; }

 private:
  DownloadGlobalData* data_;  // not owned
  Clock clock_;

  ControllerState state_ = EXCITE;
  int32_t ringIndex_ = kRingSize - 1;
  int32_t sampleCount_ = 0;
  ControllerState lastState_ = NOP;
  ControllerState queueCheckState_ = NOP;
  ControllerState backlogState_ = NOP;
  std::array<uint64_t, kRingSize> throughputRing_{};
  std::array<uint64_t, kRingSize> meanRing_{};
  uint32_t lastSampleTime_ = 0;
  std::string divergence_;
  uint8_t stable_ = 0;
  uint64_t lastBytes_ = 0;
  uint64_t throughputSum_ = 0;
  uint64_t meanThroughput_ = 0;
  uint64_t meanSum_ = 0;
  uint64_t meanSquareSum_ = 0;
  uint64_t meanOfMeans_ = 0;
  uint64_t meanOfSquares_ = 0;
  uint64_t variance_ = 0;
  uint64_t reference_ = 0;
  int32_t stabilityCount_ = 0;
  ControllerState lastProbe_ = PROBE_EXCITE;
};
