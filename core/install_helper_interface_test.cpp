/*
 * Runs the interface against a fake helper process: first started directly by the test, then, for
 * root only, copied into the two candidate folders and launched from there. Most tests set the
 * fake's behaviour in root_, give it a fresh pipe name, run the interface and compare its log
 * lines and the fake's journal with what is expected. Log and journal are shared by all cases of a
 * test, so loops that compare log lines clear the log first, and journal checks rely on the order
 * in which things happened.
 */
#include "core/install_helper_interface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/base/bootstrapper_log.h"
#include "core/base/context_test_support.h"
#include "core/base/install_helper_messages.h"
#include "core/install_helper_interface_probe.h"
#include "core/install_helper_test_support.h"
#include "platform/child_process.h"
#include "platform/safe_fs.h"
#include "platform/users.h"
#include "testing/fake_install_helper.h"
#include "testing/start_as_user.h"
#include "testing/temp_root.h"
#include "util/communication_bridge.h"
#include "util/string_utils.h"

namespace {

namespace ihm = InstallHelperMessage;
using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

// Has to equal the module name the interface logs under. Otherwise Lines() finds nothing, and
// checks that expect no warnings pass whatever was logged.
constexpr const char* kModule = "InstallHelperInterface";
// 2024-03-15 14:07:00 UTC.
constexpr int64_t kMinute = 1710511620000;

ihm::TimePoint At(int64_t epochMs) { return ihm::TimePoint(std::chrono::milliseconds(epochMs)); }

// A new name for each channel keeps a case from meeting a helper that an earlier one left on its
// pipe.
std::string NewName() {
  std::string guid;
  StringUtils::utilGenerateUUID(guid);
  return guid;
}

// Tokens any clock near now could have made.
std::vector<std::string> TokensAroundNow() {
  std::vector<std::string> out;
  // Seven tokens, from three minutes back to three ahead, for runs on the real clock where the
  // exact minute of sending is not known.
  for (int m = -3; m <= 3; ++m) out.push_back(ihm::makeAuthToken(SystemClock::now() + std::chrono::minutes(m)));
  return out;
}

class InstallHelperInterfaceTest : public ::testing::Test {
 protected:
  InstallHelperInterfaceTest()
      // Waits long enough for a loaded machine, short enough that a lost
      // helper fails the test instead of hanging it.
      : root_({{"pipe_open_interval_ms", "10"},
               {"install_helper.open_wait_ms", "20000"},
               {"install_helper.sync_wait_ms", "20000"},
               {"install_helper.auth_resp_wait_ms", "20000"},
               {"fake.install_helper.time_limit_ms", "30000"}}),
        helper_(root_) {
    // The channel's and the XML reader's lines land in the same log.
    TeskUtils::gLogFunction = gBootstrapperLogFunction;
  }
  // Runs before the members are destroyed, so the global hook is gone by the time log_ is.
  ~InstallHelperInterfaceTest() override { TeskUtils::gLogFunction = nullptr; }

