// The user's actions as the workflow thread takes them: cancel, the quit
// confirmed or declined, retry, proxy log-in, location retry, and the quit's
// analytics. The apps panel, the location check and the wait for the
// product-install thread are the operations table's recorders.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/install_status_name.h"
#include "core/workflow_test_support.h"
#include "services/tlm_test_support.h"
#include "testing/fake_services.h"

namespace {

using core_test::Member;
using core_test::WorkflowWorld;
using Strings = std::vector<std::string>;
using Params = std::map<std::string, std::string>;

// The number of the action follows this prefix directly, so what remains after cutting it is "0",
// "5" or "8".
const char kActionLine[] = "WorkflowManager::setCurrentUIAction : Current UI action set to : ";

// Each test gets its own world and calls the handler directly, with no workflow thread running.
// The mediator and the operations table record what reaches them, so a test checks three things:
// the record, the calls made and the action lines logged.
class WorkflowUIActionsTest : public ::testing::Test {
 protected:
  WorkflowManager& wf() { return *world.workflow; }
  // The record as a page and earlier steps left it.
  void Record(int32_t state, int32_t action, int32_t recoverable = 1, bool crossButton = false) {
    wf().updateUiState([&](WorkflowUIState& r) {
      r.state = state;
      r.uiAction = action;
      r.recoverable = static_cast<uint8_t>(recoverable);
      r.crossButtonOverride = crossButton ? 1 : 0;
      r.installResponse = INSTALL_RESPONSE_NONE;
    });
  }
  void ErrorText(const std::string& text) {
    wf().updateUiState([&](WorkflowUIState& r) { storeWorkflowErrorText(r, text); });
  }
  WorkflowUIState record() { return wf().uiStateSnapshot(); }
  // Action lines logged since the last call.
  Strings ActionLines() {
    Strings out;
    for (const std::string& m : world.context.Messages(10, "WorkflowManager")) {
      // The array's size counts its closing NUL, hence the minus one to cut exactly the prefix.
      if (m.rfind(kActionLine, 0) == 0) out.push_back(m.substr(sizeof kActionLine - 1));
    }
    // Skips the lines returned earlier: with three lines logged and two already seen, only the
    // third comes back. The min keeps the start inside the list should it ever be shorter than the
    // count.
    Strings fresh(out.begin() + static_cast<long>(std::min(linesSeen_, out.size())), out.end());
    linesSeen_ = out.size();
    return fresh;
  }
  void Reset() {
    world.mediator.clear();
    world.ops->clear();
    // Called only to move linesSeen_ past the lines so far; the result is dropped on purpose.
    ActionLines();
  }

