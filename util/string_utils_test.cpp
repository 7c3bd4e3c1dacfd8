/*
 * Runs the string helpers over tables of inputs and expected results, with the edge cases as rows
 * of their own. Outputs often start with a mark such as "old" or 99, which tells a value that was
 * replaced from one that was left alone. Encode and Decode drive the header's Base64 templates
 * directly, Gzip produces the streams for the inflation tests, and RecordingLogger catches what
 * the Base64 wrappers log. The tests build their own data and do not depend on the order they run
 * in.
 */
#include "util/string_utils.h"

#include <gtest/gtest.h>
#include <cstdarg>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>

#include "util/logger.h"

namespace {

// With the default windowBits the stream gets a gzip header and trailer; plain 15 makes a zlib
// stream, which GunzipString must refuse.
std::string Gzip(const std::string& data, int windowBits = 15 + 16) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH below can
  // reach the end of the stream.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the unused rest of the worst-case buffer, which would otherwise follow the stream as zero
  // bytes.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Encode(const std::string& bytes) {
  std::string out;
  Base64Encode(bytes.begin(), bytes.end(), std::back_inserter(out));
  return out;
}

std::string Decode(const std::string& text, bool& ok) {
  std::string out;
  Base64Decode(text.begin(), text.end(), std::back_inserter(out), ok);
  return out;
}

TEST(StringUtilsTest, Base64EncodingFollowsTheStandard) {
  // One, two and three bytes over a full group cover both paddings and none. FB FF BF splits into
  // the six-bit values 62, 63, 62, 63 and so reaches the last two characters of the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Encode(bytes), text) << bytes;

  std::string out = "kept:";
  const unsigned char abc[] = {'a', 'b', 'c'};
  EXPECT_TRUE(StringUtils::utilEncodeDataInBase64(abc, 3, out));
  EXPECT_EQ(out, "kept:YWJj");  // appends
  EXPECT_FALSE(StringUtils::utilEncodeDataInBase64(abc, 0, out));
  EXPECT_FALSE(StringUtils::utilEncodeDataInBase64(nullptr, 3, out));
  // The two refused calls appended nothing.
  EXPECT_EQ(out, "kept:YWJj");
}

TEST(StringUtilsTest, Base64DecodingIsLenientButChecksPadding) {
  // Two rows traced: in "YWK=" the K is 10, of which 10 >> 2 = 2 goes into the "b" and the low two
  // bits are dropped. In "YW[j" the values are 24, 22, 0 and 35, which make the bytes 97, 96 and
  // 35, or "a`#".
  struct Case {
    std::string text;
    std::string bytes;  // what has been produced, also on failure
    bool ok;
  } cases[] = {
      {"", "", true},
      {" \r\n\t", "", true},
      {"YWJj", "abc", true},
      {"YW Jj\n", "abc", true},
      {"Y\r\nW-J.j\x80\xff", "abc", true},  // "-", ".", high bytes skipped
      {"YWJ", "", false},                  // ends inside a group
      {"YWJjYW", "abc", false},            // complete groups before it are kept
      {"YQ==", "a", true},
      {"YWI=", "ab", true},
      {"YQ==YWI=", "aab", true},           // decoding goes on after padding
      {"=WJj", "", false},
      {"Y=Jj", "", false},
      {"YW=j", "", false},                 // "=" third needs "=" fourth
      {"YWJjY=Jj", "abc", false},
      {"YWK=", "ab", true},                // unused low bits dropped unchecked
      {"____", std::string(3, '\0'), true},  // "_" is taken and counts as 0
      {"-_-_", "", false},                   // "-" skipped: only two taken
      {"YW[j", "a`#", true},  // 58..64 and 91..96 count as 0, as "YWAj"
      {"::::", std::string(3, '\0'), true},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of what is expected, so the row passes only if Base64Decode sets ok
    // itself.
    bool ok = !c.ok;
    EXPECT_EQ(Decode(c.text, ok), c.bytes) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  // Standard text and URL-safe text of the same bytes differ.
  bool ok;
  // The first text loses both "-" and ends inside a group with no output, while the second gives
  // three bytes.
  EXPECT_NE(Decode("-_-_", ok), Decode("+/+/", ok));
}

// Keeps what the utilities log through it.
class RecordingLogger : public tesk::Logger {
 public:
  RecordingLogger() : tesk::Logger("string-utils-test") {}
  // Overrides the point where the format and its arguments arrive, so the finished text can be
  // compared.
  void LogV(int32_t level, const char* module, const char* context, const char* format,
            va_list args) override {
    char buf[512];
    vsnprintf(buf, sizeof buf, format, args);
    // Level, module, context and text, parted by "|". The helpers' "StringUtils" arrives as the
    // context and the module is empty, hence the "||" in the expected lines.
    lines.push_back(std::to_string(level) + "|" + module + "|" + context + "|" + buf);
  }
  std::vector<std::string> lines;
};

TEST(StringUtilsTest, Base64FailuresAreLoggedAsWarnings) {
  RecordingLogger log;
  std::string out;
  uint32_t length = 0;
  const unsigned char byte = 1;
  EXPECT_FALSE(StringUtils::utilEncodeDataInBase64(&byte, 0, out, &log));
  EXPECT_FALSE(StringUtils::utilDecodeBase64Data(nullptr, 4, nullptr, length, &log));
  EXPECT_FALSE(StringUtils::utilDecodeBase64Data("YQ=", 3, nullptr, length, &log));
  // A success adds no line, so the list below holds only the three failures, in call order.
  EXPECT_TRUE(StringUtils::utilDecodeBase64Data("YQ==", 4, nullptr, length, &log));
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "40||StringUtils|Invalid arguments to utilEncodeDataInBase64.",
                           "40||StringUtils|Invalid arguments to utilDecodeBase64Data.",
                           "40||StringUtils|Failed to decode from base 64.",
                       }));
}

