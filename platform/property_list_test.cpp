#include "platform/property_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Dict(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

TEST(PropertyListTest, DictStringTakesOnlyPlainText) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string plist;
    bool found;
    std::string value;
  } cases[] = {
      {"a string", Dict("<key>v</key><string>1.2.3</string>"), true, "1.2.3"},
      {"empty string", Dict("<key>v</key><string></string>"), true, ""},
      {"entities", Dict("<key>v</key><string>a&amp;b&lt;</string>"), true, "a&b<"},
      {"not a string", Dict("<key>v</key><integer>3</integer>"), false, ""},
      {"missing", Dict("<key>w</key><string>x</string>"), false, ""},
      {"a NUL inside", Dict("<key>v</key><string>1.2\0"s "3</string>"), false, ""},
      {"binary", "bplist00\xd1\x01\x02Qv\x52\x31\x32\x08\x0b\x0d\0\0\0\0\0\0\x01\x01\0\0\0\0\0\0\0\x03"
                 "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x10"s,
       true, "12"},
  };
  for (const Case& c : cases) {
    platform::PlistPtr root = platform::ParsePropertyList(c.plist);
    ASSERT_TRUE(root) << c.what;
    std::string value;
    EXPECT_EQ(platform::PlistDictString(root.get(), "v", &value), c.found) << c.what;
    EXPECT_EQ(value, c.value) << c.what;
  }
}

TEST(PropertyListTest, MalformedInputGivesNothing) {
  for (const std::string& text : {std::string(""), std::string("<plist><dict><key>a</key>"),
                                  std::string("bplist00\xff\xff"), std::string("\0\0\0", 3)}) {
    EXPECT_FALSE(platform::ParsePropertyList(text)) << text;
    EXPECT_FALSE(platform::PlistDictString(nullptr, "v", nullptr));
  }
}

}  // namespace
