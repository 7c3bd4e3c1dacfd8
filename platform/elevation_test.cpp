#include "platform/elevation.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/helper_socket.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "testing/temp_root.h"

namespace {

using namespace std::chrono_literals;
using platform::HelperExchange;
using testing_support::ReadFile;
using testing_support::ReadLines;
using testing_support::TempRoot;
using testing_support::WriteFile;

constexpr uid_t kUser = 4321;

// A shell stand-in for a tool that records its arguments, one a line.
std::string RecordingTool(const TempRoot& root, const std::string& name, const std::string& then) {
  const std::string path = root.Path("/tools/" + name);
  // The arguments are written before `then` runs, so a script that kills itself still leaves them.
  // The > empties the file first, so it holds the last run's arguments only.
  WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + path + ".args\"\n" + then + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

TEST(ElevationAuthorizationTest, TheSettingAnswersWithoutAsking) {
  TempRoot root;
  root.Set("tool.pkcheck", RecordingTool(root, "pkcheck", "exit 0"));
  struct Case {
    const char* answer;
    int result;
  } cases[] = {{"grant", platform::kAuthorizationSuccess},
               {"deny", platform::kAuthorizationDenied},
               {"cancel", platform::kAuthorizationCanceled}};
  platform::SystemElevation elevation;
  for (const Case& c : cases) {
    root.Set("elevation.authorization", c.answer);
    EXPECT_EQ(elevation.Authorize(), c.result) << c.answer;
  }
  EXPECT_TRUE(ReadLines(root.Path("/tools/pkcheck.args")).empty());
  // Any other answer asks polkit.
  root.Set("elevation.authorization", "maybe");
  EXPECT_EQ(elevation.Authorize(), platform::kAuthorizationSuccess);
  EXPECT_FALSE(ReadLines(root.Path("/tools/pkcheck.args")).empty());
}

TEST(ElevationAuthorizationTest, PolkitIsAskedAboutThisVeryProcessWithTheUserAsked) {
  TempRoot root;
  struct Case {
    const char* then;
    int result;
  } cases[] = {
      {"exit 0", platform::kAuthorizationSuccess},   {"exit 1", platform::kAuthorizationDenied},
      {"exit 2", platform::kAuthorizationDenied},    {"exit 3", platform::kAuthorizationCanceled},
      {"exit 127", platform::kAuthorizationInternal}, {"kill -9 $$", platform::kAuthorizationInternal},
  };
  platform::SystemElevation elevation;
  for (const Case& c : cases) {
    root.Set("tool.pkcheck", RecordingTool(root, "pkcheck", c.then));
    EXPECT_EQ(elevation.Authorize(), c.result) << c.then;
  }
  // What is read here is the recording of the last case, the script that killed itself.
  auto args = ReadLines(root.Path("/tools/pkcheck.args"));
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "--action-id");
  EXPECT_EQ(args[1], "org.freedesktop.policykit.exec");
  EXPECT_EQ(args[2], "--process");
  // pid, start time, uid: a later process with the same pid is another subject.
  const std::string pid = std::to_string(getpid()) + ",", uid = "," + std::to_string(getuid());
  EXPECT_EQ(args[3].substr(0, pid.size()), pid);
  EXPECT_EQ(args[3].substr(args[3].size() - uid.size()), uid);
  // Cuts the start time out of the middle: for "123,4567,0" the pid part is 4 long and the uid
  // part 2, which leaves 10 - 4 - 2 = 4 characters from position 4, "4567".
  std::string start = args[3].substr(pid.size(), args[3].size() - pid.size() - uid.size());
  EXPECT_FALSE(start.empty());
  EXPECT_EQ(start.find_first_not_of("0123456789"), std::string::npos) << start;
  EXPECT_NE(start, "0");
  EXPECT_EQ(args[4], "--allow-user-interaction");

  root.Set("elevation.polkit_action", "org.example.other");
  EXPECT_EQ(elevation.Authorize(), platform::kAuthorizationInternal);
  EXPECT_EQ(ReadLines(root.Path("/tools/pkcheck.args"))[1], "org.example.other");
  root.Set("tool.pkcheck", root.Path("/tools/none"));
  EXPECT_EQ(elevation.Authorize(), platform::kAuthorizationInternal);
}

TEST(ElevationHelperReadyTest, OnlyARootSocketInAFolderNobodyElseCanWriteCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the socket";
  struct Case {
    const char* what;
    std::function<void(const TempRoot&)> plant;
    bool ready;
  } cases[] = {
      {"a root socket in a root folder", nullptr, true},
      {"reached through a link root owns, as /var/run is",
       [](const TempRoot& r) {
         (void)rename(r.Path("/var/run").c_str(), r.Path("/run").c_str());
         (void)symlink(r.Path("/run").c_str(), r.Path("/var/run").c_str());
       },
       true},
      {"no socket", [](const TempRoot& r) { unlink(r.Path("/var/run/h.sock").c_str()); }, false},
      {"a file in its place",
       [](const TempRoot& r) {
         // The socket's name has to be freed first, since opening a socket file for writing fails.
         unlink(r.Path("/var/run/h.sock").c_str());
         WriteFile(r.Path("/var/run/h.sock"), "");
       },
       false},
      {"a link to a root socket",
       [](const TempRoot& r) {
         (void)rename(r.Path("/var/run/h.sock").c_str(), r.Path("/var/run/real.sock").c_str());
         (void)symlink(r.Path("/var/run/real.sock").c_str(), r.Path("/var/run/h.sock").c_str());
       },
       false},
      {"a user's socket", [](const TempRoot& r) { (void)lchown(r.Path("/var/run/h.sock").c_str(), kUser, kUser); },
       false},
      {"a group-writable folder", [](const TempRoot& r) { chmod(r.Path("/var/run").c_str(), 0775); }, false},
      {"a user's folder", [](const TempRoot& r) { (void)chown(r.Path("/var/run").c_str(), kUser, kUser); }, false},
  };
  for (const Case& c : cases) {
    TempRoot root{{"helper.socket", "/var/run/h.sock"}};
    ASSERT_TRUE(platform::MakeFoldersNoFollow(root.Path("/var/run"), 0755, 0, 0));
    // Bound before the plant runs and kept open past the check, so that a refusal is due to the
    // planted change and not to a missing listener.
    int listener = platform::ListenHelperSocket(root.Path("/var/run/h.sock"), 0666);
    ASSERT_GE(listener, 0);
    if (c.plant) c.plant(root);
    std::string error;
    platform::SystemElevation elevation;
    EXPECT_EQ(elevation.HelperReady(&error), c.ready) << c.what << ": " << error;
    EXPECT_EQ(error.empty(), c.ready) << c.what;
    close(listener);
  }
}

// A helper that answers each request as the test says, each connection on
// a thread of its own.
class ScriptedHelper {
 public:
  // How one request is treated. The delay comes first in every case; then `close` wins over
  // `oversized`, and `oversized` over the reply.
  struct Answer {
    std::string reply;
    std::chrono::milliseconds delay{0};
    bool close = false;          // close instead of replying
    bool oversized = false;      // a length over the bound
    bool closeAfter = false;     // close once the reply is out
  };
  using Script = std::function<Answer(const std::string& request)>;

