/*
 * Drives a WorkflowManager through its states and compares the resulting state with what the
 * recording operations, mediator and gateway received. Most tests choose a process role, place the
 * manager in a state, set the answers of the operations and call runWorkflowStep by hand, so one
 * call is one tick. A few start the real thread or an async task and wait with a time limit. The
 * last fixture runs two managers in one process and joins their gateways, so a UI-state record
 * sent by one is applied to the other. The pending uiAction outlives a step, which is why tests
 * clear it before they step again.
 */
#include "core/workflow_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/workflow_test_support.h"
#include "testing/temp_root.h"
#include "util/json.h"
#include "util/json_utils.h"

namespace {

using core_test::RecordingGateway;
using core_test::RecordingMediator;
using core_test::RecordingOperations;
using core_test::WorkflowWorld;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

using core_test::Member;

using core_test::WaitFor;

class WorkflowManagerTest : public ::testing::Test {
 protected:
  // Dereferences the world's pointer at each call, so it must not be used once a test has reset
  // world.workflow.
  WorkflowManager& wf() { return *world.workflow; }
  RecordingOperations& ops() { return *world.ops; }
  int32_t state() { return wf().getState(); }

  // Both launch pauses are zero so that a step in WFState_LaunchProduct returns at once; the
  // launch-pause test overrides them case by case.
  WorkflowWorld world{{{"workflow.after_launch_wait_ms", "0"},
                       {"workflow.after_launch_wait_dawr_ms", "0"}}};
};

TEST_F(WorkflowManagerTest, StepsOutsideTheirProcessDoNothingAndLeaveTheActionPending) {
  // Each case pairs a state with a role that may not run it: the child gets the UI states, and a
  // process without administrator rights gets the administrator states. Both a working state and a
  // wait state are tried for each.
  const struct {
    const char* what;
    bool isAdmin, isChild;
    int32_t state;
  } cases[] = {
      {"UI-only state in the child", true, true, WFState_CheckNetwork},
      {"UI-only wait state in the child", true, true, WFState_WaitWelcome},
      {"administrator state without rights", false, false, WFState_DownloadApplicationsXml},
      {"administrator wait state without rights", false, false, WFState_WaitHubInstall},
  };
  for (const auto& c : cases) {
    world.setRole(c.isAdmin, c.isChild);
    wf().setState(c.state);
    // A pending Retry makes a wrongly run action check visible: it would appear among the calls or
    // change the action.
    wf().setCurrentUIAction(UIAction_Retry);
    ops().clear();
    wf().runWorkflowStep();
    EXPECT_EQ(ops().calls(), Strings{}) << c.what;
    EXPECT_EQ(wf().uiStateSnapshot().uiAction, UIAction_Retry) << c.what;
    EXPECT_EQ(state(), c.state) << c.what;
  }
  EXPECT_TRUE(world.gateway.records().empty()) << "a skipped step synchronises nothing";
}

TEST_F(WorkflowManagerTest, ActionCheckRunsInWaitStatesAndAStopSynchronises) {
  world.setRole(false, false);
  wf().setState(WFState_WaitWelcome);
  wf().runWorkflowStep();
  // A wait state still looks at the user's action, since that is how the user's answer gets the
  // workflow out of it. Nothing else is recorded for the tick.
  EXPECT_EQ(ops().calls(), Strings{"handleCurrentUIAction"}) << "the wait flag is tested after it";

  ops().clear();
  wf().setState(WFState_CheckNetwork);
  // A false answer ends the step before the state's own work, so CheckNetwork adds no operation
  // and the state stays.
  ops().setResult("handleCurrentUIAction", false);
  wf().runWorkflowStep();
  EXPECT_EQ(ops().calls(), Strings{"handleCurrentUIAction"});
  // Nothing clears the gateway between the two halves, so a count of one also proves that the wait
  // tick above sent no record.
  ASSERT_EQ(world.gateway.records().size(), 1u);
  EXPECT_EQ(world.gateway.records()[0].state, WFState_CheckNetwork);
}

TEST_F(WorkflowManagerTest, TheThreadTakesAnActionSetDuringAWaitStateAtItsNextTick) {
  world.setRole(true, false);
  world.app()->isTestWorkflow = true;
  // Raised on the workflow thread and read on the test's thread, hence atomic.
  std::atomic<int> retriesSeen{0};
  WorkflowManager& workflow = wf();
  // Takes the action as a real handler would: it tests for Retry and resets it inside one
  // updateUiState call, so one Retry is counted once however many ticks follow.
  ops().setAction("handleCurrentUIAction", [&] {
    workflow.updateUiState([&](WorkflowUIState& r) {
      if (r.uiAction == UIAction_Retry) {
        r.uiAction = UIAction_None;
        ++retriesSeen;
      }
    });
  });
  ASSERT_TRUE(wf().StartWorkflow());
  ASSERT_TRUE(WaitFor([&] { return !world.mediator.dataOf("showWelcomeScreen").empty(); }));
  // There is no further waiting here, so the manager must already be in the wait state when the
  // mediator is asked for the welcome screen.
  EXPECT_EQ(state(), WFState_WaitWelcome);
  EXPECT_EQ(world.mediator.dataOf("showWelcomeScreen"), Strings{""});

  wf().setCurrentUIAction(UIAction_Retry);
  EXPECT_TRUE(WaitFor([&] { return retriesSeen.load() == 1; }));

  // Starting while the thread runs answers true, like a first start.
  EXPECT_TRUE(wf().StartWorkflow());
  EXPECT_EQ(state(), WFState_WaitWelcome) << "a second start does not reset the state";
  world.app()->quitRequested = true;
  // The manager goes away inside the test body, while the counter and the reference that the
  // action captured still exist. From here on wf() has nothing to return.
  world.workflow.reset();
  // Two starts leave one message, so the second one created no further thread message.
  EXPECT_EQ(world.context.Messages(40, "WorkflowManager").size(), 1u);
  EXPECT_EQ(world.context.Messages(40, "WorkflowManager")[0].rfind("StartWorkflow: thread (", 0), 0u);
}

TEST_F(WorkflowManagerTest, StartWorkflowBeginsAtTheLocksOutsideTheTestWorkflow) {
  world.setRole(false, false);
  ops().setResult("acquireWorkflowLocks", false);
  ASSERT_TRUE(wf().StartWorkflow());
  // A refused lock leaves the state where it is, and the thread asks again at a later tick.
  // Waiting for the second call shows the retry, and the state check below then cannot pass merely
  // because the thread had not run yet.
  EXPECT_TRUE(WaitFor([&] { return ops().count("acquireWorkflowLocks") >= 2; }));
  EXPECT_EQ(state(), WFState_AcquireLocks);
}

TEST_F(WorkflowManagerTest, GatewayCheckStopsAParentWithoutItsChild) {
  world.setRole(false, false);
  world.gateway.setConnected(false);
  // One state before the main screen and the main screen itself: in both the missing child must
  // raise the alert without changing the state.
  for (int32_t s : {WFState_DecideSignIn, WFState_ShowMain}) {
    world.mediator.clear();
    wf().setState(s);
    // Starts each pass without an action left over from the alert of the pass before.
    wf().updateUiState([](WorkflowUIState& r) { r.uiAction = UIAction_None; });
    wf().runWorkflowStep();
    EXPECT_EQ(state(), s);
    auto alerts = world.mediator.dataOf("showErrorAlert");
    ASSERT_EQ(alerts.size(), 1u) << s;
    EXPECT_EQ(Member(alerts[0], "errorCode"), "P1");
    EXPECT_EQ(Member(alerts[0], "showRetry"), "false");
  }
  EXPECT_EQ(world.context.Messages(50, "WorkflowManager"),
            (Strings{"Error Case: In parent process and otherProcessNotActive",
                     "Error Case: In parent process and otherProcessNotActive"}));
  // The check comes before the first packet to the child, so a parent that is stopped here has
  // sent none.
  EXPECT_EQ(world.gateway.initPackets(), 0);

  world.setRole(true, false);  // no child by its role
  wf().updateUiState([](WorkflowUIState& r) { r.uiAction = UIAction_None; });
  // Same state and still no connection, but an administrator process that is not a child does the
  // work itself, so the step passes to the download.
  wf().setState(WFState_ShowMain);
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_DownloadApplicationsXml);
}

