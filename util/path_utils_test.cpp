/*
 * Checks the folder table, bundle resources and path string operations against a temporary root
 * that stands in for the real file system. Settings given to TempRoot choose the console user and
 * the bundle, so expected paths can be spelled out. Several checks depend on whether the tests run
 * as root, because only then do the process's user and the console user differ.
 */
#include "util/path_utils.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/users.h"
#include "testing/temp_root.h"

namespace {

std::string UserName(uid_t uid) {
  platform::UserInfo u;
  return platform::UserById(uid, &u) ? u.name : "";
}

TEST(PathUtilsTest, EverySpecialFolderId) {
  // The console user is the process's own user unless root, where it is
  // another one (as for the elevated child).
  std::string user = geteuid() == 0 ? "nobody" : UserName(geteuid());
  // The bundle path needs no folder on disk: numbers 16 and 17 are worked out from its text.
  testing_support::TempRoot root({{"console_user", user}, {"bundle", "/Apps/Inst.app"}});
  std::string r = root.root();
  std::string home = r + "/Users/" + user;
  // As root the process's own home is under /var/root, apart from the console user's; otherwise
  // both are the same folder. Number 9 is the case that tells them apart.
  std::string own = geteuid() == 0 ? r + "/var/root" : home;
  std::string asup = r + "/Library/Application Support";
  std::string uasup = home + "/Library/Application Support";
  // One row for each number from -1 to 33, so both ends just outside the valid range are tried.
  // The path counts only when ok is true.
  struct Case {
    int id;
    bool ok;
    std::string path;
  } cases[] = {
      {-1, false, ""}, {0, true, r + "/Applications"}, {1, false, ""}, {2, true, asup},
      {3, true, asup}, {4, false, ""}, {5, false, ""}, {6, false, ""}, {7, false, ""},
      {8, false, ""}, {9, true, own}, {10, true, home + "/Documents"}, {11, false, ""},
      {12, true, uasup}, {13, true, r + "/Users/Shared"}, {14, false, ""}, {15, true, r + "/tmp"},
      {16, true, "/Apps/Inst.app"}, {17, true, "/Apps"}, {18, true, asup + "/Zentu"},
      {19, true, uasup + "/Zentu"}, {20, true, r + "/Users/Shared/Zentu"},
      {21, true, asup + "/Zentu/Tesk"}, {22, true, uasup + "/Zentu/Tesk"},
      {23, true, r + "/Users/Shared/Zentu/Tesk"},
      {24, true, r + "/Applications/Utilities/Kor Manager/"},
      {25, true, asup + "/Zentu/Tesk/LumoApp"}, {26, true, uasup + "/Zentu/Tesk/LumoApp"},
      {27, true, asup + "/Zentu/KorManager/KORRefs"}, {28, true, asup + "/Zentu/KTVRefs"},
      {29, true, asup + "/Zentu/Zentu Desktop Common"},
      {30, true, r + "/Applications/Utilities/Zentu Pexora/"},
      {31, true, r + "/Library/Preferences"}, {32, true, home + "/Library/Logs"},
      {33, false, ""},
  };
  for (const auto& c : cases) {
    // A marker value, to show that a refused number leaves the output alone.
    std::string out = "untouched";
    EXPECT_EQ(PathUtils::GetSpecialFolderPath(c.id, out), c.ok) << c.id;
    EXPECT_EQ(out, c.ok ? c.path : "untouched") << c.id;
  }
  struct stat st;
  ASSERT_EQ(stat((home + "/Library/Logs").c_str(), &st), 0);
  // The mask drops the file type but keeps the special bits, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Only root can hand a folder to another user. In an ordinary run the owner is the process's own
  // user, and there is nothing to tell apart.
  if (geteuid() == 0) {
    EXPECT_NE(st.st_uid, 0u) << "the log folder belongs to the console user";
  }
}

TEST(PathUtilsTest, PlainFolderExecutableIsItsOwnBundle) {
  // With no bundle setting, the look-up falls back to the test program's own location. It is not
  // inside Contents/MacOS, so number 16 is the executable itself and 17 the folder around it.
  testing_support::TempRoot root;
  std::string exe, dir;
  ASSERT_TRUE(PathUtils::GetSpecialFolderPath(16, exe));
  ASSERT_TRUE(PathUtils::GetSpecialFolderPath(17, dir));
  // Ties the test to the name of the built test program; renaming that target means changing this
  // text.
  EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "util_tests");
  EXPECT_EQ(dir, exe.substr(0, exe.rfind('/')));
}

