/*
 * Checks the mapping of engine errors to codes and detail text, the default values of the records,
 * the decimal reader and the logger holder. The logger test changes process-wide state and sets it
 * back to null before its recorder goes out of scope.
 */
#include "package/pdm_records.h"

#include <gtest/gtest.h>

#include "package/pdm_logger.h"
#include "testing/recording_logger.h"

namespace {

// The table has types that keep their value, types folded into -190, and types such as -7, -40 and
// 0 that become -210. P is added last and so stands first in the text.
TEST(PdmRecordsTest, EngineErrorsBecomeCodesAndDetails) {
  struct Case {
    int32_t type, extended;
    int32_t code;
    const char* details;
  } cases[] = {
      {-45, 28, -45, "P:-45,PS:28,G:-45"},
      {-100, 7, -190, "P:-190,PS:7,G:-100"},
      {-70, 0, -190, "P:-190,PS:0,G:-70"},
      {-80, 1, -190, "P:-190,PS:1,G:-80"},
      {-90, 1, -190, "P:-190,PS:1,G:-90"},
      {-4, 0, -4, "P:-4,PS:0,G:-4"},
      {-60, 404, -60, "P:-60,PS:404,G:-60"},
      {-7, 401, -210, "P:-210,PS:401,G:-7"},
      {-40, 500, -210, "P:-210,PS:500,G:-40"},
      {0, 0, -210, "P:-210,PS:0,G:0"},
  };
  for (const Case& c : cases) {
    PdmErrorInfo e = PdmEngineError(c.type, c.extended, true);
    EXPECT_EQ(e.code, c.code) << c.type;
    EXPECT_EQ(e.details, c.details) << c.type;
    EXPECT_TRUE(e.url.empty());
  }
}

TEST(PdmRecordsTest, DefaultsAndLeadingDecimals) {
  PdmInitData init;
  EXPECT_EQ(init.operationType, PdmOperation_SingleFileUrl);
  EXPECT_EQ(init.reserved, 1);
  EXPECT_EQ(init.verifySignature, 1);
  EXPECT_EQ(init.intercept, nullptr);
  PdmStatus status;
  EXPECT_EQ(status.progress, -1);
  EXPECT_EQ(status.state, static_cast<uint32_t>(PdmState_Idle));
  PdmErrorInfo error;
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.retryable, 1);

  // A leading space or minus sign stops the reader at once and gives 0. The largest 64-bit value
  // is read exactly; the longer run of nines saturates to the same number.
  struct Case {
    const char* text;
    uint64_t value;
  } cases[] = {{"12", 12}, {"12ab", 12}, {"ab", 0}, {"", 0}, {" 5", 0}, {"-3", 0},
               {"18446744073709551615", UINT64_MAX}, {"99999999999999999999", UINT64_MAX}};
  for (const Case& c : cases) EXPECT_EQ(pdm_internal::LeadingDecimal(c.text), c.value) << c.text;
}

TEST(PdmRecordsTest, LoggerHolder) {
  PdmWarn("Asset", "dropped %d", 1);  // no logger: nothing happens
  testing_support::RecordingLogger log;
  PDMLogger::getInstance().setLogger(&log, "Bootstrapper");
  EXPECT_EQ(PDMLogger::getInstance().getName(), "Bootstrapper");
  PdmWarn("Asset", "w %d", 1);
  PdmError("", "e %s", "x");
  PdmInfo("i");
  PdmTrace("t");
  // The holder does not own the recorder, so the pointer is cleared while `log` still lives. The
  // warning after it must leave the count at four.
  PDMLogger::getInstance().setLogger(nullptr, "");
  PdmWarn("Asset", "dropped %d", 2);
  ASSERT_EQ(log.lines.size(), 4u);
  EXPECT_EQ(log.lines[0].level, 40);
  EXPECT_EQ(log.lines[0].module, "Asset");
  EXPECT_EQ(log.lines[0].message, "w 1");
  EXPECT_EQ(log.lines[1].level, 50);
  EXPECT_EQ(log.lines[1].message, "e x");
  EXPECT_EQ(log.lines[2].level, 30);
  EXPECT_EQ(log.lines[3].level, 10);
}

}  // namespace
