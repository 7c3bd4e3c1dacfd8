/*
 * Pins the handshake's wire format and token rules, which peers built separately must match. The
 * message tests write and read back, then feed hand-written XML to the decoders to fix what counts
 * as a match. The token tests pass explicit times rather than the clock, so the expected digests
 * stay constant and minute boundaries can be hit to the millisecond.
 */
#include "core/base/install_helper_messages.h"

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace {

namespace ihm = InstallHelperMessage;
using std::chrono::milliseconds;

// Milliseconds let a case sit right beside a minute boundary, as kMinute + 59999 and kMinute +
// 60000 do.
ihm::TimePoint At(int64_t epochMs) { return ihm::TimePoint(milliseconds(epochMs)); }

// 2024-03-15 14:07:00 UTC.
constexpr int64_t kMinute = 1710511620000;

TEST(InstallHelperMessagesTest, EachMessageReadsBackWhatWasWritten) {
  EXPECT_TRUE(ihm::decodeSync(ihm::encodeSync()));

  ihm::Auth auth;
  ASSERT_TRUE(ihm::decodeAuth(ihm::encodeAuth("0123abcd", 4242), &auth));
  EXPECT_EQ(auth.token, "0123abcd");
  EXPECT_EQ(auth.pid, "4242");

  // Covers both fields set, either one absent, both absent, and a value whose markup characters
  // must be escaped on the way out and restored on the way in.
  for (const ihm::AuthResp& sent : {ihm::AuthResp{"true", "true"}, ihm::AuthResp{"false", "0"},
                                    ihm::AuthResp{std::nullopt, "true"},
                                    ihm::AuthResp{"a<&>b", std::nullopt}, ihm::AuthResp{}}) {
    // Filled beforehand, so a field absent from the message must be reset by the decoder;
    // otherwise "stale" would show up in the comparison.
    ihm::AuthResp got{"stale", "stale"};
    ASSERT_TRUE(ihm::decodeAuthResp(ihm::encodeAuthResp(sent), &got));
    EXPECT_EQ(got.eStatus, sent.eStatus);
    EXPECT_EQ(got.signStatus, sent.signStatus);
  }

  // The empty name must come back as present but empty, which decodeReinit tells apart from a
  // missing pipeName.
  for (const std::string name : {"7C1F0E2A-1111-4222-8333-944455556666", "", "x & <y>"}) {
    std::string got = "stale";
    ASSERT_TRUE(ihm::decodeReinit(ihm::encodeReinit(name), &got)) << name;
    EXPECT_EQ(got, name);
  }
}

// Compares the whole text, so a change to the declaration, the indentation or the order of the
// children fails here even though the decoders would still read it.
TEST(InstallHelperMessagesTest, AuthKeepsTheFieldOrderPeersRead) {
  EXPECT_EQ(ihm::encodeAuth("t0k", 17),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<msg>\n  <msgId>AUTH</msgId>\n  <token>t0k</token>\n  <pid>17</pid>\n</msg>\n");
}

TEST(InstallHelperMessagesTest, AValueXmlCannotCarryGivesNoMessage) {
  // XML 1.0 has no way to write the control character 1, not even as a reference; the byte 0xff
  // below never occurs in UTF-8.
  EXPECT_EQ(ihm::encodeReinit(std::string("a\x01", 2)), "");
  EXPECT_EQ(ihm::encodeAuth("\xff", 1), "");
}

// The query starts at the root, so another root name or a nested msg finds no id. The id is
// compared exactly, so lower case or a leading space fails, while an extra sibling element does no
// harm.
TEST(InstallHelperMessagesTest, OnlyAnExactSyncIsASync) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"<msg><msgId>SYNC</msgId></msg>", true},
      {"<msg><msgId>SYNC</msgId><extra/></msg>", true},
      {"", false},
      {"SYNC", false},
      {"<msg/>", false},
      {"<msg><msgId>sync</msgId></msg>", false},
      {"<msg><msgId> SYNC</msgId></msg>", false},
      {"<msg><msgId>SYNC</msgId>", false},
      {"<other><msgId>SYNC</msgId></other>", false},
      {"<msg><msg><msgId>SYNC</msgId></msg></msg>", false},
      {"<msg><msgId>AUTH_RESP</msgId></msg>", false},
      // An entity is never expanded, so it cannot spell the id.
      {"<!DOCTYPE msg [<!ENTITY s \"SYNC\">]><msg><msgId>&s;</msgId></msg>", false},
      {"Pipe is closed on other end or is invalid", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ihm::decodeSync(c.text), c.valid) << c.text;
}

