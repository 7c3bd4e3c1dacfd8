/*
 * Checks the JSON reader by feeding it short texts and comparing the tree, the first error
 * message, comments and offsets with fixed expectations. The tables share two helpers: Parse runs
 * a fresh reader per text and packs the outcome into Parsed, and Fast turns the tree back into
 * compact text, so that one string comparison covers the whole value. Tests that need the reader
 * itself, for reuse, a character range, a feature flag or a thrown exception, construct it
 * directly. Lenient behaviour is fixed here too, so a stricter reader would fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/json.h"

namespace {

using Json::Value;

std::string Fast(const Value& v) {
  Json::FastWriter writer;
  return writer.write(v);
}

struct Parsed {
  bool ok = false;
  Value root;
  std::string firstError;
};

// The reader ends with this call, so its first message is copied out. firstError stays empty when
// no error was recorded, since front() on an empty vector is undefined.
Parsed Parse(const std::string& text) {
  Parsed p;
  Json::Reader reader;
  p.ok = reader.parse(text, p.root, true);
  auto errors = reader.getStructuredErrors();
  if (!errors.empty()) p.firstError = errors.front().message;
  return p;
}

// Reading stops after the first complete value, so "truesomething" gives true. The NUL case passes
// its length, 11, because a plain literal would end at the NUL and lose the tail under test.
TEST(JsonReaderTest, AcceptedTexts) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"{\"id\":1,\"ID\":2}", "{\"id\":2}\n"},
      {"[1,2] trailing words", "[1,2]\n"},
      {"truesomething", "true\n"},
      {"nullx", "null\n"},
      {"  \t\r\n{ \"a\" : [ ] , \"b\" : { } }", "{\"a\":[],\"b\":{}}\n"},
      {"{\"\":1,}", "{\"\":1}\n"},
      {std::string("[1]\0garbage", 11), "[1]\n"},
      {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\"\n"},
      {"\"raw \x01 and \xC3\xA9\"", "\"raw \\u0001 and \xC3\xA9\"\n"},
      {"[true,false,null]", "[true,false,null]\n"},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.text);
    EXPECT_TRUE(p.ok) << c.text << ": " << p.firstError;
    EXPECT_EQ(Fast(p.root), c.written) << c.text;
  }
  // Names that differ in case share one member: the first spelling, id, stays while the later
  // value, 2, replaces the earlier one.
  Parsed dup = Parse("{\"id\":1,\"ID\":2}");
  EXPECT_EQ(dup.root.getMemberNames(), Value::Members{"id"});
}

TEST(JsonReaderTest, RejectedTexts) {
  const std::string valueExpected = "Syntax error: value, object or array expected.";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", valueExpected},
      {" \n\t ", valueExpected},
      {std::string("\0[1]", 4), valueExpected},
      {"[1,]", valueExpected},
      {"[1,2", "Missing ',' or ']' in array declaration"},
      {"[1 2]", "Missing ',' or ']' in array declaration"},
      {"{\"a\":1,}", "Missing '}' or object member name"},
      {"{a:1}", "Missing '}' or object member name"},
      {"{\"a\" 1}", "Missing ':' after object member name"},
      {"{\"a\":1 \"b\":2}", "Missing ',' or '}' in object declaration"},
      {"{\"a\":}", valueExpected},
      {"[/* c */]", valueExpected},
      {"\"unterminated", valueExpected},
      {"tru", valueExpected},
      {"/ x", valueExpected},
      {"/* open", valueExpected},
      {"@", valueExpected},
      {"\"\\x\"", "Bad escape sequence in string"},
      {"\"\\u12\"", "Bad unicode escape sequence in string: four digits expected."},
      {"\"\\u12G4\"", "Bad unicode escape sequence in string: hexadecimal digit expected."},
      {"\"\\uD83D\"", "additional six characters expected to parse unicode surrogate pair."},
      {"\"\\uD83Dabcdef\"", "expecting another \\u token to begin the second half of a unicode surrogate pair"},
      {"-.", "'-.' is not a number."},
      {"1e", "'1e' is not a number."},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.text);
    EXPECT_FALSE(p.ok) << c.text;
    EXPECT_EQ(p.firstError, c.error) << c.text;
  }
}

