/*
 * Checks the log folder and the log file against a temporary root. The folder tests call
 * prepareEngineLogFolder directly with homes of their own, while the last test sends lines through
 * the real file logger and reads them back. Some steps depend on running as root, so the tests ask
 * for the effective user first.
 */
#include "download/engine_logger.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "download/engine_test_support.h"
#include "testing/temp_root.h"

namespace {

// Uses lstat, so a link shows its own mode, not its target's. A missing path gives 0, which no
// expected mode here equals.
mode_t Mode(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(EngineLoggerTest, LogFoldersAreMadeWithoutFollowingLinks) {
  testing_support::TempRoot root;
  std::string home = root.Path("/Users/someone");
  std::string folder;
  ASSERT_TRUE(prepareEngineLogFolder(home, static_cast<uid_t>(-1), static_cast<gid_t>(-1), folder));
  EXPECT_EQ(folder, home + "/Library/Logs/Pexora/ZPX/ZentuDownload");
  // An existing folder with a looser mode is set to 0755 again.
  ASSERT_EQ(chmod((home + "/Library/Logs/Pexora/ZPX").c_str(), 0777), 0);
  ASSERT_TRUE(prepareEngineLogFolder(home, static_cast<uid_t>(-1), static_cast<gid_t>(-1), folder));
  for (const char* p : {"/Pexora", "/Pexora/ZPX", "/Pexora/ZPX/ZentuDownload"})
    EXPECT_EQ(Mode(home + "/Library/Logs" + p), 0755u) << p;

  // A link planted by a user in place of a log folder is refused, its target untouched.
  const std::pair<const char*, const char*> planted[] = {
      {"/Users/victim1", "/Library/Logs/Pexora"},
      {"/Users/victim2", "/Library/Logs/Pexora/ZPX/ZentuDownload"},
  };
  // Tries a link at the top log folder and one at the deepest, since a check of the last component
  // alone would miss the first.
  for (const auto& [user, place] : planted) {
    std::string other = root.Path(std::string("/elsewhere") + user);
    std::string h = root.Path(user);
    std::filesystem::create_directories(other);
    // 0700 differs from the 0755 the code sets, so a change made through the link would show.
    chmod(other.c_str(), 0700);
    // Makes only the folders above the link, which leaves the link as the one thing that can cause
    // the refusal.
    std::filesystem::create_directories(std::filesystem::path(h + place).parent_path());
    ASSERT_EQ(symlink(other.c_str(), (h + place).c_str()), 0);
    if (geteuid() == 0) {
      struct passwd* nobody = getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      // As root the link would belong to root; it is handed to an ordinary user because that is
      // the case to be refused.
      ASSERT_EQ(lchown((h + place).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    EXPECT_FALSE(prepareEngineLogFolder(h, static_cast<uid_t>(-1), static_cast<gid_t>(-1), folder))
        << place;
    EXPECT_TRUE(std::filesystem::is_empty(other)) << place;
    EXPECT_EQ(Mode(other), 0700u) << place;
  }
}

TEST(EngineLoggerTest, RootGivesTheFoldersToTheConsoleUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::TempRoot root;
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  std::string home = root.Path("/Users/nobody");
  std::string folder;
  ASSERT_TRUE(prepareEngineLogFolder(home, nobody->pw_uid, nobody->pw_gid, folder));
  for (const char* p : {"/Pexora", "/Pexora/ZPX", "/Pexora/ZPX/ZentuDownload"}) {
    struct stat st;
    ASSERT_EQ(stat((home + "/Library/Logs" + p).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << p;
  }
}

TEST(EngineLoggerTest, LinesReachDlmLogOfTheConsoleUser) {
  std::string user = geteuid() == 0 ? "nobody" : getpwuid(geteuid())->pw_name;
  testing_support::TempRoot root({{"console_user", user}});
  // The file logger starts once per process and keeps the folder it found then. This has to be its
  // first use in the program, or the lines would go to another root.
  EngineLogger::replaceForTesting(nullptr);  // the real file log, started here
  wux::Info("engine line %d", 7);
  wux::Trace("not at the default level");
  // The silent logger is put back before the checks, so a failing one cannot leave the file log on
  // for later tests.
  EngineLogger::replaceForTesting(download_testing::SilentLogger());
  std::string log = root.Path("/Users/" + user + "/Library/Logs/Pexora/ZPX/ZentuDownload/DLM.log");
  std::string text = testing_support::ReadFile(log);
  EXPECT_NE(text.find("engine line 7"), std::string::npos) << text;
  EXPECT_EQ(text.find("not at the default level"), std::string::npos);
}

}  // namespace
