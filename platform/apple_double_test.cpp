/*
 * Runs ReadAppleDouble on companions made by MakeAppleDouble and written to a temporary file,
 * since the reader needs a descriptor. One test compares names and values found in good data; the
 * other damages one spot of a good companion at a time and expects a refusal with a reason.
 */
#include "platform/apple_double.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/temp_root.h"
#include "testing/zip_builder.h"

namespace {

using platform::AppleDoubleItem;

class AppleDoubleTest : public testing::Test {
 protected:
  bool Read(const std::string& bytes, std::vector<AppleDoubleItem>* items, std::string* error) {
    const std::string path = root_.dir() + "/companion";
    testing_support::WriteFile(path, bytes);
    int fd = open(path.c_str(), O_RDONLY);
    bool ok = platform::ReadAppleDouble(fd, bytes.size(), items, error);
    close(fd);
    return ok;
  }
  testing_support::TempRoot root_;
};

TEST_F(AppleDoubleTest, ReadsFinderInfoAttributesAndResourceFork) {
  // Eight characters and 24 zero bytes make the 32 bytes of Finder information.
  const std::string finder = "TEXTttxt" + std::string(24, '\0');
  const std::string bytes =
      testing_support::MakeAppleDouble(finder, {{"one", "1"}, {"three.name", "333"}}, "fork");
  std::vector<AppleDoubleItem> items;
  std::string error;
  ASSERT_TRUE(Read(bytes, &items, &error)) << error;
  ASSERT_EQ(items.size(), 4u);
  std::vector<std::pair<std::string, std::string>> got;
  // Cutting the values out of the complete file shows that the offsets count from its start, not
  // from the entry or the table.
  for (const AppleDoubleItem& i : items) got.push_back({i.name, bytes.substr(i.offset, i.length)});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"com.apple.FinderInfo", finder}, {"one", "1"}, {"three.name", "333"},
                     {"com.apple.ResourceFork", "fork"}}));

  // Empty Finder information and an empty fork carry nothing.
  ASSERT_TRUE(Read(testing_support::MakeAppleDouble("", {}, ""), &items, &error));
  // The list still held four items from the first read, so this also shows that a successful read
  // replaces the content instead of adding to it.
  EXPECT_TRUE(items.empty());
}

TEST_F(AppleDoubleTest, MalformedDataIsRefused) {
  const std::string good = testing_support::MakeAppleDouble("", {{"name", "value"}}, "fork");
  // Overwrites as many bytes as it is given, so nothing else moves and the offsets below hold for
  // each case. Patches with zero bytes pass their length explicitly, because a plain literal would
  // end at the first zero.
  auto patched = [&](size_t at, std::string with) { return std::string(good).replace(at, with.size(), with); };
  // Layout: entries at 26 and 38 (id, offset, length); the attribute header at
  // 84 with its count at 118; the first attribute entry at 120, its name
  // length at 130 and its name at 131.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"cut inside the header", good.substr(0, 20)},
      {"wrong magic", patched(0, std::string("\x00\x05\x16\x08", 4))},
      {"wrong version", patched(4, std::string("\x00\x01\x00\x00", 4))},
      {"more entries than bytes", patched(24, std::string("\x7f\xff", 2))},
      {"entry past the end", patched(46, std::string("\x00\x10\x00\x00", 4))},
      {"entry offset wraps", patched(42, std::string("\xff\xff\xff\xff", 4))},
      {"Finder information too short", patched(34, std::string("\x00\x00\x00\x10", 4))},
      {"more attributes than the entry holds", patched(118, std::string("\x01\x00", 2))},
      {"attribute value past the end", patched(124, std::string("\x00\x10\x00\x00", 4))},
      {"attribute name past the entry", patched(130, std::string("\xff", 1))},
      {"attribute name not terminated", patched(135, "X")},
      {"attribute name holds a zero", patched(132, std::string("\0", 1))},
      {"cut inside the values", good.substr(0, good.size() - 6)},
  };
  // Some values traced: a Finder length of 0x10 is 16, below the required 32. The wrapping entry
  // offset 0xffffffff plus the fork's 4 bytes would be 3 in 32-bit arithmetic. The name "name"
  // fills 131 to 134 with its terminator at 135, so an "X" there leaves it open and a zero at 132
  // splits it.
  for (const Case& c : cases) {
    std::vector<AppleDoubleItem> items;
    std::string error;
    EXPECT_FALSE(Read(c.bytes, &items, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

}  // namespace
