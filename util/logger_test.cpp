/*
 * Exercises the path of a log line from a Logger through the process-wide core to the sinks of its
 * channel, with sinks that keep their lines in memory instead of writing a file. The core and the
 * two utility hooks outlive a single test, so sinks are unlisted before they die, hooks are
 * emptied, and tests that register sinks use channel names of their own. Later tests cover the
 * marker files and file paths, which need real files under a private root.
 */
#include "util/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "testing/temp_root.h"
#include "testing/utility_log_capture.h"

namespace {

// One Write call. The columns are copied into strings, so they must not be null, and a Line stays
// readable after the call has returned.
struct Line {
  int32_t level;
  std::string c1, c2, c3, c4, c5, c6, message;
  bool hadArgs;
};

// A sink that keeps what it is handed.
class RecordingTarget : public tesk::LogTargetBase {
 public:
  // With openWorks false, Open reports failure, which drives AddTarget down its refusing path. The
  // name is set here because the core lists a sink under it.
  explicit RecordingTarget(const char* name, bool openWorks = true) : openWorks_(openWorks) {
    SetName(name);
  }
  bool OpenStream(int&) override { return true; }
  // Counts repeated calls too, and keeps open_ current itself, since IsOpen merely returns that
  // field.
  bool Open() override {
    ++opens;
    open_ = openWorks_;
    return openWorks_;
  }
  bool Close() override {
    ++closes;
    open_ = false;
    return true;
  }
  bool Write(int32_t level, const char* c1, const char* c2, const char* c3, const char* c4,
             const char* c5, const char* c6, const char* format, va_list* args,
             uint64_t) override {
    std::string message;
    // Null args mark a finished message, which must skip expansion so that a percent sign in it
    // survives. Otherwise vsnprintf uses up the list it is given, so two sinks could not share
    // one. Text beyond 4095 characters is cut.
    if (args) {
      char buf[4096];
      vsnprintf(buf, sizeof buf, format, *args);
      message = buf;
    } else {
      message = format;
    }
    lines.push_back({level, c1, c2, c3, c4, c5, c6, message, args != nullptr});
    return true;
  }
  int opens = 0, closes = 0;
  std::vector<Line> lines;

 private:
  bool openWorks_;
};

// Registers a sink for the length of a test and always takes it out again.
struct Registered {
  // Declare this after its sink: locals die in reverse order, so the sink is then unlisted while
  // it still exists. A refused registration shows in ok, not as a test failure.
  explicit Registered(tesk::LogTargetBase* t) : target(t) {
    ok = tesk::LoggingCore::GetInstance()->AddTarget(t);
  }
  // Runs until no registration is left; after a failed AddTarget the count is already 0 and
  // nothing is removed.
  ~Registered() {
    while (target->GetRefCount() > 0) tesk::LoggingCore::GetInstance()->RemoveTarget(target);
  }
  tesk::LogTargetBase* target;
  bool ok;
};

// A sink's constructor looks for marker files in the console user's log
// folder (and makes it): every test runs under a private root.
class LoggerTest : public ::testing::Test {
 protected:
  // Being a fixture member, it is built before the test body's sinks and destroyed after them.
  testing_support::TempRoot root;
};
using LoggingCoreTest = LoggerTest;
using UtilityLogTest = LoggerTest;

// Trace, Debug and Info leave module and context empty, Warn, Error and Fatal fill the module, and
// Log fills both. Null text has to arrive as an empty string.
TEST_F(LoggerTest, EachOperationGivesItsLevelModuleAndContext) {
  RecordingTarget sink("ops-channel");
  Registered reg(&sink);
  ASSERT_TRUE(reg.ok);
  tesk::Logger log("ops-channel", "one", nullptr, "three", "four");
  log.Trace("t %d", 1);
  log.Debug("d %s", "x");
  log.Info("i");
  log.Warn("modW", "w %d", 4);
  log.Error(nullptr, "e");
  log.Fatal("modF", "f");
  // 33 lies between Info (30) and Warn (40) and must arrive as it is, not rounded to a named
  // level.
  log.Log(33, "modL", "ctx", "l %d", 7);
  struct {
    int32_t level;
    const char* module;
    const char* context;
    const char* message;
  } want[] = {
      {10, "", "", "t 1"},      {20, "", "", "d x"},       {30, "", "", "i"},
      {40, "modW", "", "w 4"},  {50, "", "", "e"},         {60, "modF", "", "f"},
      {33, "modL", "ctx", "l 7"},
  };
  ASSERT_EQ(sink.lines.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Line& l = sink.lines[i];
    EXPECT_EQ(l.level, want[i].level) << i;
    EXPECT_EQ(l.c5, want[i].module) << i;
    EXPECT_EQ(l.c6, want[i].context) << i;
    EXPECT_EQ(l.message, want[i].message) << i;
    EXPECT_EQ(l.c1 + "," + l.c2 + "," + l.c3 + "," + l.c4, "one,,three,four") << i;
    EXPECT_TRUE(l.hadArgs);
  }
}

// A null format drops the line before it reaches the sink, whichever operation is called.
TEST_F(LoggerTest, NullFormatLogsNothingAndColumnsChangeOnlyWithText) {
  RecordingTarget sink("null-channel");
  Registered reg(&sink);
  tesk::Logger log("null-channel");
  log.Info(nullptr);
  log.Log(30, "m", "c", nullptr);
  log.Warn(nullptr, nullptr);
  EXPECT_TRUE(sink.lines.empty());

  // The refused nulls come first; the line logged afterwards must carry the texts that were
  // accepted.
  EXPECT_FALSE(log.SetComponent(nullptr));
  EXPECT_FALSE(log.SetModule(nullptr));
  EXPECT_TRUE(log.SetComponent("comp"));
  EXPECT_TRUE(log.SetModule("mod"));
  log.Info("x");
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0].c3, "comp");
  EXPECT_EQ(sink.lines[0].c4, "mod");
}

