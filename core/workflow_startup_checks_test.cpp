// The start-up checks: the cross-process locks against other processes that
// hold them, the case-sensitivity of the boot volume and the user folder,
// and the proxy credentials remembered in the preference store.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/entry_test_support.h"
#include "core/gateway_messages.h"
#include "core/message_gateway.h"
#include "core/nev_lun_wrapper.h"
#include "core/volume_case_sensitivity.h"
#include "core/workflow_locks.h"
#include "core/workflow_test_support.h"
#include "platform/child_process.h"
#include "platform/users.h"
#include "services/tlm_test_support.h"
#include "testing/fake_services.h"
#include "util/command_line_parser.h"
#include "util/communication_bridge.h"
#include "util/inter_process_lock.h"
#include "util/path_utils.h"

namespace {

using core_test::LockHolder;
using core_test::WorkflowWorld;
using Strings = std::vector<std::string>;

// Wires the manager's own lock and action methods into its operations table and starts it in
// WFState_AcquireLocks, so each runWorkflowStep() takes and probes real cross-process locks while
// LockHolder processes play the competing installers.
class WorkflowLocksIntegration : public ::testing::Test {
 protected:
  WorkflowLocksIntegration() {
    WorkflowOperations& ops = wf().operations();
    ops.handleCurrentUIAction = [this] { return wf().handleCurrentUIAction(); };
    ops.acquireWorkflowLocks = [this] { return wf().acquireWorkflowLocks(); };
    wf().setState(WFState_AcquireLocks);
  }
  // A successful acquire keeps both lock objects, as at the end of the retry test. They are
  // dropped here, while world is still alive, because a lock left held would make the next test
  // fail to acquire it.
  ~WorkflowLocksIntegration() override { probe.dropStartupLocks(); }

  WorkflowManager& wf() { return *world.workflow; }
  // Level 50 is where the logError lines of the workflow arrive; the "acquired" lines are read at
  // level 30, so they don't show up here.
  Strings Errors() { return world.context.Messages(50, "WorkflowManager"); }

  WorkflowWorld world;
  // Declared after world because its initializer dereferences world.workflow; members are built in
  // declaration order.
  WorkflowManagerProbe probe{*world.workflow};
};

// Each row makes acquireWorkflowLocks() stop at a different point. The last row fixes the order of
// the answers: with both older installers running, the MOSS test comes first, so the result is 81
// and not recoverable, although KOR alone gives 82 and recoverable.
TEST_F(WorkflowLocksIntegration, EachLockHeldElsewhereGivesItsErrorAndLeavesNoLockBehind) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, int32_t>> held;  // kind, number
    const char* logLine;
    int32_t errorCode;
    uint8_t recoverable;
  } cases[] = {
      {"another bootstrapper", {{"simple", kBootstrapperLockId}}, "Failed to acquire Bootstrapper Lock", 81, 0},
      {"the NEV lock", {{"counting", kNevLockId}}, "Failed to acquire NEV Lock", 81, 0},
      {"the older framework", {{"simple", kMossWorkflowLockId}}, "MOSS workflow is going on", 81, 0},
      {"the older manager", {{"counting", kKorWorkflowLockId}}, "KOR workflow is going on", 82, 1},
      {"both older installers",
       {{"simple", kMossWorkflowLockId}, {"counting", kKorWorkflowLockId}},
       "MOSS workflow is going on",
       81,
       0},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<LockHolder>> holders;
    for (const auto& [kind, number] : c.held) {
      // The holder must open the counting lock with the same initial value the workflow uses:
      // kKorWorkflowLockInitialValue for the KOR probe, 1 for the NEV lock.
      int32_t initial = number == kKorWorkflowLockId ? kKorWorkflowLockInitialValue : 1;
      holders.push_back(std::make_unique<LockHolder>(kind, number, initial));
      // Without a lock really held elsewhere the step would succeed and the case would prove
      // nothing, so the test stops here with the holder's own answer.
      ASSERT_TRUE(holders.back()->held()) << c.what << ": " << holders.back()->answer();
    }
    // The log keeps growing over the cases, so only lines added after this count are compared.
    // Each case adds exactly one error line, so the third case starts at 2 and looks at the third
    // line alone.
    const size_t errorsBefore = Errors().size();
    // The previous case ended with UIAction_AlertPending, and a step does nothing while an alert
    // is up. Clearing the action lets this case's step run.
    wf().updateUiState([](WorkflowUIState& r) { r.uiAction = UIAction_None; });
    wf().runWorkflowStep();

    WorkflowUIState r = wf().uiStateSnapshot();
    // A failure sets the error but never moves the state, which is what makes a later retry run
    // the same step again.
    EXPECT_EQ(r.state, WFState_AcquireLocks) << c.what;
    EXPECT_EQ(r.errorCode, c.errorCode) << c.what;
    EXPECT_EQ(r.recoverable, c.recoverable) << c.what;
    EXPECT_EQ(r.uiAction, UIAction_AlertPending) << c.what;
    Strings errors = Errors();
    EXPECT_EQ(Strings(errors.begin() + static_cast<long>(errorsBefore), errors.end()), Strings{c.logLine})
        << c.what;
    // Whichever lock or probe failed, dropLocks() must have cleared both pointers, including the
    // lock object whose TryAcquire() was refused.
    EXPECT_FALSE(probe.hasStartupLocks()) << c.what;
    // Nothing of ours is still held: another process gets both locks.
    bool bootstrapperHeldElsewhere = c.errorCode == 81 && std::string(c.logLine).find("Bootstrapper") != std::string::npos;
    // In the NEV, MOSS and KOR cases the workflow had already taken the bootstrapper lock before
    // it failed, so finding it free proves the release. Only in the first case does the holder
    // still have it.
    EXPECT_EQ(isSimpleLockHeld(kBootstrapperLockId), bootstrapperHeldElsewhere) << c.what;
    bool nevHeldElsewhere = std::string(c.logLine).find("NEV") != std::string::npos;
    // In the MOSS and KOR cases the NEV lock was acquired before the probes, so it too must be
    // free again; it may be busy only where the holder has it.
    EXPECT_EQ(isInterProcessLockBusy(kNevLockId), nevHeldElsewhere) << c.what;
  }
}