  // Lines of the interface at `level` and above, as logged so far.
  std::vector<std::string> Lines(int level = tesk::kLogWarn) const {
    // The lock is held while matching lines are copied; the caller compares its copy without it.
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    std::vector<std::string> out;
    for (const auto& l : log_.log->lines) {
      // The module test keeps out lines of the channel and the XML reader, which would upset the
      // exact comparisons.
      if (l.level >= level && l.moduleColumn == kModule) out.push_back(l.message);
    }
    return out;
  }
  std::string AllLogText() const {
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    std::string out;
    // Takes every level and module, since a token could also slip out through a line of the
    // channel.
    for (const auto& l : log_.log->lines) out += l.message + "\n";
    return out;
  }
  void ClearLog() {
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    log_.log->lines.clear();
  }
  void ExpectNoToken(const std::vector<std::string>& tokens, const std::string& where,
                     const std::string& text) const {
    for (const std::string& token : tokens) {
      // An empty token would be found at position 0 and fail, so a token that could not be made
      // does not pass unnoticed.
      EXPECT_EQ(text.find(token), std::string::npos) << "token in " << where;
    }
  }
  // The order of these three matters: helper_ is built from root_, and members are destroyed in
  // reverse, so root_ outlives the other two.
  testing_support::TempRoot root_;
  core_test::ContextWithLog log_;
  testing_support::FakeInstallHelper helper_;
};

// 0 and 9 divided by 10 give no cycle, 10 gives exactly one. That one asks a bridge that was never
// opened, gets -4 and stops, and the time-out line follows all the same.
TEST_F(InstallHelperInterfaceTest, ReadMessageRunsATenthOfItsTimeoutInCycles) {
  struct Case {
    unsigned timeoutMs;
    std::vector<std::string> lines;
  } cases[] = {
      {0, {"time out in reading from pipe"}},
      // No cycle runs, so the closed channel is not even asked.
      {9, {"time out in reading from pipe"}},
      {10, {"ReadPacket returned error : -4", "time out in reading from pipe"}},
  };
  for (const Case& c : cases) {
    ClearLog();
    InstallHelperInterface helper;
    InstallHelperInterfaceProbe probe(helper);
    // A marker that must survive: the output is written only when a packet was read.
    std::string text = "untouched";
    EXPECT_FALSE(probe.readMessage(&text, c.timeoutMs));
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(Lines(), c.lines) << c.timeoutMs;
  }
}

TEST_F(InstallHelperInterfaceTest, ReinitWithoutANameOrAChannelSendsNothing) {
  InstallHelperInterface helper;
  EXPECT_FALSE(helper.sendReinit(""));
  // This name passes the check for an empty one, so here it is the write on the unopened bridge
  // that fails.
  EXPECT_FALSE(helper.sendReinit(NewName()));
  EXPECT_FALSE(helper.isConnected());
}

class InstallHelperInterfaceIntegration : public InstallHelperInterfaceTest {};

TEST_F(InstallHelperInterfaceIntegration, HandshakeThenReinitMovesTheHelperToItsNewName) {
  const std::string first = NewName(), second = NewName();
  pid_t pid = helper_.Start(first);
  ASSERT_GT(pid, 0);
  // One instant is kept for the clock, so that the token searched for at the end is exactly the
  // one that was sent.
  const auto sentAt = SystemClock::now();
  {
    InstallHelperInterface ui;
    ui.setClock([sentAt] { return sentAt; });
    ASSERT_TRUE(ui.handshakeWithInstallHelper(first));
    EXPECT_TRUE(InstallHelperInterfaceProbe(ui).channelOpen());
    // Only a launched helper marks the interface connected.
    EXPECT_FALSE(ui.isConnected());
    EXPECT_FALSE(ui.sendReinit(""));
    EXPECT_TRUE(ui.sendReinit(second));
  }
  {
    // Leaving this block destroys the interface and closes the channel. The helper notes that as
    // peer_gone and ends, which the wait below depends on.
    InstallHelperInterface later;
    EXPECT_TRUE(later.handshakeWithInstallHelper(second));
  }
  EXPECT_EQ(helper_.WaitForExit(pid, 10s), 0);

  // One process served both names: its first round ends with REINIT, its second with the peer
  // leaving.
  EXPECT_EQ(helper_.Events(first), (std::vector<std::string>{"open", "sent SYNC", "received AUTH",
                                                     "sent AUTH_RESP", "received REINIT"}));
  EXPECT_EQ(helper_.Events(second), (std::vector<std::string>{"open", "sent SYNC", "received AUTH",
                                                      "sent AUTH_RESP", "peer_gone"}));
  auto received = helper_.Journal("received");
  // AUTH and REINIT on the first name, then AUTH on the second; the indices below follow that
  // order.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0]["authPid"], std::to_string(getpid()));
  EXPECT_EQ(received[0]["tokenAccepted"], true);
  EXPECT_EQ(received[1]["newPipeName"], second);
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  const std::string token = ihm::makeAuthToken(sentAt);
  ExpectNoToken({token}, "the log", AllLogText());
  ExpectNoToken({token}, "the journal", helper_.JournalText());
}

// Only the exact text "false" refuses; "False" and "0" are accepted. When both parts are false
// both warnings appear, because the first does not end the check.
TEST_F(InstallHelperInterfaceIntegration, AuthRespIsRefusedForAnExactFalseOrAMissingPart) {
  struct Case {
    const char* misbehave;
    bool ok;
    std::vector<std::string> lines;
  } cases[] = {
      {"eStatus=False,signStatus=true", true, {}},
      {"eStatus=0,signStatus=true", true, {}},
      {"eStatus=false,signStatus=true",
       false,
       {"Install Helper is not elevated", "Validation of AUTH_RESP pkt failed"}},
      {"eStatus=true,signStatus=false",
       false,
       {"Install Helper is not genuine", "Validation of AUTH_RESP pkt failed"}},
      {"eStatus=false,signStatus=false",
       false,
       {"Install Helper is not elevated", "Install Helper is not genuine",
        "Validation of AUTH_RESP pkt failed"}},
      // A missing part or another id refuses without saying why.
      {"eStatus=true,no_signStatus", false, {"Validation of AUTH_RESP pkt failed"}},
      {"no_eStatus,signStatus=false", false, {"Validation of AUTH_RESP pkt failed"}},
      {"eStatus=true,signStatus=true,resp_msg_id=AUTH", false,
       {"Validation of AUTH_RESP pkt failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.misbehave);
    ClearLog();
    // Set before the start, so that the new process finds it from its first message on.
    root_.Set("fake.install_helper.misbehave", c.misbehave);
    const std::string name = NewName();
    pid_t pid = helper_.Start(name);
    {
      InstallHelperInterface ui;
      EXPECT_EQ(ui.handshakeWithInstallHelper(name), c.ok);
      // The channel stays open after an accepted reply and is closed after a refused one. In the
      // accepted cases the end of this block closes it, without which the helper would still have
      // its peer during the wait below.
      EXPECT_EQ(InstallHelperInterfaceProbe(ui).channelOpen(), c.ok);
      EXPECT_EQ(Lines(), c.lines);
    }
    // Its peer went away.
    EXPECT_EQ(helper_.WaitForExit(pid, 10s), 0);
  }
}

// Goes through the handshake from front to back: the open, the content of SYNC, its arrival and
// the answer to AUTH. The exact list of lines shows that nothing after the failing step ran.
TEST_F(InstallHelperInterfaceIntegration, EachFailingStepOfTheHandshakeSaysWhichAndCloses) {
  struct Case {
    const char* what;
    const char* misbehave;  // null: no helper at all
    int64_t clockShiftMinutes;
    std::vector<std::string> lines;
  } cases[] = {
      {"no helper opens the other end", nullptr, 0, {"Problem initializing Communication Channel."}},
      {"the first message is not SYNC", "sync_msg_id=AUTH_RESP", 0, {"Validation of SYNC pkt failed!"}},
      {"no SYNC in time", "no_sync", 0, {"time out in reading from pipe", "Did not receive SYNC pkt."}},
      // The helper refuses a stale token by closing the channel.
      {"a stale token", "", -5, {"Validation of AUTH_RESP pkt failed"}},
  };
  std::vector<pid_t> started;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLog();
    const std::string name = NewName();
    // Only the wait a case is about is short, so a slow start cannot fail another.
    root_.Set("install_helper.open_wait_ms", c.misbehave ? "20000" : "100");
    // Two expected lines mark the case without SYNC, the only one whose wait has to run out: 100
    // ms, or ten cycles. Another case with two lines would get the short wait too.
    root_.Set("install_helper.sync_wait_ms", c.lines.size() == 2 ? "100" : "20000");
    if (c.misbehave) {
      root_.Set("fake.install_helper.misbehave", c.misbehave);
      started.push_back(helper_.Start(name));
    }
    InstallHelperInterface ui;
    const auto shift = std::chrono::minutes(c.clockShiftMinutes);
    // Shifting by -5 minutes gives a token too old for the helper. The line expected for it is
    // logged only after readMessage returned true, so the helper's closing reaches the interface
    // as a message that fails validation, not as a read error.
    ui.setClock([shift] { return SystemClock::now() + shift; });
    EXPECT_FALSE(ui.handshakeWithInstallHelper(name));
    EXPECT_FALSE(InstallHelperInterfaceProbe(ui).channelOpen());
    EXPECT_EQ(Lines(), c.lines);
  }
  // The closed channels reach the helpers, which end.
  for (pid_t pid : started) EXPECT_EQ(helper_.WaitForExit(pid, 20s), 0) << pid;
}

// The helper takes a token from the minute before its own but none from the minute after. At
// 14:06:59.9 the installer makes the token of 14:06, which a helper at 14:07:00.1 accepts; with
// the two times swapped, the token of 14:07 is refused at 14:06:59.9.
TEST_F(InstallHelperInterfaceIntegration, TheTokenIsTheHelpersOwnJustAcrossAMinuteBoundary) {
  struct Case {
    int64_t installerMs, helperMs;
    bool ok;
  } cases[] = {
      {kMinute - 100, kMinute + 100, true},   // sent before the boundary, judged after it
      {kMinute + 100, kMinute - 100, false},  // a minute the helper has not reached
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installerMs);
    // Gives the fake a fixed time, so the outcome does not hang on when the test runs.
    root_.Set("fake.install_helper.now_ms", std::to_string(c.helperMs));
    const std::string name = NewName();
    pid_t pid = helper_.Start(name);
    {
      InstallHelperInterface ui;
      ui.setClock([&c] { return At(c.installerMs); });
      EXPECT_EQ(ui.handshakeWithInstallHelper(name), c.ok);
    }
    // Waiting here, before the next case starts, keeps the journal in case order, which
    // received[0] and received[1] below rely on.
    EXPECT_EQ(helper_.WaitForExit(pid, 10s), 0);
    ExpectNoToken({ihm::makeAuthToken(At(c.installerMs))}, "the log", AllLogText());
  }
  auto received = helper_.Journal("received");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["tokenAccepted"], true);
  EXPECT_EQ(received[1]["tokenAccepted"], false);
  ExpectNoToken({ihm::makeAuthToken(At(kMinute - 100)), ihm::makeAuthToken(At(kMinute + 100))},
                "the journal", helper_.JournalText());
}

