// The engine's internal error record and its classification into the public
// error info and the action the engine takes next.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "download/fet.h"

enum DownloadErrorKind : int32_t {
  kErrNone = 0,
  kErrFileSystem = 1,       // code 10020 no room, 10030 other, or a system code
  kErrHttpFatal = 4,
  kErrHttpOther = 5,
  kErrNotFound = 6,
  kErrServerUnreachable = 7,
  kErrConnection = 8,
  kErrTimeout = 9,
  kErrServerAuth = 10,
  kErrProxyAuth = 11,
  kErrIntermittent = 12,
  kErrBackoff = 13,
  kErrUnparsable = 14,
  kErrRedirectLoop = 15,
  kErrDeadConnections = 16,
  kErrHttpUnknown = 17,
  kErrSegmentValidation = 18,
  kErrNotInitialized = 19,
};

enum ErrorAction : int32_t {
  ACTION_USER_RETRYABLE = 0,
  ACTION_RETRY = 1,
  ACTION_FATAL = 2,
  ACTION_FILE_CHANGED = 4,
  ACTION_WAIT_AND_RESUME = 5,
  ACTION_NONE = 7,
};

// File failure codes of a kind-1 error.
constexpr int32_t kFileErrorNoRoom = 10020;
constexpr int32_t kFileErrorOther = 10030;

struct DownloadError {
  int32_t kind = kErrNone;
  int32_t code = 0;         // HTTP status, system or file code
  uint32_t retryAfter = 0;  // seconds, back-off errors only
  std::string message;
  uint32_t reserved = 0;
  uint32_t segmentIndex = 0;  // segment-validation errors only
};

class DownloadErrorHandler {
 public:
  // Retries before the client hears of a transient failure.
  static constexpr uint32_t kTransientRetries = 12;
  static constexpr uint32_t kBackoffRetries = 2;
  static constexpr uint32_t kSegmentRetries = 10;

  DownloadErrorHandler();

  ErrorAction classifyDownloadError(const DownloadError& e);
  void getLastErrorInfo(FETErrorInfo& out) const { out = lastErrorInfo_; }
  void resetRetryCounts() { kindCounts_.clear(); }
  // Data arrived: forget the time-out, unparsable, intermittent and connection counts.
  void resetIntermittentErrors();
  static void mapFileSystemError(uint32_t code, FETErrorInfo& out, const std::string& path);
  static bool isFatalErrorKind(int32_t kind);

 private:
  uint32_t BackoffWait(uint32_t n);

  std::vector<int32_t> intermittentKinds_ = {kErrTimeout, kErrUnparsable, kErrIntermittent,
                                             kErrConnection};
  FETErrorInfo lastErrorInfo_;
  std::map<int32_t, uint32_t> kindCounts_;
  std::map<uint32_t, uint32_t> segmentValidationCounts_;
  std::minstd_rand jitter_;
};