  size_t linesSeen_ = 0;
  WorkflowWorld world;
};

// Each row stores a cancel and runs the handler once. What is checked is the decision alone: the
// quit itself, or the user's answer, belongs to a later call.
TEST_F(WorkflowUIActionsTest, CancelQuitsAtOnceOrAsksByStateRecoverableAndCloseButton) {
  const struct {
    int32_t state;
    int32_t recoverable;
    bool crossButton;
    bool atOnce;
  } cases[] = {
      // The fourteen states that never ask.
      {WFState_CheckCaseSensitivity, 1, false, true},
      {WFState_CheckNetwork, 1, false, true},
      {WFState_CheckOSVersion, 1, false, true},
      {WFState_RunCompatibilityScript, 1, false, true},
      {WFState_ShowSignIn, 1, false, true},
      {WFState_WaitSignIn, 1, false, true},
      {WFState_WaitB, 1, false, true},
      {WFState_SignedIn, 1, false, true},
      {WFState_Survey, 1, false, true},
      {WFState_WaitSurvey, 1, false, true},
      {WFState_SubmitSurvey, 1, false, true},
      {WFState_PiiNotice, 1, false, true},
      {WFState_WaitPii, 1, false, true},
      {WFState_SavePii, 1, false, true},
      // The others ask while the record is recoverable.
      {WFState_AcquireLocks, 1, false, false},
      {WFState_PrepareSystemInfo, 1, false, false},
      {WFState_DecideSignIn, 1, false, false},
      {WFState_WaitWelcome, 1, false, false},
      {WFState_ShowMain, 1, false, false},
      {WFState_WaitHubInstall, 1, false, false},
      {WFState_WaitProductInstall, 1, false, false},
      {WFState_LaunchProduct, 1, false, false},
      // A pending error that cannot be retried quits at once.
      {WFState_WaitWelcome, 0, false, true},
      {WFState_WaitHubInstall, 0, false, true},
      // The page's close-button override quits at once everywhere.
      {WFState_WaitWelcome, 1, true, true},
      {WFState_ShowMain, 1, true, true},
      {WFState_WaitHubInstall, 1, true, true},
      {WFState_WaitProductInstall, 1, true, true},
  };
  for (const auto& c : cases) {
    std::string what = "state " + std::to_string(c.state) + " recoverable " + std::to_string(c.recoverable) +
                       (c.crossButton ? " cross button" : "");
    // The rows share one world, so calls and log lines of the previous row have to be dropped
    // first.
    Reset();
    Record(c.state, UIAction_Cancel, c.recoverable, c.crossButton);
    // False in both cases, since either a quit or a question is now pending.
    EXPECT_FALSE(wf().handleCurrentUIAction()) << what;
    WorkflowUIState r = record();
    // A cancel never moves the state by itself; only the confirmed quit does.
    EXPECT_EQ(r.state, c.state) << what;
    if (c.atOnce) {
      EXPECT_EQ(r.uiAction, UIAction_QuitConfirmed) << what;
      // No pause is stored when nothing is asked, so the response keeps the value from Record.
      EXPECT_EQ(r.installResponse, INSTALL_RESPONSE_NONE) << what;
      // The quitting screen is not shown yet; quitConfirmed shows it on the next call.
      EXPECT_TRUE(world.mediator.names().empty()) << what;
      // Two lines from one call: "0" when the cancel is taken from the record, then "5" for the
      // confirmed quit that requestQuit stores.
      EXPECT_EQ(ActionLines(), (Strings{"0", "5"})) << what;
    } else {
      EXPECT_EQ(r.uiAction, UIAction_AlertPending) << what;
      EXPECT_EQ(r.installResponse, INSTALL_RESPONSE_PAUSE) << what;
      EXPECT_EQ(world.mediator.names(), Strings{"showQuitConfirmation"}) << what;
      // Here the second line is "8", the pending alert.
      EXPECT_EQ(ActionLines(), (Strings{"0", "8"})) << what;
    }
  }
}

// Covers both answers to a decline: the hub installation was paused and needs a RESUME, whereas
// the product installation ran on and needs nothing.
TEST_F(WorkflowUIActionsTest, DecliningResumesTheHubInstallButLeavesTheProductInstallAlone) {
  Record(WFState_WaitHubInstall, UIAction_QuitDeclined);
  ErrorText("P212");
  EXPECT_FALSE(wf().handleCurrentUIAction()) << "the step stops and syncs the resume";
  EXPECT_EQ(record().installResponse, INSTALL_RESPONSE_RESUME);
  EXPECT_EQ(workflowErrorText(record()), "");
  EXPECT_EQ(world.mediator.dataOf("updateCancelButtonState"), Strings{R"({"enabled":"true"})"});

  Reset();
  // Record resets the response to NONE, so the next line puts back the PAUSE that requestQuit
  // would have left.
  Record(WFState_WaitProductInstall, UIAction_QuitDeclined);
  wf().updateUiState([](WorkflowUIState& r) { r.installResponse = INSTALL_RESPONSE_PAUSE; });
  ErrorText("P205");
  // True, because the step may simply go on waiting for the installation.
  EXPECT_TRUE(wf().handleCurrentUIAction());
  // The PAUSE is left standing, which shows that this path returns before RESUME is written.
  EXPECT_EQ(record().installResponse, INSTALL_RESPONSE_PAUSE);
  EXPECT_EQ(workflowErrorText(record()), "");
  EXPECT_EQ(world.mediator.names(), Strings{"updateCancelButtonState"});
  EXPECT_TRUE(world.ops->steps().empty()) << "nothing goes to the apps panel";
}

// The rows vary the state and the error code. The state decides whether the workflow ends here and
// whether the apps panel is told; the error code decides whether the cancelled status, 215, is
// stored.
TEST_F(WorkflowUIActionsTest, AConfirmedQuitAbortsKeepsAnErrorElseCancelsAndEndsOutsideTheHubInstall) {
  const struct {
    int32_t state;
    int32_t errorCode;
    bool answer;
    int32_t stateAfter;
    int32_t errorAfter;
    Strings operations;
  } cases[] = {
      {WFState_WaitWelcome, 0, false, WFState_End, 215, {}},
      {WFState_ShowMain, 206, false, WFState_End, 206, {}},
      {WFState_CheckNetwork, 212, false, WFState_End, 212, {}},
      // The install thread ends the run once the library has taken the abort.
      {WFState_WaitHubInstall, 0, true, WFState_WaitHubInstall, 0, {}},
      {WFState_WaitHubInstall, 201, true, WFState_WaitHubInstall, 201, {}},
      {WFState_WaitProductInstall,
       0,
       false,
       WFState_End,
       215,
       {"sendUserResponse(cancel,null,null,null)", "waitForProductInstallThread"}},
  };
  // Set so that the null in the last place of the cancel command proves the location was left out,
  // not merely empty.
  wf().setInstallLocation("/Applications/Elsewhere");
  for (const auto& c : cases) {
    std::string what = "state " + std::to_string(c.state) + " code " + std::to_string(c.errorCode);
    Reset();
    Record(c.state, UIAction_QuitConfirmed);
    // Set after Record, which does not touch the error code, so that no row inherits the code of
    // the one before.
    wf().updateUiState([&](WorkflowUIState& r) { r.errorCode = c.errorCode; });
    // Only the hub installation answers true: the workflow has to keep running until the install
    // thread ends it.
    EXPECT_EQ(wf().handleCurrentUIAction(), c.answer) << what;
    WorkflowUIState r = record();
    EXPECT_EQ(r.state, c.stateAfter) << what;
    EXPECT_EQ(r.errorCode, c.errorAfter) << what;
    // The abort is stored in every row, including those where no installation is running.
    EXPECT_EQ(r.installResponse, INSTALL_RESPONSE_ABORT) << what;
    EXPECT_EQ(r.uiAction, UIAction_None) << what;
    // The view changes in the hub installation too, although the state stays where it is.
    EXPECT_EQ(world.mediator.names(), (Strings{"showQuittingScreen", "updateCancelButtonState"})) << what;
    EXPECT_EQ(world.mediator.dataOf("updateCancelButtonState"), Strings{R"({"enabled":"false"})"}) << what;
    // Compares the order as well: the cancel has to be recorded before the wait for the thread.
    EXPECT_EQ(world.ops->steps(), c.operations) << what;
  }

  // The cancel to the apps panel carries the proxy pair when a user is set.
  Reset();
  world.app()->setProxyCredentials("alice", "pw&1");
  Record(WFState_WaitProductInstall, UIAction_QuitConfirmed);
  // The answer is not checked again; this run is only about the arguments of the command.
  wf().handleCurrentUIAction();
  EXPECT_EQ(world.ops->steps(),
            (Strings{"sendUserResponse(cancel,alice,pw&1,null)", "waitForProductInstallThread"}));
}

// Any number can stand in the action field. One without a case must still be taken out of the
// record, or it would be met again on each call.
TEST_F(WorkflowUIActionsTest, ValuesWithoutAnActionAreClearedAndIgnored) {
  // 2 lies inside the range of the enum but has no name; 9 and 100 lie above it, and the negative
  // values below it.
  for (int32_t value : {2, 9, 100, -1, -8}) {
    Reset();
    Record(WFState_ShowMain, value);
    EXPECT_TRUE(wf().handleCurrentUIAction()) << value;
    EXPECT_EQ(record().uiAction, UIAction_None) << value;
    EXPECT_EQ(record().state, WFState_ShowMain) << value;
    EXPECT_TRUE(world.mediator.names().empty()) << value;
    EXPECT_TRUE(world.ops->steps().empty()) << value;
    // Exactly one line: the clearing is logged, and nothing is stored after it.
    EXPECT_EQ(ActionLines(), Strings{"0"}) << value;
  }
  Reset();
  // NONE and the pending alert both return before anything is cleared, but with opposite answers:
  // go on, and wait.
  Record(WFState_ShowMain, UIAction_None);
  EXPECT_TRUE(wf().handleCurrentUIAction());
  Record(WFState_ShowMain, UIAction_AlertPending);
  EXPECT_FALSE(wf().handleCurrentUIAction());
  EXPECT_EQ(record().uiAction, UIAction_AlertPending) << "a pending alert waits for the user";
  // Covers both calls since the Reset, as neither early return reaches the log.
  EXPECT_TRUE(ActionLines().empty());
}

// Calls buildQuitAnalytics directly, so no event is sent and the whole parameter map can be
// compared, keys that must be absent included.
TEST_F(WorkflowUIActionsTest, QuitAnalyticsNameTheScreenAndOnTheMainScreenItsProgress) {
  // The fields in order: 3 minutes at least, 7 at most, progress 42. They stay set for all rows,
  // so their absence outside the main screen is the function's choice.
  wf().updateProgress([](WorkflowProgress& p) { p = {3, 7, 42}; });
  const struct {
    int32_t screen;
    std::string errorText;
    Params params;
  } cases[] = {
      {WorkflowScreen_None, "", {{"screen-while-quit", "No-Screen"}}},
      {WorkflowScreen_Welcome, "", {{"screen-while-quit", "Welcome-Screen"}}},
      {WorkflowScreen_Pii, "", {{"screen-while-quit", "PII-Screen"}}},
      {WorkflowScreen_Main,
       "",
       {{"screen-while-quit", "Main-Screen"},
        {"minutes-left-min", "3"},
        {"minutes-left-max", "7"},
        {"progress-while-quit", "42"}}},
      {WorkflowScreen_Launch, "P206", {{"screen-while-quit", "Launch-Screen"}, {"error-code-while-quit", "P206"}}},
      {11, "", {}},
      {-1, "PathError", {{"error-code-while-quit", "PathError"}}},
  };
  // The screen and the error text are independent: 11 with no text gives an empty map, and -1 with
  // a text gives the error key alone.
  for (const auto& c : cases) {
    wf().setScreen(c.screen);
    ErrorText(c.errorText);
    // A fresh map for each row, because the function only adds keys and never removes old ones.
    Params params;
    wf().buildQuitAnalytics(params);
    EXPECT_EQ(params, c.params) << "screen " << c.screen;
  }
}

// One row for each case of resumeAfterAlert, and WFState_CheckNetwork for its default. The
// expected lists are empty where a state must not cause that kind of call.
TEST_F(WorkflowUIActionsTest, RetryClearsTheErrorAndResumesWhatTheStateWaitsFor) {
  world.app()->setProxyCredentials("bob", "secret");
  // Set although no row expects it: a plain retry sends null for the location, and only the
  // location retry passes it on.
  wf().setInstallLocation("/Applications/Chosen");
  // The mediator records in two lists: messages to the page appear under names, and direct calls
  // such as showSignInPage under calls. That is why the sign-in row fills both.
  const struct {
    int32_t state;
    int32_t stateAfter;
    Strings messages;
    Strings mediatorCalls;
    Strings operations;
    int32_t installResponse;
  } cases[] = {
      {WFState_CheckOSVersion, WFState_RunCompatibilityScript, {"updateCancelButtonState"}, {}, {}, 0},
      {WFState_WaitSignIn,
       WFState_WaitSignIn,
       {"updateCancelButtonState", "showSpinnerScreen"},
       {"showSignInPage"},
       {},
       0},
      {WFState_WaitHubInstall, WFState_WaitHubInstall, {"updateCancelButtonState"}, {}, {}, INSTALL_RESPONSE_RETRY},
      {WFState_WaitProductInstall,
       WFState_WaitProductInstall,
       {"updateCancelButtonState"},
       {},
       {"sendUserResponse(retry,bob,secret,null)"},
       0},
      {WFState_CheckNetwork, WFState_CheckNetwork, {"updateCancelButtonState"}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    Reset();
    Record(c.state, UIAction_Retry);
    // Stored anew for each row, so that the empty text afterwards shows this row's retry cleared
    // it.
    ErrorText("P206");
    EXPECT_TRUE(wf().handleCurrentUIAction()) << c.state;
    WorkflowUIState r = record();
    // Only the version check moves on; the other states keep their value and are resumed in place.
    EXPECT_EQ(r.state, c.stateAfter) << c.state;
    EXPECT_EQ(workflowErrorText(r), "") << c.state;
    // RETRY is expected for the hub installation alone. The product installation is resumed by a
    // command to the apps panel instead, so its response stays as Record set it.
    EXPECT_EQ(r.installResponse, c.installResponse) << c.state;
    EXPECT_EQ(world.mediator.names(), c.messages) << c.state;
    EXPECT_EQ(world.mediator.dataOf("updateCancelButtonState"), Strings{R"({"enabled":"true"})"}) << c.state;
    EXPECT_EQ(world.mediator.calls(), c.mediatorCalls) << c.state;
    EXPECT_EQ(world.ops->steps(), c.operations) << c.state;
  }
}

// The pair comes from the application context, not from the action itself. The network check has
// no case in resumeAfterAlert, so the unchanged state is what makes its step run again.
TEST_F(WorkflowUIActionsTest, ProxyLogInHandsThePairToTheViewAndTheChildThenRunsTheCheckAgain) {
  world.app()->setProxyCredentials("CORP\\alice", "right");
  Record(WFState_CheckNetwork, UIAction_ProxyLogin);
  EXPECT_TRUE(wf().handleCurrentUIAction());
  EXPECT_EQ(world.mediator.calls(), Strings{"setProxyCredentials(CORP\\alice,right)"});
  // Exactly one send to the peer for one log-in.
  EXPECT_EQ(world.gateway.proxyDataSends(), 1);
  EXPECT_EQ(world.mediator.names(), Strings{"updateCancelButtonState"});
  EXPECT_EQ(record().state, WFState_CheckNetwork);
  EXPECT_EQ(record().uiAction, UIAction_None);
  // Looks through every captured line, whatever its module, for the password used above.
  for (const auto& line : world.context.log->lines) EXPECT_EQ(line.message.find("right"), std::string::npos) << line.message;
}

// First a location that passes the check, then three refusals that differ only in the error
// number.
TEST_F(WorkflowUIActionsTest, LocationRetrySendsTheValidLocationElseShowsThePathAlert) {
  // A password without a user name must not be sent, which gives the two nulls in the command
  // below.
  world.app()->setProxyCredentials("", "unused");
  wf().setInstallLocation("/Volumes/Data/Apps");
  Record(WFState_WaitProductInstall, UIAction_LocationRetry);
  ErrorText("PathError");
  EXPECT_TRUE(wf().handleCurrentUIAction());
  // The check comes first and the command carries the same path; no wait for the install thread
  // follows.
  EXPECT_EQ(world.ops->steps(),
            (Strings{"validateInstallLocation(/Volumes/Data/Apps)", "sendUserResponse(retry,null,null,/Volumes/Data/Apps)"}));
  EXPECT_EQ(world.mediator.names(), Strings{"updateCancelButtonState"});
  EXPECT_EQ(workflowErrorText(record()), "");

  // "5" has its own text under the generic title, "6" has its own title and text, and an empty
  // number falls back to the generic pair.
  const struct {
    std::string errorNumber, title, text;
  } refused[] = {
      {"5", "InstallLocationTitleGenericErr", "InstallLocationCaseSensitivePathErr"},
      {"6", "InstallLocationTitleLockedPathErr", "InstallLocationLockedPathErr"},
      {"", "InstallLocationTitleGenericErr", "InstallLocationGenericErr"},
  };
  for (const auto& c : refused) {
    Reset();
    world.ops->setResult("validateInstallLocation", false);
    world.ops->locationErrorNumber = c.errorNumber;
    Record(WFState_WaitProductInstall, UIAction_LocationRetry);
    EXPECT_FALSE(wf().handleCurrentUIAction()) << c.errorNumber;
    // The check is the only operation: after a refusal no retry may reach the apps panel.
    EXPECT_EQ(world.ops->steps(), Strings{"validateInstallLocation(/Volumes/Data/Apps)"}) << c.errorNumber;
    auto alerts = world.mediator.dataOf("showPathErrorAlert");
    // An ASSERT, because the lines below read the first element.
    ASSERT_EQ(alerts.size(), 1u) << c.errorNumber;
    EXPECT_EQ(Member(alerts[0], "alertTitle"), c.title) << c.errorNumber;
    EXPECT_EQ(Member(alerts[0], "alertText"), c.text) << c.errorNumber;
    EXPECT_EQ(Member(alerts[0], "installLocation"), "/Volumes/Data/Apps") << c.errorNumber;
    EXPECT_EQ(Member(alerts[0], "incorrectLocation"), "true") << c.errorNumber;
    EXPECT_EQ(Member(alerts[0], "errorParam"), "") << c.errorNumber;
    WorkflowUIState r = record();
    EXPECT_EQ(r.uiAction, UIAction_AlertPending) << c.errorNumber;
    // The handler cleared the text before the check, so this value can only have been written when
    // the alert was raised.
    EXPECT_EQ(workflowErrorText(r), "PathError") << c.errorNumber;
    // The state stays, so that a second choice of location is handled in the same place.
    EXPECT_EQ(r.state, WFState_WaitProductInstall) << c.errorNumber;
  }
}

// Calls sendAppsPanelCommand directly, so the rules for each argument show without the actions
// around it.
TEST_F(WorkflowUIActionsTest, AppsPanelCommandsCarryThePairOnlyWithAUserAndTheLocationOnlyWhenAsked) {
  // The second row keeps an empty password apart from a missing one: "u,," holds an empty string
  // between the commas, not null. The last row asks for a location, but an empty one is still sent
  // as null.
  const struct {
    std::string user, password, location;
    bool withLocation;
    std::string sent;
  } cases[] = {
      {"u", "p", "/L", true, "retry,u,p,/L"},
      {"u", "", "/L", false, "retry,u,,null"},
      {"", "p", "/L", true, "retry,null,null,/L"},
      {"u", "p", "", true, "retry,u,p,null"},
  };
  for (const auto& c : cases) {
    world.ops->clear();
    world.app()->setProxyCredentials(c.user, c.password);
    wf().setInstallLocation(c.location);
    wf().sendAppsPanelCommand("retry", c.withLocation);
    EXPECT_EQ(world.ops->steps(), Strings{"sendUserResponse(" + c.sent + ")"}) << c.sent;
  }
}

// Follows a cancel through whole workflow steps. Three are needed: one turns the cancel into a
// confirmed quit, one ends the workflow, and one carries out the end.
TEST_F(WorkflowUIActionsTest, ACancelInTheSignInPageEndsTheRunOnTheFollowingTicks) {
  // Puts the real handler into the operations table, through which the workflow step reaches it.
  world.workflow->operations().handleCurrentUIAction = [this] { return wf().handleCurrentUIAction(); };
  Record(WFState_WaitSignIn, UIAction_Cancel);
  wf().runWorkflowStep();
  EXPECT_EQ(record().uiAction, UIAction_QuitConfirmed);
  ASSERT_FALSE(world.gateway.records().empty()) << "the stop synchronises";
  // The second step takes the stored confirmation; with no earlier error in the record, the code
  // becomes 215.
  wf().runWorkflowStep();
  EXPECT_EQ(record().state, WFState_End);
  EXPECT_EQ(record().errorCode, 215);
  // The third step meets WFState_End, and only now is the application asked to quit, the window
  // hidden and the process told to terminate.
  wf().runWorkflowStep();
  EXPECT_TRUE(world.app()->quitRequested.load());
  EXPECT_EQ(world.mediator.calls(), (Strings{"hideWindow", "terminate"}));
}

// A code without a name gives its decimal text, sign included, so an unknown failure can still be
// told apart in the retry event.
TEST(InstallStatusNameTest, KnownCodesGiveTheirNameOthersTheirNumber) {
  const struct {
    int code;
    const char* name;
  } cases[] = {
      {0, "VEK_STATUS_SUCCESS"},
      {212, "VEK_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED"},
      {215, "VEK_STATUS_DOWNLOAD_CANCELED"},
      {6, "6"},
      {-1, "-1"},
      {999, "999"},
  };
  for (const auto& c : cases) EXPECT_EQ(getInstallStatusName(c.code), c.name) << c.code;
}

// What reaches the event service: the quit's parameters, the accepted older
// version and the retry during the hub installation.
class WorkflowUIActionsIntegration : public ::testing::Test {
 protected:
  WorkflowUIActionsIntegration() {
    services_ = std::make_unique<testing_support::FakeServices>(world.root.dir() + "/services");
    services_->SetScenario(std::string(R"({"routes":[)") + core_test::kEventRoute + "]}");
    // Comes last because the port is known only once the fake services exist.
    world.root.Set("tlm.host.default", "127.0.0.1:" + std::to_string(services_->Port("https")));
  }
  WorkflowManager& wf() { return *world.workflow; }
  // The posted events, after the wrapper has flushed.
  std::vector<tlm_test::PostedEvent> Posted() {
    // Has to run before the bodies are read, or events still held by the wrapper would be missed.
    TLMWrapper::resetForTesting();
    std::vector<tlm_test::PostedEvent> out;
    for (const std::string& body : WorkflowWorld::PostedBodies(*services_)) out.push_back(tlm_test::ParsePosted(body));
    return out;
  }

  // Declared before services_ and so destroyed after it; the fake services keep their directory
  // under this world's root.
  WorkflowWorld world;
  std::unique_ptr<testing_support::FakeServices> services_;
};

// Runs three actions in one go and then reads all events at once, so the order of posting is
// checked along with the content.
TEST_F(WorkflowUIActionsIntegration, TheQuitTheOlderVersionAndTheHubRetryPostTheirEvents) {
  wf().updateUiState([](WorkflowUIState& r) {
    r.state = WFState_CheckOSVersion;
    r.uiAction = UIAction_Retry;
  });
  wf().handleCurrentUIAction();

  // Gives the second of the four events; the retry of the hub installation follows it.
  TLMWrapper::getInstance()->sendDownloadStartEvent();
  wf().updateUiState([](WorkflowUIState& r) {
    r.state = WFState_WaitHubInstall;
    r.uiAction = UIAction_Retry;
    // Reported by name: 212 has to arrive as the proxy-authentication status, not as a number.
    r.errorCode = 212;
  });
  wf().handleCurrentUIAction();

  wf().updateProgress([](WorkflowProgress& p) { p = {1, 4, 60}; });
  wf().updateUiState([](WorkflowUIState& r) {
    r.state = WFState_ShowMain;
    r.uiAction = UIAction_QuitConfirmed;
    r.screen = WorkflowScreen_Main;
    r.errorCode = 0;
    // The quit event reports this text, not the numeric error code, which is zero here.
    storeWorkflowErrorText(r, "P206");
  });
  wf().handleCurrentUIAction();

  auto posted = Posted();
  // Exactly four, so an action that posted twice or not at all fails here before the elements are
  // read.
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].Param("eventType"), "nev-install-previous-version");
  EXPECT_EQ(posted[1].code, "ZPXC_BOOTSTRAP_DL_START");
  EXPECT_EQ(posted[2].code, "ZPXC_BOOTSTRAP_DL_RETRY");
  EXPECT_EQ(posted[2].Param("Error_Code"), "VEK_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED");
  const tlm_test::PostedEvent& quit = posted[3];
  EXPECT_EQ(quit.Param("eventType"), "nev-quit-clicked");
  EXPECT_EQ(quit.Param("screen-while-quit"), "Main-Screen");
  EXPECT_EQ(quit.Param("minutes-left-min"), "1");
  EXPECT_EQ(quit.Param("minutes-left-max"), "4");
  EXPECT_EQ(quit.Param("progress-while-quit"), "60");
  EXPECT_EQ(quit.Param("error-code-while-quit"), "P206");
}

}  // namespace