TEST_F(WorkflowManagerTest, OSVersionResultsPickAlertsOrMoveOn) {
  world.setRole(false, false);
  world.app()->minimumOSVersionRequired = "10.14";
  // Maps the answer of selectInstallableVersion to the alerts and the next state. Result 2 raises
  // two alerts within one step, in this order; 0 and 4 raise none and go on to the compatibility
  // script.
  const struct {
    int32_t result;
    Strings alertTypes;
    int32_t next;
  } cases[] = {
      {3, {"InitErrorIncompatibleInstallOlderVersion"}, WFState_CheckOSVersion},
      {2, {"InitErrorIncompatibleOS", "InitErrorIncompatibleOSCase2"}, WFState_CheckOSVersion},
      {1, {"InitErrorIncompatibleOS"}, WFState_CheckOSVersion},
      {0, {}, WFState_RunCompatibilityScript},
      {4, {}, WFState_RunCompatibilityScript},
  };
  for (const auto& c : cases) {
    world.mediator.clear();
    wf().updateUiState([](WorkflowUIState& r) { r.uiAction = UIAction_None; });
    // Set anew for each case, because the cases without an alert leave the state at the script.
    wf().setState(WFState_CheckOSVersion);
    ops().installableVersion = c.result;
    wf().runWorkflowStep();
    Strings types;
    for (const std::string& data : world.mediator.dataOf("showErrorAlert")) {
      types.push_back(Member(data, "errorType"));
      EXPECT_EQ(Member(data, "errorCode"), "P21");
    }
    EXPECT_EQ(types, c.alertTypes) << c.result;
    EXPECT_EQ(state(), c.next) << c.result;
  }
}

