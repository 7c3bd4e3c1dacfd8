/*
 * Runs the sudo and launchctl tools as real child processes under different users and checks their
 * exit status, their output and the journal file. RunAs starts a tool with both output streams on
 * pipes, drains the pipes, waits for the child and hands everything back as a Result. The child
 * keeps this process's environment, which is how settings made through TempRoot reach the tools.
 * Both fixture names stand for StandInTest, whose SetUp has to find root and two accounts before a
 * case can run.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/settings.h"
#include "platform/users.h"
#include "testing/start_as_user.h"
#include "testing/temp_root.h"

extern char** environ;

namespace {

using nlohmann::json;

// The default status of -1 survives when the pipes, the start or the wait fail. The cases expect
// 0, 1 or 7, so such a failure shows up as a mismatch.
struct Result {
  int status = -1;  // as platform::WaitChild gives it
  std::string out, err;
};

// Takes over the descriptor and closes it. The loop ends when read returns 0, which a pipe gives
// only after every copy of its write end is closed.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Runs a program (exec, with this process's environment) as the given user,
// or as this process's own user with `groups` as its supplementary groups.
Result RunAs(const std::optional<platform::UserInfo>& user, const std::string& path,
             const std::vector<std::string>& args, const std::vector<gid_t>& groups = {}) {
  int out[2], err[2];
  // Close-on-exec keeps the pipes' own descriptors out of the started program; the copies that
  // dup2 puts at 1 and 2 lack the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = -1;
  if (user) {
    pid = testing_support::StartAsUser(path, args, user->name, out[1], err[1]);
  } else {
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!platform::ForkExec(
            [&] {
              if (dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) return;
              // An empty list leaves the inherited groups alone instead of clearing them.
              if (!groups.empty() && setgroups(groups.size(), groups.data()) != 0) return;
              execve(path.c_str(), argv.data(), environ);
            },
            &pid)) {
      pid = -1;
    }
  }
  // The parent's write ends must go before the reads, or ReadAll would wait for an end of file
  // that its own process holds back.
  close(out[1]);
  close(err[1]);
  Result r;
  r.out = ReadAll(out[0]);
  r.err = ReadAll(err[0]);
  int status = 0;
  if (pid > 0 && platform::WaitChild(pid, &status)) r.status = status;
  return r;
}

// The tests switch users: they need root and the unprivileged test user.
class StandInTest : public ::testing::Test {
 protected:
  // Without root or the variable the tests are skipped, but once both are there an unknown account
  // is a failure.
  void SetUp() override {
    const char* name = std::getenv("KIV_TEST_USER");
    if (geteuid() != 0 || !name) GTEST_SKIP() << "needs root and KIV_TEST_USER";
    ASSERT_TRUE(platform::UserByName(name, &user_));
    ASSERT_TRUE(platform::UserByName("nobody", &nobody_));
  }
  platform::UserInfo user_, nobody_;
};

using SudoTest = StandInTest;

TEST_F(SudoTest, RunsTheProgramAsTheUserOnlyForRootOrThatUser) {
  const std::string sudo = platform::ToolPath("sudo");
  const std::string uid = std::to_string(user_.uid);
  // The user's own groups, as the password and group databases give them.
  const std::string groups = RunAs(std::nullopt, "/usr/bin/id", {"-G", user_.name}).out;
  ASSERT_FALSE(groups.empty());
  // The second case hands the root runner groups 0 and 4, so id -G would print them had sudo not
  // replaced them with the user's own. In the printf case the format repeats for each operand, so
  // the empty argument shows as two bars in a row.
  struct Case {
    const char* what;
    std::optional<platform::UserInfo> runner;  // none: root
    std::vector<std::string> args;
    std::vector<gid_t> groups;  // the runner's supplementary groups
    int status;
    std::string out;
    std::string err;  // the start of standard error
  } cases[] = {
      {"root runs as the user", std::nullopt, {"-u", user_.name, "/usr/bin/id", "-u"}, {}, 0, uid + "\n", ""},
      {"with the user's groups, none of root's", std::nullopt, {"-u", user_.name, "/usr/bin/id", "-G"},
       {0, 4}, 0, groups, ""},
      {"the arguments as a vector, no shell", std::nullopt,
       {"-u", user_.name, "/usr/bin/printf", "%s|", "a b", "", "$HOME;`x`"}, {}, 0, "a b||$HOME;`x`|", ""},
      {"a program found in PATH", std::nullopt, {"-u", user_.name, "id", "-u"}, {}, 0, uid + "\n", ""},
      {"root as root", std::nullopt, {"-u", "root", "/usr/bin/id", "-u"}, {}, 0, "0\n", ""},
      {"the program's status is sudo's", std::nullopt, {"-u", user_.name, "/bin/sh", "-c", "exit 7"}, {}, 7,
       "", ""},
      {"the user as itself", user_, {"-u", user_.name, "/usr/bin/id", "-u"}, {}, 0, uid + "\n", ""},
      {"the user as root", user_, {"-u", "root", "/usr/bin/id", "-u"}, {}, 1, "",
       "sudo: only root or root may run programs as root\n"},
      {"another user as the user", nobody_, {"-u", user_.name, "/usr/bin/id", "-u"}, {}, 1, "",
       "sudo: only root or " + user_.name + " may run programs as " + user_.name + "\n"},
      {"an unknown user", std::nullopt, {"-u", "no-such-user-kiv", "/usr/bin/id"}, {}, 1, "",
       "sudo: unknown user no-such-user-kiv\n"},
      {"a missing program", std::nullopt, {"-u", user_.name, "/nonexistent/program"}, {}, 1, "",
       "sudo: /nonexistent/program: No such file or directory\n"},
      {"no program", std::nullopt, {"-u", user_.name}, {}, 1, "", "usage: sudo -u <user> <program>"},
      {"no user", std::nullopt, {"/usr/bin/id", "-u", "root"}, {}, 1, "", "usage: sudo -u <user> <program>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = RunAs(c.runner, sudo, c.args, c.groups);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    // An empty expected start matches any text, because substr(0, 0) is empty too, so silence
    // needs its own check.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

using LaunchctlTest = StandInTest;

TEST_F(LaunchctlTest, RecordsEachRequestAndTheUserItRunsAs) {
  testing_support::TempRoot temp;
  const std::string journal = temp.Path("/tmp/launchctl.jsonl");
  temp.Set("launchctl.journal", journal);
  const std::string agent = temp.Path("/Library/Launch Agents/com.zentu.ZentuPexora.plist");
  // The order matters: the first request runs as the user and creates the journal with mode 0600,
  // so the user's second request can open it. A journal made by root would shut the user out.
  struct Case {
    const char* what;
    std::optional<platform::UserInfo> runner;
    std::vector<std::string> args;  // to sudo when `viaSudo`
    bool viaSudo;
    json recorded;
  } cases[] = {
      {"through sudo as the user", std::nullopt,
       {"-u", user_.name, platform::ToolPath("launchctl"), "load", "-w", "-F", agent}, true,
       {{"arguments", {"load", "-w", "-F", agent}}, {"uid", user_.uid}, {"user", user_.name}}},
      {"no arguments, run by the user", user_, {}, false,
       {{"arguments", json::array()}, {"uid", user_.uid}, {"user", user_.name}}},
      {"root's request, any characters kept", std::nullopt, {"unload", "", agent, "q\"b\\n\n\t\x7f"}, false,
       {{"arguments", {"unload", "", agent, "q\"b\\n\n\t\x7f"}}, {"uid", 0}, {"user", "root"}}},
  };
  std::vector<json> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = RunAs(c.runner, platform::ToolPath(c.viaSudo ? "sudo" : "launchctl"), c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    expected.push_back(c.recorded);
    // The whole journal is read again after each request, so a lost or altered earlier line fails
    // as well as a wrong new one.
    std::vector<json> lines;
    for (const std::string& line : testing_support::ReadLines(journal)) lines.push_back(json::parse(line));
    EXPECT_EQ(lines, expected);
  }
  struct stat st;
  ASSERT_EQ(stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, user_.uid);  // the first request made it
  EXPECT_FALSE(std::filesystem::exists(agent));
}

TEST_F(LaunchctlTest, WritesNothingWithoutItsSettingAndNeverThroughALink) {
  testing_support::TempRoot temp;
  const std::string launchctl = platform::ToolPath("launchctl");
  Result r = RunAs(std::nullopt, launchctl, {"load", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");

  testing_support::WriteFile(temp.dir() + "/outside", "kept");
  const std::string journal = temp.Path("/tmp/launchctl.jsonl");
  ASSERT_EQ(symlink((temp.dir() + "/outside").c_str(), journal.c_str()), 0);
  temp.Set("launchctl.journal", journal);
  // Root may write the target itself, so for that runner status 1 shows that the link was refused,
  // not that a permission was missing.
  for (const auto& runner : {std::optional<platform::UserInfo>(), std::optional<platform::UserInfo>(user_)}) {
    SCOPED_TRACE(runner ? "run by the user" : "run by root");
    r = RunAs(runner, launchctl, {"load", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("launchctl: " + journal + ": ", 0), 0u) << r.err;
    EXPECT_EQ(testing_support::ReadFile(temp.dir() + "/outside"), "kept");
  }
}

}  // namespace
