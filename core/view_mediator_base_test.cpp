/*
 * Checks the builders and the base defaults of ViewMediatorBase against a WorkflowWorld, whose
 * mediator records the messages sent to it. A table test compares message, data and stored screen
 * for the builders, and two small tests cover a missing workflow and the defaults. The integration
 * test at the end lets the analytics wrapper post to a fake service and compares the events that
 * arrive, in order.
 */
#include "core/view_mediator_base.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/workflow_test_support.h"
#include "services/tlm_test_support.h"
#include "testing/fake_services.h"

namespace {

using core_test::WorkflowWorld;

// Differs from the screens the builders store (2, 6, 8, 9 and 10), so finding it afterwards proves
// that a builder left the record alone.
constexpr int32_t kUntouched = 77;

// A mediator with nothing but its base: the child's defaults.
class BaseOnlyMediator : public ViewMediatorBase {
 public:
  // The two pure methods need bodies before the class can be instantiated; the rest stays the
  // base's own.
  void sendMessageToView(const std::string&, const std::string&) override {}
  void processMessageFromView(const std::string&, const std::string&) override {}
};

TEST(ViewMediatorBaseTest, BuildersWriteTheirMessagesDataAndScreens) {
  WorkflowWorld world;
  ViewMediatorBase& view = world.mediator;
  // The data is compared byte for byte. Rows built with Json::FastWriter end in a newline and rows
  // built with JsonStringMap do not, and in both the members come out sorted by name, not in the
  // order the builder sets them. A row expects kUntouched where its builder stores no screen.
  const struct {
    const char* what;
    std::function<void()> build;
    const char* message;
    std::string data;
    int32_t screen;
  } cases[] = {
      {"spinner", [&] { view.showSpinnerScreen(); }, "showSpinnerScreen", "", kUntouched},
      {"welcome", [&] { view.showWelcomeScreen(R"({"providers":[]})"); }, "showWelcomeScreen",
       R"({"providers":[]})", 2},
      {"welcome, test workflow", [&] { view.showWelcomeScreen(""); }, "showWelcomeScreen", "", 2},
      {"survey 1", [&] { view.showSurveyScreen(1); }, "showSurveyScreen",
       "{\"surveyQuestionsAlreadyFilled\":\"1\"}\n", 6},
      {"survey 0", [&] { view.showSurveyScreen(0); }, "showSurveyScreen",
       "{\"surveyQuestionsAlreadyFilled\":\"0\"}\n", 6},
      {"privacy notice", [&] { view.showPiiScreen(); }, "showPiiScreen", "", 8},
      {"main", [&] { view.showMainScreen(); }, "showMainScreen", "", 9},
      {"error alert, no button", [&] { view.showErrorAlert("T", 0, "P1", "", "", "", false); },
       "showErrorAlert",
       "{\"appendParamsAtEnd\":\"false\",\"errorCode\":\"P1\",\"errorParam\":\"\",\"errorTitle\":\"\","
       "\"errorType\":\"T\",\"moreInfoLink\":\"\",\"showContinue\":\"false\",\"showRetry\":\"false\","
       "\"showYes\":\"false\"}\n",
       kUntouched},
      {"error alert, continue",
       [&] { view.showErrorAlert("T", 2, "P2", "a\"b", "", "http://x/?q=1&r=2", true); },
       "showErrorAlert",
       "{\"appendParamsAtEnd\":\"true\",\"errorCode\":\"P2\",\"errorParam\":\"a\\\"b\",\"errorTitle\":\"\","
       "\"errorType\":\"T\",\"moreInfoLink\":\"http://x/?q=1&r=2\",\"showContinue\":\"true\","
       "\"showRetry\":\"false\",\"showYes\":\"false\"}\n",
       kUntouched},
      {"path alert", [&] { view.showPathErrorAlert("t", "x", "/A", false, "e"); }, "showPathErrorAlert",
       "{\"alertText\":\"x\",\"alertTitle\":\"t\",\"errorParam\":\"e\",\"incorrectLocation\":\"false\","
       "\"installLocation\":\"/A\",\"showAlertIcon\":\"true\"}\n",
       kUntouched},
      {"compatibility", [&] { view.showCompatibilityErrorAlert(R"({"r":"fail"})"); },
       "showCompatibilityErrorAlert", R"({"r":"fail"})", kUntouched},
      {"proxy", [&] { view.showProxyAlert(); }, "showProxyAlert", "", kUntouched},
      {"hub progress", [&] { view.updateZPXProgress(100, true); }, "updateZPXProgress",
       R"({"isCancelEnabled":"true","progress":"100"})", kUntouched},
      {"hub progress, no cancel", [&] { view.updateZPXProgress(-3, false); }, "updateZPXProgress",
       R"({"isCancelEnabled":"false","progress":"-3"})", kUntouched},
      {"product progress", [&] { view.updateProductProgress(1); }, "updateProductProgress",
       R"({"progress":"1"})", kUntouched},
      {"weightage", [&] { view.updateZPXInstallWeightage("18446744073709551615"); },
       "updateZPXInstallWeightage", R"({"zpxSize":"18446744073709551615"})", kUntouched},
      {"cancel button", [&] { view.updateCancelButtonState(false); }, "updateCancelButtonState",
       R"({"enabled":"false"})", kUntouched},
      {"quit confirmation", [&] { view.showQuitConfirmation(); }, "showQuitConfirmation", "", kUntouched},
      {"quitting", [&] { view.showQuittingScreen(); }, "showQuittingScreen", "", kUntouched},
      {"launching", [&] { view.showLaunchingProductScreen(); }, "showLaunchingProductScreen", "", 10},
      {"default content", [&] { view.showDefaultContent("https://h/p?a=\"b\""); }, "showDefaultContent",
       R"({"errorURL":"https://h/p?a=\"b\""})", kUntouched},
  };
  for (const auto& c : cases) {
    // Messages and screen are both reset for each row; otherwise a row would see the messages of
    // the row before, and a builder that stores nothing would appear to have stored the previous
    // screen.
    world.mediator.clear();
    world.workflow->setScreen(kUntouched);
    c.build();
    auto messages = world.mediator.messages();
    // An ASSERT, because the lines below index messages[0], which must not be read when nothing
    // was sent. Exactly one also catches a builder that sends twice.
    ASSERT_EQ(messages.size(), 1u) << c.what;
    EXPECT_EQ(messages[0].message, c.message) << c.what;
    EXPECT_EQ(messages[0].data, c.data) << c.what;
    EXPECT_EQ(world.workflow->uiStateSnapshot().screen, c.screen) << c.what;
  }
}

TEST(ViewMediatorBaseTest, BuildersWithoutAWorkflowStillSend) {
  WorkflowWorld world;
  // Makes storeScreen skip its write; the message must go out all the same.
  world.app()->workflowManager = nullptr;
  world.mediator.showMainScreen();
  EXPECT_EQ(world.mediator.names(), std::vector<std::string>{"showMainScreen"});
}

TEST(ViewMediatorBaseTest, TheBaseDefaultsShowNothingAndLocaliseToEmpty) {
  BaseOnlyMediator view;
  EXPECT_EQ(view.getLocalizedString("InitErrorGeneric"), "");
  // These calls have no result to compare: the test passes if they return.
  view.terminate();
  view.showSignInPage();
  view.showWindow("title");
  view.hideWindow();
  view.setProxyCredentials("user", "secret");
  // A new mediator starts with no sign-up choice and no social provider, as no page message has
  // arrived yet.
  EXPECT_FALSE(view.createAccount);
  EXPECT_EQ(view.getSocialProviderId(), "");
}

}  // namespace

namespace {

// The builders' analytics events, posted to the fake event service.
TEST(ViewMediatorBaseIntegration, BuildersSendTheirEventsAndTheProxyModeOnlyOnce) {
  core_test::WorkflowWorld world;
  testing_support::FakeServices services(world.root.dir() + "/services",
                                         std::string(R"({"routes":[)") + core_test::kEventRoute + "]}");
  // Points the event host at the fake service's port. It has to be set before the first builder
  // runs, so that the events go there.
  world.root.Set("tlm.host.default", "127.0.0.1:" + std::to_string(services.Port("https")));
  ViewMediatorBase& view = world.mediator;
  view.showSpinnerScreen();
  view.showWelcomeScreen("");
  // Called with 1 and then 0 to see both values of the skipped parameter.
  view.showSurveyScreen(1);
  view.showSurveyScreen(0);
  view.showPiiScreen();
  view.showMainScreen();
  // Called twice: the alert must go out both times, its event only once.
  view.showProxyAlert();
  view.showProxyAlert();
  view.updateZPXProgress(3, true);
  view.showLaunchingProductScreen();
  view.showErrorAlert("T", 1, "P1", "", "", "", false);
  // Has to come before the posted bodies are read, since events may still be waiting in the queue
  // until then.
  TLMWrapper::resetForTesting();  // posts the queue

  // Filled side by side, so the same index in both lists belongs to the same event.
  std::vector<std::string> types, skipped;
  for (const std::string& body : core_test::WorkflowWorld::PostedBodies(services)) {
    tlm_test::PostedEvent event = tlm_test::ParsePosted(body);
    EXPECT_EQ(event.code, "ZPXC_SERVICE");
    types.push_back(event.Param("eventType"));
    skipped.push_back(event.Param("survey-common-questions-skipped"));
  }
  // Eleven calls give six events: the spinner, the progress update, the launching screen and the
  // error alert send none, and neither does the second proxy alert.
  EXPECT_EQ(types, (std::vector<std::string>{"nev-welcome", "nev-survey", "nev-survey", "nev-pii-notice",
                                             "nev-window-load", "nev-proxy-mode"}));
  // Only the two survey events carry the parameter, "true" for the call with 1 and "false" for the
  // call with 0; the others read as "<absent>".
  EXPECT_EQ(skipped, (std::vector<std::string>{"<absent>", "true", "false", "<absent>", "<absent>", "<absent>"}));
  EXPECT_EQ(world.mediator.dataOf("showProxyAlert").size(), 2u) << "the alert itself goes out each time";
}

}  // namespace
