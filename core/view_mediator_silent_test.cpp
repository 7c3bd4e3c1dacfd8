// The elevated child's mediator: what it sends to the UI process, what it
// shows (nothing), and how the context comes to make it.
#include "core/view_mediator_silent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/base/context_test_support.h"
#include "core/view_mediator_test_support.h"

namespace {

using core_test::GatewayViewMessage;

// The elevated child: its workflow, a recording gateway and the silent
// mediator where the context hands them out.
class ChildWorld {
 public:
  // The context's mediator becomes the silent one, while `world.mediator` stays available as a
  // recorder that tests can compare against.
  ChildWorld() {
    world.setRole(true, true);
    world.app()->viewMediator = &silent;
  }

  core_test::WorkflowWorld world{core_test::MediatorSettings()};
  ViewMediatorSilent silent;
};

// Runs every builder twice, on the recording mediator and on the silent one, and takes the first
// result as the expectation. The texts the builders produce are therefore not repeated here; what
// is tested is that message and data pass through the gateway unchanged.
TEST(ViewMediatorSilentTest, EachBuilderBecomesOneMessageForTheUiProcess) {
  ChildWorld child;
  const struct {
    const char* what;
    std::function<void(ViewMediatorBase&)> build;
  } builders[] = {
      {"spinner", [](ViewMediatorBase& v) { v.showSpinnerScreen(); }},
      {"welcome", [](ViewMediatorBase& v) { v.showWelcomeScreen(R"({"providers":["a"]})"); }},
      {"survey", [](ViewMediatorBase& v) { v.showSurveyScreen(1); }},
      {"privacy notice", [](ViewMediatorBase& v) { v.showPiiScreen(); }},
      {"main", [](ViewMediatorBase& v) { v.showMainScreen(); }},
      {"error alert", [](ViewMediatorBase& v) { v.showErrorAlert("T", 1, "P7", "p", "t", "https://l/", true); }},
      {"path alert", [](ViewMediatorBase& v) { v.showPathErrorAlert("t", "x", "/A \"q\"", true, "e"); }},
      {"compatibility", [](ViewMediatorBase& v) { v.showCompatibilityErrorAlert(R"({"r":"x"})"); }},
      {"proxy", [](ViewMediatorBase& v) { v.showProxyAlert(); }},
      {"hub progress", [](ViewMediatorBase& v) { v.updateZPXProgress(42, true); }},
      {"product progress", [](ViewMediatorBase& v) { v.updateProductProgress(99); }},
      {"weightage", [](ViewMediatorBase& v) { v.updateZPXInstallWeightage("1048576"); }},
      {"cancel button", [](ViewMediatorBase& v) { v.updateCancelButtonState(true); }},
      {"quit confirmation", [](ViewMediatorBase& v) { v.showQuitConfirmation(); }},
      {"quitting", [](ViewMediatorBase& v) { v.showQuittingScreen(); }},
      {"launching", [](ViewMediatorBase& v) { v.showLaunchingProductScreen(); }},
      {"default content", [](ViewMediatorBase& v) { v.showDefaultContent("https://h/p?a=1"); }},
  };
  // Ties the table to its 17 rows, so that one cannot be dropped or added without this number
  // being changed too.
  static_assert(sizeof(builders) / sizeof(builders[0]) == 17);
  for (const auto& b : builders) {
    // What the UI process's own mediator would be handed for the same call.
    child.world.mediator.clear();
    b.build(child.world.mediator);
    auto expected = child.world.mediator.messages();
    // Must be exactly one message before `expected[0]` is read below.
    ASSERT_EQ(expected.size(), 1u) << b.what;

    child.world.gateway.clearViewMessages();
    b.build(child.silent);
    EXPECT_EQ(child.world.gateway.viewMessages(),
              (std::vector<GatewayViewMessage>{{expected[0].message, expected[0].data, false}}))
        << b.what;
  }
  // Checked once for all rows, since only the view messages are cleared in the loop: no builder
  // sent its message as a packet of the other direction.
  EXPECT_TRUE(child.world.gateway.packets(CB_PktID_MessageFromView).empty());
}

TEST(ViewMediatorSilentTest, TheChildShowsNothingAndLocalisesToEmpty) {
  ChildWorld child;
  // Set to a pair other than the one passed to the view below. If the view's `setProxyCredentials`
  // reached the context, "bob" would replace "amy" in the last check.
  child.world.app()->setProxyCredentials("amy", "pw", true);
  child.world.workflow->setState(WFState_DownloadApplicationsXml);
  const WorkflowUIState before = child.world.workflow->uiStateSnapshot();
  ViewMediatorBase& view = child.silent;

  view.terminate();
  view.showSignInPage();
  view.showWindow("Installer");
  view.hideWindow();
  view.setProxyCredentials("bob", "secret");
  for (const char* key : {"Select", "WindowTitle", "InitErrorGeneric", ""}) {
    EXPECT_EQ(view.getLocalizedString(key), "") << key;
  }

  const WorkflowUIState after = child.world.workflow->uiStateSnapshot();
  // Compares the whole snapshot byte by byte, so a change to any field of the record fails the
  // test, not just to those named in a check.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof after), 0);
  EXPECT_TRUE(child.world.gateway.viewMessages().empty());
  EXPECT_TRUE(child.world.gateway.packets(CB_PktID_UIState).empty());
  std::string user, password;
  child.world.app()->getProxyCredentials(user, password);
  EXPECT_EQ(user + "|" + password, "amy|pw");
}

// A page message the UI process forwarded runs the dispatcher on the
// child's own record; what the row sends to the page goes back as packet 3.
TEST(ViewMediatorSilentTest, AForwardedPageMessageChangesTheChildsRecord) {
  ChildWorld child;
  // The click is handled from the welcome state: the record moves on to `WFState_ShowSignIn`, the
  // provider's id is kept in the mediator, and the spinner is the one message sent back.
  child.world.workflow->setState(WFState_WaitWelcome);
  child.silent.processMessageFromView("welcomeSocialSignInButtonClick", "provider-9");
  EXPECT_EQ(child.world.workflow->getState(), WFState_ShowSignIn);
  EXPECT_EQ(child.silent.getSocialProviderId(), "provider-9");
  EXPECT_EQ(child.world.gateway.viewMessages(),
            (std::vector<GatewayViewMessage>{{"showSpinnerScreen", "", false}}));

  child.silent.processMessageFromView("quitConfirmationYesClicked", "");
  EXPECT_EQ(child.world.workflow->uiStateSnapshot().uiAction, UIAction_QuitConfirmed);
  EXPECT_EQ(child.world.workflow->uiStateSnapshot().cancelRequested, 1);
}

TEST(ViewMediatorSilentTest, WithoutAWorkflowOrGatewayAMessageIsLost) {
  ChildWorld child;
  // Takes away the gateway first and the workflow manager second, so that each of the two null
  // checks in `sendMessageToView` is met on its own. The page messages that follow show that the
  // dispatcher also copes without a workflow manager.
  child.world.workflow->setGateway(nullptr);
  child.silent.showQuittingScreen();
  child.world.app()->workflowManager = nullptr;
  child.silent.showQuittingScreen();
  child.silent.processMessageFromView("retryClicked", "");
  child.silent.processMessageFromView("overrideCrossButtonState", "true");
  child.silent.processMessageFromView("locationChangeClicked", "{}");
  EXPECT_TRUE(child.world.gateway.viewMessages().empty());
  // The world still owns the workflow; the context gets its pointer back before the world is torn
  // down.
  child.world.app()->workflowManager = child.world.workflow.get();
}

// The mediator entries as the Install program registers them.
TEST(ViewMediatorSilentTest, TheContextMakesTheSilentMediatorOnlyInTheChild) {
  // All four combinations of process and UI factory. In the child the factory makes no difference;
  // in the UI process its absence means no mediator at all.
  struct Case {
    bool child;
    bool withUi;
    const char* made;  // "silent", "ui" or "none"
  } cases[] = {{true, true, "silent"}, {true, false, "silent"}, {false, true, "ui"}, {false, false, "none"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.made) + (c.child ? " in the child" : " in the UI process"));
    // Lives outside the inner block because the count is read after the context has been
    // destroyed.
    int uiDeleted = 0;
    std::vector<std::string> uiArguments;
    // A type of its own lets `dynamic_cast` tell it from the silent mediator. Its destructor
    // counts through a pointer, which shows that deleting through the base class reaches the
    // derived part.
    struct UiMediator : core_test::RecordingMediator {
      explicit UiMediator(int* deleted) : deleted(deleted) {}
      ~UiMediator() override { ++*deleted; }
      int* deleted;
    };
    ContextFactories factories;
    if (c.withUi) {
      registerViewMediators(factories, [&](int argc, const char* const* argv) -> ViewMediatorBase* {
        for (int i = 0; i < argc; ++i) uiArguments.push_back(argv[i]);
        return new UiMediator(&uiDeleted);
      });
    } else {
      registerViewMediators(factories);
    }
    // The factories must be in place before the context below is created, and stay so until after
    // it is gone, since its mediator is deleted through them.
    core_test::ScopedContextFactories scoped(std::move(factories));
    testing_support::TempRoot root;
    {
      core_test::ContextWithLog context;
      // Set before `initMessageGateway`, the call that makes the mediator and passes the command
      // line on to the UI factory.
      context.context->isChild = c.child;
      const char* argv[] = {"Install", "--locale=fr_FR"};
      context.context->initMessageGateway(2, argv);
      ViewMediatorBase* made = context.context->viewMediator;
      EXPECT_EQ(dynamic_cast<ViewMediatorSilent*>(made) != nullptr, std::string(c.made) == "silent");
      EXPECT_EQ(dynamic_cast<UiMediator*>(made) != nullptr, std::string(c.made) == "ui");
      EXPECT_EQ(made == nullptr, std::string(c.made) == "none");
    }
    EXPECT_EQ(uiDeleted, std::string(c.made) == "ui" ? 1 : 0) << "the context deletes what it made";
    if (std::string(c.made) == "ui") {
      EXPECT_EQ(uiArguments, (std::vector<std::string>{"Install", "--locale=fr_FR"}));
    }
  }
}

}  // namespace
