/*
 * Checks the header, field and proxy readers against tables of inputs and expected results. Most
 * tests walk a local array of cases and attach the case's text to each expectation, so a failure
 * names its row. The proxy test differs: its steps change the environment and the settings one
 * after another, and each expectation rests on what the earlier steps left in place.
 */
#include "util/http_common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/gzip.h"
#include "testing/scoped_environment.h"
#include "testing/temp_root.h"

namespace {

using TeskUtils::GzipBody;
using TeskUtils::HttpAuthScheme;
using TeskUtils::HttpFields;
using TeskUtils::HttpResponseHead;
using ::testing::ElementsAre;

// Each case feeds a whole exchange line by line and looks at the head left at the end, so fields
// of an earlier block must be gone. The out-of-range codes are chosen so that wrapping would show:
// 4294967496 and -4294967096 both become 200 when cut to 32 bits.
TEST(HttpHeaderReaderTest, ReadsTheLastAnswerOfABlockAsLibcurlHandsItOver) {
  struct Case {
    const char* what;
    // Line ends are part of the input, because ReadHeaderLine tells the end of a block by them.
    std::vector<std::string> lines;
    bool complete;
    int32_t status;
    HttpFields fields;
    int answers;  // lines that began a new answer
  } cases[] = {
      {"a plain answer",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "ETag:  \"x\" \r\n", "\r\n"},
       true, 200, {{"Content-Length", "5"}, {"ETag", "\"x\""}}, 1},
      {"folded lines join the field before them with one blank",
       {"HTTP/1.1 200 OK\r\n", "X-Long: a\r\n", "   b\r\n", "\tc \r\n", "Next: d\r\n", "\r\n"},
       true, 200, {{"X-Long", "a b c"}, {"Next", "d"}}, 1},
      {"a blank continuation adds nothing to the value",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", " \r\n", "\t\r\n", "\r\n"},
       true, 200, {{"Content-Length", "5"}}, 1},
      {"a continuation of an empty value begins it",
       {"HTTP/1.1 200 OK\r\n", "ETag:\r\n", " \"x\"\r\n", "\r\n"}, true, 200, {{"ETag", "\"x\""}}, 1},
      {"a 100 and then the answer",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 201 Created\r\n",
        "Location: /n\r\n", "\r\n"},
       true, 201, {{"Location", "/n"}}, 2},
      {"a 407 block and then the answer",
       {"HTTP/1.1 407 Proxy Authentication Required\r\n", "Proxy-Authenticate: Basic realm=\"p\"\r\n",
        "Content-Length: 0\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", "\r\n"},
       true, 200, {{"Set-Cookie", "a=1"}}, 2},
      {"a status line without a code",
       {"HTTP/1.1\r\n", "A: 1\r\n", "\r\n"}, true, 0, {{"A", "1"}}, 1},
      {"a status line with a reason but no code", {"HTTP/1.1 OK\r\n", "\r\n"}, true, 0, {}, 1},
      {"a field without a colon is dropped",
       {"HTTP/1.1 200 OK\r\n", "no colon here\r\n", "B: 2\r\n", "\n"}, true, 200, {{"B", "2"}}, 1},
      {"a status beyond the int range is no status (atoi would read 200)",
       {"HTTP/1.1 4294967496 OK\r\n", "\r\n"}, true, 0, {}, 1},
      {"far beyond the int range, and below it",
       {"HTTP/1.1 -4294967096\r\n", "HTTP/1.1 99999999999999999999999\r\n", "\r\n"}, true, 0, {}, 2},
      {"the largest int is still a status", {"HTTP/1.1 2147483647\r\n", "\r\n"}, true, INT32_MAX, {}, 1},
      {"lines before the first status line count for nothing",
       {"\r\n", "Stray: 1\r\n", "HTTP/2 204\r\n", "C: 3\r\n"}, false, 204, {{"C", "3"}}, 1},
      {"an empty value and a value holding colons",
       {"HTTP/1.1 302 Found\r\n", "Empty:\r\n", "Location: http://h:8/x\r\n", "\r\n"},
       true, 302, {{"Empty", ""}, {"Location", "http://h:8/x"}}, 1},
  };
  for (const Case& c : cases) {
    // A fresh head for each case; a status line would reset it, but the stray lines before one
    // must meet an empty head.
    HttpResponseHead head;
    int answers = 0;
    // The bool result adds 1 for each status line, interim answers included.
    for (const std::string& line : c.lines) answers += TeskUtils::ReadHeaderLine(head, line.data(), line.size());
    EXPECT_TRUE(head.present) << c.what;
    EXPECT_EQ(head.complete, c.complete) << c.what;
    EXPECT_EQ(head.status, c.status) << c.what;
    EXPECT_EQ(head.fields, c.fields) << c.what;
    EXPECT_EQ(answers, c.answers) << c.what;
  }
  // A blank line with no status line before it must not complete anything.
  HttpResponseHead none;
  EXPECT_FALSE(TeskUtils::ReadHeaderLine(none, "\r\n", 2));
  EXPECT_FALSE(none.present);
  EXPECT_FALSE(none.complete);
}

