/*
 * Checks settings parsing, lookup and rewriting, and the folder and file helpers that refuse
 * links. Each test that touches the disk builds its own temporary root, which also points the
 * platform settings at that root. Some checks depend on the effective user, because only root can
 * give files to another owner.
 */
#include "platform/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/safe_fs.h"
#include "platform/users.h"
#include "testing/temp_root.h"

namespace {

TEST(SettingsTest, ParsesKeyValueLinesAndRefusesMalformedOnes) {
  std::map<std::string, std::string> m{{"keep", "me"}};
  EXPECT_TRUE(platform::Settings::Parse("# comment\n a = b c \n\nx=\n", &m));
  // Two entries, not three: a successful parse replaces the map, so "keep" is gone.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["a"], "b c");
  EXPECT_EQ(m["x"], "");
  std::map<std::string, std::string> bad{{"keep", "me"}};
  EXPECT_FALSE(platform::Settings::Parse("a = b\nnot a setting\n", &bad));
  // The first line was valid, yet "a" must not show up beside "keep" once the second line fails.
  EXPECT_EQ(bad.size(), 1u);
  EXPECT_FALSE(platform::Settings::Parse("= value\n", &bad));
}

TEST(SettingsTest, TempRootPointsThePlatformBelowIt) {
  testing_support::TempRoot root({{"os_version", "10.13.6"}, {"tool.codesign", "/x/cs"}});
  EXPECT_EQ(platform::Root(), root.root());
  EXPECT_EQ(platform::Resolve("/Applications"), root.root() + "/Applications");
  EXPECT_EQ(platform::OsVersion(), "10.13.6");
  EXPECT_EQ(platform::IpcKeyPath(), root.ipcKeyPath());
  EXPECT_EQ(platform::ToolPath("codesign"), "/x/cs");
  root.Set("os_version", "");
  // Value returns a stored empty string as it is, so the default appears here only if the key has
  // left the table.
  EXPECT_EQ(platform::OsVersion(), "10.15.7");
}

TEST(SettingsTest, HomesAreTheMacOnesBelowTheRoot) {
  testing_support::TempRoot root;
  platform::UserInfo u{"alice", 501, 20};
  EXPECT_EQ(platform::HomeFolder(u), root.root() + "/Users/alice");
  platform::UserInfo r{"root", 0, 0};
  EXPECT_EQ(platform::HomeFolder(r), root.root() + "/var/root");
}

// Covers two places for a link: in the middle of a path, where the link's owner matters, and as
// the last component, which is refused even when this process made the link.
TEST(SafeFsTest, NeverFollowsALinkOfAnotherUser) {
  testing_support::TempRoot root;
  std::string target = root.dir() + "/elsewhere";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  std::string link = root.Path("/Users/bob");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  if (geteuid() == 0) {
    // A link owned by another user is refused, one owned by root followed.
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(platform::MakeFoldersNoFollow(link + "/Library/Logs", 0700, 0, 0));
    // The refusal has to come before anything is created behind the link, not just end in a false
    // result.
    EXPECT_EQ(access((target + "/Library").c_str(), F_OK), -1);
    EXPECT_LT(platform::OpenFileNoFollow(link + "/f", O_WRONLY | O_CREAT, 0600, 0, 0), 0);
  }
  std::string file = root.Path("/tmp/file");
  std::string victim = root.dir() + "/victim";
  testing_support::WriteFile(victim, "x");
  ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
  EXPECT_LT(platform::OpenFileNoFollow(file, O_WRONLY | O_CREAT, 0600, -1, -1), 0);
  // The open asks for write access through the link, so the unchanged content shows that the file
  // behind it was left alone.
  EXPECT_EQ(testing_support::ReadFile(victim), "x");
}

TEST(SafeFsTest, MakesFoldersWithModeAndOwner) {
  testing_support::TempRoot root;
  std::string path = root.Path("/Users/carol/Library/Logs");
  // Root hands the folders to uid 65534 to make the ownership visible; other users cannot give
  // files away and pass -1.
  uid_t owner = geteuid() == 0 ? 65534 : static_cast<uid_t>(-1);
  ASSERT_TRUE(platform::MakeFoldersNoFollow(path, 0700, owner, owner));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u);
  }
  bool created = false;
  int fd = platform::OpenFileNoFollow(path + "/a.log", O_WRONLY | O_CREAT | O_APPEND, 0644, owner,
                                      owner, &created);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(created);
  close(fd);
  // created is still true from the first open, so this call must set it to false itself when the
  // file already exists.
  fd = platform::OpenFileNoFollow(path + "/a.log", O_WRONLY | O_CREAT | O_APPEND, 0644, owner,
                                  owner, &created);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(created);
  close(fd);
  EXPECT_LT(platform::OpenFileNoFollow(path, O_RDONLY, 0, -1, -1), 0) << "a folder is no file";
}

TEST(SettingsTest, StoreSettingsRewritesOnlyTheKeysGiven) {
  testing_support::TempRoot root({{"volume.A.removable", "1"}, {"os_version", "10.14.6"}});
  std::string before = testing_support::ReadFile(root.settingsFile());
  testing_support::WriteFile(root.settingsFile(), "# kept comment\n" + before);
  // One call covers an added key, a replaced one, an erased one and an erase of a key that is not
  // there. The space in "volume.B C.removable" must survive writing and parsing.
  ASSERT_TRUE(platform::StoreSettings({{"volume.B C.removable", "1"}, {"os_version", "11.0.1"}},
                                      {"volume.A.removable", "absent.key"}));
  // The reference is taken after the store: one from before would still show the old table.
  const auto& s = platform::Settings::Get();
  EXPECT_EQ(s.Value("os_version"), "11.0.1");
  EXPECT_TRUE(s.Bool("volume.B C.removable", false));
  EXPECT_FALSE(s.Find("volume.A.removable"));
  EXPECT_EQ(s.Value("root"), root.root());
  std::string after = testing_support::ReadFile(root.settingsFile());
  // rfind with position 0 matches only at the start, so the comment must still be the first line.
  EXPECT_EQ(after.rfind("# kept comment\n", 0), 0u);
  EXPECT_EQ(after.find("10.14.6"), std::string::npos);

  // Without the variable there is no file to rewrite, and the store must report that.
  unsetenv("KIV_PLATFORM");
  EXPECT_FALSE(platform::StoreSettings({{"x", "1"}}, {}));
}

}  // namespace