// A subclass that overrides LogV sees every operation.
class CountingLogger : public tesk::Logger {
 public:
  using tesk::Logger::Logger;
  // Notes the level, then forwards to the base, so a line still goes on to the core.
  void LogV(int32_t level, const char* module, const char* context, const char* format,
            va_list args) override {
    levels.push_back(level);
    tesk::Logger::LogV(level, module, context, format, args);
  }
  std::vector<int32_t> levels;
};

// No sink is registered on this channel: the levels noted by the override are the whole evidence.
TEST_F(LoggerTest, OverriddenLogVReceivesEveryOperation) {
  CountingLogger log("counting-channel");
  log.Trace("a");
  log.Debug("a");
  log.Info("a");
  log.Warn("m", "a");
  log.Error("m", "a");
  log.Fatal("m", "a");
  log.Log(45, "m", "c", "a");
  EXPECT_EQ(log.levels, (std::vector<int32_t>{10, 20, 30, 40, 50, 60, 45}));
}

// Two sinks share route-a, so one Info call must yield one line in each. A logger whose channel
// has no sink loses its line without any error.
TEST_F(LoggingCoreTest, ChannelsRouteToTheirSinksInOrder) {
  RecordingTarget first("route-a"), second("route-a"), other("route-b");
  Registered r1(&first), r2(&second), r3(&other);
  tesk::Logger a("route-a"), none("route-nobody");
  a.Info("to a %d", 1);
  none.Info("swallowed");
  ASSERT_EQ(first.lines.size(), 1u);
  ASSERT_EQ(second.lines.size(), 1u);
  EXPECT_EQ(first.lines[0].message, "to a 1");
  EXPECT_EQ(second.lines[0].message, "to a 1") << "each sink gets its own argument list";
  EXPECT_TRUE(other.lines.empty());

  // A finished message is handed on whole, without expansion.
  tesk::LoggingCore::GetInstance()->LogMessage("route-b", 30, "", "", "", "", "", "", "100%d",
                                               0);
  ASSERT_EQ(other.lines.size(), 1u);
  EXPECT_EQ(other.lines[0].message, "100%d");
  EXPECT_FALSE(other.lines[0].hadArgs);
  // Nothing is asserted afterwards; the test is that a null channel returns normally.
  tesk::LoggingCore::GetInstance()->LogMessage(nullptr, 30, "", "", "", "", "", "", "x", 0);
}

// The second AddTarget opens the sink again but adds neither a listing nor a reference: two opens,
// a count of 1, and one copy of each line.
TEST_F(LoggingCoreTest, RegistrationCountsOnceAndClosesOnLastRemoval) {
  auto* core = tesk::LoggingCore::GetInstance();
  RecordingTarget sink("reg-channel"), stranger("reg-channel"), unknown("reg-unknown");
  ASSERT_TRUE(core->AddTarget(&sink));
  ASSERT_TRUE(core->AddTarget(&sink));
  EXPECT_EQ(sink.opens, 2);
  EXPECT_EQ(sink.GetRefCount(), 1);

  tesk::Logger log("reg-channel");
  log.Info("once");
  EXPECT_EQ(sink.lines.size(), 1u) << "listed once";

  // The stranger bears the same name as the listed sink, yet is refused: within a channel, sinks
  // are told apart by object, not by name.
  EXPECT_TRUE(core->RemoveTarget(&unknown)) << "unknown channel";
  EXPECT_FALSE(core->RemoveTarget(&stranger)) << "known channel, not listed";
  EXPECT_FALSE(core->AddTarget(nullptr));
  EXPECT_FALSE(core->RemoveTarget(nullptr));

  // One removal undoes both additions, because the second took no reference of its own.
  EXPECT_TRUE(core->RemoveTarget(&sink));
  EXPECT_EQ(sink.closes, 1);
  EXPECT_EQ(sink.GetRefCount(), 0);
  log.Info("gone");
  EXPECT_EQ(sink.lines.size(), 1u);
}