TEST(JsonReaderTest, ErrorsInsideContainersKeepOnlyTheFirstCause) {
  Json::Reader reader;
  Value root;
  // The bad escape sits in an object within an array within the root object; leaving those levels
  // must add no further errors.
  ASSERT_FALSE(reader.parse("{\"a\":[1,{\"b\":\"\\q\"}, 3], \"c\":2}", root, true));
  auto errors = reader.getStructuredErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Bad escape sequence in string");
  EXPECT_NE(reader.getFormattedErrorMessages().find("* Line 1, Column"), std::string::npos);
}

// One step past a range changes the type: 2147483647 is int, 2147483648 is uint, and
// 18446744073709551616, one above the largest 64-bit unsigned value, is real. Below zero,
// -9223372036854775808 is the last int. An exponent makes a real even for a whole result, as 1e3
// shows.
TEST(JsonReaderTest, Numbers) {
  struct Case {
    const char* text;
    Json::ValueType type;
    std::string written;
  } cases[] = {
      {"2147483647", Json::intValue, "2147483647"},
      {"2147483648", Json::uintValue, "2147483648"},
      {"-1", Json::intValue, "-1"},
      {"-9223372036854775808", Json::intValue, "-9223372036854775808"},
      {"-9223372036854775809", Json::realValue, "-9.2233720368547758e+18"},
      {"18446744073709551615", Json::uintValue, "18446744073709551615"},
      {"18446744073709551616", Json::realValue, "1.8446744073709552e+19"},
      {"99999999999999999999", Json::realValue, "1e+20"},
      {"1.5", Json::realValue, "1.5"},
      {"1e3", Json::realValue, "1000"},
      {"-2.5E-1", Json::realValue, "-0.25"},
      {"-", Json::intValue, "0"},
      {"07", Json::intValue, "7"},
      {"-0", Json::intValue, "0"},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.text);
    ASSERT_TRUE(p.ok) << c.text << ": " << p.firstError;
    EXPECT_EQ(p.root.type(), c.type) << c.text;
    EXPECT_EQ(Fast(p.root), c.written + "\n") << c.text;
  }
}

// A surrogate pair joins the low ten bits of both halves above 0x10000: D83D and DE00 give 0x10000
// + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8. A lone DE00 is encoded as three bytes.
TEST(JsonReaderTest, UnicodeEscapes) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      {"\"\\uDE00\"", "\xED\xB8\x80"},
      {"\"a\\u0000b\"", std::string("a\0b", 3)},
      {"\"\\u00e9\\u00E9\"", "\xC3\xA9\xC3\xA9"},
      {"\"\\u0041\\u07FF\\u0800\"", "A\xDF\xBF\xE0\xA0\x80"},
      {"\"\\uDBFF\\uDFFF\"", "\xF4\x8F\xBF\xBF"},
      // The second half is not checked: any unit is masked in.
      {"\"\\uD800\\u0041\"", "\xF0\x90\x81\x81"},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.text);
    ASSERT_TRUE(p.ok) << c.text << ": " << p.firstError;
    EXPECT_EQ(p.root.asString(), c.bytes) << c.text;
  }
  // A name decoded with a NUL matches by its prefix.
  Parsed named = Parse("{\"k\\u0000z\":1}");
  ASSERT_TRUE(named.ok);
  EXPECT_EQ(named.root.getMemberNames(), Value::Members{std::string("k\0z", 3)});
}

