/*
 * Checks version parsing, version texts, the reported macOS version and machine bitness against
 * tables of inputs. Parsing and formatting are pure, while the current version comes from a
 * setting placed in a temporary root.
 */
#include "util/os_info.h"

#include <gtest/gtest.h>

#include <tuple>

#include "testing/temp_root.h"

namespace {

std::tuple<long, long, long> Parts(const OSVersion& v) { return {v.major, v.minor, v.patch}; }

TEST(OsInfoTest, ParseVersionText) {
  // For "10..11" the run of dots is one separator, giving 10, 11, 0. Leading dots are skipped, so
  // ".9" puts 9 in major.
  const std::pair<std::string, std::tuple<long, long, long>> cases[] = {
      {"10.9.5", {10, 9, 5}},     {"10.9", {10, 9, 0}},      {"10..11", {10, 11, 0}},
      {"", {0, 0, 0}},            {"10.10.5.1", {10, 10, 5}}, {".9", {9, 0, 0}},
      {"..10...4..", {10, 4, 0}}, {" 11.x.-2", {11, 0, -2}},  {"12b.3c", {12, 3, 0}},
  };
  for (const auto& [text, parts] : cases) {
    // Starting from 7s shows that missing parts are written as 0 rather than left alone.
    OSVersion v{7, 7, 7};
    EXPECT_TRUE(ParseOSVersionString(text, v));
    EXPECT_EQ(Parts(v), parts) << "'" << text << "'";
  }
}

TEST(OsInfoTest, VersionTexts) {
  std::string s;
  EXPECT_TRUE(GetOSVersionStringFromOSVersion({10, 9, 5}, s));
  EXPECT_EQ(s, "10.9.5");
  EXPECT_TRUE(GetCurrentOSName({10, 9, 5}, s));
  EXPECT_EQ(s, "Mac OS 10.9.5");
  GetOSVersionStringFromOSVersion({-1, 0, 2147483647L}, s);
  EXPECT_EQ(s, "-1.0.2147483647");
}

TEST(OsInfoTest, CurrentVersionIsTheSetting) {
  testing_support::TempRoot root({{"os_version", "10.13.6"}});
  OSVersion v;
  ASSERT_TRUE(GetCurrentOSVersion(v));
  EXPECT_EQ(Parts(v), std::make_tuple(10L, 13L, 6L));
  root.Set("os_version", "");  // back to the default
  ASSERT_TRUE(GetCurrentOSVersion(v));
  EXPECT_EQ(Parts(v), std::make_tuple(10L, 15L, 7L));
}

TEST(OsInfoTest, Bitness) {
  const std::pair<const char*, int32_t> cases[] = {
      {"i386", 32}, {"i486", 32}, {"i686", 32},    {"x86_64", 64},
      {"aarch64", 64}, {"i86", 64}, {"i6866", 64}, {"armv7l", 64},
  };
  for (const auto& [machine, bits] : cases)
    EXPECT_EQ(os_info_internal::BitnessOfMachine(machine), bits) << machine;
  // 0 is neither accepted answer, so an unwritten result fails below.
  int32_t bits = 0;
  EXPECT_TRUE(GetCurrentOSBitness(bits));
  EXPECT_TRUE(bits == 32 || bits == 64);
}

}  // namespace
