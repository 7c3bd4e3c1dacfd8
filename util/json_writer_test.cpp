#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "util/json.h"

namespace {

using Json::Value;

std::string Fast(const Value& v) {
  Json::FastWriter writer;
  return writer.write(v);
}

std::string Styled(const Value& v) {
  Json::StyledWriter writer;
  return writer.write(v);
}

Value Digits(int n) {
  Value array(Json::arrayValue);
  for (int i = 0; i < n; ++i) array.append(Value(i % 10));
  return array;
}

Value Sample() {
  Value root;
  root["b"].append(1);
  root["b"].append(2);
  root["a"]["x"] = "y";
  return root;
}

TEST(JsonWriterTest, FastWriterShapes) {
  Value gap;
  gap[2] = 7;
  Value named(Json::objectValue);
  named["os"] = "linux";
  named["displays"] = Value(Json::arrayValue);
  struct Case {
    const char* what;
    Value value;
    std::string text;
  } cases[] = {
      {"null", Value(), "null\n"},
      {"empty object", Value(Json::objectValue), "{}\n"},
      {"empty array", Value(Json::arrayValue), "[]\n"},
      {"sample", Sample(), "{\"a\":{\"x\":\"y\"},\"b\":[1,2]}\n"},
      {"gap", gap, "[null,null,7]\n"},
      {"order", named, "{\"displays\":[],\"os\":\"linux\"}\n"},
      {"int64 min", Value(std::numeric_limits<Json::Int64>::min()), "-9223372036854775808\n"},
      {"uint64 max", Value(std::numeric_limits<Json::UInt64>::max()), "18446744073709551615\n"},
      {"bool", Value(false), "false\n"},
      {"no block", Value(Json::stringValue), "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fast(c.value), c.text) << c.what;
}

TEST(JsonWriterTest, RealText) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {0.1, "0.10000000000000001"},
      {1e20, "1e+20"},
      {1e-5, "1.0000000000000001e-05"},
      {-2.5, "-2.5"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "-1e+9999"},
      {std::numeric_limits<double>::infinity(), "1e+9999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json::valueToString(c.value), c.text);
    EXPECT_EQ(Fast(Value(c.value)), std::string(c.text) + "\n");
  }
}

TEST(JsonWriterTest, Quoting) {
  struct Case {
    std::string bytes;
    std::string quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"\t/\x01", "\"\\t/\\u0001\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {"\x1F\x7F", "\"\\u001F\x7F\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json::valueToQuotedStringN(c.bytes.data(), c.bytes.size()), c.quoted);
    EXPECT_EQ(Fast(Value(c.bytes)), c.quoted + "\n");
  }
  EXPECT_EQ(Json::valueToQuotedString(nullptr), "");
  EXPECT_EQ(Json::valueToQuotedStringN(nullptr, 3), "");
  // The C-string form stops at the NUL.
  EXPECT_EQ(Json::valueToQuotedString("a\0b"), "\"a\"");
}

TEST(JsonWriterTest, NameWithNulWholeInFastOnlyUpToNulInStyled) {
  Value root;
  root[std::string("k\0z", 3)] = 1;
  EXPECT_EQ(Fast(root), "{\"k\\u0000z\":1}\n");
  EXPECT_EQ(Styled(root), "{\n   \"k\" : 1\n}\n");
}

TEST(JsonWriterTest, StyledSample) {
  EXPECT_EQ(Styled(Sample()),
            "{\n"
            "   \"a\" : {\n"
            "      \"x\" : \"y\"\n"
            "   },\n"
            "   \"b\" : [ 1, 2 ]\n"
            "}\n");
  EXPECT_EQ(Sample().toStyledString(), Styled(Sample()));
}

TEST(JsonWriterTest, StyledArrayLayout) {
  std::string line23 = "[ ";
  for (int i = 0; i < 23; ++i) line23 += (i ? ", " : "") + std::to_string(i % 10);
  line23 += " ]\n";
  auto multi = [](int n) {
    std::string text = "[\n";
    for (int i = 0; i < n; ++i) text += "   " + std::to_string(i % 10) + (i + 1 < n ? ",\n" : "\n");
    return text + "]\n";
  };
  Value holdsEmpty(Json::arrayValue);
  holdsEmpty.append(Value(Json::objectValue));
  Value holdsObject(Json::arrayValue);
  holdsObject[0]["k"] = 1;
  Value nested(Json::arrayValue);
  nested[0].append(1);
  nested[1] = "s";

  struct Case {
    const char* what;
    Value value;
    std::string text;
  } cases[] = {
      {"23 digits, 71 wide", Digits(23), line23},
      {"24 digits, 74 wide", Digits(24), multi(24)},
      {"25 elements", Digits(25), multi(25)},
      {"empty array", Value(Json::arrayValue), "[]\n"},
      {"holds empty object", holdsEmpty, "[ {} ]\n"},
      {"holds object", holdsObject, "[\n   {\n      \"k\" : 1\n   }\n]\n"},
      {"nested array", nested, "[\n   [ 1 ],\n   \"s\"\n]\n"},
      {"null root", Value(), "null\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Styled(c.value), c.text) << c.what;
}

TEST(JsonWriterTest, StyledLongStringsBreakTheLine) {
  // Three strings of 22 characters: 4 + 4 + 3 * 24 = 80, past the margin.
  Value array(Json::arrayValue);
  for (int i = 0; i < 3; ++i) array.append(std::string(22, 'a' + i));
  std::string q = "\"";
  EXPECT_EQ(Styled(array), "[\n   " + q + std::string(22, 'a') + q + ",\n   " + q + std::string(22, 'b') + q +
                               ",\n   " + q + std::string(22, 'c') + q + "\n]\n");
}

TEST(JsonWriterTest, StyledComments) {
  Value root;
  root["a"] = 1;
  root["b"] = 2;
  root.setComment(std::string("// top"), Json::commentBefore);
  root["a"].setComment(std::string("// first\n// second"), Json::commentBefore);
  root["a"].setComment(std::string("// same a"), Json::commentAfterOnSameLine);
  root["b"].setComment(std::string("/* b */"), Json::commentAfterOnSameLine);
  root.setComment(std::string("// end"), Json::commentAfter);
  EXPECT_EQ(Styled(root),
            "\n"
            "// top\n"
            "{\n"
            "   // first\n"
            "   // second\n"
            "   \"a\" : 1, // same a\n"
            "   \"b\" : 2 /* b */\n"
            "}\n"
            "// end\n"
            "\n");
  // The one-line writer leaves comments out.
  EXPECT_EQ(Fast(root), "{\"a\":1,\"b\":2}\n");

  // An element with a comment makes a short array multi-line.
  Value array(Json::arrayValue);
  array.append(1);
  array.append(2);
  array[1].setComment(std::string("// two"), Json::commentAfterOnSameLine);
  EXPECT_EQ(Styled(array), "[\n   1,\n   2 // two\n]\n");
}

TEST(JsonWriterTest, WriterIsReusable) {
  Json::StyledWriter styled;
  Json::FastWriter fast;
  EXPECT_EQ(styled.write(Sample()), styled.write(Sample()));
  EXPECT_EQ(fast.write(Value(1)), "1\n");
  EXPECT_EQ(fast.write(Value(2)), "2\n");
}

}  // namespace
