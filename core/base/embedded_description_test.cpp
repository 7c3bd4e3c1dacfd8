/*
 * Checks how an embedded JSON description ends up in the configuration store, and the
 * percent-decoding that its context values go through. Import fills a store with two bundle values
 * and runs the description over it; ExpectKeys then compares chosen keys. Because the bundle
 * values are there first, a case can tell a key that was overwritten from one that was left alone.
 */
#include <optional>

#include <gtest/gtest.h>

#include "core/base/config_xml.h"

namespace {

// A percent sign without two hex digits after it is copied as it stands and the scan moves on by
// one character. In "%%41" the first sign is followed by "%4" and stays, then "%41" becomes A,
// giving "%A". A decoded sign is not looked at again, so "%252F" stops at "%2F". The plus sign is
// no space here, and the "%00x" case gives its length so the zero byte is part of the expected
// text.
TEST(PercentDecodeTest, EscapesOfTwoHexDigitsOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"%2F", "/"},
      {"%2f%4a%4A", "/JJ"},
      {"%%41", "%A"},
      {"%41%", "A%"},
      {"abc%", "abc%"},
      {"abc%4", "abc%4"},
      {"%zz", "%zz"},
      {"%g1%1g", "%g1%1g"},
      {"%%", "%%"},
      {"a%2Bb+c", "a+b+c"},
      {"%C3%A9", "\xc3\xa9"},
      {"%FF%fe", "\xff\xfe"},  // not checked as UTF-8
      {"%00x", std::string("\0x", 2)},
      {"%252F", "%2F"},  // decoded once
  };
  for (const Case& c : cases) EXPECT_EQ(percentDecode(c.in), c.out) << c.in;
}

using Keys = std::map<std::string, std::optional<std::string>>;

// The store after the description, starting from a bundle configuration that
// set "version" and "productSize".
struct Outcome {
  // Kept beside the store because a false return does not mean an untouched store: keys written
  // before the failure stay.
  bool result;
  ConfigXml config;
};
// Both values are set before the import, as the bundle's configuration would. A test expecting
// "from-bundle" or "1" afterwards says that the description left that key alone.
Outcome Import(const std::string& json) {
  Outcome o{false, {}};
  o.config.setProperty("version", "from-bundle");
  o.config.setProperty("productSize", "1");
  o.result = o.config.initWithEmbeddedJson(json);
  return o;
}

// Checks the listed keys only. An expected nullopt is compared as empty text, so this cannot tell
// a missing key from one stored empty.
void ExpectKeys(const ConfigXml& config, const Keys& keys, const std::string& what) {
  for (const auto& [key, value] : keys) {
    EXPECT_EQ(config.findValue(key), value.value_or("")) << what << ": " << key;
  }
}

// One description that fills the known keys. SAPCODE and MID show that member names match in any
// case, while numbers and booleans arrive as text, such as 3 as "3". Both architecture entries are
// present and osx10-64 wins, so productSize is 1234 and not 99.
TEST(EmbeddedDescriptionTest, MembersReachTheirKeys) {
  Outcome o = Import(R"(// a comment is allowed
  {"SAPCODE":"phsp","version":"25.1","kivFeature":"f","environment":"stg","packageServiceUrl":"https://p.test",
   "contentUrl":"https://c.test","pximManifestUrl":"https://m.test","win32Version":"w","productName":"Pro",
   "contextID":"ctx","showAuth":false,"showSurvey":"true","showPII":"","iconInProgressBar":true,
   "contextParams":{"userGuid":"u%40x","MID":"m 1","aid":"a%2Bb+c","UsageMeterVersion":3,"kivExp":"exp",
                    "kor_uuid":"k"},
   "architectures":{"osx10-64":{"minimumSupportedOSVersion":"10.13","productSize":1234},
                    "osx10":{"productSize":99}}})");
  EXPECT_TRUE(o.result);
  ExpectKeys(o.config,
             {{"sapCode", "phsp"}, {"version", "25.1"}, {"kivFeature", "f"}, {"environment", "stg"},
              {"packageServiceUrl", "https://p.test"}, {"contentUrl", "https://c.test"},
              {"pximManifestUrl", "https://m.test"}, {"win32Version", "w"}, {"productName", "Pro"},
              {"contextID", "ctx"}, {"showAuth", "false"}, {"showSurvey", "true"}, {"showPII", std::nullopt},
              {"iconInProgressBar", "true"}, {"userGuid", "u@x"}, {"mid", "m 1"}, {"aid", "a+b+c"},
              {"UsageMeterVersion", "3"}, {"kivExp", "exp"}, {"kor_uuid", "k"}, {"minimumOsVersion", "10.13"},
              {"productSize", "1234"}},
             "full");
  // The stored text "false" turns the flag off, while the empty showPII in the description leaves
  // its getter at true.
  EXPECT_FALSE(o.config.getShowAuth());
  EXPECT_TRUE(o.config.getShowPII());
  // The stored context is the decoded indented text.
  EXPECT_EQ(o.config.getContextParams(),
            "{\n   \"aid\" : \"a+b+c\",\n   \"kivExp\" : \"exp\",\n   \"kor_uuid\" : \"k\",\n"
            "   \"MID\" : \"m 1\",\n   \"UsageMeterVersion\" : 3,\n   \"userGuid\" : \"u@x\"\n}\n");
}

