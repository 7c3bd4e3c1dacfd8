/*
 * Checks the wire form of two fixed-size records: a 128-byte workflow record and a twelve-byte
 * progress block, both sent as Base64 of their raw bytes. Most tests start from a zeroed record
 * with one flag set, then check encoding, rejection of malformed text, the bounded error text and
 * which differences count as a change. The workflow record is compared with literal text and
 * hand-built bytes as well as with its own round trip, so a mistake shared by encoder and decoder
 * would still show.
 */
#include "core/workflow_ui_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/string_utils.h"

namespace {

// Zeroing the whole object first gives every byte a known value, which the memcmp and raw-byte
// comparisons below depend on.
WorkflowUIState FreshRecord() {
  WorkflowUIState record;
  std::memset(&record, 0, sizeof(record));
  record.recoverable = 1;
  return record;
}

// Encodes bytes without going through the record encoder, so tests can build texts of the wrong
// length or with contents the encoder would not produce.
std::string Base64Of(const std::string& bytes) {
  std::string text;
  StringUtils::utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<uint32_t>(bytes.size()), text);
  return text;
}

TEST(WorkflowUIStateTest, FreshRecordEncodesTo172CharactersAndDecodesByteForByte) {
  WorkflowUIState record = FreshRecord();
  std::string text = encodeWorkflowUIState(record);
  // Bytes 0-15 zero, byte 16 (recoverable) one, the rest zero.
  EXPECT_EQ(text, std::string(20, 'A') + "AAEA" + std::string(144, 'A') + "AAA=");
  // 128 bytes make 43 groups of four characters; the last group holds only two bytes, hence the
  // single '='.
  EXPECT_EQ(text.size(), 172u);

  WorkflowUIState decoded;
  // A non-zero fill makes any byte the decoder fails to write show up in the memcmp.
  std::memset(&decoded, 0xAB, sizeof(decoded));
  ASSERT_TRUE(decodeWorkflowUIState(text, &decoded));
  EXPECT_EQ(std::memcmp(&decoded, &record, sizeof(record)), 0);
}

TEST(WorkflowUIStateTest, FieldsSitAtTheirWireOffsetsLittleEndian) {
  WorkflowUIState record = FreshRecord();
  record.state = 0x1402;
  record.uiAction = 8;
  record.installResponse = 5;
  record.errorCode = 206;
  storeWorkflowErrorText(record, "P206");
  record.cancelRequested = 1;
  record.crossButtonOverride = 1;
  // The low three bytes of this float are zero, so only its top byte, at offset 120 + 3, appears
  // in the expected string.
  record.overallProgress = 2.0f;  // 0x40000000
  record.screen = 9;
  std::string bytes(reinterpret_cast<const char*>(&record), sizeof(record));
  std::string expected(128, '\0');
  expected[0] = 0x02;
  expected[1] = 0x14;
  expected[4] = 8;
  expected[8] = 5;
  // 206 does not fit a signed char, so the cast keeps its bit pattern, 0xCE, and the other three
  // bytes of the field stay zero.
  expected[12] = static_cast<char>(206);
  expected[16] = 1;
  expected.replace(17, 4, "P206");
  expected[117] = 1;
  expected[118] = 1;
  expected[123] = 0x40;
  expected[124] = 9;
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(encodeWorkflowUIState(record), Base64Of(expected));
}

// 129 bytes also encode to 172 characters, just without padding, so checking the text length alone
// would let that case through; the decoded size has to match too. The case with padding in the
// middle also keeps the full 172 characters.
TEST(WorkflowUIStateTest, OnlyTextsOfTheRecordsExactLengthDecode) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"96 bytes", Base64Of(std::string(96, 'x'))},
      {"129 bytes", Base64Of(std::string(129, 'x'))},
      {"not Base64", std::string(172, '!')},
      {"cut inside a group", encodeWorkflowUIState(FreshRecord()).substr(0, 170)},
      {"padding in the middle", "AA==" + encodeWorkflowUIState(FreshRecord()).substr(4)},
  };
  for (const auto& c : cases) {
    WorkflowUIState out = FreshRecord();
    // A marker value that differs from a fresh record, so a decoder that clears or partly fills
    // its output before failing is caught.
    out.state = 0x701;
    EXPECT_FALSE(decodeWorkflowUIState(c.text, &out)) << c.what;
    EXPECT_EQ(out.state, 0x701) << c.what << ": the record is untouched";
  }
}

TEST(WorkflowUIStateTest, ReceivedErrorTextThatFillsItsFieldEndsInNul) {
  std::string bytes(128, '\0');
  // The text takes bytes 17 to 116 with no terminator. The decoder has to overwrite the last one,
  // so 99 of the 100 letters survive.
  bytes.replace(17, 100, std::string(100, 'E'));
  bytes[119] = 7;  // reserved
  WorkflowUIState out;
  ASSERT_TRUE(decodeWorkflowUIState(Base64Of(bytes), &out));
  EXPECT_EQ(out.errorText[99], '\0');
  EXPECT_EQ(workflowErrorText(out), std::string(99, 'E'));
  EXPECT_EQ(out.cancelRequested, 0) << "the text does not run into the next field";
  EXPECT_EQ(out.reserved, 0);
}