// `decodes` and `accepted` are separate because a response may be well formed and still be a
// refusal, as when signStatus is missing. Empty elements count as present, and the order of the
// two fields does not matter.
TEST(InstallHelperMessagesTest, AuthRespIsRefusedOnlyForAnExactFalseOrAMissingField) {
  struct Case {
    const char* text;
    bool decodes;
    bool accepted;
  } cases[] = {
      {"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus><signStatus>true</signStatus></msg>",
       true, true},
      {"<msg><msgId>AUTH_RESP</msgId><eStatus>False</eStatus><signStatus>1</signStatus></msg>",
       true, true},
      {"<msg><msgId>AUTH_RESP</msgId><eStatus>0</eStatus><signStatus>FALSE</signStatus></msg>",
       true, true},
      {"<msg><msgId>AUTH_RESP</msgId><eStatus/><signStatus/></msg>", true, true},
      {"<msg><msgId>AUTH_RESP</msgId><signStatus>true</signStatus><eStatus>true</eStatus></msg>",
       true, true},
      {"<msg><msgId>AUTH_RESP</msgId><eStatus>false</eStatus><signStatus>true</signStatus></msg>",
       true, false},
      {"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus><signStatus>false</signStatus></msg>",
       true, false},
      {"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus></msg>", true, false},
      {"<msg><msgId>AUTH_RESP</msgId><signStatus>true</signStatus></msg>", true, false},
      {"<msg><msgId>AUTH</msgId><eStatus>true</eStatus><signStatus>true</signStatus></msg>",
       false, false},
      {"<msg><eStatus>true</eStatus><signStatus>true</signStatus></msg>", false, false},
      {"<msg><msgId>AUTH_RESP</msgId><eStatus>true</eStatus><signStatus>true", false, false},
  };
  for (const Case& c : cases) {
    ihm::AuthResp resp;
    bool decodes = ihm::decodeAuthResp(c.text, &resp);
    EXPECT_EQ(decodes, c.decodes) << c.text;
    // Acceptance is judged only for a response that decoded, so a text that fails to decode must
    // have `accepted` false in the table.
    EXPECT_EQ(decodes && ihm::authRespAccepted(resp), c.accepted) << c.text;
  }
}

// Each text lacks one thing the decoder needs: a field, the right msgId or a closed root. The
// third has token and pid but is named REINIT, so decodeAuth must stop at the id.
TEST(InstallHelperMessagesTest, AuthAndReinitNeedTheirFields) {
  ihm::Auth auth;
  std::string name;
  for (const char* text : {"<msg><msgId>AUTH</msgId><token>t</token></msg>",
                           "<msg><msgId>AUTH</msgId><pid>1</pid></msg>",
                           "<msg><msgId>REINIT</msgId><token>t</token><pid>1</pid></msg>"}) {
    EXPECT_FALSE(ihm::decodeAuth(text, &auth)) << text;
  }
  for (const char* text : {"<msg><msgId>REINIT</msgId></msg>",
                           "<msg><msgId>AUTH</msgId><pipeName>p</pipeName></msg>", "<msg>"}) {
    EXPECT_FALSE(ihm::decodeReinit(text, &name)) << text;
  }
  // messageId looks at the id alone, so a REINIT without its pipeName is still recognised.
  EXPECT_EQ(ihm::messageId("<msg><msgId>REINIT</msgId></msg>"), "REINIT");
  EXPECT_EQ(ihm::messageId("<msg/>"), std::nullopt);
  EXPECT_EQ(ihm::messageId("not xml"), std::nullopt);
}

// The defaults are shared with the install helper: a change breaks every
// helper in the field, so they are pinned here.
TEST(InstallHelperMessagesTest, TheTokenIsTheDigestOfTheWordsAndTheUtcMinute) {
  testing_support::TempRoot root;
  // The last millisecond of the minute: rounding up to the next second would give 14:08.
  EXPECT_EQ(ihm::internal::tokenTime(At(kMinute + 59999)), "20240315-14:07");
  EXPECT_EQ(ihm::internal::tokenTime(At(kMinute + 59999)).size(), ihm::kTokenTimeLength);
  EXPECT_EQ(ihm::makeAuthToken(At(kMinute)), "2b7a63d3f40261e8cbe91514c7bffeaa");
  EXPECT_EQ(ihm::makeAuthToken(At(kMinute + 59999)), "2b7a63d3f40261e8cbe91514c7bffeaa");
  // One millisecond later the text reads 14:08, and the digest changes with it.
  EXPECT_EQ(ihm::makeAuthToken(At(kMinute + 60000)), "245f136eaedb3c1dcbfdda698f2cb0ae");
  // This is 1999-12-31 23:59:00 UTC, one minute before the year 2000, so the date part is checked
  // at a year's end.
  EXPECT_EQ(ihm::makeAuthToken(At(946684740000)), "0c8f8cf34cb0bfa17602e5fd2294503a");

  // The words are read again for each token, so the new setting counts from the next call.
  root.Set("install_helper.token_first_word", "Other");
  EXPECT_NE(ihm::makeAuthToken(At(kMinute)), "2b7a63d3f40261e8cbe91514c7bffeaa");
}

TEST(InstallHelperMessagesTest, ATokenCountsInItsMinuteAndTheNextOnly) {
  testing_support::TempRoot root;
  // Made at 14:07:59.900, so it must hold through 14:08:59.999, the last instant whose previous
  // minute is 14:07.
  const std::string token = ihm::makeAuthToken(At(kMinute + 59900));
  struct Case {
    int64_t judgedAtMs;
    bool accepted;
  } cases[] = {
      {kMinute, true},
      {kMinute + 59999, true},
      {kMinute + 60000, true},    // just past the boundary
      {kMinute + 119999, true},
      {kMinute + 120000, false},  // two minutes on
      {kMinute - 1, false},       // a token from the judge's future
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ihm::authTokenAccepted(token, At(c.judgedAtMs)), c.accepted) << c.judgedAtMs;
  }
  EXPECT_FALSE(ihm::authTokenAccepted("", At(kMinute)));
  // The comparison covers the whole string, so one trailing space is enough to refuse a token.
  EXPECT_FALSE(ihm::authTokenAccepted(token + " ", At(kMinute)));
}

}  // namespace
