#include "util/log_target_default.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "testing/temp_root.h"

namespace {

using tesk::LogTargetDefault;
using tesk::LoggingCore;

// 03/03/2015 14:05:09 UTC
constexpr uint64_t kMarch3 = 1425391509ull * 1000;

std::vector<std::string> Lines(const std::string& path) {
  return testing_support::ReadLines(path);
}

bool SetExists(const std::string& path) {
  key_t key = ftok(path.c_str(), LogTargetDefault::kProjectNumber);
  return key != -1 && semget(key, 0, 0) >= 0;
}

bool SetGone(const std::string& path) {
  key_t key = ftok(path.c_str(), LogTargetDefault::kProjectNumber);
  return key != -1 && semget(key, 0, 0) < 0 && errno == ENOENT;
}

class LogTargetDefaultTest : public ::testing::Test {
 protected:
  explicit LogTargetDefaultTest(std::map<std::string, std::string> extra = {})
      : root(Extra(std::move(extra))) {
    setenv("TZ", "UTC", 1);
    tzset();
    folder = root.Path("/logs");
    mkdir(folder.c_str(), 0755);
  }
  ~LogTargetDefaultTest() override {
    for (auto& s : sinks) {
      while (s->GetRefCount() > 0) LoggingCore::GetInstance()->RemoveTarget(s.get());
    }
  }
  static std::map<std::string, std::string> Extra(std::map<std::string, std::string> extra) {
    extra.emplace("log_lock_init_wait_ms", "50");
    return extra;
  }

  // Set up as the system's creators do; the clock (when given) before opening.
  LogTargetDefault* Sink(const std::string& channel, const std::string& file = "KIV.log",
                         LogTargetDefault::Clock clock = nullptr, bool add = true) {
    sinks.push_back(std::make_unique<LogTargetDefault>(channel.c_str()));
    LogTargetDefault* s = sinks.back().get();
    if (clock) s->SetClock(clock);
    s->SetFile(file.c_str(), folder.c_str());
    s->SetLevel(30);
    if (add) {
      EXPECT_TRUE(LoggingCore::GetInstance()->AddTarget(s));
    }
    return s;
  }
  std::string PathOf(const std::string& file = "KIV.log") { return folder + "/" + file; }

  testing_support::TempRoot root;
  std::string folder;
  std::vector<std::unique_ptr<LogTargetDefault>> sinks;
};

TEST_F(LogTargetDefaultTest, LineLayout) {
  Sink("layout");
  LoggingCore::GetInstance()->LogMessage("layout", 30, "c1", "c2", "c3", "c4", "mod", "ctx",
                                         "hello", kMarch3 + 7);
  LoggingCore::GetInstance()->LogMessage("layout", 50, nullptr, "", "", "", nullptr, "", "x",
                                         kMarch3);
  auto lines = Lines(PathOf());
  std::string tid = std::to_string(gettid());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "03/03/15 14:05:09:007 | [INFO] | c1 | c2 | c3 | c4 | mod | ctx | " + tid +
                          " | hello");
  EXPECT_EQ(lines[1], "03/03/15 14:05:09:000 | [ERROR] |  |  |  |  |  |  | " + tid + " | x");
  std::string raw = testing_support::ReadFile(PathOf());
  EXPECT_EQ(raw.find('\r'), std::string::npos);
  EXPECT_EQ(raw.back(), '\n');
}

TEST_F(LogTargetDefaultTest, MessagesLevelsAndTheTokenNotice) {
  LogTargetDefault* sink = Sink("messages");
  sink->SetLevel(20);
  tesk::Logger log("messages");
  std::string big(5000, 'a');
  struct Case {
    int32_t level;
    bool finished;  // handed on as a finished message, without an argument list
    std::string text;
    std::string wantLevel, wantMessage;
  } cases[] = {
      {30, false, "plain", "INFO", "plain"},
      {20, false, "eyJhbGc.eyJzdWIi.sig", "WARN", tesk::LogTargetDefault::kTokenNotice},
      {50, true, "Bearer eyJa.eyJb", "WARN", tesk::LogTargetDefault::kTokenNotice},
      {30, false, "eyJ without the second part", "INFO", "eyJ without the second part"},
      {30, false, ".eyJ comes first, then eyJ", "INFO", ".eyJ comes first, then eyJ"},
      {30, false, "eyJ.eyJ", "WARN", tesk::LogTargetDefault::kTokenNotice},
      {30, false, big, "INFO", big.substr(0, 4094)},
      {30, true, big, "INFO", big},
      {10, false, "below the sink's level", "", ""},
      {70, false, "none", "NONE", "none"},
      {35, false, "odd level", "ALL", "odd level"},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    if (c.finished) {
      LoggingCore::GetInstance()->LogMessage("messages", c.level, "", "", "", "", "", "",
                                             c.text.c_str(), 0);
    } else {
      log.Log(c.level, "", "", "%s", c.text.c_str());
    }
    auto lines = Lines(PathOf());
    if (c.wantLevel.empty()) {
      EXPECT_EQ(lines.size(), expected) << c.text;
      continue;
    }
    ASSERT_EQ(lines.size(), ++expected) << c.text;
    const std::string& l = lines.back();
    EXPECT_NE(l.find(" | [" + c.wantLevel + "] | "), std::string::npos) << l.substr(0, 80);
    size_t last = l.rfind(" | ", l.size() - c.wantMessage.size() - 1);
    EXPECT_EQ(l.substr(last + 3), c.wantMessage) << c.text.substr(0, 40);
  }
}

