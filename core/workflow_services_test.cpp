// The steps that call the identity and survey clients, with the real clients
// against the fake services (and the fake identity library where a step
// asks it).
#include <gtest/gtest.h>

#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include "core/workflow_test_support.h"
#include "services/survey_manager.h"
#include "services/tlm_test_support.h"
#include "services/uma_user_profile.h"
#include "services/umalib_session.h"
#include "testing/fake_services.h"
#include "testing/identity_scenario.h"
#include "util/json.h"
#include "util/json_utils.h"

namespace {

using nlohmann::json;
using testing_support::FakeServices;
using testing_support::IdentityScenario;
using Strings = std::vector<std::string>;

using core_test::Member;

// Each test puts the workflow into one state, runs a step and checks the next state, what the page
// was shown and which events were posted. The profile and survey clients reach the workflow
// through the context, so a test steers them by changing the route scenario, the config or the
// fake library's files between steps.
class WorkflowServicesIntegration : public ::testing::Test {
 protected:
  // The fake services come first because the identity settings and the event host are built from
  // their URLs and ports. The context gets raw pointers; ownership of both clients stays with the
  // fixture.
  WorkflowServicesIntegration() {
    services_ = std::make_unique<FakeServices>(world.root.dir() + "/services");
    IdentityScenario::UseFakeServices(world.root, *services_);
    world.root.Set("fake.umalib.control", world.root.dir() + "/umalib-control.json");
    world.root.Set("fake.umalib.journal", world.root.dir() + "/umalib-journal.jsonl");
    world.root.Set("tlm.host.default", "127.0.0.1:" + std::to_string(services_->Port("https")));
    // A default scenario, so that the event route is in place even for tests that never set routes
    // of their own.
    Scenario(IdentityScenario());
    profile_ = std::make_unique<UMAUserProfile>();
    survey_ = std::make_unique<SurveyManager>();
    app()->userProfile = profile_.get();
    app()->surveyManager = survey_.get();
    app()->locale = "en_US";
    Config("");
    world.setRole(false, false);
  }
  // The world is declared first and so outlives the clients. Its context pointers are cleared
  // here, while the clients still exist, or they would dangle during the rest of the teardown.
  ~WorkflowServicesIntegration() override {
    app()->userProfile = nullptr;
    app()->surveyManager = nullptr;
  }

  ApplicationContext* app() { return world.app(); }
  WorkflowManager& wf() { return *world.workflow; }
  int32_t state() { return wf().getState(); }
  // `extra` is spliced in as raw XML before the closing tag, so it must be whole elements such as
  // <showAuth>false</showAuth>. An empty string leaves the three base values alone.
  void Config(const std::string& extra) {
    app()->config.initWithConfigXml("<config><sapCode>PHSP</sapCode><productName>Photo Kit</productName>"
                                    "<environment>PROD</environment>" +
                                    extra + "</config>");
  }
  // The identity and survey routes, and the event service's.
  void Scenario(const IdentityScenario& scenario) {
    json routes = scenario.ToJson();
    // SetScenario is given one document for all routes, so the event route has to be added to the
    // identity routes here; a test that bypassed this helper would lose it.
    routes["routes"].push_back(json::parse(core_test::kEventRoute));
    services_->SetScenario(routes.dump());
  }
  // The service events posted since the last call, by their eventType.
  Strings Events() {
    TLMWrapper::resetForTesting();
    Strings out;
    auto bodies = core_test::WorkflowWorld::PostedBodies(*services_);
    // PostedBodies gives the whole list again, so reading starts at the first body not yet
    // reported: with 1 seen and 3 posted, bodies 1 and 2 are returned.
    for (size_t i = eventsSeen_; i < bodies.size(); ++i) {
      out.push_back(tlm_test::ParsePosted(bodies[i]).Param("eventType"));
    }
    eventsSeen_ = bodies.size();
    return out;
  }
  // Index of the first posted body that Events() has not returned yet. It only moves forward, so a
  // test that skips a call finds those events in its next one.
  size_t eventsSeen_ = 0;
  // Stands in for the user answering an alert. While the action is UIAction_AlertPending a step
  // does nothing, so a test must call this before the step can run again.
  void ClearAction() {
    wf().updateUiState([](WorkflowUIState& r) { r.uiAction = UIAction_None; });
  }
  // Requests to the fake's HTTPS listener whose path begins with `prefix`.
  size_t RequestsTo(const std::string& prefix) const {
    size_t n = 0;
    for (const json& r : services_->Requests("https")) {
      // rfind with position 0 can match only at the start of the path, and the comparison adds 1
      // for a match and 0 otherwise.
      n += r["path"].get<std::string>().rfind(prefix, 0) == 0;
    }
    return n;
  }