TEST_F(WorkflowManagerTest, CompatibilityScriptPassesOnOrRaisesItsAlert) {
  world.setRole(false, false);
  wf().setState(WFState_RunCompatibilityScript);
  // The failing check hands over its JSON and the warning flag. The JSON must reach the mediator
  // unchanged, and a warning makes the error recoverable.
  ops().setResult("runCompatibilityCheck", false);
  ops().compatibilityResult = R"({"status":"warn"})";
  ops().compatibilityWarning = true;
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_RunCompatibilityScript);
  EXPECT_EQ(world.mediator.dataOf("showCompatibilityErrorAlert"), Strings{R"({"status":"warn"})"});
  EXPECT_EQ(wf().uiStateSnapshot().recoverable, 1);

  // The state stayed at the script, so clearing the action is enough for the next step to run the
  // check again, this time with a passing answer.
  wf().updateUiState([](WorkflowUIState& r) { r.uiAction = UIAction_None; });
  ops().setResult("runCompatibilityCheck", true);
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_DecideSignIn);
}

TEST_F(WorkflowManagerTest, ThePrivacyNoticeIsShownOnlyWhenWantedAndNotYetAccepted) {
  world.setRole(false, false);
  // The notice is skipped when the config turns it off or when it was accepted before. The case
  // that shows it must stay last, because the screen is checked after the loop.
  const struct {
    const char* config;
    bool accepted;
    int32_t next;
    Strings shown;
  } cases[] = {
      {"<config><showPII>false</showPII></config>", false, WFState_ShowMain, {}},
      {"<config/>", true, WFState_ShowMain, {}},
      {"<config/>", false, WFState_WaitPii, {"showPiiScreen"}},
  };
  for (const auto& c : cases) {
    world.app()->config.initWithConfigXml(c.config);
    ops().setResult("isPiiNoticeShown", c.accepted);
    world.mediator.clear();
    wf().setState(WFState_PiiNotice);
    wf().runWorkflowStep();
    EXPECT_EQ(state(), c.next) << c.config << " accepted " << c.accepted;
    EXPECT_EQ(world.mediator.names(), c.shown) << c.config << " accepted " << c.accepted;
  }
  EXPECT_EQ(wf().uiStateSnapshot().screen, WorkflowScreen_Pii);
  // Three cases give two questions: the config is tested first, and with showPII false the stored
  // answer is not looked up.
  EXPECT_EQ(ops().count("isPiiNoticeShown"), 2) << "not asked when the notice is off";
}