// Helpers placed as root places them: root's alone, signed by the maker.
class InstallHelperLaunchIntegration : public InstallHelperInterfaceTest {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so placed_ is not used while it is still null.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the helper must be root's alone";
    placed_ = std::make_unique<core_test::PlacedInstallHelpers>(root_);
    beside_ = placed_->beside();
    shared_ = placed_->shared();
  }

  void Place(const std::string& path, const std::string& identity) { placed_->Place(path, identity); }
  void Clear() { placed_->Clear(); }
  void Finish(const std::string& reinitName) { core_test::PlacedInstallHelpers::Finish(reinitName); }
  void WaitHelpersGone() {
    // Launched helpers are reaped in the background by the interface, so the test waits for them
    // to be gone and asks for no exit status.
    for (pid_t pid : helper_.Helpers()) EXPECT_TRUE(helper_.WaitGone(pid, 20s)) << pid;
  }
  std::unique_ptr<core_test::PlacedInstallHelpers> placed_;
  std::string beside_, shared_;
};

TEST_F(InstallHelperLaunchIntegration, TheHelperBesideTheBundlesParentWinsThenTheSharedOne) {
  // Stands in when the test user has no account here. Root can chown to a number without an
  // account, and anything but 0 makes the file not root's.
  uid_t user = 4242;
  platform::UserInfo info;
  if (platform::UserByName(testing_support::TestUserName(), &info)) user = info.uid;
  const std::string notUsed = "Install Helper at path '" + beside_ + "' is not used: ";
  // What is done to the file beside the bundle's parent. kGroupWritable, kUserOwned and
  // kUserFolder begin as a properly signed copy, so that ownership or mode is the only thing left
  // to refuse.
  enum Beside { kNone, kGood, kUnsigned, kOtherMaker, kUntrusted, kGroupWritable, kUserOwned,
                kUserFolder, kLink };
  struct Case {
    const char* what;
    Beside beside;
    bool shared;
    std::string used;  // empty: none
    std::vector<std::string> warnings;
  } cases[] = {
      {"only beside the bundle's parent", kGood, false, beside_, {}},
      {"only in the shared folder", kNone, true, shared_, {}},
      {"in both places", kGood, true, beside_, {}},
      {"in neither", kNone, false, "",
       {"Install Helper does not exists at path '" + shared_ + "'"}},
      {"unsigned", kUnsigned, true, shared_, {notUsed + "it has no valid code signature"}},
      {"signed by another organisation", kOtherMaker, true, shared_,
       {notUsed + "it is not signed by the maker"}},
      {"signed under an untrusted root", kUntrusted, true, shared_,
       {notUsed + "it has no valid code signature"}},
      {"group-writable", kGroupWritable, true, shared_,
       {notUsed + "it or a folder above it is not root's alone to write"}},
      {"owned by a user", kUserOwned, true, shared_,
       {notUsed + "it or a folder above it is not root's alone to write"}},
      {"in a folder a user owns", kUserFolder, true, shared_,
       {notUsed + "it or a folder above it is not root's alone to write"}},
      {"a link to the shared one", kLink, true, shared_,
       {notUsed + "a symbolic link is on its path"}},
      {"refused, and none in the shared folder", kUnsigned, false, "",
       {notUsed + "it has no valid code signature",
        "Install Helper does not exists at path '" + shared_ + "'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    ClearLog();
    // Placed first, so the link made in the kLink case points at a file that would itself pass;
    // only the link can be the reason for refusal.
    if (c.shared) Place(shared_, placed_->chain().makerIdentity());
    switch (c.beside) {
      case kNone:
        break;
      case kLink:
        // Place makes the folders in the other cases; here it is not called for this path.
        ASSERT_TRUE(platform::MakeFoldersNoFollow(beside_.substr(0, beside_.rfind('/')), 0755, 0, 0));
        ASSERT_EQ(symlink(shared_.c_str(), beside_.c_str()), 0);
        break;
      case kUnsigned:
        Place(beside_, "");
        break;
      case kOtherMaker:
        Place(beside_, placed_->chain().otherIdentity());
        break;
      case kUntrusted:
        Place(beside_, placed_->chain().untrustedIdentity());
        break;
      default:
        Place(beside_, placed_->chain().makerIdentity());
        break;
    }
    // Must follow Place, which sets the mode to 0755.
    if (c.beside == kGroupWritable) chmod(beside_.c_str(), 0775);
    if (c.beside == kUserOwned) {
      ASSERT_EQ(chown(beside_.c_str(), user, 0), 0);
    }
    if (c.beside == kUserFolder) {
      ASSERT_EQ(chown(beside_.substr(0, beside_.rfind('/')).c_str(), user, 0), 0);
    }

    const std::string reinitName = NewName();
    InstallHelperInterface child;
    EXPECT_EQ(child.launchInstallHelper(reinitName), !c.used.empty());
    EXPECT_EQ(child.isConnected(), !c.used.empty());
    EXPECT_EQ(Lines(), c.warnings);
    if (!c.used.empty()) {
      // At info level the path line comes last, because a refusal is logged before the next
      // candidate is opened.
      std::vector<std::string> lines = c.warnings;
      lines.push_back("Install Helper Path is " + c.used);
      EXPECT_EQ(Lines(tesk::kLogInfo), lines);
      // The launched helper now waits under reinitName. A handshake there, then closing, lets it
      // end; otherwise WaitHelpersGone would run into its limit.
      Finish(reinitName);
    }
  }
  WaitHelpersGone();
}

// The road as it runs for a user: root (the elevated child) launches both
// helpers and moves them to the names the UI process chose; the UI process,
// the test user, handshakes with the second under its name, then moves it on.
TEST_F(InstallHelperLaunchIntegration, BothHalvesOfTheRoad) {
  const std::string user = testing_support::TestUserName();
  if (user.empty()) GTEST_SKIP() << "needs KIV_TEST_USER";
  root_.Set("console_user", user);
  Place(shared_, placed_->chain().makerIdentity());
  const std::string firstName = NewName(), secondName = NewName(), hubName = NewName();

  InstallHelperInterface child;
  EXPECT_FALSE(child.isConnected());
  ASSERT_TRUE(child.launchInstallHelper(firstName));
  // The second launch works on the same object because the first one closed its channel at the
  // end.
  ASSERT_TRUE(child.launchInstallHelper(secondName));
  EXPECT_TRUE(child.isConnected());
  std::vector<pid_t> helpers = helper_.Helpers();
  // helpers[1] is compared below with the process that served secondName, so the list has to be in
  // order of launch.
  ASSERT_EQ(helpers.size(), 2u);

  const std::string uiLog = root_.Path("/tmp/ui.log");
  // A separate process under another user, so the AUTH it sends carries its own process id and not
  // the test's.
  pid_t ui = testing_support::StartAsUser(
      KIV_INSTALL_HELPER_PROBE, {"--handshake=" + secondName, "--reinit=" + hubName, "--log=" + uiLog});
  ASSERT_GT(ui, 0);
  int status = -1;
  ASSERT_TRUE(platform::WaitChild(ui, &status));
  EXPECT_EQ(status, 0) << testing_support::ReadFile(uiLog);

  // Each waits where it was sent: the first under its name, the second
  // under the hub application's.
  Finish(firstName);
  // Succeeds only if the REINIT from the UI process really moved the second helper to this name.
  Finish(hubName);
  WaitHelpersGone();
  // One for each helper, from the two Finish calls. Channels closed after a REINIT leave no such
  // entry.
  EXPECT_EQ(helper_.Journal("peer_gone").size(), 2u);

  // The second helper served the UI process under its REINIT name, as root.
  EXPECT_EQ(helper_.Events(secondName), (std::vector<std::string>{"open", "sent SYNC", "received AUTH",
                                                          "sent AUTH_RESP", "received REINIT"}));
  for (const auto& e : helper_.Journal()) {
    if (e.value("pipeName", "") != secondName) continue;
    EXPECT_EQ(e["pid"], helpers[1]);
    // Not every entry has a text here, and get<std::string>() would throw on one that has none.
    const std::string id = e["msgId"].is_string() ? e["msgId"].get<std::string>() : "";
    if (id == "AUTH") {
      EXPECT_EQ(e["authPid"], std::to_string(ui));
    } else if (id == "AUTH_RESP") {
      EXPECT_EQ(e["eStatus"], "true");
    } else if (id == "REINIT") {
      EXPECT_EQ(e["newPipeName"], hubName);
    }
  }

  // This run uses the real clock in two processes, so a range of tokens is searched for. It covers
  // those made up to three minutes before this point.
  const auto tokens = TokensAroundNow();
  ExpectNoToken(tokens, "the UI log", testing_support::ReadFile(uiLog));
  ExpectNoToken(tokens, "the log", AllLogText());
  ExpectNoToken(tokens, "the journal", helper_.JournalText());
}

}  // namespace
