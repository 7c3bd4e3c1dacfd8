/*
 * Turns a requested range into a start and length inside the remote file. The whole file is
 * accepted first, then other requests on a single stream are refused, and the rest are checked
 * against the size; out is written only on success.
 */
#include "download/file_part.h"

#include "download/engine_logger.h"

namespace {

void SetError(FETErrorInfo& error, int32_t type, const char* message) {
  error.errorType = type;
  error.errorMessage = message;
  error.extendedErrorCode = 0;
  error.isRetryable = 1;
}

}  // namespace

bool resolveFilePart(uint64_t start, uint64_t length, uint64_t fileSize, bool singleStream,
                     FilePart& out, FETErrorInfo& error) {
  wux::Trace("Validating preference for startAddress=%llu and bytesToDownload=%llu for fileSize=%llu",
             static_cast<unsigned long long>(start), static_cast<unsigned long long>(length),
             static_cast<unsigned long long>(fileSize));
  // An empty remote file passes here with 0+0, though the range check below would refuse it.
  if (start == 0 && (length == 0 || (singleStream && length == fileSize))) {
    out = {0, fileSize};
    return true;
  }
  if (singleStream) {
    static const char kText[] = "File part download is not supported by the server";
    SetError(error, ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED, kText);
    wux::Info("%s", kText);
    return false;
  }
  // With 1000 bytes, start 400 gives length 600. A start at or past the end gives 0, which the
  // next check refuses, instead of an unsigned subtraction that wraps.
  if (length == 0) length = start < fileSize ? fileSize - start : 0;
  // Written so that a huge length cannot wrap the sum.
  if (start < fileSize && length <= fileSize - start && length > 0) {
    out = {start, length};
    return true;
  }
  static const char kText[] = "File Part to be downloaded doesn't falls in the range of File size";
  SetError(error, ERROR_INVALID_CONFIGURATION, kText);
  wux::Trace("%s", kText);
  return false;
}