TEST(StringUtilsTest, DecodeBase64DataAllocatesExactlyWhatItDecodes) {
  unsigned char* bytes = nullptr;
  // Not a possible result for this text, so the 6 below must come from the call.
  uint32_t length = 99;
  std::string text = "Zm9v\nYmFy";
  ASSERT_TRUE(StringUtils::utilDecodeBase64Data(text.c_str(), static_cast<int32_t>(text.size()),
                                                &bytes, length));
  ASSERT_EQ(length, 6u);
  ASSERT_NE(bytes, nullptr);
  // The newline inside the text is skipped and does not count towards the six bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), "foobar");
  delete[] bytes;

  // Only blanks: success, zero bytes, no array.
  bytes = nullptr;
  length = 99;
  // Blanks are no error, unlike a length of 0, which is refused further down.
  EXPECT_TRUE(StringUtils::utilDecodeBase64Data("  \n", 3, &bytes, length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(bytes, nullptr);

  // Length without an array pointer.
  EXPECT_TRUE(StringUtils::utilDecodeBase64Data("YWJj", 4, nullptr, length));
  EXPECT_EQ(length, 3u);

  // Failures leave the out values alone.
  length = 7;
  // The first group decodes to "abc" before the fault, yet neither out value changes, because the
  // wrapper collects the bytes in a local string.
  EXPECT_FALSE(StringUtils::utilDecodeBase64Data("YWJjYW", 6, &bytes, length));
  EXPECT_FALSE(StringUtils::utilDecodeBase64Data(nullptr, 4, &bytes, length));
  EXPECT_FALSE(StringUtils::utilDecodeBase64Data("YWJj", 0, &bytes, length));
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(bytes, nullptr);

  // Never reads past the length it is given.
  const char unterminated[4] = {'Y', 'W', 'J', 'j'};
  // The array has no NUL, so only the given length ends the reading.
  EXPECT_TRUE(StringUtils::utilDecodeBase64Data(unterminated, 4, nullptr, length));
  EXPECT_EQ(length, 3u);
}

TEST(StringUtilsTest, StringToNumber) {
  // " 0x10" gives 0 because the blank hides the prefix: the decimal reading takes the 0 and stops
  // at the x. "0x" without digits is 0 as well, and numbers too large for 64 bits end at the
  // nearer limit.
  const std::pair<std::string, int64_t> cases[] = {
      {"", 0},        {"abc", 0},    {"0x", 0},     {"0X1f", 31},  {"0x1F", 31},
      {"-42", -42},   {" 7", 7},     {" 0x10", 0},  {"12ab", 12},  {"0x7fffffffffffffff", INT64_MAX},
      {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(StringUtils::utilStringToInt64(text), value) << text;

  EXPECT_EQ(StringUtils::utilStringToInt(" -12x"), -12);
  // utilStringToInt knows no hexadecimal and stops at the x, where utilStringToInt64 would give
  // 16.
  EXPECT_EQ(StringUtils::utilStringToInt("0x10"), 0);
  EXPECT_EQ(StringUtils::utilStringToInt("99999999999"), INT32_MAX);

  std::string s;
  StringUtils::utilDoubleToString(1.5, s);
  EXPECT_EQ(s, "1.500000");
  // INT64_MIN has no positive counterpart, so a conversion that negated the value first would fail
  // here.
  StringUtils::utilInt64ToString(INT64_MIN, s);
  EXPECT_EQ(s, "-9223372036854775808");
  EXPECT_EQ(StringUtils::LongToString(-3), "-3");
}

TEST(StringUtilsTest, SplitKeepsEmptyPieces) {
  struct Case {
    std::string text, delimiter;
    std::vector<std::string> pieces;
  } cases[] = {
      {"1.2.3", ".", {"1", "2", "3"}},
      {"", ".", {}},
      {"..", ".", {"", "", ""}},
      {".a", ".", {"", "a"}},
      {"a..b", ".", {"a", "", "b"}},
      {"a.", ".", {"a", ""}},
      {"abc", ".", {"abc"}},
      {"a::b::", "::", {"a", "b", ""}},
      {"a:::b", "::", {"a", ":b"}},
      {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) {
    // The old entry must be gone afterwards, also in the row where an empty text gives no pieces.
    std::vector<std::string> out = {"old"};
    EXPECT_EQ(StringUtils::Split(out, c.text, c.delimiter), static_cast<int32_t>(c.pieces.size()));
    EXPECT_EQ(out, c.pieces) << c.text;
  }
}

TEST(StringUtilsTest, ReplaceAllAndJoin) {
  // In the first row the replacement contains the pattern, which would never end if inserted text
  // were searched again. In the third, "abab" becomes "bab" and then "bb".
  struct Case {
    std::string text, pattern, replacement, result;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},
      {"a-b-c", "-", "", "abc"},
      {"abab", "ab", "b", "bb"},
      {"xyz", "q", "w", "xyz"},
      {"xyz", "", "w", "xyz"},
  };
  // Copied per row, since ReplaceAll edits the text in place.
  for (auto c : cases) {
    StringUtils::ReplaceAll(c.text, c.pattern, c.replacement);
    EXPECT_EQ(c.text, c.result);
  }
  std::string out = "old";
  // An empty list still overwrites the old content.
  StringUtils::Join(out, {}, ",");
  EXPECT_EQ(out, "");
  StringUtils::Join(out, {"a", "", "b"}, ", ");
  EXPECT_EQ(out, "a, , b");
  // The two bytes after the dash are one accented letter; case changes touch ASCII only, so they
  // stay.
  EXPECT_EQ(StringUtils::ToLower("AbC-\xc3\x89"), "abc-\xc3\x89");
  EXPECT_EQ(StringUtils::ToUpper("aBc-\xc3\xa9"), "ABC-\xc3\xa9");
}

TEST(StringUtilsTest, VersionsOfAnyLength) {
  // "1.a" equals "1.0" because a part without a number counts as 0, and "0x10" equals "16" because
  // parts may be hexadecimal. The empty version has no parts and so is below "0". The last row
  // needs more than 32 bits.
  struct Case {
    std::string a, b;
    int result;
  } cases[] = {
      {"1.0", "1.0.0", -1}, {"1.0.0", "1.0", 1},  {"2.0", "10.0", -1}, {"1.a", "1.0", 0},
      {"0x10", "16", 0},    {"10.9", "10.10", -1}, {"", "0", -1},     {"", "", 0},
      {"10.15.7", "10.15.7", 0}, {"-1", "0", -1}, {"5000000000", "4999999999", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtils::CompareVersions(c.a, c.b), c.result) << c.a << " " << c.b;

  // The 9 must vanish, as ParseVersion clears its output first.
  std::vector<int64_t> parts = {9};
  StringUtils::ParseVersion(parts, "1..x.3");
  EXPECT_EQ(parts, (std::vector<int64_t>{1, 0, 0, 3}));
}

TEST(StringUtilsTest, FourPartVersions) {
  struct Case {
    std::string text;
    // start is what the array holds before the call, which shows the parts that are left alone.
    std::array<int32_t, 4> start, result;
  } cases[] = {
      {"3.7", {0, 0, 0, 0}, {3, 7, 0, 0}},
      {"1.2.3.4.5", {0, 0, 0, 0}, {1, 2, 3, 4}},
      {"2", {9, 9, 9, 9}, {2, 9, 9, 9}},  // parts without a piece keep their value
      {"a.-3", {0, 0, 0, 0}, {0, -3, 0, 0}},
  };
  // Copied per row, because ParseVersion4 writes into start.
  for (auto c : cases) {
    EXPECT_TRUE(StringUtils::ParseVersion4(c.text, c.start.data()));
    EXPECT_EQ(c.start, c.result) << c.text;
  }
  const int32_t a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5}, c[4] = {2, 0, 0, 0};
  EXPECT_EQ(StringUtils::CompareVersion4(a, b), -1);
  EXPECT_EQ(StringUtils::CompareVersion4(b, a), 1);
  EXPECT_EQ(StringUtils::CompareVersion4(a, a), 0);
  // The first difference decides: 2 against 1 wins although the later parts are smaller.
  EXPECT_EQ(StringUtils::CompareVersion4(c, b), 1);
}

TEST(StringUtilsTest, UrlQuery) {
  // An entry from before the call, which must survive because pairs are added to the map.
  std::map<std::string, std::string> q = {{"old", "1"}};
  // The second "a" replaces the first, "%20" stays undecoded, the value of "c" ends at its second
  // "=", and the empty piece between the two "&" adds nothing. The fragment becomes part of the
  // last key.
  EXPECT_TRUE(StringUtils::ParseUrlQuery("https://h/p?a=1&b=x%20y&a=2&c=d=e&&f#frag", q));
  EXPECT_EQ(q, (std::map<std::string, std::string>{
                   {"old", "1"}, {"a", "2"}, {"b", "x%20y"}, {"c", "d"}, {"f#frag", ""}}));

  std::map<std::string, std::string> untouched = {{"k", "v"}};
  EXPECT_TRUE(StringUtils::ParseUrlQuery("https://h/p", untouched));
  // Nothing after the "?" is a success without pairs; only an empty URL fails.
  EXPECT_TRUE(StringUtils::ParseUrlQuery("https://h/p?", untouched));
  EXPECT_FALSE(StringUtils::ParseUrlQuery("", untouched));
  EXPECT_EQ(untouched, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(StringUtilsTest, NameValueListIsNewestFirst) {
  std::string list;
  // The first entry meets an empty list and gets no comma, so the result does not end in one.
  appendNameValue("a", 1, list);
  appendNameValue("b", 2, list);
  appendNameValue("c", -3, list);
  EXPECT_EQ(list, "c:-3,b:2,a:1");
}

TEST(StringUtilsTest, Md5IsLowerCaseHex) {
  // The inputs and digests are from the test suite of RFC 1321. The last input has 80 bytes, more
  // than one 64-byte MD5 block.
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  MD5Helper md5;
  for (const auto& [data, digest] : cases) {
    std::string out = "old";
    EXPECT_TRUE(md5.getSignatureStringOfData(data.data(), data.size(), out));
    EXPECT_EQ(out, digest);
  }
}

TEST(StringUtilsTest, GuidsAreUpperCaseAndNew) {
  // 8-4-4-4-12 upper-case hex digits.
  auto form = [](const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      // Groups of 8, 4, 4 and 4 digits with a dash after each put the dashes at 8, 13, 18 and 23.
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // The cast to unsigned char is needed, as the ctype functions are undefined for negative
      // values.
      if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i])) || std::islower(static_cast<unsigned char>(id[i])))
        return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id;
    EXPECT_TRUE(StringUtils::utilGenerateUUID(id));
    EXPECT_TRUE(form(id)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 50 entries mean that no GUID came twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(StringUtilsTest, PercentEncoding) {
  // The first row holds characters that stay as they are; in the fourth, an accented letter is
  // escaped byte by byte, two escapes for one character.
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {":/?#[]@$&+,;= ", "%3A%2F%3F%23%5B%5D%40%24%26%2B%2C%3B%3D%20"},
      {"\x01\x7f", "%01%7F"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"{\"s\":\"a b\"}", "%7B%22s%22%3A%22a%20b%22%7D"},
      {"", ""},
  };
  for (const auto& [plain, escaped] : cases) {
    std::string s = plain;
    EXPECT_TRUE(StringUtils::utilURLEncode(s));
    EXPECT_EQ(s, escaped);
    // Decodes the text just encoded, so each row also checks the way back.
    EXPECT_TRUE(StringUtils::utilURLDecode(s));
    EXPECT_EQ(s, plain);
  }
  // Not UTF-8: lone continuation, overlong, surrogate, past U+10FFFF, cut short.
  for (std::string bad : {"a\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "x\xe2\x82",
                          "\xff"}) {
    // Worked out, C0 AF gives 0x2F, which fits in one byte; ED A0 80 gives 0xD800, the first
    // surrogate; F4 90 80 80 gives 0x110000, one past the last code point. FF matches no lead byte
    // at all.
    std::string s = bad;
    EXPECT_FALSE(StringUtils::utilURLEncode(s));
    EXPECT_EQ(s, bad);
    EXPECT_FALSE(StringUtils::utilURLDecode(s));
    EXPECT_EQ(s, bad);
  }
}

TEST(StringUtilsTest, PercentDecoding) {
  // An escape with bad or missing digits is ordinary text, so "%zz%4" succeeds unchanged. "%C3" is
  // a proper escape but yields a lead byte without its continuation, so the whole call fails and
  // the text keeps its escape.
  struct Case {
    std::string text;
    bool ok;
    std::string result;
  } cases[] = {
      {"a+b%2Bc", true, "a+b+c"},  // "+" is not a blank
      {"%c3%A9", true, "\xc3\xa9"},
      {"100%", true, "100%"},
      {"%zz%4", true, "%zz%4"},
      {"%FF", false, "%FF"},       // decodes to bytes that are not UTF-8
      {"%C3", false, "%C3"},
      {"", true, ""},
  };
  // Copied per row, since utilURLDecode works in place.
  for (auto c : cases) {
    EXPECT_EQ(StringUtils::utilURLDecode(c.text), c.ok);
    EXPECT_EQ(c.text, c.result);
  }
}

TEST(StringUtilsTest, ErrorString) {
  std::string s;
  StringUtils::utilGetErrorString(s, 2);
  EXPECT_EQ(s, std::string("Error 2 ") + std::strerror(2));
  // Set right before the call, as -1 makes the function read errno at that moment.
  errno = EACCES;
  StringUtils::utilGetErrorString(s, -1);
  EXPECT_EQ(s, "Error " + std::to_string(EACCES) + " " + std::strerror(EACCES));
}

TEST(StringUtilsTest, GunzipInflatesAWholeMember) {
  const std::string zeros(1000000, '\0');
  const std::string packed = Gzip(zeros);
  // Packed this small, the data forces many growth steps: the buffer starts below 5000 bytes and
  // gains less than 2500 at a time, so it grows some hundreds of times before it holds the
  // million.
  ASSERT_LT(packed.size(), 5000u);
  std::string out = "old";
  ASSERT_TRUE(StringUtils::GunzipString(packed, out));
  EXPECT_EQ(out.size(), 1000000u);
  EXPECT_EQ(out, zeros);

  std::string text = "The quick brown fox jumps over the lazy dog";
  // out still holds the million zeros, so this also shows that a shorter result replaces a longer
  // one completely.
  ASSERT_TRUE(StringUtils::GunzipString(Gzip(text), out));
  EXPECT_EQ(out, text);

  // Empty input counts as empty text, though it is no gzip member.
  EXPECT_TRUE(StringUtils::GunzipString("", out));
  EXPECT_EQ(out, "");
}

TEST(StringUtilsTest, GunzipFailsOnBrokenStreams) {
  const std::string zeros(1000000, '\0');
  const std::string packed = Gzip(zeros);
  std::string badCrc = packed;
  // A gzip member ends with a four-byte CRC and a four-byte length, so the sixth byte from the end
  // lies in the CRC.
  badCrc[badCrc.size() - 6] ^= 0x55;
  std::string badBody = packed;
  // The header written by Gzip has 10 bytes, so index 12 falls into the compressed data.
  badBody[12] ^= 0x7f;
  // Without its last four bytes the stream lacks the length field, so inflate never reports its
  // end, although the data itself is complete.
  const std::pair<const char*, std::string> cases[] = {
      {"cut short", packed.substr(0, packed.size() / 2)},
      {"trailer missing", packed.substr(0, packed.size() - 4)},
      {"raw zlib", Gzip(zeros, 15)},
      {"bad checksum", badCrc},
      {"not compressed", "plain text body"},
      {"one byte", "x"},
  };
  for (const auto& [name, input] : cases) {
    std::string out = "old";
    EXPECT_FALSE(StringUtils::GunzipString(input, out)) << name;
    // This matters most for the bad checksum, where the whole million bytes are inflated before
    // the fault shows, and still none may reach out.
    EXPECT_EQ(out, "old") << name;
  }
}

}  // namespace
