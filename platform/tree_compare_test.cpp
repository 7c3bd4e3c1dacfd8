/*
 * Checks TreesEqual on real folders under a temporary root. The first test builds a small tree,
 * shows that a copy of it is equal, then makes one change to a fresh copy for each case and
 * expects a difference. The second covers a link at the top of a tree, missing and empty paths,
 * and a file that cannot be read.
 */
#include "platform/tree_compare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/file_copy.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::WriteFile;

TEST(TreesEqualTest, NamesTypesBytesAndLinkTargets) {
  testing_support::TempRoot root;
  const std::string a = root.dir() + "/a/Install.app";
  WriteFile(a + "/Contents/MacOS/Install", "#!/bin/sh\n");
  WriteFile(a + "/Contents/Info.plist", "<plist/>");
  // An empty folder shows only through its name and type; the last case puts an empty file in its
  // place.
  mkdir((a + "/Contents/Empty").c_str(), 0755);
  fs::create_symlink("MacOS/Install", a + "/Contents/link");
  const std::string b = root.dir() + "/b/Install.app";
  fs::create_directories(root.dir() + "/b");
  ASSERT_TRUE(platform::CopyTree(a, b, false));
  EXPECT_TRUE(platform::TreesEqual(a, b));
  EXPECT_TRUE(platform::TreesEqual(a, a));
  // Modes are not compared.
  chmod((b + "/Contents/Info.plist").c_str(), 0600);
  EXPECT_TRUE(platform::TreesEqual(a, b));

  // The case with plisT keeps the length of 8 bytes, so only the byte comparison can tell the
  // files apart, while the added newline makes 9 and is caught by the size.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"one byte differs", [](const std::string& t) { WriteFile(t + "/Contents/Info.plist", "<plisT/>"); }},
      {"one byte more", [](const std::string& t) { WriteFile(t + "/Contents/Info.plist", "<plist/>\n"); }},
      {"an extra file", [](const std::string& t) { WriteFile(t + "/Contents/extra", ""); }},
      {"a file missing", [](const std::string& t) { fs::remove(t + "/Contents/Info.plist"); }},
      {"a file renamed", [](const std::string& t) {
         fs::rename(t + "/Contents/Info.plist", t + "/Contents/info.plist");
       }},
      {"a link to elsewhere", [](const std::string& t) {
         fs::remove(t + "/Contents/link");
         fs::create_symlink("MacOS/Other", t + "/Contents/link");
       }},
      {"a link where a file was", [](const std::string& t) {
         fs::remove(t + "/Contents/Info.plist");
         fs::create_symlink("../a/Install.app/Contents/Info.plist", t + "/Contents/Info.plist");
       }},
      {"a folder where a file was", [](const std::string& t) {
         fs::remove(t + "/Contents/Info.plist");
         fs::create_directory(t + "/Contents/Info.plist");
       }},
      {"a file where a folder was", [](const std::string& t) {
         fs::remove(t + "/Contents/Empty");
         WriteFile(t + "/Contents/Empty", "");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new copy for each case, under c0, c1 and so on, keeps earlier changes out.
    const std::string copy = root.dir() + "/c" + std::to_string(n++) + "/Install.app";
    fs::create_directories(fs::path(copy).parent_path());
    ASSERT_TRUE(platform::CopyTree(a, copy, false));
    c.change(copy);
    // Both orders are tried, since a file that is extra on one side is missing on the other.
    EXPECT_FALSE(platform::TreesEqual(a, copy)) << c.what;
    EXPECT_FALSE(platform::TreesEqual(copy, a)) << c.what;
  }
}

TEST(TreesEqualTest, LinksAreComparedNotFollowed) {
  testing_support::TempRoot root;
  WriteFile(root.dir() + "/target/file", "same");
  WriteFile(root.dir() + "/real/file", "same");
  // A folder and a link to an equal folder are not the same tree.
  fs::create_directory_symlink(root.dir() + "/target", root.dir() + "/linked");
  // Following the link would find the same name with the same bytes, so only the type of the top
  // entry makes these differ.
  EXPECT_FALSE(platform::TreesEqual(root.dir() + "/real", root.dir() + "/linked"));
  EXPECT_FALSE(platform::TreesEqual(root.dir() + "/real", root.dir() + "/missing"));
  EXPECT_FALSE(platform::TreesEqual("", root.dir() + "/real"));
  // Unreadable trees are not equal (only when the test cannot read everything).
  if (geteuid() != 0) {
    WriteFile(root.dir() + "/closed/file", "same");
    // Type and size can still be read with mode 0, so the comparison gets as far as opening the
    // file and fails there.
    chmod((root.dir() + "/closed/file").c_str(), 0);
    WriteFile(root.dir() + "/open/file", "same");
    EXPECT_FALSE(platform::TreesEqual(root.dir() + "/open", root.dir() + "/closed"));
  }
}

}  // namespace