  core_test::WorkflowWorld world;
  std::unique_ptr<FakeServices> services_;
  std::unique_ptr<UMAUserProfile> profile_;
  std::unique_ptr<SurveyManager> survey_;
};

TEST_F(WorkflowServicesIntegration, ProxyAuthenticationShowsTheProxyAlertAndTheCheckRunsAgain) {
  IdentityScenario scenario;
  // The proxy wants alice's pair, which the context does not have yet, so the first check is
  // answered with 407. The empty provider list is what the later, authenticated check brings back.
  scenario.Providers({IdentityScenario::JsonAnswer({{"providers", json::array()}})})
      .Proxy({{"auth", "basic"}, {"user", "alice"}, {"password", "right"}});
  Scenario(scenario);
  world.root.Set("proxy", services_->Url("proxy"));

  wf().setState(WFState_CheckNetwork);
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_CheckNetwork);
  WorkflowUIState record = wf().uiStateSnapshot();
  EXPECT_EQ(record.uiAction, UIAction_AlertPending);
  EXPECT_EQ(record.screen, WorkflowScreen_SpinnerBeforeWelcome);
  EXPECT_EQ(world.mediator.names(), (Strings{"showSpinnerScreen", "showProxyAlert"}));
  EXPECT_EQ(services_->Requests("proxy").back()["answer"], 407);

  // The pending alert blocks this step: the two names recorded before stay the only ones, and no
  // further product data is asked for.
  wf().runWorkflowStep();
  EXPECT_EQ(world.mediator.names().size(), 2u) << "nothing runs while the alert is up";

  // The user's proxy log-in: the pair in the context, the alert answered.
  app()->setProxyCredentials("alice", "right");
  // The new pair alone would not restart the check; the pending action has to go as well.
  ClearAction();
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_CheckOSVersion);
  // Two calls for three steps: the refused check and the repeated one each made the call, the
  // blocked step in between did not.
  EXPECT_EQ(world.ops->count("getProductsData(PHSP)"), 2);
  EXPECT_EQ(profile_->getSocialProvidersReply(), R"({"providers":[]})");
}

TEST_F(WorkflowServicesIntegration, AnUnresolvableHostGivesTheRecoverableNetworkError) {
  // Names under .invalid are reserved and never resolve, so the lookup fails on any network.
  world.root.Set("identity.host.PROD", "no-such-host.invalid");
  profile_->setEnvironment("PROD");
  wf().setState(WFState_CheckNetwork);
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_CheckNetwork);
  auto alerts = world.mediator.dataOf("showErrorAlert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(Member(alerts[0], "errorType"), "ZPXInstallNetworkUnavailable");
  // The page gets the code with a P in front, while the UI record below keeps the plain number
  // 206.
  EXPECT_EQ(Member(alerts[0], "errorCode"), "P206");
  EXPECT_EQ(Member(alerts[0], "showRetry"), "true");
  EXPECT_EQ(wf().uiStateSnapshot().errorCode, 206);
}