// The lengths sit on both sides of the digit limit: nineteen nines are read in full, while twenty
// digits give 0 even though their value is 1. Signs and a leading blank, which strtoull alone
// would accept, give 0 too.
TEST(HttpFieldReaderTest, ContentLengthAndContentRange) {
  struct Length {
    const char* text;
    uint64_t value;
  } lengths[] = {{"1234", 1234}, {"0", 0}, {"", 0}, {"12a", 0}, {" 12", 0}, {"-1", 0}, {"+1", 0},
                 {"9999999999999999999", 9999999999999999999ull}, {"00000000000000000001", 0}};
  for (const Length& l : lengths) EXPECT_EQ(TeskUtils::ContentLengthValue(l.text), l.value) << l.text;

  struct Range {
    const char* text;
    bool ok;
    uint64_t first, last;
  } ranges[] = {
      {"bytes 0-1/2", true, 0, 1},
      {"bytes 5-9/*", true, 5, 9},
      {"bytes 4294967296-4294967300/4294967301", true, 4294967296ull, 4294967300ull},
      {"bytes 5-9/1x", false, 7, 7},
      {"bytes 5-9", false, 7, 7},
      {"bytes 5-9/10 ", false, 7, 7},
      {"items 5-9/10", false, 7, 7},
      {"", false, 7, 7},
  };
  for (const Range& r : ranges) {
    // 7 is in none of the accepted ranges, so finding it afterwards proves that a refused text did
    // not touch the outputs.
    uint64_t first = 7, last = 7;
    EXPECT_EQ(TeskUtils::ParseContentRange(r.text, first, last), r.ok) << r.text;
    EXPECT_EQ(first, r.first) << r.text;
    EXPECT_EQ(last, r.last) << r.text;
  }
}

// Covers both sides of the maximum (60 and 61 against 60) and both ends of the int range. A number
// too large still reports INT32_MAX seconds along with tooLong; one too small counts as no wait.
TEST(HttpFieldReaderTest, RetryAfterBeyondTheIntRangeIsAboveAnyMaximum) {
  struct Case {
    const char* text;
    uint32_t maximum;
    uint32_t seconds;
    bool tooLong;
  } cases[] = {
      {"45", 60, 45, false},
      {"60", 60, 60, false},
      {"61", 60, 61, true},
      {"", 60, 0, false},
      {"abc", 60, 0, false},
      {" 7s", 60, 7, false},
      {"-5", 60, 0, false},
      // atoi wraps this to 1 second.
      {"4294967297", 60, INT32_MAX, true},
      {"4294967297", UINT32_MAX, INT32_MAX, true},
      {"99999999999999999999999", UINT32_MAX, INT32_MAX, true},
      {"-4294967297", 60, 0, false},
      // A maximum beyond the int range is no negative maximum.
      {"30", UINT32_MAX, 30, false},
      {"2147483647", UINT32_MAX, INT32_MAX, false},
  };
  for (const Case& c : cases) {
    // Each value is read against its own maximum, since 4294967297 has to be too long even when
    // the maximum is UINT32_MAX.
    TeskUtils::RetryAfter r = TeskUtils::ReadRetryAfter(c.text, c.maximum);
    EXPECT_EQ(r.seconds, c.seconds) << c.text << " max " << c.maximum;
    EXPECT_EQ(r.tooLong, c.tooLong) << c.text << " max " << c.maximum;
  }
}

TEST(HttpFieldReaderTest, GzipBodyIsInflatedOnlyWhenTheEncodingNamesIt) {
  // The plain text serves twice: as the expected result and, under the name gzip, as a body that
  // is no gzip data.
  const std::string plain = "<catalogue>" + std::string(3000, 'p') + "</catalogue>";
  const std::string packed = testing_support::Gzip(plain);
  struct Case {
    const char* encoding;
    std::string body;
    GzipBody result;
    std::string after;
  } cases[] = {
      {"gzip", packed, GzipBody::kInflated, plain},
      {"x-gzip, br", packed, GzipBody::kInflated, plain},
      {"identity", packed, GzipBody::kNotEncoded, packed},
      {"", packed, GzipBody::kNotEncoded, packed},
      {"gzip", plain, GzipBody::kFailed, plain},
      {"gzip", packed.substr(0, packed.size() / 2), GzipBody::kFailed, packed.substr(0, packed.size() / 2)},
  };
  for (const Case& c : cases) {
    // The call changes its argument in place, so it works on a copy and the row stays usable for
    // comparison. The half stream must come back whole as it was, without the part that could be
    // inflated.
    std::string body = c.body;
    EXPECT_EQ(TeskUtils::InflateGzipBody(c.encoding, body), c.result) << c.encoding;
    EXPECT_EQ(body, c.after) << c.encoding;
  }
}

