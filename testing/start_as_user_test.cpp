/*
 * Runs real system programs through StartAsUser and compares what they print or create, or the
 * errno of a refused start, with what the test user should get. The tests skip without root and a
 * named test user, since changing identity needs both. A TempRoot supplies scratch files and sets
 * KIV_PLATFORM, which the first test expects the child to inherit and the second expects to be
 * gone.
 */
#include "testing/start_as_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/child_process.h"
#include "platform/users.h"
#include "testing/temp_root.h"

namespace {

using testing_support::StartAsUser;

// Root starting a program as the unprivileged test user.
TEST(StartAsUserIntegration, TheProgramRunsWithTheUsersIdsAndGroupsAndOurEnvironment) {
  const std::string name = testing_support::TestUserName();
  if (geteuid() != 0 || name.empty()) GTEST_SKIP() << "needs root and KIV_TEST_USER";
  platform::UserInfo user;
  ASSERT_TRUE(platform::UserByName(name, &user));
  testing_support::TempRoot root;
  const std::string out = root.Path("/tmp/ids");
  // With sh -c, the argument after the script becomes $0, so the output path needs no quoting
  // inside the script.
  pid_t pid = StartAsUser("/bin/sh", {"-c", "echo $(id -u) $(id -g) $(id -G) \"$KIV_PLATFORM\" > \"$0\"", out});
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_TRUE(platform::WaitChild(pid, &status));
  EXPECT_EQ(status, 0);
  // No group of root's is left among the supplementary ones.
  EXPECT_EQ(testing_support::ReadFile(out), std::to_string(user.uid) + " " + std::to_string(user.gid) +
                                                " " + std::to_string(user.gid) + " " +
                                                root.settingsFile() + "\n");
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The owner of a new file is the writer's effective user, so this checks the identity
  // independently of what id printed.
  EXPECT_EQ(st.st_uid, user.uid);
}

TEST(StartAsUserIntegration, AGivenEnvironmentReplacesOursWhole) {
  if (geteuid() != 0 || testing_support::TestUserName().empty())
    GTEST_SKIP() << "needs root and KIV_TEST_USER";
  testing_support::TempRoot root;  // sets KIV_PLATFORM in ours
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = StartAsUser("/usr/bin/env", {}, "", fds[1], -1, {"HOME=/elsewhere", "ONLY=this"});
  // The read loop ends only when no write end is open, ours included.
  close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_TRUE(platform::WaitChild(pid, &status));
  EXPECT_EQ(status, 0);
  // An exact match shows that nothing of our environment leaked in.
  EXPECT_EQ(out, "HOME=/elsewhere\nONLY=this\n");
}

TEST(StartAsUserIntegration, AnUnknownUserOrProgramStartsNothing) {
  if (geteuid() != 0 || testing_support::TestUserName().empty())
    GTEST_SKIP() << "needs root and KIV_TEST_USER";
  errno = 0;
  EXPECT_EQ(StartAsUser("/bin/true", {}, "kiv-no-such-user"), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(StartAsUser("/nonexistent/program", {}), -1);
  EXPECT_EQ(errno, ENOENT);
  // A program the user may not run.
  testing_support::TempRoot root;
  const std::string tool = root.Path("/Library/rootonly");
  testing_support::WriteFile(tool, "#!/bin/sh\n");
  // Root owns the file and could run it, so the EACCES below shows that the identity changes
  // before the exec.
  chmod(tool.c_str(), 0700);
  errno = 0;
  EXPECT_EQ(StartAsUser(tool, {}), -1);
  EXPECT_EQ(errno, EACCES);
}

}  // namespace
