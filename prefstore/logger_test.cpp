/*
 * Tests of the process-wide logger, run against a temporary root so that log folder and user are
 * under test control. They read the log file back to check switches, levels and line layout, and
 * they use System V semaphore calls directly to check the lock that processes share. Forked
 * children play the other process. Several tests count lines from an empty file, so they need a
 * logger that nothing earlier in the same process has used.
 */
#include "prefstore/logger.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "platform/users.h"
#include "testing/temp_root.h"

namespace {

using lun::Logger;

std::vector<std::string> Lines(const std::string& path) {
  return testing_support::ReadLines(path);
}

std::string Home() {
  platform::UserInfo user;
  EXPECT_TRUE(platform::ConsoleUser(&user));
  return platform::HomeFolder(user);
}

// ftok builds the key from an existing path, so this gives -1 until the home folder is there. The
// tests use it to reach the same semaphore set as the logger.
key_t SharedKey() { return ftok(Home().c_str(), lun::SharedLogLock::kProjectId); }

// The logger is made once per process, in the console user's log folder of
// the root that is current then.
class PrefLoggerTest : public ::testing::Test {
 protected:
  testing_support::TempRoot root;
};

TEST_F(PrefLoggerTest, SwitchesFollowTheLevelAndNeverGoOff) {
  Logger* log = Logger::getInstance();
  const std::string file = log->sink()->GetFilePath();
  EXPECT_EQ(file.substr(file.rfind('/') + 1), "LumoApp.log");
  log->info("LUN", "before any level");
  EXPECT_TRUE(Lines(file).empty()) << "all switches start off";

  log->setLevel(7, nullptr, nullptr);  // no level change: the sink keeps 30
  EXPECT_EQ(log->sink()->GetLevel(), 30);
  log->setLevel(1, nullptr, nullptr);
  EXPECT_EQ(log->sink()->GetLevel(), 60);
  // Let the sink pass everything: only the switches decide now.
  log->sink()->SetLevel(10);
  // Info and warn are expected to write although the level is 1 by now, while trace and debug stay
  // silent until the higher levels set further down.
  struct {
    void (Logger::*write)(const char*, const char*, ...);
    const char* name;
    bool written;
  } cases[] = {{&Logger::trace, "trace", false}, {&Logger::debug, "debug", false},
               {&Logger::info, "info", true},    {&Logger::warn, "warn", true},
               {&Logger::error, "error", true},  {&Logger::fatal, "fatal", true}};
  for (const auto& c : cases) {
    size_t before = Lines(file).size();
    (log->*c.write)("Mod", "%s line", c.name);
    EXPECT_EQ(Lines(file).size(), before + (c.written ? 1 : 0)) << c.name;
  }
  // From 1 to 6 the sink level is 70 minus ten times the logger level, so 4 gives 30. The 0 comes
  // last on purpose: it expects the 10 that level 6 has just left behind.
  struct {
    int level, sinkLevel;
  } levels[] = {{1, 60}, {2, 50}, {3, 40}, {4, 30}, {5, 20}, {6, 10}, {0, 10}};
  for (const auto& l : levels) {
    log->setLevel(l.level, nullptr, nullptr);
    EXPECT_EQ(log->sink()->GetLevel(), l.sinkLevel) << l.level;
  }
  // Trace was silent in the first loop. Passing through the higher levels must have switched it
  // on, and the sink at 10 lets it by.
  size_t before = Lines(file).size();
  log->trace("Mod", "now on");
  EXPECT_EQ(Lines(file).size(), before + 1);
}

TEST_F(PrefLoggerTest, ComponentLinesColumnsAndTheCut) {
  Logger* log = Logger::getInstance();
  const std::string file = log->sink()->GetFilePath();
  log->setLevel(4, "LUN", nullptr);
  log->warn("CryptEngine", "%s", std::string(2000, 'm').c_str());
  auto lines = Lines(file);
  // Two start lines come from setLevel being given a component, and the third is the warning.
  ASSERT_EQ(lines.size(), 3u);
  std::regex layout(R"(.* \| \[(\w+)\] \|  \| VRK \| LUN \| (\w+) \|  \|  \| \d+ \| (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
  EXPECT_EQ(m[1], "INFO");
  EXPECT_EQ(m[2], "LUN");
  EXPECT_EQ(m[3], "Build Version - 10.0.0.99");
  ASSERT_TRUE(std::regex_match(lines[1], m, layout)) << lines[1];
  EXPECT_EQ(m[3], "Logging Level verbosity Set  to 4");
  ASSERT_TRUE(std::regex_match(lines[2], m, layout));
  EXPECT_EQ(m[1], "WARN");
  EXPECT_EQ(m[2], "CryptEngine");
  // Of the 2000 characters sent, 1022 must arrive, and the line must still end cleanly after them.
  EXPECT_EQ(m[3], std::string(1022, 'm'));
}

TEST_F(PrefLoggerTest, AWriteWaitsForAnotherProcessHoldingTheLock) {
  Logger* log = Logger::getInstance();
  log->setLevel(4, nullptr, nullptr);
  // With a count and flags of 0, semget only finds a set and does not create one, so this also
  // proves that the logger has made it.
  int semid = semget(SharedKey(), 0, 0);
  ASSERT_GE(semid, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Takes semaphore 1 of the set. SEM_UNDO makes the kernel reverse the operation when the child
    // ends, even though _exit skips the exit handlers.
    sembuf take{1, -1, SEM_UNDO};
    if (semop(semid, &take, 1) != 0) _exit(1);
    (void)!write(ready[1], "r", 1);
    usleep(300 * 1000);
    _exit(0);  // the system gives the lock back
  }
  char c;
  // The byte arrives only after the child holds the lock; without this wait the parent could write
  // first and measure no delay.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto start = std::chrono::steady_clock::now();
  log->info("LUN", "after the other process");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  int status = 0;
  waitpid(pid, &status, 0);
  // The child sleeps 300 ms, and the bound of 200 leaves 100 ms for the time between its byte and
  // the start of the clock.
  EXPECT_GE(ms, 200);
  EXPECT_EQ(Lines(log->sink()->GetFilePath()).size(), 1u);
}

TEST_F(PrefLoggerTest, TheSetIsTheUsersAndAStrangersSetIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set of another user";
  testing_support::TempRoot userRoot({{"console_user", "nobody"}});
  // A set planted by a stranger before the logger starts.
  std::string logs;
  ASSERT_TRUE(tesk::GetDefaultLogDirectory(logs));  // makes the home the key comes from
  ASSERT_NE(SharedKey(), -1);
  // IPC_EXCL makes this fail if a set with the key exists already, so the one planted is surely
  // new. It must be in place before getInstance.
  int planted = semget(SharedKey(), 2, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(planted, 0);
  semid_ds ds;
  // IPC_SET writes owner, group and mode together, so the current values are read first and only
  // the uid is changed.
  ASSERT_EQ(semctl(planted, 0, IPC_STAT, &ds), 0);
  ds.sem_perm.uid = 4242;
  ASSERT_EQ(semctl(planted, 0, IPC_SET, &ds), 0);
  Logger* log = Logger::getInstance();
  log->setLevel(4, "LUN", nullptr);
  log->info("LUN", "dropped");
  EXPECT_FALSE(log->sharedLock()->isOpen());
  EXPECT_TRUE(Lines(log->sink()->GetFilePath()).empty()) << "no lock, no line";
  // A semaphore set outlives the process that made it and would be found by later runs.
  semctl(planted, 0, IPC_RMID);
}

TEST_F(PrefLoggerTest, ASetMadeByRootIsGivenToTheConsoleUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::TempRoot userRoot({{"console_user", "nobody"}});
  Logger* log = Logger::getInstance();
  ASSERT_TRUE(log->sharedLock()->isOpen());
  semid_ds ds;
  ASSERT_EQ(semctl(semget(SharedKey(), 0, 0), 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.uid, 65534u);
  // The mask keeps only the permission bits: read and write for the owner, nothing for group and
  // others.
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
}

class PrefLoggerIntegration : public PrefLoggerTest {};

TEST_F(PrefLoggerIntegration, TwoProcessesWriteWholeLinesAndTheSetsGo) {
  constexpr int kLines = 10000;
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Logger* log = Logger::getInstance();
      log->setLevel(4, "LUN", nullptr);
      for (int i = 0; i < kLines; ++i) log->info("LUN", "writer %d line %d", writer, i);
      // It has to be exit, not _exit, because the checks for removed sets at the end depend on the
      // exit handlers.
      exit(0);  // the exit handler releases the lock and the sink
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string file;
  ASSERT_TRUE(tesk::GetDefaultLogDirectory(file));
  file += "/LumoApp.log";
  std::regex layout(
      R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d{3} \| \[INFO\] \|  \| VRK \| LUN \| LUN \|  \|  \| \d+ \| (.*))");
  auto lines = Lines(file);
  // Each child adds two start lines to its 10000, which makes 20004. A torn or merged line would
  // change the count or fail the layout.
  ASSERT_EQ(lines.size(), 2u * (kLines + 2));
  int next[2] = {0, 0};
  std::regex body(R"(writer ([01]) line (\d+))");
  for (const auto& line : lines) {
    std::smatch m, b;
    ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
    // The text is copied because the matches in b point into the string they were made from.
    std::string text = m[1];
    if (!std::regex_match(text, b, body)) continue;  // the two start lines of each
    int w = std::stoi(b[1]);
    // Lines of the two writers may mix in any order, but each writer's own numbers must rise by
    // one from 0.
    ASSERT_EQ(std::stoi(b[2]), next[w]++);
  }
  EXPECT_EQ(next[0] + next[1], 2 * kLines);
  // errno is cleared so that an old value cannot pass for the ENOENT expected from the missing
  // set.
  errno = 0;
  EXPECT_LT(semget(SharedKey(), 0, 0), 0);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_LT(semget(ftok(file.c_str(), tesk::LogTargetDefault::kProjectNumber), 0, 0), 0);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