  // The listener exists before the constructor returns, so a client may connect at once even if
  // the acceptor has not run yet. The acceptor starts in the body, when `served_`, declared after
  // it, is already built.
  explicit ScriptedHelper(Script script) : script_(std::move(script)) {
    const std::string path = platform::HelperSocketPath();
    EXPECT_TRUE(platform::MakeFoldersNoFollow(path.substr(0, path.rfind('/')), 0755, 0, 0));
    listener_ = platform::ListenHelperSocket(path, 0666);
    EXPECT_GE(listener_, 0) << strerror(errno);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters: `stop_` is set before the shutdown wakes accept(), so the acceptor leaves.
  // Only once it is joined can `served_` be walked, as nothing adds to it any more. The listener
  // is closed last, when no thread uses its number.
  ~ScriptedHelper() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : served_) t.join();
    close(listener_);
  }
  int connections() const { return connections_; }
  int closed() const { return closed_; }

 private:
  void Accept() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0 || stop_) {
        if (fd >= 0) close(fd);
        return;
      }
      // Counted before its thread starts, so whoever has had a reply finds the connection in the
      // count.
      ++connections_;
      served_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    while (!stop_) {
      std::string request;
      // The wait of 50 ms is short so that `stop_` is looked at again soon; a client that keeps
      // its connection open would otherwise hold up the destructor's join.
      auto r = platform::ReceiveHelperMessage(fd, 50, &request);
      if (r == platform::HelperReceive::kTimedOut) continue;
      if (r != platform::HelperReceive::kMessage) break;
      Answer a = script_(request);
      std::this_thread::sleep_for(a.delay);
      if (a.close) break;
      if (a.oversized) {
        // The length goes out as four bytes, highest first: 0x01020304 would be sent as 1, 2, 3,
        // 4. No body follows.
        const uint32_t n = platform::kHelperMaxMessage + 1;
        const char header[] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        (void)!write(fd, header, sizeof header);
        // The connection stays open, so the client has to fail on the length itself and not on an
        // end of the stream.
        continue;
      }
      platform::SendHelperMessage(fd, a.reply);
      if (a.closeAfter) break;
    }
    // Closed first and counted after, so a test that sees the count knows the connection is
    // already gone.
    close(fd);
    ++closed_;
  }
  Script script_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, closed_{0};
  std::thread acceptor_;
  std::vector<std::thread> served_;  // only the acceptor adds, before the join
};