// Follows one recoverable failure through to success: KOR busy gives 82, the pending alert blocks
// the next step, and a retry after the holder has ended takes both locks anew.
TEST_F(WorkflowLocksIntegration, TheRecoverableWaitIsRetriedAfterTheOlderManagerEnded) {
  auto manager = std::make_unique<LockHolder>("counting", kKorWorkflowLockId, kKorWorkflowLockInitialValue);
  ASSERT_TRUE(manager->held());
  wf().runWorkflowStep();
  ASSERT_EQ(wf().uiStateSnapshot().errorCode, 82);
  wf().runWorkflowStep();
  EXPECT_EQ(wf().getState(), WFState_AcquireLocks) << "nothing runs while the alert is up";

  manager->End();
  // The retry action replaces the pending alert; ending the other process alone would not let the
  // step run again.
  wf().setCurrentUIAction(UIAction_Retry);
  wf().runWorkflowStep();
  EXPECT_EQ(wf().getState(), WFState_CheckCaseSensitivity);
  // Both locks were taken before each probe; the second time they stay.
  EXPECT_EQ(world.context.Messages(30, "WorkflowManager"),
            (Strings{"Bootstrapper Lock acquired", "NEV Lock acquired", "Bootstrapper Lock acquired",
                     "NEV Lock acquired"}));
  // On success nothing is dropped: the manager goes on owning both lock objects after the step has
  // returned.
  EXPECT_TRUE(probe.hasStartupLocks());
  // Held against every other process: a second bootstrapper stops here.
  LockHolder second("simple", kBootstrapperLockId);
  // The holder's answer is compared whole, newline included. "busy" means that the other process
  // really tried the lock and was refused.
  EXPECT_EQ(second.answer(), "busy\n");
  LockHolder nev("counting", kNevLockId);
  EXPECT_EQ(nev.answer(), "busy\n");
}

// The boot volume and the user folder (special folder 22, in the console
// user's home below the root, so on the boot volume).
class CaseSensitiveVolumesTest : public ::testing::Test {
 protected:
  WorkflowManager& wf() { return *world.workflow; }
  // Resolves the same folder number that checkCaseSensitiveVolumes() uses, so creating this path
  // makes the check's second query succeed.
  std::string UserFolder() {
    std::string folder;
    PathUtils::GetSpecialFolderPath(22, folder);
    return folder;
  }

