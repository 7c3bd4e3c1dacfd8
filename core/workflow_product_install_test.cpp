// The product installation seen from the workflow: the records of the
// product-install manager mapped to page progress, completion, the silent
// cancel of error 205 and the alerts; the states in which records count;
// and the whole hand-over against the fake Core and its apps panel, with the
// locks as another installer sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "applets/product_install_test_support.h"
#include "applets/product_progress_info.h"
#include "applets/pxim_message_manager.h"
#include "core/entry_test_support.h"
#include "core/workflow_locks.h"
#include "core/workflow_test_support.h"
#include "testing/fake_journal.h"
#include "testing/fake_services.h"

namespace {

using applets_test::Eventually;
using core_test::LockHolder;
using core_test::Member;
using core_test::WorkflowWorld;
using json = nlohmann::json;
using Strings = std::vector<std::string>;
using testing_support::FakeCore;

constexpr const char* kModule = "WorkflowManager";

ProductProgressInfo Record(int32_t type, float progress = 0, int32_t errorCode = 0) {
  ProductProgressInfo record;
  record.type = type;
  record.progress = progress;
  record.errorCode = errorCode;
  return record;
}

std::string PageProgress(int value) { return "{\"progress\":\"" + std::to_string(value) + "\"}"; }

class WorkflowProductProgressTest : public ::testing::Test {
 protected:
  WorkflowProductProgressTest() { wf().setState(WFState_WaitProductInstall); }
  // A started thread has taken the installation lock: its semaphore goes too.
  ~WorkflowProductProgressTest() override {
    wf().waitForProductInstallThread();
    wf().releaseWorkflowLocks(false);
  }
  WorkflowManager& wf() { return *world.workflow; }
  int Report(ProductProgressInfo record) { return wf().updateProductProgressCallbackProc(&record); }

  WorkflowWorld world;
  WorkflowManagerProbe probe{*world.workflow};
};

TEST_F(WorkflowProductProgressTest, ProgressIsMappedOntoThePageAndOnlyRisingValuesCount) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    ProductProgressInfo record;
    std::optional<int> page;  // what the page is sent, if anything
    bool loggedAsLower;
  } steps[] = {
      {"0 shows 2", Record(kProductProgressApps, 0), 2, false},
      {"a step of the manager's own", Record(kProductProgressStep, 1), 2, false},
      {"50 shows 51", Record(kProductProgressApps, 50), 51, false},
      {"the same value again is sent again", Record(kProductProgressApps, 50), 51, false},
      {"a lower one is logged and dropped", Record(kProductProgressApps, 49.5f), std::nullopt, true},
      {"99 shows 99", Record(kProductProgressApps, 99), 99, false},
      {"99.9 is cut to 99", Record(kProductProgressExtraction, 99.9f), 99, false},
      {"100 is not sent", Record(kProductProgressApps, 100), std::nullopt, false},
      {"an error starts the count afresh", Record(kProductProgressError, 100, 113), std::nullopt, false},
      {"from 0 again", Record(kProductProgressApps, 0), 2, false},
      {"a type without a name carries progress", Record(9, 20), 21, false},
      {"not a number is refused", Record(kProductProgressApps, kNaN), std::nullopt, true},
      {"nor is infinity taken", Record(kProductProgressApps, kInfinity), std::nullopt, true},
      {"and later values still rise from where they were", Record(kProductProgressApps, 30), 31, false},
      {"a negative value is lower", Record(kProductProgressApps, -1), std::nullopt, true},
  };
  size_t lowerLines = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    world.mediator.clear();
    EXPECT_EQ(Report(step.record), 0);
    Strings expected;
    if (step.page) expected.push_back(PageProgress(*step.page));
    EXPECT_EQ(world.mediator.dataOf("updateProductProgress"), expected);
    if (step.loggedAsLower) ++lowerLines;
    EXPECT_EQ(world.context.Messages(20, kModule).size(), lowerLines);
    EXPECT_EQ(wf().getState(), WFState_WaitProductInstall);
  }
  EXPECT_EQ(world.context.Messages(20, kModule)[0],
            "Got incorrect progress value from apps panel. Ignoring. Current progress : 50.000000, received "
            "progress : 49.500000");
  EXPECT_EQ(world.mediator.dataOf("showErrorAlert").size(), 0u);  // cleared after the error's step
}

