/*
 * Turns an internal download error into the public error info and the engine's next action. Each
 * call to classifyDownloadError() raises a counter for the error's kind, and that count decides
 * between a silent retry, a wait and a report to the client. Segment validation failures are
 * counted per segment instead. The result stays in lastErrorInfo_ for getLastErrorInfo(), and
 * resetIntermittentErrors() drops some of the counts once data flows again.
 */
#include "download/download_error.h"

#include <cerrno>
#include <ctime>

#include "download/engine_logger.h"

namespace {

// The platform's codes for a missing write permission and an invalid name;
// on Linux EPERM and ENAMETOOLONG/ENOTDIR reach the same rows.
constexpr uint32_t kNoWritePermission = 513;
constexpr uint32_t kInvalidFileName = 514;

}  // namespace

// The clock seeds the generator that BackoffWait() draws its jitter from.
DownloadErrorHandler::DownloadErrorHandler()
    : jitter_(static_cast<std::minstd_rand::result_type>(std::time(nullptr))) {}

// The first wait is 10 to 14 seconds, later ones 30 to 39: a draw of 23 gives 10 + 3 = 13 for n =
// 1 and 30 + 3 = 33 for n = 2.
uint32_t DownloadErrorHandler::BackoffWait(uint32_t n) {
  uint32_t r = static_cast<uint32_t>(jitter_());
  return n == 1 ? 10 + r % 5 : 30 + r % 10;
}

ErrorAction DownloadErrorHandler::classifyDownloadError(const DownloadError& e) {
  FETErrorInfo& info = lastErrorInfo_;
  info.extendedErrorCode = e.code;
  info.errorMessage = e.message;
  // These two defaults hold for each case below that does not override them, so a case that sets
  // only errorType is reported as retryable by the user.
  info.isRetryable = 1;
  info.errorAction = ACTION_USER_RETRYABLE;
  // n includes the present error, so it is 1 at the first occurrence.
  uint32_t n = ++kindCounts_[e.kind];

  // Retried up to the limit; at the limit the client hears of it and the
  // count starts again.
  auto transient = [&](const char* name) {
    // Occurrences 1 to 12 are retried, the 13th is reported, and the 14th counts as the first
    // again.
    if (n <= kTransientRetries) {
      info.errorAction = ACTION_RETRY;
    } else {
      info.errorAction = ACTION_USER_RETRYABLE;
      kindCounts_[e.kind] = 0;
      wux::Info("Retry count overshoot for %s - %d", name, n);
    }
  };

  switch (e.kind) {
    case kErrNone:
      info.errorType = ERROR_NONE;
      info.errorAction = ACTION_NONE;
      break;
    case kErrFileSystem:
      // Replaces the message set above with the mapped text, which ends without a path here.
      mapFileSystemError(static_cast<uint32_t>(e.code), info, "");
      break;
    case kErrNotFound:
      info.errorType = ERROR_HTTP_INVALID_URL;
      info.isRetryable = 0;
      info.errorAction = ACTION_FATAL;
      break;
    case kErrServerUnreachable:
      info.errorType = ERROR_NETWORK_UNAVAILABLE;
      if (n <= kTransientRetries) {
        info.errorAction = ACTION_RETRY;
      } else {
        // Not reset: every further one is reported until the next preparation.
        wux::Error("Retry count overshoot for ERROR_HTTP_SERVER_UNREACHABLE - %d", n);
      }
      break;
    case kErrConnection:
      info.errorType = ERROR_SERVER_UNRESPONSIVE;
      transient("ERROR_HTTP_CONNECTION_ERR");
      break;
    case kErrTimeout:
      info.errorType = ERROR_SERVER_UNRESPONSIVE;
      transient("http_timeout_error");
      break;
    case kErrServerAuth:
      info.errorType = ERROR_CLIENT_AUTHENTICATION_REQUIRED;
      info.isRetryable = 0;
      info.errorAction = ACTION_FATAL;
      wux::Info("Setting Fatal error for status code 401");
      break;
    case kErrProxyAuth:
      info.errorType = ERROR_PROXY_AUTHENTICATION_REQUIRED;
      break;
    case kErrIntermittent:
    case kErrUnparsable:
      info.errorType = ERROR_HTTP_FAILURE;
      transient("ERROR_HTTP_INTERMITTENT");
      break;
    case kErrBackoff:
      info.errorType = ERROR_HTTP_FAILURE;
      // The first two errors wait; the third keeps the default action, is reported and restarts
      // the count.
      if (n <= kBackoffRetries) {
        uint32_t wait = BackoffWait(n);
        info.errorAction = ACTION_WAIT_AND_RESUME;
        // The longer wait wins: a server's 45 beats a drawn 13, while a server's 5 gives way to
        // it.
        info.retryAfterSeconds = e.retryAfter > wait ? e.retryAfter : wait;
        wux::Info("Retrying in http_backoff_error. Retry Count- %d, Retry Val- %d", n, wait);
      } else {
        kindCounts_[e.kind] = 0;
        wux::Info("Retry count overshoot for http_backoff_error - %d", n);
      }
      break;
    case kErrDeadConnections:
      info.errorType = ERROR_SERVER_UNRESPONSIVE;
      break;
    case kErrSegmentValidation: {
      info.errorType = ERROR_DOWNLOAD_FILE_INVALID;
      // Each segment has its own count, which resetRetryCounts() does not clear. Failures 1 to 10
      // are retried; the 11th is fatal and restarts that segment's count, with isRetryable still
      // 1.
      uint32_t m = ++segmentValidationCounts_[e.segmentIndex];
      if (m <= kSegmentRetries) {
        info.errorAction = ACTION_RETRY;
      } else {
        info.errorAction = ACTION_FATAL;
        segmentValidationCounts_[e.segmentIndex] = 0;
        wux::Info("Retry count overshoot for ERROR_SEGMENT_VALIDATION_FAILURE - %d", m);
      }
      break;
    }
    default:  // 4, 5, 15, 17, 19 and anything unknown
      info.errorType = ERROR_HTTP_FAILURE;
      info.isRetryable = 0;
      info.errorAction = ACTION_FATAL;
      break;
  }
  return static_cast<ErrorAction>(info.errorAction);
}

