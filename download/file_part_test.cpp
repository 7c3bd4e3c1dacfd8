/*
 * Checks resolveFilePart against a 1000-byte file: a table covers accepted ranges, single stream
 * refusals and ranges outside the file, then the exact messages are compared.
 */
#include "download/file_part.h"

#include <gtest/gtest.h>

#include "download/engine_test_support.h"

namespace {

using download_testing::EngineLines;

TEST(FilePartTest, RequestedPartsAgainstTheRemoteSize) {
  EngineLines log;
  constexpr uint64_t kSize = 1000;
  // The rows sit on the limits: 999+1 is the last byte and passes, while 500+501 is one byte too
  // long. In the last row a plain sum would wrap to 399 and look as if it fitted.
  struct Case {
    uint64_t start, length;
    bool singleStream;
    int32_t error;  // 0: accepted as {wantStart, wantLength}
    uint64_t wantStart, wantLength;
  } cases[] = {
      {0, 0, false, 0, 0, kSize},
      {0, 0, true, 0, 0, kSize},
      {0, kSize, true, 0, 0, kSize},
      {100, 0, false, 0, 100, 900},
      {100, 900, false, 0, 100, 900},
      {999, 1, false, 0, 999, 1},
      {0, 10, false, 0, 0, 10},
      // Single stream cannot fetch a part.
      {0, 10, true, ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED, 0, 0},
      {1, 0, true, ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED, 0, 0},
      // Outside the file.
      {kSize, 0, false, ERROR_INVALID_CONFIGURATION, 0, 0},
      {0, kSize + 1, false, ERROR_INVALID_CONFIGURATION, 0, 0},
      {500, 501, false, ERROR_INVALID_CONFIGURATION, 0, 0},
      {500, UINT64_MAX - 100, false, ERROR_INVALID_CONFIGURATION, 0, 0},  // would wrap
  };
  for (const auto& c : cases) {
    // No row expects 7, so a success that left part unwritten would fail the checks.
    FilePart part{7, 7};
    FETErrorInfo error;
    bool ok = resolveFilePart(c.start, c.length, kSize, c.singleStream, part, error);
    // All rows share the expectations below, so this names the failing one.
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.length << " single " << c.singleStream);
    EXPECT_EQ(ok, c.error == 0);
    if (ok) {
      EXPECT_EQ(part.start, c.wantStart);
      EXPECT_EQ(part.length, c.wantLength);
    } else {
      EXPECT_EQ(error.errorType, c.error);
      EXPECT_EQ(error.isRetryable, 1);
    }
  }
  FilePart part;
  FETErrorInfo error;
  ASSERT_FALSE(resolveFilePart(kSize, 0, kSize, false, part, error));
  EXPECT_EQ(error.errorMessage, "File Part to be downloaded doesn't falls in the range of File size");
  ASSERT_FALSE(resolveFilePart(0, 1, kSize, true, part, error));
  EXPECT_EQ(error.errorMessage, "File part download is not supported by the server");
  // Only the single stream refusal is looked up in the log; the range refusal is written at trace
  // level.
  EXPECT_TRUE(log.Has("30 File part download is not supported by the server"));
}

}  // namespace