// A skip in SetUp keeps the test body from running. `elevation_` outlives a ScriptedHelper made in
// the body, so a kept connection is still open while the helper stops.
class ElevationExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the helper's peer must be root";
  }
  TempRoot root_;
  platform::SystemElevation elevation_;
};

TEST_F(ElevationExchangeTest, OneConnectionServesRequestsUntilTheHelperDropsIt) {
  std::atomic<int> n{0};
  ScriptedHelper helper([&n](const std::string& request) {
    ScriptedHelper::Answer a;
    a.reply = "reply to " + request;
    a.closeAfter = ++n == 2;
    return a;
  });
  // "one" and "two" share the first connection and "three" takes the second, hence the two
  // connections expected at the end.
  for (const char* request : {"one", "two", "three"}) {
    HelperExchange e = elevation_.Exchange(request, false);
    EXPECT_EQ(e.outcome, HelperExchange::kReplied) << request << ": " << e.error;
    EXPECT_EQ(e.reply, std::string("reply to ") + request);
    // The helper drops the connection after "two": the next request sees
    // that and takes a new one.
    for (int i = 0; i < 1000 && n == 2 && helper.closed() == 0; ++i) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(helper.connections(), 2);
}

TEST_F(ElevationExchangeTest, AfterATimeOutTheLateReplyIsNeverTakenForTheNextRequest) {
  // The wait ends at 100 ms and the slow reply comes at 400 ms, on a connection the client has
  // dropped by then. "next" goes over a second connection, whose thread is not sleeping.
  root_.Set("helper.reply_wait_ms", "100");
  ScriptedHelper helper([](const std::string& request) {
    ScriptedHelper::Answer a;
    a.reply = "reply to " + request;
    if (request == "slow") a.delay = 400ms;
    return a;
  });
  HelperExchange slow = elevation_.Exchange("slow", false);
  EXPECT_EQ(slow.outcome, HelperExchange::kTimedOut);
  HelperExchange next = elevation_.Exchange("next", false);
  EXPECT_EQ(next.outcome, HelperExchange::kReplied) << next.error;
  EXPECT_EQ(next.reply, "reply to next");
  EXPECT_EQ(helper.connections(), 2);
  // Waiting without limit outlasts the setting.
  HelperExchange waited = elevation_.Exchange("slow", true);
  EXPECT_EQ(waited.outcome, HelperExchange::kReplied) << waited.error;
  EXPECT_EQ(waited.reply, "reply to slow");
}

TEST_F(ElevationExchangeTest, AConnectionThatEndsOrOverflowsFailsTheCallAndIsForgotten) {
  ScriptedHelper helper([](const std::string& request) {
    ScriptedHelper::Answer a;
    a.reply = "reply to " + request;
    a.close = request == "close";
    a.oversized = request == "huge";
    return a;
  });
  // Each of these costs a connection, so with "fine" the helper has seen three.
  for (const char* request : {"close", "huge"}) {
    HelperExchange e = elevation_.Exchange(request, false);
    EXPECT_EQ(e.outcome, HelperExchange::kCallFailed) << request;
    EXPECT_FALSE(e.error.empty()) << request;
    EXPECT_TRUE(e.reply.empty()) << request;
  }
  HelperExchange e = elevation_.Exchange("fine", false);
  EXPECT_EQ(e.outcome, HelperExchange::kReplied) << e.error;
  EXPECT_EQ(helper.connections(), 3);
}

TEST_F(ElevationExchangeTest, NoHelperOrNobodyListeningGivesNoConnection) {
  HelperExchange none = elevation_.Exchange("request", false);
  EXPECT_EQ(none.outcome, HelperExchange::kNoConnection);
  EXPECT_FALSE(none.error.empty());
  const std::string path = platform::HelperSocketPath();
  ASSERT_TRUE(platform::MakeFoldersNoFollow(path.substr(0, path.rfind('/')), 0755, 0, 0));
  // Closing the listener leaves its socket file behind: the path is there, but a connect is
  // refused.
  close(platform::ListenHelperSocket(path, 0666));
  HelperExchange silent = elevation_.Exchange("request", false);
  EXPECT_EQ(silent.outcome, HelperExchange::kNoConnection);
}

TEST_F(ElevationExchangeTest, ASocketServedByAnotherUserIsNeverSentTheRequest) {
  const std::string path = platform::HelperSocketPath();
  ASSERT_TRUE(platform::MakeFoldersNoFollow(path.substr(0, path.rfind('/')), 0755, 0, 0));
  // Bound by root (so the file is root's), listening as another user.
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The group is given up before the user, since after setuid() the process may no longer change
    // it. listen() comes last: Linux reports to a client the credentials the server had when it
    // called listen(), here kUser's. The size check keeps strncpy from cutting the path.
    if (path.size() >= sizeof address.sun_path || bind(fd, (sockaddr*)&address, sizeof address) != 0 ||
        chmod(path.c_str(), 0666) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0 || listen(fd, 4) != 0)
      _exit(2);
    int served = accept(fd, nullptr, nullptr);
    std::string request;
    // The exit status carries the verdict: 0 when no request arrived, 1 when one did, 2 when the
    // setup failed. _exit() keeps the forked child from running the parent's cleanup.
    _exit(platform::ReceiveHelperMessage(served, 5000, &request) == platform::HelperReceive::kMessage ? 1 : 0);
  }
  std::string error;
  HelperExchange e;
  // Up to 5 seconds, 500 rounds of 10 ms. Until the child listens a round fails for another reason
  // with the same outcome, so the loop looks at the error text.
  for (int i = 0; i < 500; ++i) {
    e = elevation_.Exchange("request", false);
    if (e.error.find("not served by root") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);  // until the child listens
  }
  EXPECT_EQ(e.outcome, HelperExchange::kNoConnection);
  EXPECT_NE(e.error.find("not served by root"), std::string::npos) << e.error;
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ElevationFallbackTest, TheProgramStartsThroughPkexecWithoutBeingWaitedFor) {
  TempRoot root;
  const std::string go = root.Path("/tmp/go");
  // The stand-in goes on only once the caller is back: a caller that waited
  // would see "alone".
  root.Set("tool.pkexec",
           RecordingTool(root, "pkexec",
                         "i=0; while [ ! -e " + go + " ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
                         "if [ -e " + go + " ]; then echo together; else echo alone; fi > " + go + ".seen"));
  platform::SystemElevation elevation;
  // Has to return while `go` does not exist yet; the script gives up waiting after about 10
  // seconds, 100 rounds of 0.1.
  EXPECT_EQ(elevation.LaunchFallback("/Volumes/Kiv/Install.app/Contents/MacOS/Install", {"--pipename=X"}), 0);
  WriteFile(go, "");
  for (int i = 0; i < 1000 && ReadFile(go + ".seen").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadFile(go + ".seen"), "together\n");
  EXPECT_EQ(ReadLines(root.Path("/tools/pkexec.args")),
            (std::vector<std::string>{"/Volumes/Kiv/Install.app/Contents/MacOS/Install", "--pipename=X"}));
  root.Set("tool.pkexec", root.Path("/tools/none"));
  EXPECT_EQ(elevation.LaunchFallback("/x", {"--pipename=X"}), ENOENT);
}

TEST(ElevationTest, ATestPutsItsOwnElevationInPlaceAndTakesItBack) {
  struct Refusing : platform::SystemElevation {
    int Authorize() override { return platform::kAuthorizationCanceled; }
  } refusing;
  platform::Elevation* before = platform::SetElevationForTesting(&refusing);
  EXPECT_EQ(before, nullptr);
  EXPECT_EQ(platform::CurrentElevation().Authorize(), platform::kAuthorizationCanceled);
  // Has to happen before `refusing` goes out of scope, as the replacement is not owned and would
  // be left dangling.
  EXPECT_EQ(platform::SetElevationForTesting(nullptr), &refusing);
  EXPECT_NE(&platform::CurrentElevation(), &refusing);
}

}  // namespace
