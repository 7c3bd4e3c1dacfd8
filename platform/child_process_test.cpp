/*
 * Runs real shell programs through RunTool, Spawn and SpawnFromDescriptor and checks output,
 * status, environment, signals and start errors. The descriptor tests share a fixture that opens a
 * copy of the shell and then puts another file at its path, so a correct result shows that the
 * open file ran. Their scripts report through their exit status or a file named in an argument,
 * because SpawnFromDescriptor captures no output.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "testing/temp_root.h"

namespace {

TEST(ChildProcessTest, RunToolCapturesOutputAndStatus) {
  struct Case {
    std::string script;
    bool merge;
    std::string output;
    // The exit code or the ending signal: the script that kills itself with -15 is expected to
    // give 15.
    int status;
  } cases[] = {
      {"echo out; echo err >&2; exit 2", false, "out\n", 2},
      {"echo out; echo err >&2", true, "out\nerr\n", 0},
      // Standard input is empty, so a tool that reads it does not hang.
      {"cat; echo end", false, "end\n", 0},
      {"kill -15 $$", false, "", 15},
  };
  for (const auto& c : cases) {
    // The text put in beforehand shows that RunTool appends to the output.
    std::string output = "kept:";
    int status = -1;
    ASSERT_TRUE(platform::RunTool("/bin/sh", {"-c", c.script}, &status, &output, c.merge));
    EXPECT_EQ(output, "kept:" + c.output) << c.script;
    EXPECT_EQ(status, c.status) << c.script;
  }
}

TEST(ChildProcessTest, MissingToolIsNotStarted) {
  // An arbitrary value that has to survive, since the status is written only after a tool has run.
  int status = -7;
  std::string output;
  EXPECT_FALSE(platform::RunTool("/nonexistent/tool", {}, &status, &output));
  EXPECT_EQ(status, -7);
  EXPECT_FALSE(platform::RunTool("", {}, &status));
  pid_t pid = 0;
  EXPECT_FALSE(platform::Spawn("/nonexistent/tool", {}, &pid));
  // A process is not its own child, so waitpid refuses the pid.
  EXPECT_FALSE(platform::WaitChild(getpid(), &status));
}

// A copy of the shell, opened and then replaced at its path.
class SpawnFromDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = root_.Path("/tmp/sh");
    testing_support::WriteFile(shell_, testing_support::ReadFile("/bin/sh"));
    chmod(shell_.c_str(), 0755);
    fd_ = open(shell_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    testing_support::WriteFile(shell_ + ".other", "#!/bin/false\n");
    chmod((shell_ + ".other").c_str(), 0755);
    // Renaming puts a different file at the path while fd_ keeps the shell. Writing to the path
    // instead would change the very file that is open. Started by path, the replacement would run
    // /bin/false and give none of the expected results.
    ASSERT_EQ(rename((shell_ + ".other").c_str(), shell_.c_str()), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  // Runs a shell script through the descriptor; its status, or -1.
  int Run(const std::string& script, const std::vector<std::string>& env = {"PATH=/usr/bin:/bin"}) {
    pid_t pid = -1;
    // The first argument is a name unrelated to the file that runs. After -c and the script, "sh"
    // becomes $0 and the output path becomes $1.
    if (!platform::SpawnFromDescriptor(fd_, {"/Applications/Given Name.app", "-c", script, "sh", out_},
                                       env, &pid))
      return -1;
    int status = -1;
    return platform::WaitChild(pid, &status) ? status : -1;
  }
  testing_support::TempRoot root_;
  // out_ is initialised from root_, so root_ has to be declared first.
  std::string shell_, out_ = root_.Path("/tmp/out");
  int fd_ = -1;
};

TEST_F(SpawnFromDescriptorTest, RunsTheOpenFileWithTheGivenArgumentsAndOnlyTheGivenEnvironment) {
  // The shell prints its own argument vector with the zero bytes turned into bars, including the
  // one after the last argument. ${HOME-unset} gives "unset" when the variable is absent, which
  // shows that the caller's environment did not leak in.
  const std::string script =
      R"(tr '\0' '|' < /proc/$$/cmdline > "$1"; echo "${FOO-unset} ${HOME-unset}" >> "$1"; exit 7)";
  EXPECT_EQ(Run(script, {"PATH=/usr/bin:/bin", "FOO=a b"}), 7);
  EXPECT_EQ(testing_support::ReadFile(out_),
            "/Applications/Given Name.app|-c|" + script + "|sh|" + out_ + "|a b unset\n");
}

TEST_F(SpawnFromDescriptorTest, TheChildGetsDefaultSignalsWhateverTheCallerBlocksOrIgnores) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A blocked signal and an ignored one both survive an exec unless the child resets them. In that
  // case the scripts below would reach "exit 0" and give 0 instead of the signal number.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore = {}, oldPipe = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  EXPECT_EQ(Run("kill -TERM $$; exit 0"), SIGTERM);
  EXPECT_EQ(Run("kill -PIPE $$; exit 0"), SIGPIPE);
  // The disposition belongs to the whole process, so leaving it changed would affect later tests.
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST_F(SpawnFromDescriptorTest, AProgramThatCannotStartGivesTheExecError) {
  std::string data = root_.Path("/tmp/data"), garbage = root_.Path("/tmp/garbage");
  testing_support::WriteFile(data, "not a program");
  // No execute bit gives EACCES, while the garbage file below may be executed but has no known
  // format and gives ENOEXEC.
  chmod(data.c_str(), 0644);
  testing_support::WriteFile(garbage, std::string(64, '\x7f'));
  chmod(garbage.c_str(), 0755);
  struct Case {
    const char* what;
    int fd;
    std::vector<std::string> argv;
    int error;
  } cases[] = {
      {"not executable", open(data.c_str(), O_RDONLY | O_CLOEXEC), {"x"}, EACCES},
      {"not a program format", open(garbage.c_str(), O_RDONLY | O_CLOEXEC), {"x"}, ENOEXEC},
      {"a folder", open(root_.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), {"x"}, EACCES},
      {"no descriptor", -1, {"x"}, EBADF},
      {"no argument vector", fd_, {}, EINVAL},
  };
  for (const Case& c : cases) {
    // Must still be there afterwards: the pid is written only on success.
    pid_t pid = 12345;
    errno = 0;
    EXPECT_FALSE(platform::SpawnFromDescriptor(c.fd, c.argv, {}, &pid)) << c.what;
    EXPECT_EQ(errno, c.error) << c.what << ": " << strerror(errno);
    EXPECT_EQ(pid, 12345) << c.what;
    // fd_ is left open here because TearDown closes it.
    if (c.fd >= 0 && c.fd != fd_) close(c.fd);
  }
}

}  // namespace