// Pins the order of the import: top-level keys, then the context, then the architectures. In the
// decoded quote case "a%22b" turns into a bare quote inside a JSON string, so the second parse
// fails. By then sapCode and the context text are stored, but the architectures are never reached
// and productSize stays "1".
TEST(EmbeddedDescriptionTest, EdgeCasesOfTheDescription) {
  // The architecture is chosen as a whole entry, not member by member. An osx10-64 that is null or
  // has no members gives way to osx10. One that lacks only productSize is still chosen, so the
  // size stays the bundle's "1" instead of osx10's "5"; a non-empty text such as "big" is chosen
  // too and yields nothing.
  struct Case {
    const char* what;
    std::string json;
    // A root that is an array, a number or null still gives true: no member is found, the context
    // becomes the text "null", and that parses as JSON.
    bool result;
    Keys keys;
  } cases[] = {
      {"no contextParams",
       R"({"sapcode":"a","architectures":{"osx10-64":{"productSize":"77"}}})", true,
       {{"contextParams", "null\n"}, {"userGuid", std::nullopt}, {"productSize", "77"}, {"sapCode", "a"}}},
      {"showAuth empty stores nothing", R"({"showAuth":"","showSurvey":null})", true,
       {{"showAuth", std::nullopt}, {"showSurvey", std::nullopt}}},
      {"osx10-64 without productSize keeps the bundle's",
       R"({"architectures":{"osx10-64":{"minimumSupportedOSVersion":"10.12"},"osx10":{"productSize":"5"}}})",
       true, {{"productSize", "1"}, {"minimumOsVersion", "10.12"}}},
      {"empty osx10-64 falls back to osx10",
       R"({"architectures":{"osx10-64":{},"osx10":{"productSize":5,"minimumSupportedOSVersion":"10.9"}}})",
       true, {{"productSize", "5"}, {"minimumOsVersion", "10.9"}}},
      {"null osx10-64 falls back to osx10", R"({"architectures":{"osx10-64":null,"osx10":{"productSize":6}}})",
       true, {{"productSize", "6"}}},
      {"name in capitals and mixed case", R"({"SAPCODE":"up","VERSION":"2","ProductName":"n"})", true,
       {{"sapCode", "up"}, {"version", "2"}, {"productName", "n"}}},
      {"a decoded quote fails the second parse and keeps the top-level keys",
       R"({"sapcode":"q","contextParams":{"userGuid":"a%22b","mid":"m"},"architectures":{"osx10":{"productSize":8}}})",
       false,
       {{"sapCode", "q"}, {"contextParams", "{\n   \"mid\" : \"m\",\n   \"userGuid\" : \"a\"b\"\n}\n"},
        {"userGuid", std::nullopt}, {"mid", std::nullopt}, {"productSize", "1"}}},
      {"not JSON", R"({"sapcode":)", false, {{"sapCode", std::nullopt}, {"contextParams", std::nullopt}}},
      // Wrong types read as absent, and nothing throws.
      {"root is an array", R"([{"sapcode":"x"}])", true, {{"sapCode", std::nullopt}, {"contextParams", "null\n"}}},
      {"root is a number", "42", true, {{"contextParams", "null\n"}, {"version", "from-bundle"}}},
      {"root is null", "null", true, {{"contextParams", "null\n"}}},
      {"object or array where text is expected", R"({"version":{"a":1},"productName":[1],"sapcode":"ok"})", true,
       {{"version", "from-bundle"}, {"productName", std::nullopt}, {"sapCode", "ok"}}},
      {"contextParams as text", R"({"contextParams":"u%3Dv"})", true,
       {{"contextParams", "\"u=v\"\n"}, {"userGuid", std::nullopt}}},
      {"contextParams as an array", R"({"contextParams":[{"userGuid":"u"}]})", true, {{"userGuid", std::nullopt}}},
      {"contextParams member of the wrong type", R"({"contextParams":{"userGuid":{"x":1},"mid":"m"}})", true,
       {{"userGuid", std::nullopt}, {"mid", "m"}}},
      {"architectures as text", R"({"architectures":"osx10-64"})", true, {{"productSize", "1"}}},
      {"chosen entry as text", R"({"architectures":{"osx10-64":"big","osx10":{"productSize":9}}})", true,
       {{"productSize", "1"}}},
      {"chosen entry as an array", R"({"architectures":{"osx10-64":[1],"osx10":{"productSize":9}}})", true,
       {{"productSize", "1"}}},
      {"fallback entry as text", R"({"architectures":{"osx10":"x"}})", true, {{"productSize", "1"}}},
  };
  for (const Case& c : cases) {
    // A new store for each case, so no key can carry over from the one before.
    Outcome o = Import(c.json);
    EXPECT_EQ(o.result, c.result) << c.what;
    ExpectKeys(o.config, c.keys, c.what);
  }
}

}  // namespace