TEST_F(WorkflowManagerTest, TestWorkflowParksAtThePrivacyNoticeAndNeverReachesTheChild) {
  world.setRole(true, false);
  world.app()->isTestWorkflow = true;
  wf().setState(WFState_DecideSignIn);
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_WaitWelcome);

  wf().setState(WFState_ShowMain);  // the test page's continue
  // More ticks than the road needs, so that a workflow which left the notice by itself would be
  // caught.
  for (int tick = 0; tick < 3; ++tick) wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_WaitPii);
  EXPECT_EQ(world.mediator.names(),
            (Strings{"showWelcomeScreen", "showMainScreen", "updateProductProgress"}));
  EXPECT_EQ(world.mediator.dataOf("updateProductProgress"), Strings{R"({"progress":"100"})"});

  wf().setState(WFState_SavePii);  // the privacy notice's continue
  // Saving leads back to the same wait state, and the further ticks must not save a second time or
  // send the child its first packet.
  for (int tick = 0; tick < 3; ++tick) wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_WaitPii);
  // steps() lists one entry although seven ticks ran; the action checks that calls() reports are
  // not in it.
  EXPECT_EQ(ops().steps(), Strings{"savePiiNoticeShown"});
  EXPECT_EQ(world.gateway.initPackets(), 0);
}

TEST_F(WorkflowManagerTest, AnApplicationsListThatDoesNotParseStopsWithError48AndNoRetry) {
  world.setRole(true, true);
  wf().setState(WFState_DownloadApplicationsXml);
  ops().setResult("parseApplicationsXml", false);
  // The first tick downloads and moves to WFState_LoadInstallManager, the second fails to parse
  // there, and the third must neither parse again nor raise a second alert.
  for (int tick = 0; tick < 3; ++tick) wf().runWorkflowStep();
  WorkflowUIState record = wf().uiStateSnapshot();
  EXPECT_EQ(record.state, WFState_LoadInstallManager);
  EXPECT_EQ(record.errorCode, 48);
  EXPECT_EQ(record.recoverable, 0);
  EXPECT_EQ(ops().steps(), (Strings{"downloadApplicationsXml", "parseApplicationsXml(/tmp/applications.xml)"}));
  auto alerts = world.mediator.dataOf("showErrorAlert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(Member(alerts[0], "showRetry"), "false");
  auto sent = world.gateway.records();
  ASSERT_FALSE(sent.empty());
  // The record sent last carries both the state and the error, so the other process learns why the
  // run stopped.
  EXPECT_EQ(sent.back().state, WFState_LoadInstallManager);
  EXPECT_EQ(sent.back().errorCode, 48);
}

TEST_F(WorkflowManagerTest, AFailedDownloadKeepsItsStateAndPath) {
  world.setRole(true, true);
  wf().setState(WFState_DownloadApplicationsXml);
  ops().setResult("downloadApplicationsXml", false);
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_DownloadApplicationsXml);
  EXPECT_EQ(ops().count("parseApplicationsXml"), 0);
  // The path is kept although the download failed, and the log message below names it.
  EXPECT_EQ(WorkflowManagerProbe(wf()).applicationsXmlPath(), "/tmp/applications.xml");
  EXPECT_EQ(world.context.Messages(50, "WorkflowManager"),
            Strings{"Failed in  downloading application xml at path /tmp/applications.xml"});
}