TEST_F(WorkflowServicesIntegration, TheSignInDecisionTakesTheFirstRoadThatApplies) {
  IdentityScenario scenario;
  scenario.Providers({IdentityScenario::JsonAnswer({{"providers", {"google"}}})});
  Scenario(scenario);
  // The last two rows have the same config and differ only in the fake library: with it the user
  // counts as signed in and the survey follows, without it the sign-in page is next.
  const struct {
    const char* what;
    std::string config;
    bool defaultUser;
    int32_t next;
    Strings shown;
    Strings events;
  } cases[] = {
      {"welcome with the providers", "", false, WFState_WaitWelcome, {"showWelcomeScreen"}, {"nev-welcome"}},
      {"no sign-in", "<showAuth>false</showAuth>", false, WFState_Survey, {}, {"nev-auth-skipped"}},
      {"a user signed in on this machine", "<userGuid>G1</userGuid>", true, WFState_Survey, {},
       {"nev-already-signed-in"}},
      {"a user named by the image", "<userGuid>G1</userGuid>", false, WFState_ShowSignIn, {},
       {"nev-welcome-skipped"}},
  };
  for (const auto& c : cases) {
    Config(c.config);
    // The third case installs the library, so it is removed before every case; left behind, it
    // would make the fourth look like a signed-in user.
    std::remove(UMALibPath().c_str());
    if (c.defaultUser) {
      testing_support::WriteFile(UMALibPath(), testing_support::ReadFile(KIV_FAKE_UMALIB));
      testing_support::WriteFile(world.root.dir() + "/umalib-control.json",
                                 R"({"user_id":"u@KivID","access_token":"lib-token"})");
    }
    // Fetches the provider reply that the welcome screen is given, before the mediator is cleared
    // and the step runs.
    profile_->getSocialProvidersList(false);
    world.mediator.clear();
    app()->setProxyCredentials("pu", "pw");
    wf().setState(WFState_DecideSignIn);
    wf().runWorkflowStep();
    EXPECT_EQ(state(), c.next) << c.what;
    EXPECT_EQ(world.mediator.names(), c.shown) << c.what;
    // Events() returns what was posted since the previous case, so each row names just its own
    // event.
    EXPECT_EQ(Events(), c.events) << c.what;
    std::string user, password;
    profile_->getProxyCredentials(user, password);
    EXPECT_EQ(user + ":" + password, "pu:pw") << c.what << ": the profile asks with the context's pair";
  }

  Config("");
  std::remove(UMALibPath().c_str());
  world.mediator.clear();
  wf().setState(WFState_DecideSignIn);
  wf().runWorkflowStep();
  // The welcome screen receives the providers reply unchanged. Nothing is fetched again here; the
  // reply is the one from the loop's last pass.
  EXPECT_EQ(world.mediator.dataOf("showWelcomeScreen"), Strings{R"({"providers":["google"]})"});
  EXPECT_EQ(wf().uiStateSnapshot().screen, WorkflowScreen_Welcome);

  wf().setState(WFState_ShowSignIn);
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_WaitSignIn);
  EXPECT_EQ(world.mediator.calls(), Strings{"showSignInPage"});
}

TEST_F(WorkflowServicesIntegration, TheSurveyIsSkippedWhenAnsweredElseShownThenSubmitted) {
  profile_->setUserProfile(R"({"userId":"u1@KivID@kiv.test","access_token":"tok-9"})", false);
  auto context = [](const std::string& data) {
    return IdentityScenario::Answer(200, IdentityScenario::ContextResponse(data));
  };
  IdentityScenario scenario;
  // The first answer has purpose and job but no skill for the product, so the survey is shown with
  // the flag saying that questions are already filled. The second adds phsp.skill, and the later
  // survey step is skipped.
  scenario.SurveyContextFetch({context(R"({"purpose":"a","job":"b"})"),
                               context(R"({"purpose":"a","job":"b","phsp":{"skill":"c"}})")})
      .SurveyContextStore({IdentityScenario::Answer(200, "{}")})
      .Audience({IdentityScenario::Answer(200, "")})
      .Beacon({IdentityScenario::Answer(200, "")});
  Scenario(scenario);

  wf().setState(WFState_Survey);
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_WaitSurvey);
  EXPECT_EQ(world.mediator.dataOf("showSurveyScreen"), Strings{"{\"surveyQuestionsAlreadyFilled\":\"1\"}\n"});
  EXPECT_EQ(world.ops->count("syncAudienceId"), 1);

  survey_->setSurveyAnswers(R"({"skill":"s","job":"j","purpose":"p"})");
  wf().setState(WFState_SubmitSurvey);
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_PiiNotice);
  EXPECT_EQ(wf().uiStateSnapshot().screen, WorkflowScreen_SpinnerAfterSurvey);
  EXPECT_EQ(world.mediator.names().back(), "showSpinnerScreen");
  // The new manager is built before the old one is destroyed, and the old one's join makes the
  // beacon count below final. The context still points at the old object until the next line, so
  // no step may run in between.
  survey_ = std::make_unique<SurveyManager>();  // the old one joins its beacons
  app()->surveyManager = survey_.get();
  EXPECT_EQ(RequestsTo(IdentityScenario::kBeaconPrefix), 2u) << "the page load and the submission";
  EXPECT_EQ(RequestsTo(IdentityScenario::kAudiencePath), 1u);

  world.mediator.clear();
  wf().setState(WFState_Survey);
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_PiiNotice) << "answered before";
  EXPECT_TRUE(world.mediator.names().empty());
  // An answered survey still syncs the audience, raising the count from 1 to 2; with showSurvey
  // false below it stays at 2.
  EXPECT_EQ(world.ops->count("syncAudienceId"), 2);

  Config("<showSurvey>false</showSurvey>");
  wf().setState(WFState_Survey);
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_PiiNotice);
  EXPECT_EQ(world.ops->count("syncAudienceId"), 2) << "no survey, no audience sync";
  // Read once for the whole test: one event for each of the three survey steps, in order. Being
  // answered and being switched off give the same event, and the submission adds none.
  EXPECT_EQ(Events(), (Strings{"nev-survey", "nev-survey-skipped", "nev-survey-skipped"}));
}

