/*
 * Runs the fake hub as a child process and checks the journal it leaves and its exit code. The
 * journal's place is passed through a setting in a private root, and each test waits for the child
 * to end before reading the file. The last test starts the hub as another user and needs root.
 */
#include <unistd.h>

#include <climits>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/users.h"
#include "testing/fake_journal.h"
#include "testing/start_as_user.h"
#include "testing/temp_root.h"

namespace {

using nlohmann::json;
using testing_support::TempRoot;

TEST(FakeHubTest, JournalsEachArgumentVectorAsGiven) {
  // Spaces, empty strings, quotes, "$" and ";" would be changed or split if a shell came in
  // between. The line break checks that an entry still takes one journal line.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--showwindow=false", "--helperBridgeName=6F1C2B0A-3D4E-4F50-8A9B-0C1D2E3F4A5B"},
      {"--inputXmlPath=/tmp/with space/productInfo.xml", "--a=b=c", "=", ""},
      {"\"quoted\"", "$HOME;ls", "line\nbreak", "Übergröße"},
  };
  TempRoot root;
  std::string journal = root.dir() + "/hub-journal.jsonl";
  root.Set("fake.hub.journal", journal);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);

  for (const auto& args : cases) {
    // Starts at -1, so a 0 afterwards must come from the run.
    int status = -1;
    ASSERT_TRUE(platform::RunTool(KIV_FAKE_HUB, args, &status));
    EXPECT_EQ(status, 0);
  }
  auto entries = testing_support::ReadJournal(journal);
  ASSERT_EQ(entries.size(), cases.size());
  // Each run appends one entry, so entry i belongs to case i.
  for (size_t i = 0; i < cases.size(); ++i) {
    const json& entry = entries[i];
    EXPECT_EQ(entry["args"], json(cases[i])) << entry;
    EXPECT_EQ(entry["program"], KIV_FAKE_HUB);
    EXPECT_EQ(entry["uid"], getuid());
    EXPECT_EQ(entry["euid"], geteuid());
    EXPECT_EQ(entry["cwd"], cwd);
    EXPECT_GT(entry["pid"].get<int>(), 0);
  }
}

// The first run has no journal setting at all; the hub must still exit 0.
TEST(FakeHubTest, ExitsZeroWithNowhereToJournal) {
  TempRoot root;
  int status = -1;
  ASSERT_TRUE(platform::RunTool(KIV_FAKE_HUB, {"--appletID=AppsPanel_BL"}, &status));
  EXPECT_EQ(status, 0);

  // A journal place that is a link is not followed.
  std::string target = root.dir() + "/elsewhere";
  std::string link = root.dir() + "/hub-journal.jsonl";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  root.Set("fake.hub.journal", link);
  ASSERT_TRUE(platform::RunTool(KIV_FAKE_HUB, {}, &status));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(testing_support::ReadLines(target).empty());
}

}  // namespace

namespace {

// The UI process launches the hub as the user it runs for.
TEST(FakeHubIntegration, JournalsTheUserItRunsAs) {
  // Starting a process as another user needs root, so the test is skipped without it or without a
  // named user.
  const std::string name = testing_support::TestUserName();
  if (geteuid() != 0 || name.empty()) GTEST_SKIP() << "needs root and KIV_TEST_USER";
  platform::UserInfo user;
  ASSERT_TRUE(platform::UserByName(name, &user));
  TempRoot root;
  // The hub creates this file as the test user, so it needs a directory that user can write to.
  std::string journal = root.Path("/tmp/hub-journal.jsonl");
  root.Set("fake.hub.journal", journal);
  pid_t pid = testing_support::StartAsUser(KIV_FAKE_HUB, {"--appletID=AppsPanel_BL"});
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_TRUE(platform::WaitChild(pid, &status));
  EXPECT_EQ(status, 0);
  auto entries = testing_support::ReadJournal(journal);
  ASSERT_EQ(entries.size(), 1u);
  // Real and effective ids must both be the user's; a change of the effective id alone would leave
  // "uid" at root's.
  EXPECT_EQ(entries[0]["uid"], user.uid);
  EXPECT_EQ(entries[0]["euid"], user.uid);
  EXPECT_EQ(entries[0]["gid"], user.gid);
  EXPECT_EQ(entries[0]["args"], json({"--appletID=AppsPanel_BL"}));
}

}  // namespace