TEST_F(LogTargetDefaultTest, TokenLineBelowTheSinkLevelIsNotWritten) {
  Sink("token-level");  // level 30
  tesk::Logger("token-level").Debug("eyJa.eyJb");
  EXPECT_TRUE(Lines(PathOf()).empty());
}

TEST(LogTargetDefaultOsTest, ThreadPartByOsVersion) {
  struct Case {
    const char* version;
    bool shows;
  } cases[] = {{"10.5.8", false}, {"10.4", false}, {"10.6.0", true}, {"10.15.7", true},
               {"11.0", true}};
  for (const auto& c : cases) {
    testing_support::TempRoot root({{"os_version", c.version}});
    std::string folder = root.Path("/logs");
    mkdir(folder.c_str(), 0755);
    LogTargetDefault sink("os");
    EXPECT_EQ(sink.ShowsThreadId(), c.shows) << c.version;
    ASSERT_TRUE(sink.SetFile("os.log", folder.c_str()));
    ASSERT_TRUE(LoggingCore::GetInstance()->AddTarget(&sink));
    LoggingCore::GetInstance()->LogMessage("os", 30, "", "", "", "", "", "last", "msg", kMarch3);
    LoggingCore::GetInstance()->RemoveTarget(&sink);
    std::string line = Lines(folder + "/os.log").at(0);
    std::string tail = c.shows ? " | last | " + std::to_string(gettid()) + " | msg" : " | last |  | msg";
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << c.version;
  }
}

TEST_F(LogTargetDefaultTest, RotatesAtTenMebibytesAtOpenAndAtTheHourlyCheck) {
  struct Case {
    uint64_t size;
    bool rotated;
  } cases[] = {{10485760, true}, {10485759, false}, {10485761, true}};
  for (const auto& c : cases) {
    for (bool atOpen : {true, false}) {
      // Named after the time of the check that rotates.
      const std::string rotatedName =
          atOpen ? "KIV 03-03-2015 14-05-09.log" : "KIV 03-03-2015 15-05-14.log";
      SCOPED_TRACE(std::to_string(c.size) + (atOpen ? " at open" : " hourly"));
      unlink(PathOf().c_str());
      unlink(PathOf(rotatedName).c_str());
      uint64_t now = kMarch3;
      if (atOpen) testing_support::WriteFile(PathOf(), std::string(c.size, 'x'));
      std::string channel = "rotate-" + std::to_string(c.size) + (atOpen ? "o" : "h");
      LogTargetDefault* sink = Sink(channel, "KIV.log", [&now] { return now; });
      tesk::Logger log(channel.c_str());
      if (!atOpen) {
        // The check runs when the previous line is an hour after the last check.
        testing_support::WriteFile(PathOf(), std::string(LogTargetDefault::kRotateSize, 'x'));
        now += 3599 * 1000;
        log.Info("first");
        now += 1000;
        log.Info("second");
        struct stat st;
        EXPECT_NE(stat(PathOf(rotatedName).c_str(), &st), 0) << "not checked yet";
        EXPECT_NE(stat(PathOf("KIV 03-03-2015 15-05-09.log").c_str(), &st), 0);
        testing_support::WriteFile(PathOf(), std::string(c.size, 'x'));
        now += 5 * 1000;
        log.Info("third");
      }
      struct stat st;
      bool haveRotated = stat(PathOf(rotatedName).c_str(), &st) == 0;
      uint64_t copied = haveRotated ? static_cast<uint64_t>(st.st_size) : 0;
      EXPECT_EQ(haveRotated, c.rotated);
      auto lines = Lines(PathOf());
      if (c.rotated) {
        EXPECT_GE(copied, c.size);
        if (!atOpen) {
          ASSERT_EQ(lines.size(), 1u);
          EXPECT_NE(lines[0].find("third"), std::string::npos);
        } else {
          EXPECT_TRUE(lines.empty());
        }
      } else {
        ASSERT_EQ(stat(PathOf().c_str(), &st), 0);
        EXPECT_GE(static_cast<uint64_t>(st.st_size), c.size);
      }
      LoggingCore::GetInstance()->RemoveTarget(sink);
    }
  }
}

