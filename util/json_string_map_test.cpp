/*
 * Checks what JsonStringMap writes and what its simple splitting makes of various texts, including
 * values with commas or colons inside. The round-trip test also hands the output to the full JSON
 * parser, which shows that an escaped value comes back byte for byte.
 */
#include "util/json_string_map.h"

#include <gtest/gtest.h>

#include "util/json_utils.h"

namespace {

TEST(JsonStringMapTest, ToString) {
  JsonStringMap map;
  EXPECT_EQ(map.toString(), "");
  EXPECT_TRUE(map.setRaw("localizationStringMap", "{}"));
  EXPECT_EQ(map.toString(), "") << "raw pairs alone give nothing";
  EXPECT_TRUE(map.set("progress", "42"));
  EXPECT_TRUE(map.set("isCancelEnabled", "false"));
  // Raw pairs come last even though localizationStringMap would sort between the other two names.
  EXPECT_EQ(map.toString(), "{\"isCancelEnabled\":\"false\",\"progress\":\"42\",\"localizationStringMap\":{}}");

  JsonStringMap order;
  order.set("b", "1");
  order.set("a", "2");
  order.set("Z", "3");
  // Byte order puts Z (0x5A) before a (0x61), whatever the order of the set calls.
  EXPECT_EQ(order.toString(), "{\"Z\":\"3\",\"a\":\"2\",\"b\":\"1\"}");
}

TEST(JsonStringMapTest, SetKeepsFirstParseReplaces) {
  JsonStringMap map;
  EXPECT_TRUE(map.set("k", "first"));
  EXPECT_FALSE(map.set("k", "second"));
  EXPECT_EQ(map.get("k"), "first");
  // The two maps check for duplicates separately, so k is still new to setRaw.
  EXPECT_TRUE(map.setRaw("k", "1"));
  EXPECT_FALSE(map.setRaw("k", "2"));
  EXPECT_EQ(map.get("k"), "first") << "raw values are not read back";
  EXPECT_TRUE(map.parse("{\"k\":\"third\"}"));
  EXPECT_EQ(map.get("k"), "third");
}

// In the url case the last colon is the one after http, so the value piece holds just the closing
// quote, and the } behind it remains. In the comma case the piece b"} has no colon and serves as
// both key and value.
TEST(JsonStringMapTest, Parse) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> pairs;
  } cases[] = {
      {"{\"purpose\":\"a\",\"job\":\"b\"}", {{"purpose", "a"}, {"job", "b"}}},
      {"", {{"", ""}}},
      {"{\"n\":5}", {{"n", "5}"}}},
      {"{ \"a\" : \"x\" , \"b\":\"y\" }", {{"a", "x"}, {"b", "y"}}},
      {"{\"url\":\"http://h\"}", {{"url", "}"}}},
      {"{\"v\":\"a,b\"}", {{"v", "a"}, {"}", "}"}}},
      {"noquotes", {{"noquotes", "noquotes"}}},
  };
  for (const auto& c : cases) {
    JsonStringMap map;
    EXPECT_TRUE(map.parse(c.text));
    for (const auto& [key, value] : c.pairs) EXPECT_EQ(map.get(key), value) << c.text << " key " << key;
  }
  JsonStringMap map;
  map.parse("{\"purpose\":\"a\",\"job\":\"b\"}");
  EXPECT_EQ(map.get("skill"), "");
}

TEST(JsonStringMapTest, RoundTripAndEscapedValues) {
  JsonStringMap map;
  map.set("progress", "42");
  // This value comes back whole because it has no comma, colon, quote or backslash.
  map.set("errorURL", "https_host/path?q=1");
  JsonStringMap back;
  back.parse(map.toString());
  EXPECT_EQ(back.get("progress"), "42");
  EXPECT_EQ(back.get("errorURL"), "https_host/path?q=1");

  // A value from outside with a quote, a backslash and a control byte is
  // written as valid JSON.
  JsonStringMap outside;
  outside.set("title", "The \"Best\" C:\\ app\n\x01");
  EXPECT_EQ(outside.toString(), "{\"title\":\"The \\\"Best\\\" C:\\\\ app\\n\\u0001\"}");
  Json::Value parsed;
  ASSERT_TRUE(JsonUtils::Parse(outside.toString(), parsed));
  EXPECT_EQ(parsed["title"].asString(), "The \"Best\" C:\\ app\n\x01");
}

TEST(JsonStringMapTest, SplitPairAndUnquote) {
  std::string key, value;
  // The split falls between b and c, so the value piece is c" and nothing follows its quote.
  JsonStringMap::splitPair("\"a\":\"b:c\"", key, value);
  EXPECT_EQ(key, "a");
  EXPECT_EQ(value, "");
  std::string text = "x\"inner\"y\"z";
  JsonStringMap::unquote(text);
  EXPECT_EQ(text, "inner");
  text = "plain";
  JsonStringMap::unquote(text);
  EXPECT_EQ(text, "plain");
}

}  // namespace