TEST(PathUtilsTest, LogFolderRefusesAPlantedLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link of another user";
  testing_support::TempRoot root({{"console_user", "nobody"}});
  std::string home = root.Path("/Users/nobody");
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  // Home and link get the same owner, so the link looks like one made by the user of that home.
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  std::string target = root.dir() + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(symlink(target.c_str(), (home + "/Library").c_str()), 0);
  // lchown changes the link itself; chown would follow it and change the target.
  ASSERT_EQ(lchown((home + "/Library").c_str(), 65534, 65534), 0);
  std::string out = "untouched";
  EXPECT_FALSE(PathUtils::GetSpecialFolderPath(32, out));
  EXPECT_EQ(out, "untouched");
  // The refusal must also come before anything is made through the link: no Logs folder may appear
  // in its target.
  EXPECT_NE(access((target + "/Logs").c_str(), F_OK), 0);
}

TEST(PathUtilsTest, BundleResourcesAreFilesInsideTheResourcesFolder) {
  testing_support::TempRoot root;
  std::string bundle = root.dir() + "/Inst.app";
  // The setting has a trailing slash on purpose. The expected folder below has none, so the slash
  // must be normalized away.
  root.Set("bundle", bundle + "/");
  std::string res = bundle + "/Contents/Resources";
  testing_support::WriteFile(res + "/config.xml", "<c/>");
  testing_support::WriteFile(res + "/Dictionary/en_US.json", "{}");
  testing_support::WriteFile(bundle + "/Contents/secret.json", "{}");
  // A folder with a fitting name, to show that existing is not enough: only a regular file is
  // found.
  ASSERT_EQ(mkdir((res + "/Dictionary/fr_FR.json").c_str(), 0755), 0);
  std::string folder;
  ASSERT_TRUE(PathUtils::GetBundleResourcesFolder(folder));
  EXPECT_EQ(folder, res);
  struct Case {
    std::string name, type, folder;
    std::string found;  // empty: none
  } cases[] = {
      {"config", "xml", "", res + "/config.xml"},
      {"en_US", "json", "Dictionary", res + "/Dictionary/en_US.json"},
      {"de_DE", "json", "Dictionary", ""},
      {"fr_FR", "json", "Dictionary", ""},  // a folder, not a file
      {"../secret", "json", "Dictionary", ""},
      {"..", "json", "", ""},
      {".hidden", "json", "", ""},
      {"", "xml", "", ""},
      {"config", "x/../xml", "", ""},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    // The name is printed on failure, but several rows share a type or folder, so look at the
    // whole row when one fails.
    EXPECT_EQ(PathUtils::GetBundleResourcePath(c.name, c.type, c.folder, out), !c.found.empty()) << c.name;
    EXPECT_EQ(out, c.found.empty() ? "untouched" : c.found) << c.name;
  }
}

TEST(PathUtilsTest, PathOperations) {
  struct {
    std::string path, component, joined;
    bool ok;
  } joins[] = {
      {"/a/", "/b", "/a/b", true}, {"a", "b", "a/b", true}, {"/a", "///", "/a/", true},
      {"", "b", "", false},        {"a", "", "a", false},
  };
  for (auto& j : joins) {
    std::string p = j.path;
    EXPECT_EQ(PathUtils::AppendPathComponent(p, j.component), j.ok);
    EXPECT_EQ(p, j.joined);
  }
  // The marker shows both outcomes of a call that returns true: without a slash it stays, and with
  // a trailing slash it is replaced by an empty string.
  std::string out = "keep";
  EXPECT_TRUE(PathUtils::GetLastPathComponent("noslash", out));
  EXPECT_EQ(out, "keep");
  EXPECT_TRUE(PathUtils::GetLastPathComponent("/a/b/", out));
  EXPECT_EQ(out, "");
  std::string parent = "/a/b/c";
  EXPECT_TRUE(PathUtils::GetParentPath(parent));
  EXPECT_EQ(parent, "/a/b");
  parent = "";
  EXPECT_FALSE(PathUtils::GetParentPath(parent));
  // Starts true so that the failing call has to write false itself.
  bool isDir = true;
  EXPECT_FALSE(PathUtils::PathExistsIsDirectory("/no/such/path", isDir));
  EXPECT_FALSE(isDir);
  EXPECT_TRUE(PathUtils::PathExistsIsDirectory("/", isDir));
  EXPECT_TRUE(isDir);
}

}  // namespace
