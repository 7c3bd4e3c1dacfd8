/*
 * Exercises launching, process listing and URL opening with real child processes. Small shell
 * scripts written into a temporary root record what they were given, and the tests compare those
 * records, the exit status and the log lines. Background children finish at their own pace, so
 * their results are polled for with a time limit instead of being read once. Zombies are looked
 * for directly in /proc, which ties these tests to Linux.
 */
#include "util/process_utils.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"
#include "testing/utility_log_capture.h"

namespace {

using TeskUtils::ProcessUtils::GetRunningProcesses;
using TeskUtils::ProcessUtils::LaunchProcess;
using TeskUtils::ProcessUtils::OpenURLInBrowser;
using TeskUtils::ProcessUtils::ProcessInfo;
using testing_support::ReadFile;
using testing_support::TempRoot;
using testing_support::WriteFile;

void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  // Without the execute bit the kernel refuses to start the script; the "#!" line then names the
  // shell that runs it.
  chmod(path.c_str(), 0755);
}

// Polls for a file that a program started in the background writes.
bool WaitForFile(const std::string& path) {
  // Waits up to 500 times 10 ms, about 5 seconds. The content is checked, not just existence,
  // because the shell creates the output file before echo writes to it.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && line == "done") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int ZombieChildren() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string stat = ReadFile(entry.path().string() + "/stat");
    size_t close = stat.rfind(')');
    // After the last ")" come a blank, the state and the parent's pid: for ") Z 123" the state is
    // at close + 2 and the pid starts at close + 4. Text too short for both is skipped.
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    // Only this process's own children count; zombies of other programs on the machine must not
    // fail a test.
    if (state == 'Z' && ppid == getpid()) ++count;
  }
  return count;
}

