/*
 * Pins how DownloadErrorHandler classifies errors: the outcome of a first error, the retry limits,
 * the back-off waits and the file code mapping. Error() builds the input and Sequence() repeats it
 * on one handler, whose counters carry over from call to call. Tests therefore start from a new
 * handler wherever a count must begin at zero. Some also check the log text through EngineLines,
 * declared before the calls whose lines it is to hold.
 */
#include "download/download_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "download/engine_test_support.h"

namespace {

using download_testing::EngineLines;

// The fixed message "m" lets a test tell whether the handler passed the text on or replaced it.
DownloadError Error(int32_t kind, int32_t code = 0, uint32_t retryAfter = 0, uint32_t segment = 0) {
  DownloadError e;
  e.kind = kind;
  e.code = code;
  e.retryAfter = retryAfter;
  e.segmentIndex = segment;
  e.message = "m";
  return e;
}

// Kind 1 is left out because its mapping replaces the message; FileErrors covers it. Kind 42
// stands for a value outside the enum and must land in the default branch.
TEST(DownloadErrorTest, FirstOccurrenceOfEachKind) {
  struct Case {
    int32_t kind;
    int32_t errorType;
    uint8_t retryable;
    int32_t action;
  } cases[] = {
      {0, ERROR_NONE, 1, ACTION_NONE},
      {4, ERROR_HTTP_FAILURE, 0, ACTION_FATAL},
      {5, ERROR_HTTP_FAILURE, 0, ACTION_FATAL},
      {6, ERROR_HTTP_INVALID_URL, 0, ACTION_FATAL},
      {7, ERROR_NETWORK_UNAVAILABLE, 1, ACTION_RETRY},
      {8, ERROR_SERVER_UNRESPONSIVE, 1, ACTION_RETRY},
      {9, ERROR_SERVER_UNRESPONSIVE, 1, ACTION_RETRY},
      {10, ERROR_CLIENT_AUTHENTICATION_REQUIRED, 0, ACTION_FATAL},
      {11, ERROR_PROXY_AUTHENTICATION_REQUIRED, 1, ACTION_USER_RETRYABLE},
      {12, ERROR_HTTP_FAILURE, 1, ACTION_RETRY},
      {13, ERROR_HTTP_FAILURE, 1, ACTION_WAIT_AND_RESUME},
      {14, ERROR_HTTP_FAILURE, 1, ACTION_RETRY},
      {15, ERROR_HTTP_FAILURE, 0, ACTION_FATAL},
      {16, ERROR_SERVER_UNRESPONSIVE, 1, ACTION_USER_RETRYABLE},
      {17, ERROR_HTTP_FAILURE, 0, ACTION_FATAL},
      {18, ERROR_DOWNLOAD_FILE_INVALID, 1, ACTION_RETRY},
      {19, ERROR_HTTP_FAILURE, 0, ACTION_FATAL},
      {42, ERROR_HTTP_FAILURE, 0, ACTION_FATAL},
  };
  for (const auto& c : cases) {
    // A new handler per case keeps each count at 1, so no limit comes into play.
    DownloadErrorHandler h;
    EXPECT_EQ(h.classifyDownloadError(Error(c.kind, 503)), c.action) << c.kind;
    FETErrorInfo info;
    h.getLastErrorInfo(info);
    EXPECT_EQ(info.errorType, c.errorType) << c.kind;
    EXPECT_EQ(info.isRetryable, c.retryable) << c.kind;
    EXPECT_EQ(info.errorAction, c.action) << c.kind;
    EXPECT_EQ(info.extendedErrorCode, 503) << c.kind;
    EXPECT_EQ(info.errorMessage, "m") << c.kind;
  }
  // Runs past the highest kind, 19, so unknown kinds are checked as not fatal. Kinds 15, 17 and 19
  // are also expected to be false although the table above gives them ACTION_FATAL.
  for (int32_t kind = 0; kind < 25; ++kind)
    EXPECT_EQ(DownloadErrorHandler::isFatalErrorKind(kind), kind == 4 || kind == 5 || kind == 6 || kind == 10);
}

// The actions of the same error seen again and again.
std::vector<int32_t> Sequence(DownloadErrorHandler& h, const DownloadError& e, int times) {
  std::vector<int32_t> out;
  // The order matters: entry i is the action for occurrence i + 1 if the handler had no count for
  // that kind before.
  for (int i = 0; i < times; ++i) out.push_back(h.classifyDownloadError(e));
  return out;
}

TEST(DownloadErrorTest, RetryLimits) {
  const std::vector<int32_t> twelveRetries(12, ACTION_RETRY);
  // Puts the twelve retries in front of the given tail, so a tail of three describes 15 calls.
  auto then = [&](std::vector<int32_t> tail) {
    std::vector<int32_t> v = twelveRetries;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // Connection, time-out and both intermittent kinds restart their count at the limit.
  for (int32_t kind : {8, 9, 12, 14}) {
    DownloadErrorHandler h;
    // The 13th call reports (0) and clears the count, so calls 14 and 15 are retries (1) again.
    EXPECT_EQ(Sequence(h, Error(kind), 15), then({0, 1, 1})) << kind;
  }
  // Unreachable keeps reporting until the counts are reset.
  DownloadErrorHandler h;
  // Calls 13 to 15 all report, because this kind's count is not cleared at the limit.
  EXPECT_EQ(Sequence(h, Error(7), 15), then({0, 0, 0}));
  h.resetRetryCounts();
  EXPECT_EQ(h.classifyDownloadError(Error(7)), ACTION_RETRY);

  // Kinds count apart: 12 and 14 share no counter.
  DownloadErrorHandler s;
  // Uses up the twelve retries of kind 12. With a shared counter the next error, of kind 14, would
  // be the 13th and be reported; instead it is retried, and the report comes with the next kind
  // 12.
  Sequence(s, Error(12), 12);
  EXPECT_EQ(s.classifyDownloadError(Error(14)), ACTION_RETRY);
  EXPECT_EQ(s.classifyDownloadError(Error(12)), ACTION_USER_RETRYABLE);
}

TEST(DownloadErrorTest, DataBetweenFailuresResetsTheIntermittentKinds) {
  EngineLines log;
  DownloadErrorHandler h;
  for (int round = 0; round < 3; ++round) {
    // Twelve is the most a kind can take without a report, so a missing reset would show in the
    // next round.
    for (int32_t kind : {8, 9, 12, 14, 7}) Sequence(h, Error(kind), 12);
    h.resetIntermittentErrors();
  }
  // Three rounds of 12 without a report for 8, 9, 12, 14; 7 is not reset by data.
  EXPECT_EQ(h.classifyDownloadError(Error(8)), ACTION_RETRY);
  // Kind 7 has reached 36 by now, so this 37th error is past the limit.
  EXPECT_EQ(h.classifyDownloadError(Error(7)), ACTION_USER_RETRYABLE);
  EXPECT_TRUE(log.Has("30 resetting intermitent error 9 from to 12 to 0"));
}

TEST(DownloadErrorTest, BackoffWindows) {
  EngineLines log;
  // The waits are random, so the ranges are checked over several runs: 10 + r % 5 ends at 14 and
  // 30 + r % 10 at 39.
  for (int run = 0; run < 20; ++run) {
    DownloadErrorHandler h;
    FETErrorInfo info;
    EXPECT_EQ(h.classifyDownloadError(Error(13, 503, 0)), ACTION_WAIT_AND_RESUME);
    h.getLastErrorInfo(info);
    EXPECT_GE(info.retryAfterSeconds, 10u);
    EXPECT_LE(info.retryAfterSeconds, 14u);
    EXPECT_EQ(h.classifyDownloadError(Error(13, 503, 0)), ACTION_WAIT_AND_RESUME);
    h.getLastErrorInfo(info);
    EXPECT_GE(info.retryAfterSeconds, 30u);
    EXPECT_LE(info.retryAfterSeconds, 39u);
    EXPECT_EQ(h.classifyDownloadError(Error(13, 503, 0)), ACTION_USER_RETRYABLE);
    // The count started again.
    EXPECT_EQ(h.classifyDownloadError(Error(13, 503, 0)), ACTION_WAIT_AND_RESUME);
  }
  DownloadErrorHandler h;
  FETErrorInfo info;
  // 45 is above both ranges, so the result is exact in spite of the jitter: once against 10 to 14,
  // once against 30 to 39.
  h.classifyDownloadError(Error(13, 429, 45));
  h.getLastErrorInfo(info);
  EXPECT_EQ(info.retryAfterSeconds, 45u);  // the server's longer wait wins
  h.classifyDownloadError(Error(13, 429, 45));
  h.getLastErrorInfo(info);
  EXPECT_EQ(info.retryAfterSeconds, 45u);
  // Written by the third error of each run in the loop above, which is logged with its count of 3.
  EXPECT_TRUE(log.Has("30 Retry count overshoot for http_backoff_error - 3"));
}

TEST(DownloadErrorTest, SegmentValidationCountsPerSegment) {
  EngineLines log;
  DownloadErrorHandler h;
  // Ten retries, then fatal on the 11th failure of segment 7.
  std::vector<int32_t> want(10, ACTION_RETRY);
  want.push_back(ACTION_FATAL);
  EXPECT_EQ(Sequence(h, Error(18, 417, 0, 7), 11), want);
  FETErrorInfo info;
  h.getLastErrorInfo(info);
  EXPECT_EQ(info.errorType, ERROR_DOWNLOAD_FILE_INVALID);
  EXPECT_EQ(info.isRetryable, 1);
  // Segment 3 is at its first failure, whatever segment 7 has used up.
  EXPECT_EQ(h.classifyDownloadError(Error(18, 417, 0, 3)), ACTION_RETRY);  // another segment
  EXPECT_EQ(h.classifyDownloadError(Error(18, 417, 0, 7)), ACTION_RETRY);  // restarted
  EXPECT_TRUE(log.Has("30 Retry count overshoot for ERROR_SEGMENT_VALIDATION_FAILURE - 11"));
}

TEST(DownloadErrorTest, ServerAuthenticationIsAlwaysFatal) {
  EngineLines log;
  DownloadErrorHandler h;
  // 2 is ACTION_FATAL: this kind has no retries to use up, so the count makes no difference.
  EXPECT_EQ(Sequence(h, Error(10, 401), 3), (std::vector<int32_t>{2, 2, 2}));
  EXPECT_TRUE(log.Has("30 Setting Fatal error for status code 401"));
}

// The expected types are raw numbers, so a renumbered public constant would fail here. 10030 and
// ENOENT take the same last branch, whose message carries no path.
TEST(DownloadErrorTest, FileErrors) {
  struct Case {
    uint32_t code;
    int32_t errorType;
    uint8_t retryable;
    std::string message;
  } cases[] = {
      {EACCES, -20, 1, "Access is denied to read or write the file (or directory) at the given location: /p"},
      {513, -20, 1, "Access is denied to read or write the file (or directory) at the given location: /p"},
      {514, -80, 1, "The path used is invalid or unavailable and hence operation is not permitted at this path:/p"},
      {ENAMETOOLONG, -80, 1, "The path used is invalid or unavailable and hence operation is not permitted at this path:/p"},
      {10020, -30, 1, "The disk is full to create file at:/p"},
      {10030, -70, 0, "There is some error in handling the file system."},
      {ENOENT, -70, 0, "There is some error in handling the file system."},
  };
  for (const auto& c : cases) {
    FETErrorInfo info;
    // 9 is no ErrorAction value, so the check below proves that the mapping itself wrote the
    // field.
    info.errorAction = 9;
    DownloadErrorHandler::mapFileSystemError(c.code, info, "/p");
    EXPECT_EQ(info.errorType, c.errorType) << c.code;
    EXPECT_EQ(info.isRetryable, c.retryable) << c.code;
    EXPECT_EQ(info.errorMessage, c.message) << c.code;
    EXPECT_EQ(info.extendedErrorCode, static_cast<int32_t>(c.code));
    EXPECT_EQ(info.errorAction, ACTION_USER_RETRYABLE);
  }
  // Kind 1 takes the mapping with an empty path.
  DownloadErrorHandler h;
  EXPECT_EQ(h.classifyDownloadError(Error(1, 10020)), ACTION_USER_RETRYABLE);
  FETErrorInfo info;
  h.getLastErrorInfo(info);
  EXPECT_EQ(info.errorType, ERROR_OUTPUT_DISK_FULL);
  EXPECT_EQ(info.errorMessage, "The disk is full to create file at:");
}

}  // namespace