TEST(JsonReaderTest, CommentsInAllThreePlaces) {
  const std::string text =
      "// about the root\n"
      "{\n"
      "  // about a\r\n"
      "  /* and more */\n"
      "  \"a\" : 1, // same line as a\n"
      "  \"b\" : [ 2 /* after 2 */ ]\n"
      "} // same line as the root\n"
      "// after the root\n";
  Parsed p = Parse(text);
  ASSERT_TRUE(p.ok) << p.firstError;
  EXPECT_EQ(p.root.getComment(Json::commentBefore), "// about the root");
  // Two comments ahead of a value are joined by a newline, and the \r\n after the first becomes
  // \n.
  EXPECT_EQ(p.root["a"].getComment(Json::commentBefore), "// about a\n/* and more */");
  EXPECT_EQ(p.root["a"].getComment(Json::commentAfterOnSameLine), "// same line as a");
  EXPECT_EQ(p.root["b"][0].getComment(Json::commentAfterOnSameLine), "/* after 2 */");
  EXPECT_EQ(p.root.getComment(Json::commentAfterOnSameLine), "// same line as the root");
  EXPECT_EQ(p.root.getComment(Json::commentAfter), "// after the root");

  // Without collecting, comments are read and dropped.
  Json::Reader reader;
  Value plain;
  ASSERT_TRUE(reader.parse(text, plain, false));
  EXPECT_FALSE(plain.hasComment(Json::commentBefore));
  EXPECT_EQ(Fast(plain), "{\"a\":1,\"b\":[2]}\n");

  // A block comment that spans lines is not a same-line comment.
  Parsed spanning = Parse("[1 /* one\n two */\n]");
  // The line break inside the block keeps it off element 0; with no further value before the
  // bracket, it ends up on the array.
  ASSERT_TRUE(spanning.ok) << spanning.firstError;
  EXPECT_FALSE(spanning.root[0].hasComment(Json::commentAfterOnSameLine));
  EXPECT_EQ(spanning.root.getComment(Json::commentAfter), "/* one\n two */");
}

TEST(JsonReaderTest, CommentsSurviveStyledRoundTrip) {
  const std::string text = "// top\n{\n   \"a\" : 1 // one\n}\n";
  Parsed p = Parse(text);
  ASSERT_TRUE(p.ok);
  // The input already has the writer's three-space indent, so the output differs just by the
  // newline put before the leading comment.
  EXPECT_EQ(p.root.toStyledString(), "\n" + text);
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReaderTest, NestingLimit) {
  Parsed deep = Parse(Nested(1000));
  EXPECT_TRUE(deep.ok) << deep.firstError;

  Json::Reader reader;
  Value root;
  // Depth 1000 parses, but 1001 throws instead of returning false, so direct users of the reader
  // need a catch as well as a check of the result.
  try {
    reader.parse(Nested(1001), root, true);
    ADD_FAILURE() << "no exception";
  } catch (const Json::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Exceeded stackLimit in readValue().");
  }
  // The depth belongs to each parse: the same reader reads again.
  EXPECT_TRUE(reader.parse("[[1]]", root, true));
  EXPECT_EQ(Fast(root), "[[1]]\n");
}

TEST(JsonReaderTest, OffsetsAndRangeForm) {
  const std::string text = "xx{\"a\":[10, true]}yy";
  Json::Reader reader;
  Value root;
  ASSERT_TRUE(reader.parse(text.data() + 2, text.data() + text.size() - 2, root, true));
  // Offsets count from the begin pointer, past xx, and limits are exclusive: true occupies 10 to
  // 13, so its limit is 14.
  EXPECT_EQ(root.getOffsetStart(), 0);
  EXPECT_EQ(root.getOffsetLimit(), 16);
  EXPECT_EQ(root["a"].getOffsetStart(), 5);
  EXPECT_EQ(root["a"][1].getOffsetStart(), 10);
  EXPECT_EQ(root["a"][1].getOffsetLimit(), 14);
}

TEST(JsonReaderTest, StrictRootFeature) {
  Json::Features strict;
  strict.strictRoot_ = true;
  Json::Reader reader(strict);
  Value root;
  // A bare number is refused as the root here, while default features accept one, as the Numbers
  // test shows.
  EXPECT_FALSE(reader.parse("1", root, true));
  EXPECT_TRUE(reader.parse("[1]", root, true));
}

}  // namespace