TEST_F(WorkflowServicesIntegration, SignedInStoresRememberedCredentialsAndExchangesTheToken) {
  IdentityScenario scenario;
  scenario.TokenProfile("u1@KivID@kiv.test", "tok-1");
  Scenario(scenario);
  // The count is cumulative, so the pass without remembering comes first: 0 calls after it, then 1
  // after the second.
  for (bool remember : {false, true}) {
    app()->setRememberProxyCredentials(remember);
    profile_->setDeviceToken("dt-1");
    wf().setState(WFState_SignedIn);
    wf().runWorkflowStep();
    EXPECT_EQ(state(), WFState_Survey);
    EXPECT_EQ(world.ops->count("storeProxyCredentials"), remember ? 1 : 0);
  }
  EXPECT_EQ(profile_->getAccessToken(), "tok-1");

  // In a test workflow the signed-in step goes straight to the main screen instead of the survey,
  // but still posts its login event.
  app()->isTestWorkflow = true;
  wf().setState(WFState_SignedIn);
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_ShowMain);
  EXPECT_EQ(Events(), (Strings{"nev-login", "nev-login", "nev-login"}));
}

TEST_F(WorkflowServicesIntegration, ThePrivacyNoticeAndTheMainScreenReportTheirMilestones) {
  const struct {
    const char* config;
    bool accepted;
    Strings events;
  } cases[] = {
      {"<showPII>false</showPII>", false, {"nev-pii-skipped"}},
      {"", true, {"nev-pii-already-accepted"}},
      {"", false, {"nev-pii-notice"}},
  };
  for (const auto& c : cases) {
    Config(c.config);
    // In the first row the notice counts as not accepted, yet it is skipped: showPII false decides
    // before acceptance matters.
    world.ops->setResult("isPiiNoticeShown", c.accepted);
    wf().setState(WFState_PiiNotice);
    wf().runWorkflowStep();
    EXPECT_EQ(Events(), c.events) << c.config << c.accepted;
  }
  // The second pass enters the same state again: the window load is reported twice and the
  // carousel start once, so three events rather than four.
  for (int twice = 0; twice < 2; ++twice) {
    wf().setState(WFState_ShowMain);
    wf().runWorkflowStep();
  }
  EXPECT_EQ(Events(), (Strings{"nev-carousel-load-start", "nev-window-load", "nev-window-load"}))
      << "the carousel start goes once";
}

TEST_F(WorkflowServicesIntegration, TheInstallHelperStepHandsTheDeviceTokenOnAndStartsTheProduct) {
  testing_support::WriteFile(UMALibPath(), testing_support::ReadFile(KIV_FAKE_UMALIB));
  testing_support::WriteFile(world.root.dir() + "/umalib-control.json", R"({"access_token":"lib-token"})");
  app()->installHelper2PipeName = "PIPE-TWO";
  app()->setProxyCredentials("pu", "pw");
  profile_->setDeviceToken("dt-2");
  // The handshake is made to fail to show that this does not stop the run: the failure is logged
  // and the state still moves on to the product start.
  world.ops->setResult("handshakeWithInstallHelper", false);
  wf().setState(WFState_ConnectInstallHelper);
  wf().runWorkflowStep();
  EXPECT_EQ(state(), WFState_StartProductInstall);
  EXPECT_EQ(world.ops->steps(), Strings{"handshakeWithInstallHelper(PIPE-TWO)"});
  EXPECT_EQ(world.context.Messages(50, "WorkflowManager"),
            Strings{"Failed to handshake with second Install Helper"});
  EXPECT_EQ(world.mediator.dataOf("updateProductProgress"), Strings{R"({"progress":"1"})"});
  // The fake library writes its calls to this journal, whose path the fixture set. It shows that
  // the proxy call was made and that the device token dt-2 arrived.
  auto journal = testing_support::ReadFile(world.root.dir() + "/umalib-journal.jsonl");
  EXPECT_NE(journal.find("UMA_setProxyCredentialsInUMALibSession"), std::string::npos)
      << "the library got the context's pair";
  EXPECT_NE(journal.find("dt-2"), std::string::npos) << journal;
}

}  // namespace