TEST_F(WorkflowManagerTest, InstallThreadsThatMoveOnAtOnceKeepTheirState) {
  // Each case gives the state that starts a thread, the wait state that normally follows and a
  // state the thread may already have reached before the start call returns.
  const struct {
    const char* start;
    int32_t from, wait, reached;
    bool isChild;
  } cases[] = {
      {"StartInstallWorkflow", WFState_StartHubInstall, WFState_WaitHubInstall, WFState_LaunchInstallHelpers, true},
      {"StartInstallWorkflow", WFState_StartHubInstall, WFState_WaitHubInstall, WFState_EndError, true},
      {"StartProductInstallWorkflow", WFState_StartProductInstall, WFState_WaitProductInstall,
       WFState_LaunchProduct, false},
  };
  for (const auto& c : cases) {
    world.setRole(true, c.isChild);
    // Without an action the step must end in the wait state. This also drops the action of the
    // case before, which refers to a local variable of that iteration.
    ops().setAction(c.start, nullptr);
    wf().setState(c.from);
    wf().runWorkflowStep();
    EXPECT_EQ(state(), c.wait) << c.start;

    int32_t reached = c.reached;
    // Runs inside the start call, as a very quick thread would. In the first case the state goes
    // from StartHubInstall to LaunchInstallHelpers during the call, and the step must not write
    // WaitHubInstall over it afterwards.
    ops().setAction(c.start, [&] { wf().setState(reached); });
    wf().setState(c.from);
    wf().runWorkflowStep();
    EXPECT_EQ(state(), c.reached) << c.start << ": the thread's state stays";
  }
}

TEST_F(WorkflowManagerTest, ASignInThatEndsWhileThePageIsAskedForKeepsItsState) {
  // The sign-in views take the device token from a redirect that came at once.
  struct QuickSignIn : RecordingMediator {
    // Notes the state on entry and then ends the sign-in from within the call. The manager must
    // therefore enter the wait state before it asks for the page and leave the state alone after
    // it.
    void showSignInPage() override {
      seen = workflow->getState();
      workflow->setState(WFState_SignedIn);
    }
    WorkflowManager* workflow = nullptr;
    int32_t seen = 0;
  } mediator;
  mediator.workflow = &wf();
  world.app()->viewMediator = &mediator;
  wf().setState(WFState_ShowSignIn);
  wf().runWorkflowStep();
  // The local mediator dies before the fixture does, so the context must point to the world's
  // mediator again.
  world.app()->viewMediator = &world.mediator;
  EXPECT_EQ(mediator.seen, WFState_WaitSignIn);
  EXPECT_EQ(state(), WFState_SignedIn);
}

TEST_F(WorkflowManagerTest, AHubInstallThatCannotStartEndsTheRun) {
  world.setRole(true, true);
  wf().setState(WFState_StartHubInstall);
  ops().setResult("StartInstallWorkflow", false);
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_End);
  // The end is sent to the other process too, which would otherwise go on waiting for the hub
  // installation.
  EXPECT_EQ(world.gateway.records().back().state, WFState_End);
}

TEST_F(WorkflowManagerTest, AProductInstallThatCannotStartShowsError1Once) {
  world.setRole(false, false);
  wf().setState(WFState_StartProductInstall);
  ops().setResult("StartProductInstallWorkflow", false);
  // The extra ticks show that the failed start is not repeated and that the end state holds while
  // the alert is unanswered.
  for (int tick = 0; tick < 4; ++tick) wf().runWorkflowStep();
  auto alerts = world.mediator.dataOf("showErrorAlert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(Member(alerts[0], "errorCode"), "P1");
  EXPECT_EQ(Member(alerts[0], "showRetry"), "false");
  EXPECT_EQ(state(), WFState_End);
  EXPECT_EQ(ops().count("StartProductInstallWorkflow"), 1);
  EXPECT_EQ(ops().count("releaseWorkflowLocks"), 0) << "the end waits for the user's answer";

  // Clearing the action is the user's answer. The next step in WFState_End may then request the
  // quit, without a second alert.
  wf().updateUiState([](WorkflowUIState& r) { r.uiAction = UIAction_None; });
  wf().runWorkflowStep();
  EXPECT_TRUE(world.app()->quitRequested.load());
  EXPECT_EQ(world.mediator.dataOf("showErrorAlert").size(), 1u);
}

TEST_F(WorkflowManagerTest, HubProgressReachesThePageOnlyWhenItRises) {
  world.setRole(true, true);
  WorkflowUIState peer = wf().uiStateSnapshot();
  peer.state = WFState_LoadInstallManager;
  // The peer reports 50, while the load step will set 5.
  peer.overallProgress = 50.0f;
  // Applying the record also takes over its state, so the next step runs
  // WFState_LoadInstallManager without a setState here.
  wf().applyPeerUiState(encodeWorkflowUIState(peer));
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_StartHubInstall);
  EXPECT_TRUE(world.mediator.dataOf("updateZPXProgress").empty()) << "5 is below the 50 shown";
  // The stored value does fall from 50 to 5; what is held back is the message to the page.
  EXPECT_EQ(wf().uiStateSnapshot().overallProgress, 5.0f);
  EXPECT_EQ(WorkflowManagerProbe(wf()).shadow().overallProgress, 5.0f);

  wf().setState(WFState_LaunchInstallHelpers);
  // This step raises the progress to 100, which is above the stored 5, so the page is told.
  wf().runWorkflowStep();
  EXPECT_EQ(world.mediator.dataOf("updateZPXProgress"),
            Strings{R"({"isCancelEnabled":"true","progress":"100"})"});
}