  // The name given here is the one the "volume.Boot HD.case_sensitive" settings refer to.
  WorkflowWorld world{{{"system_volume_name", "Boot HD"}}};
};

// The check refuses only when both queries succeed and at least one reports a case-sensitive
// volume. With folder 22 missing its query fails, so even a marked boot volume passes.
TEST_F(CaseSensitiveVolumesTest, AMarkedBootVolumeIsRefusedOnlyWhenTheUserFolderExists) {
  EXPECT_TRUE(wf().checkCaseSensitiveVolumes()) << "the Part's case: folder 22 missing";
  world.root.Set("volume.Boot HD.case_sensitive", "true");
  EXPECT_TRUE(wf().checkCaseSensitiveVolumes()) << "folder 22 still missing";
  EXPECT_TRUE(world.mediator.names().empty());

  // From here both places can be queried, and both lie on the marked boot volume. The root is
  // tested first when the message is chosen, so the text speaks of the drive and not of the user
  // folder.
  ASSERT_TRUE(std::filesystem::create_directories(UserFolder()));
  EXPECT_FALSE(wf().checkCaseSensitiveVolumes());
  WorkflowUIState r = wf().uiStateSnapshot();
  // This 22 is the error code of VEK_STATUS_CASE_SENSITIVE_VOLUME and has nothing to do with
  // special folder 22.
  EXPECT_EQ(r.errorCode, 22);
  EXPECT_EQ(r.recoverable, 0);
  EXPECT_EQ(world.context.Messages(50, "WorkflowManager"), Strings{"Drive is Case sensitive. Cannot Install."});
  EXPECT_EQ(world.mediator.names(), Strings{"showErrorAlert"});

  // Only the boot volume holds the two places; another volume's mark does
  // not count.
  ASSERT_TRUE(std::filesystem::create_directories(world.root.Path("/Volumes/Other")));
  world.root.Set("volume.Boot HD.case_sensitive", "false");
  world.root.Set("volume.Other.case_sensitive", "true");
  EXPECT_TRUE(wf().checkCaseSensitiveVolumes());
}

// Calls getVolumeCaseSensitivity() directly. The Data folder takes Data's mark, while the root and
// "/Volumes" itself still belong to the boot volume; a missing or empty path gets no answer.
TEST_F(CaseSensitiveVolumesTest, APathTakesTheAttributeOfTheVolumeThatHoldsIt) {
  ASSERT_TRUE(std::filesystem::create_directories(world.root.Path("/Volumes/Data/Apps")));
  const struct {
    const char* bootMark;
    const char* dataMark;
    std::string path;
    bool answers;
    bool sensitive;
  } cases[] = {
      {"true", "", world.root.Path("/Volumes/Data/Apps"), true, false},
      {"", "true", world.root.Path("/Volumes/Data/Apps"), true, true},
      {"", "true", world.root.root(), true, false},
      {"true", "", world.root.Path("/Volumes"), true, true},
      {"true", "true", world.root.Path("/Volumes/Data/missing"), false, false},
      {"true", "true", "", false, false},
  };
  for (const auto& c : cases) {
    // Both marks are written for every case, since a mark set by an earlier case would otherwise
    // stay in force.
    world.root.Set("volume.Boot HD.case_sensitive", c.bootMark);
    world.root.Set("volume.Data.case_sensitive", c.dataMark);
    // Each query runs with the flag starting false and then true. With one start value alone, a
    // flag left untouched could look like a correct answer.
    for (bool start : {false, true}) {
      bool sensitive = start;
      EXPECT_EQ(getVolumeCaseSensitivity(c.path, sensitive), c.answers) << c.path;
      // A failed query leaves the flag as it was.
      EXPECT_EQ(sensitive, c.answers ? c.sensitive : start) << c.path;
    }
  }
}

// The wrapper over the preference store, in the default database of the
// user the process runs as, below the root.
class ProxyCredentialStoreTest : public ::testing::Test {
 protected:
  std::string StoreFolder() { return platform::OwnHomeFolder() + "/Library/Application Support/Zentu/Tesk"; }
  WorkflowWorld world;
};

