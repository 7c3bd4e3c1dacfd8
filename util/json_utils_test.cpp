/*
 * Runs the JsonUtils helpers on good, broken and randomly damaged JSON. Fixed texts pin down which
 * inputs parse and what the output holds after a refusal. One parsed document then serves a series
 * of typed reads, so a size check at the end shows that they left it as it was. The last test
 * sends edited texts through parse, lookup and write, where getting to the end matters more than a
 * single result.
 */
#include "util/json_utils.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using Json::Value;

TEST(JsonUtilsTest, ParseNeverThrows) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"valid", "{\"a\":[1,2,{\"b\":null}]}", true},
      {"truncated", "{\"a\":[1,2,{\"b\":nu", false},
      {"deep", std::string(5000, '[') + std::string(5000, ']'), false},
      {"deep object", [] {
         std::string t;
         for (int i = 0; i < 2000; ++i) t += "{\"a\":";
         return t + "1" + std::string(2000, '}');
       }(), false},
      {"bad escape", "[\"\\q\"]", false},
      {"bad unicode", "[\"\\uZZZZ\"]", false},
      {"nul first", std::string("\0{}", 3), false},
      {"nul inside string", std::string("[\"a\0b\"]", 7), true},
      {"empty", "", false},
      {"not json", "<html>", false},
  };
  // The two NUL cases pass an explicit length, since a plain literal would end at its first NUL:
  // three bytes for the first, seven for the second.
  for (const auto& c : cases) {
    // The holder starts as 7, so the null check after a refusal proves that Parse resets the value
    // instead of leaving old or half-built content.
    Value root(7);
    EXPECT_EQ(JsonUtils::Parse(c.text, root), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_TRUE(root.isNull()) << c.what;
    }
  }
}

TEST(JsonUtilsTest, TypedMemberReads) {
  Value doc;
  ASSERT_TRUE(JsonUtils::Parse(
      "{\"Name\":\"kiv\",\"count\":3,\"big\":18446744073709551615,\"flag\":true,\"list\":[1],\"obj\":{},"
      "\"none\":null,\"real\":2.5}",
      doc));
  std::string text = "kept";
  // The member is spelled Name in the text, so finding it as name relies on case-insensitive
  // lookup.
  EXPECT_TRUE(JsonUtils::GetString(doc, "name", text));
  EXPECT_EQ(text, "kiv");
  text = "kept";
  for (const char* name : {"count", "flag", "list", "obj", "none", "missing"}) {
    // A refused read must leave the output alone, so callers can preset a default.
    EXPECT_FALSE(JsonUtils::GetString(doc, name, text)) << name;
    EXPECT_EQ(text, "kept") << name;
  }
  bool flag = false;
  EXPECT_TRUE(JsonUtils::GetBool(doc, "FLAG", flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(JsonUtils::GetBool(doc, "count", flag));
  Json::Int64 number = -1;
  EXPECT_TRUE(JsonUtils::GetInt64(doc, "count", number));
  EXPECT_EQ(number, 3);
  // 18446744073709551615 is 2^64-1, above the Int64 maximum, and 2.5 has a fraction; both are
  // refused rather than clamped or cut.
  EXPECT_FALSE(JsonUtils::GetInt64(doc, "big", number));
  EXPECT_FALSE(JsonUtils::GetInt64(doc, "real", number));
  EXPECT_FALSE(JsonUtils::GetInt64(doc, "name", number));

  struct TextCase {
    const char* name;
    const char* text;
  } texts[] = {{"name", "kiv"}, {"count", "3"}, {"flag", "true"}, {"list", ""}, {"obj", ""},
               {"none", ""},    {"missing", ""}, {"real", "2.5"}};
  for (const auto& c : texts) EXPECT_EQ(JsonUtils::MemberText(doc, c.name), c.text) << c.name;

  // Reads never insert and never throw on a holder of the wrong kind.
  EXPECT_EQ(doc.size(), 8u);
  Value string("s");
  EXPECT_EQ(JsonUtils::Member(string, "a"), nullptr);
  EXPECT_EQ(JsonUtils::MemberText(string, "a"), "");
  EXPECT_FALSE(JsonUtils::GetString(Value(Json::arrayValue), "a", text));
  EXPECT_NE(JsonUtils::Element(doc["list"], 0), nullptr);
  EXPECT_EQ(JsonUtils::Element(doc["list"], 1), nullptr);
  EXPECT_EQ(JsonUtils::Element(doc, 0), nullptr);
}

// A few thousand random mutations of a valid document: each parses or fails,
// and what parses can be read through the helpers and written.
TEST(JsonUtilsTest, RandomMutationsNeverCrash) {
  const std::string valid =
      "// c\n{\"product\":{\"sapCode\":\"KIV\",\"version\":\"1.2.3\",\"n\":[1,-2,3.5e2,true,null]},"
      "\"text\":\"\\u00e9\\uD83D\\uDE00\\n\",/* b */\"nested\":[[{\"a\":{}}]]}";
  const std::string alphabet = "{}[]\",:\\/*-+.0123456789eEtrufalsn \t\n\x01";
  // A fixed seed makes each run apply the same edits, so a failing round can be reproduced.
  std::mt19937 random(12345);
  Json::FastWriter writer;
  int parsed = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = valid;
    int edits = 1 + static_cast<int>(random() % 4);
    // A cut at position 0 empties the text, and the emptiness test then ends the edits before the
    // modulo could divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = random() % text.size();
      switch (random() % 5) {
        case 0:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        case 2:
          text.erase(at, 1 + random() % 8);
          break;
        case 3:
          text.resize(at);
          break;
        case 4:
          text[at] = static_cast<char>(random() % 256);
          break;
      }
    }
    Value root;
    if (!JsonUtils::Parse(text, root)) continue;
    ++parsed;
    const Value* product = JsonUtils::Member(root, "product");
    std::string code;
    if (product != nullptr) JsonUtils::GetString(*product, "sapcode", code);
    JsonUtils::MemberText(root, "text");
    JsonUtils::Element(root, 0);
    EXPECT_FALSE(writer.write(root).empty());
  }
  // Without this, a parser that refused every text would skip the checks above and still pass.
  EXPECT_GT(parsed, 0);
}

}  // namespace
