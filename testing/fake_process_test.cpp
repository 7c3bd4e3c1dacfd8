// A fake started by a test process that dies without a word (SIGKILL, as a
// sanitizer's abort or a crash would leave it) ends too, and lets go of the
// output the test process shared with it, which ctest waits on.
#include "testing/fake_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <sstream>
#include <string>

#include "platform/child_process.h"
#include "testing/fake_journal.h"
#include "testing/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads from `fd` until the end or the deadline; false at the deadline.
bool ReadUntilEnd(int fd, Clock::time_point deadline, std::string* text) {
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n > 0) text->append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) return true;
  }
}

TEST(FakesEndWithTheirTestIntegration, AKilledTestProcessLeavesNoFakeHoldingItsOutput) {
  struct Case {
    const char* fake;
    bool needsRoot;
    bool stopsInOrder;  // journals its "stopped" and removes its socket
  } cases[] = {
      {"services", false, false},
      {"helper", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fake);
    if (c.needsRoot && geteuid() != 0) continue;
    testing_support::TempRoot root;
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t starter = -1;
    ASSERT_TRUE(platform::Spawn(KIV_FAKE_STARTER, {c.fake, root.dir()}, &starter, {.stdoutFd = out[1]}));
    close(out[1]);

    // The first line: the fake is up.
    std::string line;
    const auto upBy = Clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && Clock::now() < upBy) {
      pollfd p = {out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    std::istringstream fields(line);
    int fakePid = -1;
    std::string starterRoot;
    fields >> fakePid >> starterRoot;
    ASSERT_GT(fakePid, 0) << "the starter printed: " << line;

    ASSERT_EQ(kill(starter, SIGKILL), 0);
    int status = -1;
    ASSERT_TRUE(platform::WaitChild(starter, &status));
    EXPECT_EQ(status, SIGKILL);

    // The pipe reaches its end once the last holder, the fake, is gone.
    std::string rest;
    const bool ended = ReadUntilEnd(out[0], Clock::now() + std::chrono::seconds(20), &rest);
    close(out[0]);
    EXPECT_TRUE(ended) << "the fake " << fakePid << " still holds the test's output";
    if (!ended) kill(fakePid, SIGKILL);
    if (c.stopsInOrder) {
      bool stopped = false;
      std::string socket;
      for (const auto& entry : testing_support::ReadJournal(starterRoot + "/helper-journal.jsonl")) {
        if (entry.value("event", "") == "stopped") stopped = true;
        if (entry.value("event", "") == "listening") socket = entry.value("socket", "");
      }
      EXPECT_TRUE(stopped);
      struct stat st;
      EXPECT_FALSE(socket.empty());
      EXPECT_NE(lstat(socket.c_str(), &st), 0) << socket;
    }
  }
}

}  // namespace