// A refused sink holds no reference, so it can go out of scope without being removed.
TEST_F(LoggingCoreTest, SinkWhoseOpenFailsIsNotListed) {
  RecordingTarget broken("broken-channel", false);
  EXPECT_FALSE(tesk::LoggingCore::GetInstance()->AddTarget(&broken));
  EXPECT_EQ(broken.GetRefCount(), 0);
  tesk::Logger("broken-channel").Info("x");
  EXPECT_TRUE(broken.lines.empty());
}

// One thread keeps delivering lines while this one lists and unlists sinks 500 times. Each Info
// call on the busy channel must still produce exactly one line.
TEST_F(LoggingCoreTest, RegistrationWhileOtherThreadsLog) {
  RecordingTarget busy("busy-channel");
  Registered reg(&busy);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  std::atomic<int> written{0};
  // RecordingTarget is not thread-safe itself; one writer thread only, and
  // the registrations run on channels of their own.
  writers.emplace_back([&] {
    tesk::Logger log("busy-channel");
    while (!stop) {
      log.Info("line");
      // Counted after Info has returned, so the total matches delivered lines once the thread has
      // ended.
      ++written;
    }
  });
  for (int i = 0; i < 500; ++i) {
    // Seven channel names are used in turn: i = 6 gives churn-6 and i = 7 is back at churn-0, so
    // existing channels are refilled as well as new ones made.
    RecordingTarget t(("churn-" + std::to_string(i % 7)).c_str());
    Registered r(&t);
    tesk::Logger("churn-0").Info("x");
  }
  stop = true;
  // The join must precede the size check, as the vector of lines has no lock.
  for (auto& t : writers) t.join();
  EXPECT_EQ(busy.lines.size(), static_cast<size_t>(written.load()));
}

// ---- marker files and SetFile: they live in the console user's log folder ----

class LogTargetFilesTest : public ::testing::Test {
 protected:
  // The root member already exists here, so the folder found lies under it. A failed assertion in
  // SetUp keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(tesk::GetDefaultLogDirectory(logs)); }
  void Touch(const std::string& name) { testing_support::WriteFile(logs + "/" + name, ""); }
  testing_support::TempRoot root;
  std::string logs;
};

// Markers can lower a level but not raise it: Tesk.debug turns 30 into 20 and leaves 10 alone.
TEST_F(LogTargetFilesTest, MarkersLowerTheLevel) {
  struct Case {
    std::vector<std::string> markers;
    int32_t asked, want;
  } cases[] = {
      {{}, 30, 30},
      {{"Tesk.trace"}, 40, 10},
      {{"Tesk.debug"}, 30, 20},
      {{"Tesk.debug"}, 10, 10},
      {{"Tesk.debug", "vrk.trace"}, 30, 20},  // the global trace is not consulted
      {{"vrk.trace"}, 60, 10},
      {{"vrk.debug"}, 30, 20},
      {{"vrk.debug"}, 10, 10},
      {{"Other.trace"}, 30, 30},
  };
  for (const auto& c : cases) {
    // Clears the markers of the previous case; unlink on a name that does not exist simply fails.
    for (const char* m : {"Tesk.trace", "Tesk.debug", "vrk.trace", "vrk.debug", "Other.trace"}) {
      unlink((logs + "/" + m).c_str());
    }
    for (const auto& m : c.markers) Touch(m);
    RecordingTarget t("markers");
    t.SetLevel(c.asked);
    EXPECT_EQ(t.GetLevel(), c.want) << ::testing::PrintToString(c.markers) << " asked " << c.asked;
  }
  // A folder of a marker's name does not count.
  for (const char* m : {"Tesk.trace", "Tesk.debug", "vrk.trace", "vrk.debug", "Other.trace"}) {
    unlink((logs + "/" + m).c_str());
  }
  // Made after the loop, whose unlink calls are meant for files and not folders.
  mkdir((logs + "/vrk.trace").c_str(), 0700);
  RecordingTarget t("markers");
  t.SetLevel(30);
  EXPECT_EQ(t.GetLevel(), 30);
}

// The marker's name is the log file's with another ending, so KIV.log answers to KIV.debug.
// SetLevel does the lookup, hence the second call after SetFile.
TEST_F(LogTargetFilesTest, MarkersFollowTheFileName) {
  Touch("KIV.debug");
  RecordingTarget t("markers");
  t.SetLevel(30);
  EXPECT_EQ(t.GetLevel(), 30) << "still Tesk.log";
  ASSERT_TRUE(t.SetFile("KIV.log", nullptr));
  t.SetLevel(30);
  EXPECT_EQ(t.GetLevel(), 20);
}