void DownloadErrorHandler::resetIntermittentErrors() {
  if (kindCounts_.empty()) return;
  // Walking the fixed list rather than the map lets entries be erased on the way.
  // kErrServerUnreachable is not in the list, so its count survives arriving data.
  for (int32_t kind : intermittentKinds_) {
    auto it = kindCounts_.find(kind);
    if (it == kindCounts_.end()) continue;
    wux::Info("resetting intermitent error %d from to %d to 0", kind, it->second);
    kindCounts_.erase(it);
  }
}

// Static, so it also serves callers without a handler. It accepts both errno values and the
// engine's own file codes; those it does not know become a non-retryable file handling error.
void DownloadErrorHandler::mapFileSystemError(uint32_t code, FETErrorInfo& out,
                                              const std::string& path) {
  out.extendedErrorCode = static_cast<int32_t>(code);
  out.errorAction = ACTION_USER_RETRYABLE;
  if (code == EACCES || code == EPERM || code == kNoWritePermission) {
    out.errorType = ERROR_WRITE_PERMISSION;
    out.isRetryable = 1;
    out.errorMessage =
        "Access is denied to read or write the file (or directory) at the given location: " + path;
  } else if (code == ENAMETOOLONG || code == ENOTDIR || code == kInvalidFileName) {
    out.errorType = ERROR_BAD_PATH_NAME;
    out.isRetryable = 1;
    out.errorMessage =
        "The path used is invalid or unavailable and hence operation is not permitted at this path:" +
        path;
  } else if (code == static_cast<uint32_t>(kFileErrorNoRoom)) {
    out.errorType = ERROR_OUTPUT_DISK_FULL;
    out.isRetryable = 1;
    out.errorMessage = "The disk is full to create file at:" + path;
  } else {
    out.errorType = ERROR_FILE_HANDLING;
    out.isRetryable = 0;
    out.errorMessage = "There is some error in handling the file system.";
  }
}

// Narrower than the set of kinds that get ACTION_FATAL: kinds 15, 17 and 19 and a segment past its
// limit end in that action too, yet return false here.
bool DownloadErrorHandler::isFatalErrorKind(int32_t kind) {
  return kind == kErrHttpFatal || kind == kErrHttpOther || kind == kErrNotFound ||
         kind == kErrServerAuth;
}