TEST_F(WorkflowManagerTest, TheLaunchPauseIsTheDawrSettingForThatProductCode) {
  world.setRole(false, false);
  // Names for each product code the setting it must not use. That one becomes 60000 and the other
  // stays 0, so a step that read the wrong setting would miss the 20-second limit below.
  const struct {
    const char* sapCode;
    const char* slowSetting;
  } cases[] = {
      {"DAWR", "workflow.after_launch_wait_ms"},
      {"PHSP", "workflow.after_launch_wait_dawr_ms"},
  };
  for (const auto& c : cases) {
    world.root.Set("workflow.after_launch_wait_ms", "0");
    world.root.Set("workflow.after_launch_wait_dawr_ms", "0");
    world.root.Set(c.slowSetting, "60000");
    ASSERT_TRUE(world.app()->config.initWithConfigXml(
        std::string("<config><sapCode>") + c.sapCode + "</sapCode></config>"));
    ASSERT_EQ(world.app()->config.getSapCode(), c.sapCode);
    wf().setState(WFState_LaunchProduct);
    // Runs on another thread so that a wrong pause fails the expectation instead of delaying it
    // unnoticed.
    auto step = std::async(std::launch::async, [&] { wf().runWorkflowStep(); });
    EXPECT_EQ(step.wait_for(20s), std::future_status::ready) << c.sapCode << " waited on " << c.slowSetting;
    // After a timeout the step is still using the manager, so it has to end before the state is
    // read and the next case begins.
    step.wait();
    EXPECT_EQ(state(), WFState_End) << c.sapCode;
  }
}

// Two processes' workflows in one test: each tick runs with its process's
// role and mediator, and each gateway hands its UI-state records to the other.
class WorkflowRoadTest : public ::testing::Test {
 protected:
  // One simulated process. Both share a single ApplicationContext, so whatever would differ
  // between real processes is kept here and loaded by Tick.
  struct Process {
    bool isAdmin, isChild;
    bool quit = false;   // this process's quit flag
    bool ended = false;  // its workflow thread would have returned
    std::unique_ptr<WorkflowManager> workflow = std::make_unique<WorkflowManager>();
    RecordingMediator mediator;
    RecordingGateway gateway;
    // Built from the manager, so it has to be declared after it.
    std::unique_ptr<RecordingOperations> ops = std::make_unique<RecordingOperations>(*workflow);
    Process(bool admin, bool child) : isAdmin(admin), isChild(child) { workflow->setGateway(&gateway); }
    ~Process() {
      // Members are destroyed in reverse order, which would take the operations and the gateway
      // away while the manager that was given them still exists. Resetting it first avoids that.
      workflow.reset();
      ops.reset();
    }
  };