// Uses a new wrapper for each stage, so what is read must have come from the store and not from an
// object's memory.
TEST_F(ProxyCredentialStoreTest, PairsGoInAndComeOutAndAMissingPasswordLeavesOnlyTheName) {
  {
    NEVLUNWRAPPER store;
    ASSERT_TRUE(store.LUNCreateLibRef());
    EXPECT_TRUE(store.setProxyCredentials("CORP\\alice", "p&ss word"));
    EXPECT_TRUE(store.LUNFreeLibRef());
    EXPECT_TRUE(store.LUNFreeLibRef()) << "a second close does nothing";
  }
  {
    NEVLUNWRAPPER store;
    ASSERT_TRUE(store.LUNCreateLibRef());
    std::string user, password;
    EXPECT_TRUE(store.getProxyCredentials(user, password));
    EXPECT_EQ(user, "CORP\\alice");
    EXPECT_EQ(password, "p&ss word");
    // An empty password is a value like any other.
    EXPECT_TRUE(store.setProxyCredentials("bob", ""));
    // The stale text shows that a stored empty password overwrites the caller's string; if it were
    // treated as missing, "stale" would remain.
    password = "stale";
    EXPECT_TRUE(store.getProxyCredentials(user, password));
    EXPECT_EQ(user, "bob");
    EXPECT_EQ(password, "");
    // Domain, subdomain and key must not be empty.
    EXPECT_FALSE(store.LUNSetValueForKey("Tesk", "", "k", "v"));
    EXPECT_FALSE(store.LUNGetValueForKey("Tesk", "ProxyCredentials", "", user));
  }
  // Starts again from an empty store so the password of the earlier pairs is gone. The wrappers
  // that used the file have already left their scopes.
  std::filesystem::remove(StoreFolder() + "/lun.db");
  NEVLUNWRAPPER store;
  ASSERT_TRUE(store.LUNCreateLibRef());
  // Writes the user name key alone, which setProxyCredentials() cannot be used for because it
  // takes a pair.
  ASSERT_TRUE(store.LUNSetValueForKey(NEVLUNWRAPPER::kDomain, NEVLUNWRAPPER::kSubDomain,
                                      NEVLUNWRAPPER::kUserNameKey, "carol"));
  std::string user, password = "kept";
  // False doesn't mean that nothing was read: the name is already replaced while the password
  // keeps the caller's text. loadStoredProxyCredentials() ignores this result, so a stored "carol"
  // would be joined with the password the context had before.
  EXPECT_FALSE(store.getProxyCredentials(user, password));
  EXPECT_EQ(user, "carol");
  EXPECT_EQ(password, "kept");
}

TEST_F(ProxyCredentialStoreTest, AStoreThatCannotOpenMakesBothOperationsFalse) {
  // A plain file at the folder's path keeps the store's directory from being created, so the open
  // fails without any change to permissions.
  testing_support::WriteFile(StoreFolder(), "a file where the store's folder belongs");
  NEVLUNWRAPPER store;
  EXPECT_FALSE(store.LUNCreateLibRef());
  EXPECT_TRUE(world.context.Messages(30, "NEVLUNWRAPPER") == Strings{"Failed in LUN create lib ref"});
  std::string user = "u", password = "p";
  EXPECT_FALSE(store.setProxyCredentials("x", "y"));
  EXPECT_FALSE(store.getProxyCredentials(user, password));
  // With no open store the outputs must stay as they were; loadStoredProxyCredentials() relies on
  // this to keep the context's pair.
  EXPECT_EQ(user, "u");
  EXPECT_EQ(password, "p");
  EXPECT_TRUE(store.LUNFreeLibRef());
  // The workflow goes on: nothing is loaded, the receivers get empty texts.
  world.workflow->loadStoredProxyCredentials();
  // The load ignores the failed open and still hands on the context's pair, here two empty texts,
  // so receivers are called exactly once either way.
  EXPECT_EQ(world.mediator.calls(), Strings{"setProxyCredentials(,)"});
}