// The pointer leads into the list and is good only until the list is changed or refilled.
const ProcessInfo* Find(const std::vector<ProcessInfo>& list, pid_t pid) {
  for (const auto& p : list) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

TEST(LaunchProcessTest, ExitStatusIsReportedWhenWaiting) {
  struct Case {
    std::string script;
    // A child ended by a signal reports the bare number, so "kill -9" expects 9 and not the 137
    // (128 + 9) that a shell would show.
    int32_t expected;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", 9}};
  for (const auto& c : cases) {
    // No script here yields -77, so a status that was never stored is noticed.
    int32_t status = -77;
    int32_t reserved1 = 5, reserved2 = 0;
    EXPECT_TRUE(LaunchProcess("/bin/sh", {"-c", c.script}, &reserved1, true, &status, false,
                              &reserved2, nullptr))
        << c.script;
    EXPECT_EQ(status, c.expected) << c.script;
    EXPECT_EQ(reserved1, 5);
    EXPECT_EQ(reserved2, 0);
  }
}

TEST(LaunchProcessTest, NothingStartsWithoutAProgram) {
  TempRoot root;
  std::string notExecutable = root.Path("/tmp/plain.txt");
  // Written without the chmod that WriteScript does, so the file exists but can't be run.
  WriteFile(notExecutable, "exit 0\n");
  struct Case {
    std::string path;
    bool bringToFront;
  } cases[] = {{"", false},
               {"", true},
               {root.Path("/tmp/missing"), false},
               {root.Path("/tmp/missing"), true},
               {notExecutable, false},
               {notExecutable, true},
               // A folder that is no application bundle.
               {root.Path("/tmp"), true}};
  for (const auto& c : cases) {
    int32_t status = -77;
    // Waiting is asked for in every row, yet the status must keep its marker because no program
    // ran.
    EXPECT_FALSE(LaunchProcess(c.path, {}, nullptr, true, &status, c.bringToFront, nullptr, nullptr))
        << c.path;
    EXPECT_EQ(status, -77) << c.path;
  }
}

TEST(LaunchProcessTest, PathsAndArgumentsWithSpacesStayWhole) {
  TempRoot root;
  std::string dir = root.Path("/tmp/a folder");
  std::string tool = dir + "/record args.sh";
  std::string record = dir + "/record.txt";
  // The brackets make each argument's borders visible, so an empty argument shows as "[]" and one
  // with a blank stays on a single line.
  WriteScript(tool, "for a in \"$@\"; do echo \"[$a]\"; done > '" + record + "'\n");
  int32_t status = -1;
  // "$HOME;x" would be expanded and split if a shell handled the arguments; here it must arrive
  // letter for letter.
  ASSERT_TRUE(LaunchProcess(tool, {"one two", "", "$HOME;x", "-c"}, nullptr, true, &status, false,
                            nullptr, nullptr));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(record), "[one two]\n[]\n[$HOME;x]\n[-c]\n");
}

TEST(LaunchProcessTest, BringToFrontNeverWaits) {
  TempRoot root;
  std::string record = root.Path("/tmp/front.txt");
  // Sleeps so that a wait would be seen; writes once it has run.
  std::string tool = root.Path("/tmp/front.sh");
  // The exit code 4 must not reach the caller's status either, as this route ignores waitForExit.
  WriteScript(tool, "sleep 0.2; echo done > '" + record + "'; exit 4\n");
  int32_t status = -77;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(LaunchProcess(tool, {}, nullptr, true, &status, true, nullptr, nullptr));
  // The script sleeps 200 ms before it ends, so returning within 150 ms proves that the call did
  // not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(status, -77);
  EXPECT_TRUE(WaitForFile(record));
}

TEST(LaunchProcessTest, BringToFrontStartsAnApplicationBundle) {
  TempRoot root;
  std::string app = root.Path("/Applications/Hub App.app");
  std::string record = root.Path("/tmp/app.txt");
  // The program is named only in the property list; the caller passes just the bundle folder. The
  // blank in "Hub App" also tests that the path stays whole.
  WriteFile(app + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
            "<key>CFBundleExecutable</key><string>Hub App</string></dict></plist>");
  WriteScript(app + "/Contents/MacOS/Hub App", "echo done \"$1\" > '" + record + "'\n");
  ASSERT_TRUE(LaunchProcess(app, {"--x"}, nullptr, false, nullptr, true, nullptr, nullptr));
  // WaitForFile does not fit here: it wants a line of exactly "done", and this script writes "done
  // --x".
  for (int i = 0; i < 500 && ReadFile(record).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFile(record), "done --x\n");
}

TEST(LaunchProcessTest, LinesOfEachRoute) {
  TempRoot root;
  std::string plain = root.Path("/tmp/plain.txt");
  WriteFile(plain, "not a program");
  // The expected lines tell the routes apart: only the task route logs "Launch Process With Task
  // ". Rows with a missing or empty path expect no lines, since the checks come before the first
  // message.
  struct Case {
    std::string path;
    std::vector<std::string> args;
    bool front, ok;
    std::vector<std::string> lines;
  } cases[] = {
      {"/bin/true", {"a b", "-x"}, false, true,
       {"Launch Process at path /bin/true", "Launch Process With Arg 0 : a b",
        "Launch Process With Arg 1 : -x", "Launch Process With Task "}},
      {"/bin/true", {"z"}, true, true,
       {"Launch Process at path /bin/true", "Launch Process With Arg 0 : z"}},
      // A refused start on the front route does not fall back to the task route.
      {plain, {}, true, false,
       {"Launch Process at path " + plain,
        "Failed in LSOpenApplication. ErrorString (EACCES:Permission denied), For file " + plain}},
      {plain, {}, false, false, {"Launch Process at path " + plain, "Launch Process With Task "}},
      {root.Path("/tmp/missing"), {"x"}, false, false, {}},
      {"", {"x"}, true, false, {}},
  };
  for (const auto& c : cases) {
    testing_support::RecordingLogger log;
    int32_t status = 0;
    // Waiting is requested in each row, but the front route does not heed it.
    EXPECT_EQ(LaunchProcess(c.path, c.args, nullptr, true, &status, c.front, nullptr, &log), c.ok)
        << c.path;
    EXPECT_EQ(log.Messages(), c.lines) << c.path;
    for (const auto& l : log.lines) {
      // The module name given to UtilityLog arrives in the logger's context field.
      EXPECT_EQ(l.context, "ProcessUtils");
      EXPECT_EQ(l.module, "");
    }
  }
}

TEST(LaunchProcessTest, ChildrenNobodyWaitsForAreReaped) {
  // Five children for each route, ten in all, because both routes hand over their unwaited
  // children.
  for (bool front : {false, true}) {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(LaunchProcess("/bin/true", {}, nullptr, false, nullptr, front, nullptr, nullptr));
    }
  }
  // The -1 makes the loop count at least once; 0 would end it before looking. It then polls for up
  // to 200 times 10 ms, about 2 seconds.
  int zombies = -1;
  for (int i = 0; i < 200 && zombies != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zombies = ZombieChildren();
  }
  EXPECT_EQ(zombies, 0);
}