TEST(HttpFieldReaderTest, OfferedSchemesInTheirOrderAndTheFirstWeSpeak) {
  // The two header names are mixed, with one in lower case and an unrelated field between them, so
  // both the filter by name and the order are tested.
  const HttpFields fields = {{"Proxy-Authenticate", "Negotiate"},
                             {"Content-Type", "text/html"},
                             {"proxy-authenticate", "NTLM"},
                             {"Proxy-Authenticate", "Basic realm=\"p\""},
                             {"WWW-Authenticate", "digest realm=\"s\", qop=auth"},
                             {"WWW-Authenticate", "Basic\trealm=\"tab\""}};
  EXPECT_THAT(TeskUtils::OfferedAuthSchemes(fields, "Proxy-Authenticate"),
              ElementsAre(HttpAuthScheme::kNone, HttpAuthScheme::kNtlm, HttpAuthScheme::kBasic));
  // NTLM wins over Basic because it came first; Negotiate is passed over as a scheme not spoken.
  EXPECT_EQ(TeskUtils::ChosenAuthScheme(fields, "Proxy-Authenticate"), HttpAuthScheme::kNtlm);
  // The scheme is the word before the first blank; a tab does not end it.
  EXPECT_THAT(TeskUtils::OfferedAuthSchemes(fields, "WWW-Authenticate"),
              ElementsAre(HttpAuthScheme::kDigest, HttpAuthScheme::kNone));
  EXPECT_EQ(TeskUtils::ChosenAuthScheme(fields, "WWW-Authenticate"), HttpAuthScheme::kDigest);
  // With no field of that name the list is empty, whereas the next check has a field whose scheme
  // is unknown. Both end in kNone when a scheme is chosen.
  EXPECT_TRUE(TeskUtils::OfferedAuthSchemes({{"Proxy-Authenticate", "Negotiate"}}, "WWW-Authenticate").empty());
  EXPECT_EQ(TeskUtils::ChosenAuthScheme({{"Proxy-Authenticate", "Negotiate"}}, "Proxy-Authenticate"),
            HttpAuthScheme::kNone);
  EXPECT_EQ(TeskUtils::HttpFieldValue(fields, "content-type"), "text/html");
  EXPECT_EQ(TeskUtils::HttpFieldValue(fields, "ETag"), "");
}

// The proxy variables as libcurl reads them, with the exceptions of no_proxy;
// the "proxy" setting, when there is one, speaks alone.
TEST(HttpProxySettingsTest, NoProxyEntriesAndTheProxyForAHost) {
  testing_support::TempRoot root;
  // These are the names the proxy functions look up. HTTP_PROXY is not among them because it is
  // not read.
  testing_support::ScopedEnvironment env(
      {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
  env.Set("http_proxy", "http://proxy.test:3128");
  // With no_proxy unset the upper-case name is used. The value brings a leading dot, blanks around
  // entries and an empty entry, all of which must vanish.
  env.Set("NO_PROXY", " .corp.test , localhost,,10.0.0.1 ");
  EXPECT_EQ(TeskUtils::NoProxyEntries(), (std::vector<std::string>{"corp.test", "localhost", "10.0.0.1"}));
  struct Case {
    std::string scheme, host, proxy;
  } cases[] = {
      {"http", "www.kiv.example", "http://proxy.test:3128"},
      {"http", "corp.test", ""},
      {"http", "a.b.CORP.test", ""},
      {"http", "notcorp.test", "http://proxy.test:3128"},
      {"http", "localhost", ""},
      {"https", "www.kiv.example", ""},  // no https proxy
  };
  for (const Case& c : cases) EXPECT_EQ(TeskUtils::ProxyForUrl(c.scheme, c.host), c.proxy) << c.host;
  // The lower-case variable is read first, so "*" now replaces the NO_PROXY list set above.
  env.Set("no_proxy", "*");
  EXPECT_EQ(TeskUtils::ProxyForUrl("http", "www.kiv.example"), "");
  // The setting must silence the variables in both directions: the "*" still in force exempts no
  // host, and https gets a proxy although no variable names one.
  root.Set("proxy", "http://set.test:8080");
  EXPECT_TRUE(TeskUtils::NoProxyEntries().empty());
  EXPECT_EQ(TeskUtils::ProxyForUrl("https", "corp.test"), "http://set.test:8080");
  // "direct" has to win over http_proxy, which is still set.
  root.Set("proxy", "direct");
  EXPECT_EQ(TeskUtils::ProxyForUrl("http", "www.kiv.example"), "");
}

}  // namespace