TEST_F(WorkflowProductProgressTest, AnErrorIsLoggedWithItsTextsAndShown) {
  ProductProgressInfo record = Record(kProductProgressError, 42, 120);
  record.isErrorResumable = 1;
  record.errorParamXML = "<params><driveName>Macintosh HD</driveName></params>";
  Report(record);
  EXPECT_EQ(world.context.Messages(40, kModule),
            Strings{"WorkflowManager::updateProductProgressCallbackProc : Received ERROR : type : 4, error code : 120, "
                    "suberror code : , progress : 42.000000, errorParamXML : <params><driveName>Macintosh "
                    "HD</driveName></params>, isErrorResumable : true, moreInfoLink : "});
  auto alerts = world.mediator.dataOf("showErrorAlert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(Member(alerts[0], "errorParam"), "Macintosh HD");
  EXPECT_EQ(Member(alerts[0], "showRetry"), "true");
  EXPECT_EQ(wf().getState(), WFState_WaitProductInstall);
}

TEST_F(WorkflowProductProgressTest, CompletionAndError205MoveOnToTheLaunch) {
  Report(Record(kProductProgressComplete, 100));
  EXPECT_EQ(wf().getState(), WFState_LaunchProduct);

  const struct {
    const char* what;
    const char* user;
    const char* password;
    const char* sent;
  } cases[] = {
      {"no proxy user: no credentials", "", "", "sendUserResponse(cancel,null,null,null)"},
      {"a proxy user: the pair", "corp\\ann", "pw-secret", "sendUserResponse(cancel,corp\\ann,pw-secret,null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world.ops->clear();
    world.mediator.clear();
    world.app()->setProxyCredentials(c.user, c.password);
    wf().setInstallLocation("/Applications/Elsewhere");
    wf().setState(WFState_WaitProductInstall);
    Report(Record(kProductProgressError, 30, 205));
    EXPECT_EQ(world.ops->calls(), Strings{c.sent});
    EXPECT_EQ(wf().getState(), WFState_LaunchProduct);
    EXPECT_TRUE(world.mediator.names().empty());
    EXPECT_EQ(wf().uiStateSnapshot().uiAction, UIAction_None);
  }
}

TEST_F(WorkflowProductProgressTest, AnotherProductsContextIsEnteredOnce) {
  ProductProgressInfo other = Record(kProductProgressOtherContext);
  other.context = "ILST_27.0";
  Report(other);
  Report(other);
  ProductProgressInfo none = Record(kProductProgressOtherContext);
  Report(none);
  EXPECT_EQ(probe.otherProductContexts(), (std::map<std::string, std::string>{{"ILST_27.0", "1"}}));
  EXPECT_TRUE(world.mediator.names().empty());
  EXPECT_EQ(wf().getState(), WFState_WaitProductInstall);
}

TEST_F(WorkflowProductProgressTest, RecordsOutsideTheWaitStateAreDropped) {
  ProductProgressInfo other = Record(kProductProgressOtherContext);
  other.context = "ILST_27.0";
  const ProductProgressInfo records[] = {Record(kProductProgressComplete, 100), Record(kProductProgressError, 0, 205),
                                         Record(kProductProgressError, 0, 131), Record(kProductProgressApps, 50),
                                         other};
  size_t ignored = 0;
  for (int32_t state : {WFState_StartProductInstall, WFState_ConnectInstallHelper, WFState_WaitHubInstall,
                        WFState_LaunchProduct, WFState_End}) {
    for (ProductProgressInfo record : records) {
      SCOPED_TRACE("state " + std::to_string(state) + ", type " + std::to_string(record.type));
      wf().setState(state);
      EXPECT_EQ(Report(record), 0);
      EXPECT_EQ(wf().getState(), state);
      EXPECT_EQ(world.context.Messages(30, kModule).size(), ++ignored);
    }
  }
  EXPECT_EQ(world.context.Messages(30, kModule).back(),
            "WorkflowManager::updateProductProgressCallbackProc : Ignoring Apps progress message as we are not in "
            "Product Installing State!");
  EXPECT_TRUE(world.mediator.names().empty());
  EXPECT_TRUE(world.ops->calls().empty());
  EXPECT_TRUE(probe.otherProductContexts().empty());

  // Nothing of it was taken: 0 still counts from 0.
  wf().setState(WFState_WaitProductInstall);
  Report(Record(kProductProgressApps, 0));
  EXPECT_EQ(world.mediator.dataOf("updateProductProgress"), Strings{PageProgress(2)});
}

TEST_F(WorkflowProductProgressTest, ANullRecordIsNothing) {
  EXPECT_EQ(wf().updateProductProgressCallbackProc(nullptr), 0);
  EXPECT_TRUE(world.mediator.names().empty());
}

// Without a product-install manager the start counts as failed: error 1 and
// the wait state, as a Core that cannot be loaded gives. A second start
// finds the thread and starts none.
TEST_F(WorkflowProductProgressTest, TheStartWaitsInTheWaitStateAndASecondStartFindsTheThread) {
  wf().setState(WFState_StartProductInstall);
  ASSERT_TRUE(wf().StartProductInstallWorkflow());
  EXPECT_EQ(wf().getState(), WFState_WaitProductInstall);
  ASSERT_TRUE(core_test::WaitFor([&] { return !world.mediator.dataOf("showErrorAlert").empty(); }));
  EXPECT_TRUE(wf().StartProductInstallWorkflow());
  Strings warnings = world.context.Messages(40, kModule);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("StartProductInstallWorkflow: thread (", 0), 0u) << warnings[0];
  EXPECT_EQ(world.ops->calls(), Strings{"releaseWorkflowLocks(true)"});
  EXPECT_EQ(wf().getState(), WFState_WaitProductInstall);
}

// The workflow in a process with the product-install manager, the fake Core
// beside the bundle's parent and the given apps-panel scenario. The
// operations are the real ones but for the relaunch (recorded), and the
// answers to the apps panel are recorded on their way to the manager.
class ProductInstallRun {
 public:
  explicit ProductInstallRun(const json& panel, const std::map<std::string, std::string>& settings = {})
      : world_(json{{"apps_panel", panel}}, core_test::WorkflowSettings(settings)),
        services_(world_.root().dir() + "/services") {
    // The feature and product services answer, and events reach the fake.
    json routes = {{"routes",
                    {{{"path", "/features"}, {"answers", {{{"status", 200}, {"body", "<feature-response/>"}}}}},
                     {{"path", "/products/all"}, {"answers", {{{"status", 200}, {"body", "<products/>"}}}}},
                     json::parse(core_test::kEventRoute)}}};
    services_.SetScenario(routes.dump());
    world_.root().Set("tlm.host.default", "127.0.0.1:" + std::to_string(services_.Port("https")));
    ApplicationContext& context = world_.context();
    context.config.setProperty("featureServiceUrl", services_.Url() + "/features");
    context.config.setProperty("productServiceUrl", services_.Url() + "/products/all");
    context.viewMediator = &mediator;
    context.workflowManager = workflow.get();
    workflow->setGateway(&gateway);
    WorkflowOperations& ops = workflow->operations();
    auto forward = ops.sendUserResponse;
    ops.sendUserResponse = [this, forward](const AppsPanelCommandArgs* args) {
      auto text = [](const char* value) { return value != nullptr ? std::string(value) : "null"; };
      {
        std::lock_guard<std::mutex> lock(lock_);
        responses_.push_back(text(args->command) + "," + text(args->proxyUser) + "," +
                             text(args->proxyPassword) + "," + text(args->installLocation));
      }
      return forward(args);
    };
    ops.relaunchFromTempCopy = [this] {
      std::lock_guard<std::mutex> lock(lock_);
      responses_.push_back("relaunchFromTempCopy");
    };
  }
  ~ProductInstallRun() {
    ApplicationContext& context = world_.context();
    context.quitRequested = true;
    // Nothing is left held, and the semaphores go with their last object.
    if (workflow) {
      workflow->waitForProductInstallThread();
      workflow->releaseWorkflowLocks(false);
      workflow.reset();
    }
    context.workflowManager = nullptr;
    context.viewMediator = nullptr;
    TLMWrapper::resetForTesting();
  }
  ProductInstallRun(const ProductInstallRun&) = delete;
  ProductInstallRun& operator=(const ProductInstallRun&) = delete;

  applets_test::ProductInstallWorld& world() { return world_; }
  testing_support::FakeServices& services() { return services_; }
  ApplicationContext& context() { return world_.context(); }
  WorkflowManager& wf() { return *workflow; }
  Strings Responses() {
    std::lock_guard<std::mutex> lock(lock_);
    return responses_;
  }
  // The data of the apps panel's "received" lines of a command.
  Strings Received(const std::string& command) {
    Strings out;
    for (const json& j : world_.Received(command)) out.push_back(j.value("data", ""));
    return out;
  }
  json ReceivedFields(const std::string& command, size_t index = 0) {
    std::vector<json> lines = world_.Received(command);
    return index < lines.size() ? lines[index]["fields"] : json();
  }
  // Runs the start step and waits until the state is `target`.
  bool StartAndWaitFor(int32_t target) {
    wf().setState(WFState_StartProductInstall);
    wf().runWorkflowStep();
    return Eventually([&] { return wf().getState() == target; }, 60);
  }

  bool analyticsFresh = WorkflowWorld::ResetAnalytics();

 private:
  applets_test::ProductInstallWorld world_;
  testing_support::FakeServices services_;

 public:
  core_test::RecordingMediator mediator;
  core_test::RecordingGateway gateway;
  std::unique_ptr<WorkflowManager> workflow = std::make_unique<WorkflowManager>();

 private:
  std::mutex lock_;
  Strings responses_;
};

TEST(WorkflowProductInstallIntegration, APanelThatCompletesAtOnceStillReachesTheLaunchAndTheEnd) {
  ProductInstallRun run(FakeCore::ScenarioFile("complete_at_once"),
                        {{"workflow.launch_event_wait_ms", "0"}, {"workflow.after_launch_wait_ms", "0"}});
  ASSERT_TRUE(run.StartAndWaitFor(WFState_LaunchProduct));
  ASSERT_TRUE(Eventually([&] { return WorkflowManagerProbe(run.wf()).productInstallStarted(); }));
  EXPECT_TRUE(run.mediator.dataOf("showErrorAlert").empty());
  EXPECT_EQ(run.world().log().Messages(30, kModule)[0], "Installing product");
  // The manager's own steps reached the page.
  Strings progress = run.mediator.dataOf("updateProductProgress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0], PageProgress(2));

  // The launch, then the end state, which ends the product installation.
  run.wf().runWorkflowStep();
  ASSERT_EQ(run.wf().getState(), WFState_End);
  run.wf().runWorkflowStep();
  Strings info = run.world().log().Messages(30, kModule);
  EXPECT_NE(std::find(info.begin(), info.end(), "End PXIM workflow returned: 0"), info.end());
  EXPECT_EQ(run.world().core().Journal("core", "finalize").size(), 1u);
  EXPECT_EQ(run.Responses(), Strings{"relaunchFromTempCopy"});
}

TEST(WorkflowProductInstallIntegration, ACoreThatCannotBeLoadedRaisesError1AndTheRunWaits) {
  ProductInstallRun run(FakeCore::ScenarioFile("complete_at_once"));
  std::filesystem::remove(run.world().core().libraryPath());
  run.wf().setState(WFState_StartProductInstall);
  run.wf().runWorkflowStep();
  ASSERT_TRUE(Eventually([&] { return !run.mediator.dataOf("showErrorAlert").empty(); }));
  EXPECT_EQ(Member(run.mediator.dataOf("showErrorAlert")[0], "errorCode"), "P1");
  EXPECT_EQ(run.wf().uiStateSnapshot().recoverable, 0);
  Strings info = run.world().log().Messages(30, kModule);
  EXPECT_NE(std::find(info.begin(), info.end(), "Start PXIM workflow returned: 1"), info.end());
  EXPECT_EQ(run.wf().getState(), WFState_WaitProductInstall);
  EXPECT_FALSE(WorkflowManagerProbe(run.wf()).productInstallStarted());
  // Ticks change nothing but the pending alert.
  for (int i = 0; i < 3; ++i) run.wf().runWorkflowStep();
  EXPECT_EQ(run.wf().getState(), WFState_WaitProductInstall);
}

TEST(WorkflowProductInstallIntegration, Error205IsCancelledWithoutAnAlertAndTheRunMovesOn) {
  ProductInstallRun run(FakeCore::ScenarioFile("download_error_decode6"));
  ASSERT_TRUE(run.StartAndWaitFor(WFState_LaunchProduct));
  EXPECT_EQ(run.Responses(), Strings{"cancel,null,null,null"});
  ASSERT_TRUE(Eventually([&] { return !run.world().Received("UserAction").empty(); }));
  EXPECT_EQ(run.ReceivedFields("UserAction").value("componentMode", ""), "cancel");
  EXPECT_TRUE(run.mediator.dataOf("showErrorAlert").empty());
  EXPECT_TRUE(run.mediator.dataOf("showPathErrorAlert").empty());
}

// A quit confirmed while the product installs cancels the panel's
// installation, waits for the product-install thread and ends the run.
TEST(WorkflowProductInstallIntegration, AQuitDuringTheInstallationCancelsThePanelAndWaitsForTheThread) {
  const json panel = {{"reactions",
                       {{{"on", "UserContextData"},
                         {"steps", {{{"send", "header"}}, {{"after_ms", 50}, {"send", "progress"}, {"value", 20}}}}}}}};
  ProductInstallRun run(panel);
  ASSERT_TRUE(run.StartAndWaitFor(WFState_WaitProductInstall));
  ASSERT_TRUE(Eventually([&] { return run.mediator.dataOf("updateProductProgress").size() >= 4; }));
  run.wf().setCurrentUIAction(UIAction_QuitConfirmed);
  run.wf().runWorkflowStep();
  EXPECT_EQ(run.wf().getState(), WFState_End);
  EXPECT_EQ(run.wf().uiStateSnapshot().errorCode, 215);
  EXPECT_EQ(run.Responses(), Strings{"cancel,null,null,null"});
  ASSERT_TRUE(Eventually([&] { return !run.world().Received("UserAction").empty(); }));
  EXPECT_EQ(run.ReceivedFields("UserAction").value("componentMode", ""), "cancel");
  // The thread was joined: its last line is there.
  Strings info = run.world().log().Messages(30, kModule);
  EXPECT_NE(std::find(info.begin(), info.end(), "Start PXIM workflow returned: 0"), info.end());
  EXPECT_TRUE(WorkflowManagerProbe(run.wf()).productInstallStarted());
}

// With a panel that never reports and steps far apart, a confirmed quit and
// the workflow's own teardown each end the product-install thread at once
// rather than after the steps' wait.
TEST(WorkflowProductInstallIntegration, AQuitOrTheTeardownEndsTheProductInstallThreadWithoutWaitingOutItsSteps) {
  const struct {
    const char* what;
    bool teardown;  // else a confirmed quit
  } cases[] = {{"a confirmed quit", false}, {"the workflow's teardown", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProductInstallRun run(json::object(), {{"applets.progress_step_ms", "120000"}});
    ASSERT_TRUE(run.StartAndWaitFor(WFState_WaitProductInstall));
    // Step 4 shows as 5: the manager has handed over and waits.
    ASSERT_TRUE(Eventually([&] {
      Strings progress = run.mediator.dataOf("updateProductProgress");
      return std::find(progress.begin(), progress.end(), PageProgress(5)) != progress.end();
    }));
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      if (c.teardown) {
        // The thread took the installation lock before it started the manager.
        run.wf().releaseWorkflowLocks(false);
        run.workflow.reset();
      } else {
        run.wf().setCurrentUIAction(UIAction_QuitConfirmed);
        run.wf().runWorkflowStep();
      }
      done = true;
    });
    // Only a guard against a hang: the wait it must not sit out is longer.
    const bool ended = Eventually([&] { return done.load(); }, 60);
    stopper.join();
    ASSERT_TRUE(ended) << "the product-install thread waited out its step";
    Strings info = run.world().log().Messages(30, kModule);
    EXPECT_NE(std::find(info.begin(), info.end(), "Start PXIM workflow returned: 0"), info.end());
    Strings progress = run.mediator.dataOf("updateProductProgress");
    EXPECT_EQ(std::find(progress.begin(), progress.end(), PageProgress(6)), progress.end());
    if (!c.teardown) {
      EXPECT_EQ(run.wf().getState(), WFState_End);
      EXPECT_EQ(run.Responses(), Strings{"cancel,null,null,null"});
    }
  }
}

// Error 124 with the fake panel: the stored pair goes back to the panel
// silently, once; the same pair failing again shows the prompt; the user's
// new pair is answered silently once more.
TEST(WorkflowProductInstallIntegration, AFailedProxyLogInTriesEachPairOnceThenAsks) {
  const json error = {{"after_ms", 50}, {"send", "error"}, {"type", "ProxyAuthenticationFailure"},
                      {"recoverable", "true"}};
  const json panel = {
      {"reactions",
       {{{"on", "UserContextData"}, {"steps", {{{"send", "header"}}, error}}},
        // The first update is the one of the panel's loading.
        {{"on", "proxyCredentialsUpdated"}, {"skip", 1}, {"times", 2}, {"steps", {error}}},
        {{"on", "proxyCredentialsUpdated"}, {"skip", 3}, {"steps", {{{"send", "complete"}}}}}}}};
  ProductInstallRun run(panel);
  run.context().setProxyCredentials("corp\\ann", "old-secret");
  run.wf().setState(WFState_StartProductInstall);
  run.wf().runWorkflowStep();

  // The stored pair, silently; it fails again and the prompt comes up.
  ASSERT_TRUE(Eventually([&] { return !run.mediator.dataOf("showProxyAlert").empty(); }));
  EXPECT_EQ(run.Responses(), Strings{"retry,corp\\ann,old-secret,null"});
  Strings updates = run.Received("proxyCredentialsUpdated");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(run.ReceivedFields("proxyCredentialsUpdated", 1).value("proxy-user", ""), "corp\\ann");
  EXPECT_EQ(run.ReceivedFields("proxyCredentialsUpdated", 1).value("proxy-password", ""), "old-secret");
  EXPECT_TRUE(run.world().Received("UserAction").empty());
  EXPECT_TRUE(run.mediator.dataOf("showErrorAlert").empty());
  std::string user, password;
  run.context().getProxyCredentials(user, password);
  EXPECT_EQ(password, "old-secret");

  // The user logs in with a new pair: the retry carries it; it fails once
  // more and is answered silently; then the panel completes.
  run.context().setProxyCredentials("corp\\ann", "new-secret", false);
  run.wf().setCurrentUIAction(UIAction_ProxyLogin);
  run.wf().runWorkflowStep();
  ASSERT_TRUE(Eventually([&] { return run.wf().getState() == WFState_LaunchProduct; }, 60));
  EXPECT_EQ(run.Responses(), (Strings{"retry,corp\\ann,old-secret,null", "retry,corp\\ann,new-secret,null",
                                      "retry,corp\\ann,new-secret,null"}));
  EXPECT_EQ(run.Received("proxyCredentialsUpdated").size(), 4u);
  EXPECT_EQ(run.mediator.dataOf("showProxyAlert").size(), 1u);
  EXPECT_TRUE(run.world().Received("UserAction").empty());
}

// The locks as another installer sees them: while the product installs the
// start-up locks are free and the installation lock is taken; the end of the
// run gives that back too. A lock held elsewhere is only logged.
TEST(WorkflowProductInstallIntegration, OtherInstallersMayStartWhileTheProductInstalls) {
  ProductInstallRun run(FakeCore::ScenarioFile("complete_at_once"),
                        {{"workflow.launch_event_wait_ms", "0"}, {"workflow.after_launch_wait_ms", "0"}});
  ASSERT_TRUE(run.wf().acquireWorkflowLocks());
  {
    LockHolder bootstrapper("simple", kBootstrapperLockId);
    EXPECT_FALSE(bootstrapper.held()) << bootstrapper.answer();
  }
  ASSERT_TRUE(run.StartAndWaitFor(WFState_LaunchProduct));
  core_test::ExpectOnlyTheInstallationLockTaken();
  run.wf().runWorkflowStep();  // the launch step
  EXPECT_EQ(run.wf().getState(), WFState_End);
  LockHolder installation("counting", kZpxInstallationLockId);
  EXPECT_TRUE(installation.held()) << installation.answer();
  for (const std::string& line : run.world().log().Messages(50, kModule)) {
    EXPECT_EQ(line.find(" lock"), std::string::npos) << line;
  }
}

TEST(WorkflowProductInstallIntegration, AnInstallationLockHeldElsewhereIsOnlyLogged) {
  ProductInstallRun run(FakeCore::ScenarioFile("complete_at_once"));
  LockHolder other("counting", kZpxInstallationLockId);
  ASSERT_TRUE(other.held()) << other.answer();
  ASSERT_TRUE(run.StartAndWaitFor(WFState_LaunchProduct));
  EXPECT_EQ(run.world().log().Messages(50, kModule), Strings{"Failed to Acquire zpx installation lock."});
  EXPECT_TRUE(WorkflowManagerProbe(run.wf()).hasInstallationLock());
  // The object is deleted by the next release, which has nothing to give back.
  EXPECT_TRUE(run.wf().releaseWorkflowLocks(false));
  EXPECT_FALSE(WorkflowManagerProbe(run.wf()).hasInstallationLock());
  EXPECT_EQ(run.world().log().Messages(50, kModule).size(), 1u);
}

}  // namespace