TEST(WorkflowUIStateTest, ErrorTextIsCutAt99BytesAndClearsWhatWasThere) {
  WorkflowUIState record = FreshRecord();
  storeWorkflowErrorText(record, std::string(150, 'x'));
  EXPECT_EQ(workflowErrorText(record), std::string(99, 'x'));
  EXPECT_EQ(record.errorText[99], '\0');

  // The shorter text must wipe the old one up to the end of the field. The change comparison also
  // looks at bytes after the NUL, so leftovers would make two records with equal texts differ.
  storeWorkflowErrorText(record, "P1");
  EXPECT_EQ(workflowErrorText(record), "P1");
  for (size_t i = 2; i < kWorkflowErrorTextSize; ++i) {
    ASSERT_EQ(record.errorText[i], '\0') << "byte " << i;
  }
}

// Each row changes one field of a copy to a value a fresh record does not have, which is why
// recoverable goes to 0 while the others become non-zero. The reserved byte is ignored, just like
// progress.
TEST(WorkflowUIStateTest, EveryFieldThePeerSeesCountsAsAChangeButProgress) {
  const struct {
    const char* field;
    void (*change)(WorkflowUIState&);
    bool differs;
  } cases[] = {
      {"state", [](WorkflowUIState& r) { r.state = 0x101; }, true},
      {"uiAction", [](WorkflowUIState& r) { r.uiAction = 3; }, true},
      {"installResponse", [](WorkflowUIState& r) { r.installResponse = 2; }, true},
      {"errorCode", [](WorkflowUIState& r) { r.errorCode = 1; }, true},
      {"recoverable", [](WorkflowUIState& r) { r.recoverable = 0; }, true},
      {"errorText", [](WorkflowUIState& r) { r.errorText[0] = 'P'; }, true},
      {"errorText after its NUL", [](WorkflowUIState& r) { r.errorText[50] = 'x'; }, true},
      {"cancelRequested", [](WorkflowUIState& r) { r.cancelRequested = 1; }, true},
      {"crossButtonOverride", [](WorkflowUIState& r) { r.crossButtonOverride = 1; }, true},
      {"screen", [](WorkflowUIState& r) { r.screen = 9; }, true},
      {"overallProgress", [](WorkflowUIState& r) { r.overallProgress = 50.0f; }, false},
      {"reserved", [](WorkflowUIState& r) { r.reserved = 1; }, false},
  };
  for (const auto& c : cases) {
    WorkflowUIState a = FreshRecord();
    WorkflowUIState b = a;
    c.change(b);
    EXPECT_EQ(workflowUIStateDiffers(a, b), c.differs) << c.field;
  }
}

TEST(WorkflowUIStateTest, ProgressBlockRoundTripsInSixteenCharacters) {
  WorkflowProgress block{3, 7, 42};
  std::string text = encodeWorkflowProgress(block);
  // Three 32-bit fields are 12 bytes, which fill four Base64 groups exactly, so there is no
  // padding.
  EXPECT_EQ(text.size(), 16u);
  WorkflowProgress out{};
  ASSERT_TRUE(decodeWorkflowProgress(text, &out));
  EXPECT_FALSE(workflowProgressDiffers(block, out));
  EXPECT_FALSE(decodeWorkflowProgress(Base64Of(std::string(8, 'x')), &out));
  EXPECT_FALSE(decodeWorkflowProgress("", &out));
  // Raising one field at a time shows that the comparison covers each of the three.
  for (int field = 0; field < 3; ++field) {
    WorkflowProgress changed = block;
    (&changed.minutesLeftMin)[field] += 1;
    EXPECT_TRUE(workflowProgressDiffers(block, changed)) << "field " << field;
  }
}

TEST(WorkflowUIStateTest, ScreensCarryTheirAnalyticsTexts) {
  const char* expected[] = {"No-Screen",
                            "Spinner-before-Welcome-Screen",
                            "Welcome-Screen",
                            "Spinner-between-Welcome-MAVO",
                            "MAVO-Screen",
                            "Spinner-after-MAVO-Screen",
                            "Survey-Screen",
                            "Spinner-after-Survey-Screen",
                            "PII-Screen",
                            "Main-Screen",
                            "Launch-Screen"};
  for (int32_t screen = 0; screen <= 10; ++screen) {
    // Stops the test at a null text, before the comparison on the next line.
    ASSERT_NE(workflowScreenAnalyticsText(screen), nullptr) << screen;
    EXPECT_STREQ(workflowScreenAnalyticsText(screen), expected[screen]);
  }
  // The values just outside 0 to 10 give null rather than a default text, so callers must be ready
  // for it.
  EXPECT_EQ(workflowScreenAnalyticsText(-1), nullptr);
  EXPECT_EQ(workflowScreenAnalyticsText(11), nullptr);
}

}  // namespace