// Takes one pair through store and load, and checks the context, the mediator and the gateway as
// separate receivers.
TEST_F(ProxyCredentialStoreTest, TheWorkflowStoresThePairAndTheNextLoadHandsItToEveryReceiver) {
  WorkflowManager& wf = *world.workflow;
  wf.loadStoredProxyCredentials();
  EXPECT_EQ(world.mediator.calls(), Strings{"setProxyCredentials(,)"}) << "nothing stored: empty texts";
  EXPECT_EQ(world.gateway.proxyDataSends(), 1);

  world.app()->setProxyCredentials("pxuser-7731", "pxpass-9902");
  wf.storeProxyCredentials();
  // Empties the context so that the values found after the next load can only have come from the
  // store.
  world.app()->setProxyCredentials("", "");
  world.mediator.clear();
  wf.loadStoredProxyCredentials();
  std::string user, password;
  world.app()->getProxyCredentials(user, password);
  EXPECT_EQ(user, "pxuser-7731");
  EXPECT_EQ(password, "pxpass-9902");
  EXPECT_EQ(world.mediator.calls(), Strings{"setProxyCredentials(pxuser-7731,pxpass-9902)"});
  // Unlike the mediator's list, the gateway's count was not cleared, so the second load brings it
  // from 1 to 2.
  EXPECT_EQ(world.gateway.proxyDataSends(), 2);

  // Neither value in the clear anywhere below the root (logs, the store).
  for (const auto& line : world.context.log->lines) {
    EXPECT_EQ(line.message.find("pxuser-7731"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("pxpass-9902"), std::string::npos) << line.message;
  }
  // Walks every regular file below the test root, which takes in the preference store, and
  // searches its raw bytes for both values.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(world.root.root())) {
    if (!entry.is_regular_file()) continue;
    std::string content = testing_support::ReadFile(entry.path().string());
    EXPECT_EQ(content.find("pxuser-7731"), std::string::npos) << entry.path();
    EXPECT_EQ(content.find("pxpass-9902"), std::string::npos) << entry.path();
  }
}

// The analytics wrapper gets the stored pair too: its events pass a proxy
// that wants it.
TEST(StoredProxyCredentialsIntegration, TheAnalyticsWrapperPostsThroughAProxyWithTheStoredPair) {
  WorkflowWorld world;
  testing_support::FakeServices services(world.root.dir() + "/services");
  // The fake proxy demands exactly alice and right, so an event can reach the event route only if
  // the wrapper has been given that pair.
  services.SetScenario(std::string(R"({"proxy":{"auth":"basic","user":"alice","password":"right"},"routes":[)") +
                       core_test::kEventRoute + "]}");
  world.root.Set("tlm.host.default", "127.0.0.1:" + std::to_string(services.Port("https")));
  world.root.Set("proxy", services.Url("proxy"));
  world.app()->setProxyCredentials("alice", "right");
  world.workflow->storeProxyCredentials();
  // Clears the context's pair before the load, which leaves the store as the only source for what
  // the analytics wrapper receives.
  world.app()->setProxyCredentials("", "");

  world.workflow->loadStoredProxyCredentials();
  TLMWrapper::getInstance()->sendServiceEvent("nev-proxy-check");
  TLMWrapper::resetForTesting();
  auto bodies = WorkflowWorld::PostedBodies(services);
  // One posted body means the event got past the proxy's login; with a missing or wrong pair it
  // would have been turned away.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(tlm_test::ParsePosted(bodies[0]).Param("eventType"), "nev-proxy-check");
}

// One run of the UI process on the same machine: a fresh context, the real
// gateway (its child launched through the platform's fallback, here a tool
// that does nothing) and the test as the child on the channel's other end.
class UiProcessRun {
 public:
  UiProcessRun() {
    TLMWrapper::resetForTesting();
    context_ = std::make_unique<core_test::ContextWithLog>();
    ApplicationContext* app = context_->context;
    // The context gets raw pointers to this object's members and doesn't own them; the destructor
    // sets them back to null before it lets the context go.
    app->viewMediator = &mediator;
    app->workflowManager = &workflow;
    app->isAdmin = false;
    app->isChild = false;
    CommandLineParser options;
    const char* argv[] = {"Install"};
    options.parse(1, argv);
    // A constructor can't return the outcome, so it is kept here and ChildConnects() reports it as
    // false.
    started_ = gateway_->InitMessageGateway(options);
    workflow.setGateway(gateway_.get());
  }
  ~UiProcessRun() {
    // As the context's teardown: the quit flag, then the gateway.
    ApplicationContext* app = context_->context;
    app->quitRequested = true;
    // The workflow holds a plain pointer to the gateway, so it is cleared before the gateway is
    // destroyed.
    workflow.setGateway(nullptr);
    gateway_.reset();
    child_.reset();
    TLMWrapper::resetForTesting();
    app->workflowManager = nullptr;
    app->viewMediator = nullptr;
    context_.reset();
  }