// Null and empty arguments mean the same: the default name in the default folder.
TEST_F(LogTargetFilesTest, SetFileNamesAndFolders) {
  RecordingTarget t("files");
  EXPECT_TRUE(t.SetFile(nullptr, nullptr));
  EXPECT_EQ(t.GetFilePath(), logs + "/Tesk.log");
  EXPECT_TRUE(t.SetFile("", ""));
  EXPECT_EQ(t.GetFilePath(), logs + "/Tesk.log");

  std::string folder = root.Path("/var/log/kiv");
  // The folder has to exist, or the test-open inside SetFile would fail.
  testing_support::WriteFile(folder + "/keep", "");
  EXPECT_TRUE(t.SetFile("App.log", folder.c_str()));
  EXPECT_EQ(t.GetFilePath(), folder + "/App.log");
  EXPECT_EQ(t.GetFileName(), "App.log");
  EXPECT_TRUE(t.IsValid());

  // A name with a folder part is refused, and the validity gained by the previous call is lost.
  EXPECT_FALSE(t.SetFile("sub/App.log", folder.c_str()));
  EXPECT_FALSE(t.IsValid());
}

// ---- the rule by which utilities log ----

TEST_F(UtilityLogTest, HandedLoggerThenFunctionHookThenLoggerHook) {
  RecordingTarget handed("util-handed"), hooked("util-hooked");
  Registered r1(&handed), r2(&hooked);
  tesk::Logger handedLog("util-handed"), hookLog("util-hooked");
  testing_support::UtilityLogCapture capture;
  const TeskUtils::LogFunction recording = testing_support::UtilityLogCapture::function();

  // Each row takes away the destination that won the row before, and the last leaves none, so the
  // line vanishes quietly.
  struct Case {
    tesk::Logger* handed;
    TeskUtils::LogFunction fn;
    tesk::Logger* hookLogger;
    size_t toHanded, toFunction, toHookLogger;
  } cases[] = {
      {&handedLog, recording, &hookLog, 1, 0, 0},
      {nullptr, recording, &hookLog, 0, 1, 0},
      {nullptr, nullptr, &hookLog, 0, 0, 1},
      {nullptr, nullptr, nullptr, 0, 0, 0},
  };
  for (const auto& c : cases) {
    handed.lines.clear();
    hooked.lines.clear();
    capture.clear();
    // Assigned for each case, so the last two rows run without a function hook although the
    // capture is still alive.
    TeskUtils::gLogFunction = c.fn;
    TeskUtils::gLogger = c.hookLogger;
    TeskUtils::UtilityLog(c.handed, 40, "FileUtils", "copy %s failed: %d", "a", 5);
    EXPECT_EQ(handed.lines.size(), c.toHanded);
    EXPECT_EQ(capture.lines().size(), c.toFunction);
    EXPECT_EQ(hooked.lines.size(), c.toHookLogger);
    // Through a logger, the utility's module lands in the context column and the module column
    // stays empty.
    for (auto* lines : {&handed.lines, &hooked.lines}) {
      for (const Line& l : *lines) {
        EXPECT_EQ(l.level, 40);
        EXPECT_EQ(l.c5, "");
        EXPECT_EQ(l.c6, "FileUtils");
        EXPECT_EQ(l.message, "copy a failed: 5");
      }
    }
    for (const auto& h : capture.lines()) {
      EXPECT_EQ(h.level, 40);
      EXPECT_EQ(h.component, "TeskUtils");
      EXPECT_EQ(h.module, "FileUtils");
      // Joined so that one comparison proves both strings empty.
      EXPECT_EQ(h.reserved + h.context, "");
      EXPECT_EQ(h.message, "copy a failed: 5");
    }
  }
  // hookLog is local to this test; a pointer left in the global hook would dangle.
  TeskUtils::gLogFunction = nullptr;
  TeskUtils::gLogger = nullptr;
}

// Names need an exact match: 35 gives ALL, not INFO or WARN.
TEST(LogLevelTest, Names) {
  struct {
    int32_t level;
    const char* name;
  } cases[] = {{10, "TRACE"}, {20, "DEBUG"}, {30, "INFO"}, {40, "WARN"}, {50, "ERROR"},
               {60, "FATAL"}, {70, "NONE"},  {0, "ALL"},   {35, "ALL"},  {-1, "ALL"}};
  for (const auto& c : cases) EXPECT_STREQ(tesk::LogLevelName(c.level), c.name) << c.level;
}

}  // namespace