  WorkflowRoadTest() {
    // Delivers the text directly in the sender's call, so the child has the new record before the
    // UI step returns. Other packet types are dropped.
    ui.gateway.onPacket = [this](int type, const std::string& text) {
      if (type == CB_PktID_UIState) child.workflow->applyPeerUiState(text);
    };
    child.gateway.onPacket = [this](int type, const std::string& text) {
      if (type == CB_PktID_UIState) ui.workflow->applyPeerUiState(text);
    };
    app()->installHelperPipeName = "PIPE-ONE";
    app()->installHelper2PipeName = "PIPE-TWO";
    // Larger than 32 bits can hold, so a size cut short on its way to the page would show.
    ui.ops->applicationInfo.totalAssetSize = 123456789012ull;
    ui.ops->applicationInfo.hubVersion = "1.2.3";
    child.ops->applicationInfo = ui.ops->applicationInfo;
  }
  ~WorkflowRoadTest() override {
    TLMWrapper::resetForTesting();  // posts what the steps queued, while the context lives
    // The context is declared before the two processes and so outlives them; its pointers into
    // them are cleared first.
    app()->workflowManager = nullptr;
    app()->viewMediator = nullptr;
  }

  ApplicationContext* app() { return context.context; }
  // Loads one process's role, objects and quit flag into the shared context, runs one step and
  // stores the flag again. Without that exchange, a quit by the child would end the UI process
  // too.
  void Tick(Process& p) {
    if (p.ended) return;
    app()->isAdmin = p.isAdmin;
    app()->isChild = p.isChild;
    app()->viewMediator = &p.mediator;
    app()->workflowManager = p.workflow.get();
    app()->quitRequested = p.quit;
    p.workflow->runWorkflowStep();
    p.quit = app()->quitRequested.load();
    p.ended = p.quit;
  }
  // Ticks both until the UI process's state is `target`, at most `limit` rounds.
  bool RunUntil(int32_t target, int limit = 40) {
    // The state is tested before ticking, so a target already reached costs no tick. The child
    // still ticks in the round in which the UI process arrives.
    for (int i = 0; i < limit; ++i) {
      if (ui.workflow->getState() == target) return true;
      Tick(ui);
      Tick(child);
    }
    return ui.workflow->getState() == target;
  }

  testing_support::TempRoot root_{core_test::WorkflowSettings({{"workflow.after_launch_wait_ms", "0"}})};
  // A member only so that the reset runs after the settings root exists and before the context is
  // built.
  bool analyticsFresh_ = core_test::WorkflowWorld::ResetAnalytics();
  core_test::ContextWithLog context;
  Process ui{false, false};
  Process child{true, true};
};