TEST_F(LogTargetDefaultTest, NewFileModeAndOwnerExistingFileKeepsItsMode) {
  if (geteuid() == 0) chown(folder.c_str(), 65534, 65534);
  Sink("modes", "New.log");
  struct stat st;
  ASSERT_EQ(stat(PathOf("New.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u) << "the folder's owner";
  }

  testing_support::WriteFile(PathOf("Old.log"), "kept\n");
  chmod(PathOf("Old.log").c_str(), 0600);
  Sink("modes2", "Old.log");
  tesk::Logger("modes2").Info("more");
  ASSERT_EQ(stat(PathOf("Old.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto lines = Lines(PathOf("Old.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "kept");
}

// A link made by a user; root follows only its own links.
void PlantLink(const std::string& target, const std::string& at) {
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
  if (geteuid() == 0) lchown(at.c_str(), 65534, 65534);
}

TEST_F(LogTargetDefaultTest, PlantedLinksAreNotFollowed) {
  std::string victim = root.Path("/victim");
  mkdir(victim.c_str(), 0755);
  testing_support::WriteFile(victim + "/file", "secret\n");

  // In place of the file.
  PlantLink(victim + "/file", PathOf("Linked.log"));
  LogTargetDefault* s = Sink("linked-file", "Linked.log", nullptr, false);
  EXPECT_FALSE(s->IsValid());
  EXPECT_FALSE(LoggingCore::GetInstance()->AddTarget(s));

  // In place of the folder.
  std::string linkedFolder = root.Path("/linked-logs");
  PlantLink(victim, linkedFolder);
  LogTargetDefault other("linked-folder");
  EXPECT_FALSE(other.SetFile("KIV.log", linkedFolder.c_str()));
  EXPECT_FALSE(LoggingCore::GetInstance()->AddTarget(&other));

  // In place of the rotated copy.
  testing_support::WriteFile(PathOf(), std::string(LogTargetDefault::kRotateSize, 'x'));
  PlantLink(victim + "/file", PathOf("KIV 03-03-2015 14-05-09.log"));
  Sink("linked-rotation", "KIV.log", [] { return kMarch3; });

  EXPECT_EQ(testing_support::ReadFile(victim + "/file"), "secret\n");
  struct stat st;
  EXPECT_NE(stat((victim + "/KIV.log").c_str(), &st), 0);
  ASSERT_EQ(stat(PathOf().c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), LogTargetDefault::kRotateSize)
      << "a failed copy leaves the log as it was";
}

TEST_F(LogTargetDefaultTest, TheLastSinkToCloseRemovesTheSet) {
  LogTargetDefault* a = Sink("set-a");
  LogTargetDefault* b = Sink("set-b");
  EXPECT_TRUE(SetExists(PathOf()));
  LoggingCore::GetInstance()->RemoveTarget(a);
  EXPECT_TRUE(SetExists(PathOf()));
  tesk::Logger("set-b").Info("still locked and written");
  EXPECT_EQ(Lines(PathOf()).size(), 1u);
  LoggingCore::GetInstance()->RemoveTarget(b);
  EXPECT_TRUE(SetGone(PathOf()));
  tesk::Logger("set-b").Info("closed");
  b->Write(30, "", "", "", "", "", "", "after close", nullptr, 0);
  EXPECT_EQ(Lines(PathOf()).size(), 1u) << "nothing is written after Close";
}

TEST_F(LogTargetDefaultTest, CreatorThatNeverInitialisedDoesNotLockTheLogForGood) {
  testing_support::WriteFile(PathOf(), "");
  key_t key = ftok(PathOf().c_str(), LogTargetDefault::kProjectNumber);
  ASSERT_NE(key, -1);
  // A creator that died before its first semop: the set exists, all zero.
  int dead = semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(dead, 0);
  Sink("dead-creator");
  tesk::Logger("dead-creator").Info("written");
  EXPECT_EQ(Lines(PathOf()).size(), 1u);
}

TEST_F(LogTargetDefaultTest, SetRemovedUnderTheSinkIsMadeAgain) {
  LogTargetDefault* s = Sink("removed");
  key_t key = ftok(PathOf().c_str(), LogTargetDefault::kProjectNumber);
  int id = semget(key, 0, 0);
  ASSERT_GE(id, 0);
  ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
  tesk::Logger("removed").Info("after removal");
  EXPECT_EQ(Lines(PathOf()).size(), 1u);
  EXPECT_TRUE(SetExists(PathOf()));
  LoggingCore::GetInstance()->RemoveTarget(s);
  EXPECT_TRUE(SetGone(PathOf()));
}

class LogTargetDefaultIntegration : public LogTargetDefaultTest {};

TEST_F(LogTargetDefaultIntegration, TwoProcessesWriteWholeLines) {
  constexpr int kLines = 20000;
  std::string path = PathOf();
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      LogTargetDefault sink("two-processes");
      sink.SetFile("KIV.log", folder.c_str());
      sink.SetLevel(30);
      if (!LoggingCore::GetInstance()->AddTarget(&sink)) _exit(2);
      tesk::Logger log("two-processes", "a", "b", "c", "d");
      for (int i = 0; i < kLines; ++i) log.Info("writer %d line %d", writer, i);
      LoggingCore::GetInstance()->RemoveTarget(&sink);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::regex layout(
      R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d{3} \| \[INFO\] \| a \| b \| c \| d \|  \|  \| \d+ \| writer ([01]) line (\d+))");
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u * kLines);
  int next[2] = {0, 0};
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
    int w = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), next[w]++) << "each writer's lines in order";
  }
  EXPECT_TRUE(SetGone(path));
}

}  // namespace