TEST(RunningProcessesTest, ListsLiveProcessesWithoutZombies) {
  std::vector<ProcessInfo> list = {{1, "stale", "stale", ""}};
  EXPECT_TRUE(GetRunningProcesses(list));
  const ProcessInfo* self = Find(list, getpid());
  ASSERT_NE(self, nullptr);
  // The process under test is the one entry whose path can be checked against an independent
  // source.
  EXPECT_EQ(self->executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(self->bundleName, self->executableName);

  pid_t child = -1;
  // Started through the platform layer and not LaunchProcess, so no background reaper collects it
  // and it stays a zombie until WaitChild below.
  ASSERT_TRUE(platform::Spawn("/bin/true", {}, &child));
  // Finished but not yet reaped: a zombie, which is not running.
  for (int i = 0; i < 200; ++i) {
    std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
    if (stat.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  GetRunningProcesses(list);
  EXPECT_EQ(Find(list, child), nullptr);
  int status = -1;
  // The wait must still succeed after the listing, which shows that listing processes does not
  // collect children.
  EXPECT_TRUE(platform::WaitChild(child, &status));
  EXPECT_EQ(status, 0);
}

TEST(RunningProcessesTest, CutNamesComeFromTheExecutablePath) {
  TempRoot root;
  // The names have 10, 15 and 26 characters: below the kernel's limit, exactly at it and beyond
  // it. At 15 the code can't know whether the name was cut, and the path must give the same
  // answer.
  struct Case {
    std::string fileName;
    std::string expected;
  } cases[] = {
      {"shortsleep", "shortsleep"},
      {"exactly15-chars", "exactly15-chars"},
      {"a-sleeper-with-a-long-name", "a-sleeper-with-a-long-name"},
  };
  for (const auto& c : cases) {
    std::string copy = root.Path("/tmp/" + c.fileName);
    // The kernel takes a process's name from the file that was run, so a copy under another name
    // is enough to set it.
    std::filesystem::copy_file("/bin/sleep", copy);
    chmod(copy.c_str(), 0755);
    pid_t pid = -1;
    // Sleeping 5 seconds keeps the child alive well past the polling below, which pauses for about
    // 1 second in total.
    ASSERT_TRUE(platform::Spawn(copy, {"5"}, &pid));
    // Wait until the child runs the copy rather than our own image.
    const ProcessInfo* found = nullptr;
    // Declared outside the loop because found points into it and is still read after the loop
    // ends.
    std::vector<ProcessInfo> list;
    for (int i = 0; i < 200; ++i) {
      GetRunningProcesses(list);
      found = Find(list, pid);
      if (found && found->executablePath == copy) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(found, nullptr) << c.fileName;
    EXPECT_EQ(found->executablePath, copy);
    EXPECT_EQ(found->executableName, c.expected);
    EXPECT_EQ(found->bundleName, c.expected);
    // Ends the sleeper early and then collects it, so that no child is left over for the zombie
    // count of another test.
    kill(pid, SIGKILL);
    platform::WaitChild(pid, nullptr);
  }
}

TEST(OpenUrlTest, TrackingParametersJoinTheQuery) {
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {"https://a.example/p", "https://a.example/p?mv=product&mv2=zpxc"},
      {"https://a.example/p?", "https://a.example/p?mv=product&mv2=zpxc"},
      {"https://a.example/p?x=1", "https://a.example/p?x=1&mv=product&mv2=zpxc"},
      {"https://a.example/p?x=1?y", "https://a.example/p?x=1?y&mv=product&mv2=zpxc"},
  };
  // In "p?x=1?y" the first "?" already opened the query, so the parameters join with "&" in spite
  // of the second one.
  for (const auto& c : cases) {
    EXPECT_EQ(TeskUtils::ProcessUtils::internal::WithTracking(c.url), c.expected);
  }
}

TEST(OpenUrlTest, OnlyWebAndFileUrlsReachTheBrowser) {
  TempRoot root;
  std::string record = root.Path("/tmp/opened.txt");
  std::string opener = root.Path("/tmp/opener.sh");
  // Writes the number of arguments and then the first one. A count of 1 shows that the URL came
  // whole and alone. Appending keeps the earlier records, so the file grows with each opened URL.
  WriteScript(opener, "printf '%s\\n' \"$#\" \"$1\" >> '" + record + "'\n");
  root.Set("browser_opener", opener);
  struct Case {
    std::string url;
    bool tracking;
    bool opened;
  } cases[] = {
      {"https://a.example/p?x=1", true, true},
      {"HTTP://a.example/", false, true},
      {"file:///tmp/readme.html", false, true},
      {"", false, false},
      {"javascript:alert(1)", false, false},
      {"ftp://a.example/", true, false},
      {"a.example/no-scheme", false, false},
      {"-h", false, false},
      {"ht tp://a.example/", false, false},
  };
  std::string expected;
  testing_support::UtilityLogCapture capture;
  for (const auto& c : cases) {
    EXPECT_EQ(OpenURLInBrowser(c.url, c.tracking), c.opened) << c.url;
    // Refusals are logged with the scheme alone: the rest may carry tokens.
    if (!c.opened && !c.url.empty()) {
      ASSERT_FALSE(capture.lines().empty()) << c.url;
      EXPECT_EQ(capture.lines().back().level, 40);
      // Looks for the part after the colon in the message. Without a colon, npos + 1 wraps round
      // to 0, so the whole text is searched for and must be absent.
      EXPECT_EQ(capture.lines().back().message.find(c.url.substr(c.url.find(':') + 1)),
                std::string::npos);
    }
    if (!c.opened) continue;
    // Grows along with the record: each opened URL adds "1" and the URL on lines of their own, and
    // the whole file is compared every time.
    expected += "1\n" + (c.tracking ? TeskUtils::ProcessUtils::internal::WithTracking(c.url) : c.url) +
                "\n";
    // One at a time, so the record's order is fixed.
    for (int i = 0; i < 500 && ReadFile(record) != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ReadFile(record), expected) << c.url;
  }
}

}  // namespace