TEST_F(WorkflowRoadTest, TheChildRunsTheAdministratorStepsAndHandsBackAtTheInstallHelper) {
  app()->config.initWithConfigXml("<config><sapCode>PHSP</sapCode><showAuth>false</showAuth>"
                                  "<showSurvey>false</showSurvey><showPII>false</showPII></config>");
  ui.workflow->setState(WFState_AcquireLocks);
  child.workflow->setState(WFState_AcquireLocks);

  // The child starts the hub installation, so the UI process can get to this state only through
  // the child's records.
  ASSERT_TRUE(RunUntil(WFState_WaitHubInstall));
  EXPECT_EQ(ui.gateway.initPackets(), 1);
  EXPECT_EQ(ui.ops->steps(),
            (Strings{"acquireWorkflowLocks", "checkCaseSensitiveVolumes", "startHardwareSummaryFetch",
                     "loadStoredProxyCredentials", "getProductsData(PHSP)", "selectInstallableVersion",
                     "runCompatibilityCheck"}));
  EXPECT_EQ(child.ops->steps(),
            (Strings{"downloadApplicationsXml", "parseApplicationsXml(/tmp/applications.xml)",
                     "loadInstallManagerLibrary", "StartInstallWorkflow"}));
  EXPECT_EQ(child.mediator.names(),
            (Strings{"updateZPXProgress", "updateZPXInstallWeightage", "updateZPXProgress"}));
  EXPECT_EQ(child.mediator.dataOf("updateZPXInstallWeightage"), Strings{R"({"zpxSize":"123456789012"})"});

  // The hub-install thread ends: it moves on and synchronises.
  child.workflow->setState(WFState_LaunchInstallHelpers);
  child.workflow->syncUiStateToPeer();
  ASSERT_TRUE(RunUntil(WFState_WaitProductInstall));
  EXPECT_EQ(child.workflow->getState(), WFState_End);
  auto childSent = child.gateway.records();
  // The child ends on its own. Sending its End would move the UI process to End as well, so the
  // last record it sends is the connect state.
  ASSERT_FALSE(childSent.empty());
  EXPECT_EQ(childSent.back().state, WFState_ConnectInstallHelper);
  for (const WorkflowUIState& r : childSent) EXPECT_NE(r.state, WFState_End);
  EXPECT_EQ(child.ops->count("launchInstallHelper(PIPE-ONE)"), 1);
  EXPECT_EQ(child.ops->count("launchInstallHelper(PIPE-TWO)"), 1);
  EXPECT_EQ(child.mediator.calls(), (Strings{"hideWindow", "terminate"}));

  // The product installation reports its end.
  ui.workflow->setState(WFState_LaunchProduct);
  ASSERT_TRUE(RunUntil(WFState_End));
  // RunUntil returns as soon as the state is End; the work of that state needs one more tick.
  Tick(ui);
  EXPECT_EQ(ui.ops->steps(),
            (Strings{"acquireWorkflowLocks", "checkCaseSensitiveVolumes", "startHardwareSummaryFetch",
                     "loadStoredProxyCredentials", "getProductsData(PHSP)", "selectInstallableVersion",
                     "runCompatibilityCheck", "handshakeWithInstallHelper(PIPE-TWO)",
                     "StartProductInstallWorkflow", "releaseWorkflowLocks(false)", "sendProductLaunchEvent",
                     "launchHubApp(true)", "loadHubLaunchAgent", "relaunchFromTempCopy",
                     "releaseWorkflowLocks(false)"}));
  EXPECT_EQ(ui.mediator.names(),
            (Strings{"showSpinnerScreen", "showMainScreen", "updateProductProgress", "showLaunchingProductScreen"}));
  EXPECT_EQ(ui.mediator.calls(), (Strings{"hideWindow", "terminate"}));
  EXPECT_TRUE(app()->quitRequested.load());
  EXPECT_EQ(ui.workflow->uiStateSnapshot().screen, WorkflowScreen_Launch);
}

// No step holds the state lock while it calls the mediator: a mediator that
// waits for another thread which takes the lock would hang otherwise.
TEST_F(WorkflowManagerTest, AMediatorThatTakesTheStateLockOnAnotherThreadDoesNotHang) {
  // Takes the lock on a second thread and waits for it. The calling thread might be allowed to
  // take a lock it already holds, which would hide the mistake.
  world.mediator.onSend = [this](const std::string&, const std::string&) {
    std::thread other([this] { wf().setScreen(wf().uiStateSnapshot().screen); });
    other.join();
  };
  auto run = std::async(std::launch::async, [this] {
    world.setRole(true, false);
    // States whose steps talk to the mediator, through alerts, screens or progress. With the
    // answers set in the loop, the version and script steps raise their alerts.
    for (int32_t s : {WFState_CheckOSVersion, WFState_RunCompatibilityScript, WFState_ShowMain,
                      WFState_DownloadApplicationsXml, WFState_LoadInstallManager,
                      WFState_LaunchInstallHelpers, WFState_ConnectInstallHelper, WFState_LaunchProduct}) {
      ops().installableVersion = 2;
      ops().setResult("runCompatibilityCheck", false);
      wf().updateUiState([](WorkflowUIState& r) { r.uiAction = UIAction_None; });
      wf().setState(s);
      wf().runWorkflowStep();
    }
    // Alerts raised directly, outside a step, must keep to the same rule.
    wf().setWorkflowError(212, true);
    wf().setWorkflowError(206, true);
    wf().raisePathErrorAlert("t", "x", "/A", true, "");
    wf().raiseCompatibilityErrorAlert("{}", false);
    world.mediator.showWelcomeScreen("");
  });
  if (run.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "the workflow hangs on its state lock\n");
    // The future of std::async waits for its task when destroyed, so returning from a hanging test
    // would hang as well. Leaving the process is the way out.
    _exit(1);
  }
  // Makes sure the hook really ran for many messages; a run that sent none would pass without
  // proving anything.
  EXPECT_GT(world.mediator.messages().size(), 10u);
}

}  // namespace