  // The child connects before anything is sent: a send is not retried.
  bool ChildConnects() {
    if (!started_) return false;
    child_ = std::make_unique<CommunicationBridge>();
    // Opening the channel from the child's end is not enough: a packet sent before the gateway has
    // noticed the connection would be lost, so this also waits for isConnected().
    return child_->initCommBridge(3, gateway_->getPipeName(), true, 20000) == 0 &&
           core_test::WaitFor([&] { return gateway_->isConnected(); });
  }
  // The next packet the child reads, of the given type (others skipped).
  bool ChildReads(uint32_t type, CommunicationBridge::CBPacket& packet) {
    // Packets of other types are consumed while waiting and can't be read later, so a test must
    // ask for types in the order they were sent.
    return core_test::WaitFor([&] { return child_->readPacket(packet) == 0 && packet.type == type; });
  }
  ApplicationContext* app() const { return context_->context; }

  core_test::RecordingMediator mediator;
  WorkflowManager workflow;

 private:
  std::unique_ptr<core_test::ContextWithLog> context_;
  std::unique_ptr<MessageGateway> gateway_ = std::make_unique<MessageGateway>();
  std::unique_ptr<CommunicationBridge> child_;
  bool started_ = false;
};

// Two runs share one test root but no objects, so the pair can reach the second run's child only
// through the preference store.
TEST(StoredProxyCredentialsIntegration, APairRememberedInOneRunReachesTheChildInTheNext) {
  testing_support::TempRoot root(core_test::WorkflowSettings({{"gateway.channel_wait_ms", "20000"},
                                                              {"pipe_open_interval_ms", "10"},
                                                              {"elevation.authorization", "grant"},
                                                              {"helper.socket", "/nonexistent/helper.sock"},
                                                              {"tool.pkexec", "/bin/true"}}));
  auto proxyOfPacket = [](UiProcessRun& run) {
    CommunicationBridge::CBPacket packet;
    EXPECT_TRUE(run.ChildReads(CB_PktID_ProxyData, packet)) << "no packet 7";
    // Starts from values the test never expects, with remember true. If decoding wrote nothing,
    // "unset" would show up and the later check for a false flag would fail.
    GatewayProxyData pair{"unset", "unset", true};
    decodeGatewayProxyData(packet.data, &pair);
    return pair;
  };
  {
    // The inner block ends the first run completely, context and gateway included, before the
    // second one is built.
    UiProcessRun first;
    ASSERT_TRUE(first.ChildConnects());
    first.workflow.setState(WFState_PrepareSystemInfo);
    first.workflow.runWorkflowStep();
    EXPECT_EQ(first.workflow.getState(), WFState_CheckNetwork);
    // Nothing stored yet: empty texts all the same.
    GatewayProxyData pair = proxyOfPacket(first);
    EXPECT_EQ(pair.userName, "");
    EXPECT_EQ(pair.password, "");
    EXPECT_EQ(first.mediator.proxyPairs(), (std::vector<core_test::ViewMessage>{{"", ""}}));

    // The user logs in to the proxy with "remember" and then signs in.
    first.app()->setProxyCredentials("CORP\\pxuser", "pw&<1>", true);
    first.workflow.setState(WFState_SignedIn);
    first.workflow.runWorkflowStep();
    EXPECT_EQ(first.workflow.getState(), WFState_Survey);
  }
  UiProcessRun next;
  ASSERT_TRUE(next.ChildConnects());
  // The second run does nothing but this one step; the credentials must be loaded and sent on by
  // it, without a new login.
  next.workflow.setState(WFState_PrepareSystemInfo);
  next.workflow.runWorkflowStep();
  GatewayProxyData pair = proxyOfPacket(next);
  EXPECT_EQ(pair.userName, "CORP\\pxuser");
  // The ampersand and angle brackets must come back unchanged from both the store and the packet's
  // encoding.
  EXPECT_EQ(pair.password, "pw&<1>");
  EXPECT_FALSE(pair.remember) << "the flag is the page's, not stored";
  EXPECT_EQ(next.mediator.proxyPairs(), (std::vector<core_test::ViewMessage>{{"CORP\\pxuser", "pw&<1>"}}));
}

}  // namespace
