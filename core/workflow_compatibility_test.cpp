// The states from the hardware summary to the compatibility script with the
// real catalogue, fetched from the fake services, and the real check.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/compatibility_test_support.h"
#include "core/compatibility_check.h"
#include "core/products_data.h"
#include "core/workflow_test_support.h"
#include "testing/fake_services.h"
#include "util/json.h"
#include "util/json_utils.h"

namespace {

using core_test::CatalogueVersion;
using core_test::CatalogueXml;
using core_test::ConsoleUserName;
using testing_support::FakeServices;
using Strings = std::vector<std::string>;

using core_test::Member;

// Joins four real step operations to a workflow whose other operations only record. A test serves
// a catalogue, lets RunFromSystemInfo step until the workflow waits or reaches the sign-in
// decision, then looks at the state and at what the mediator was told.
class WorkflowCompatibilityIntegration : public ::testing::Test {
 protected:
  WorkflowCompatibilityIntegration() {
    services_ = std::make_unique<FakeServices>(world.root.dir() + "/services");
    world.root.Set("service.fulfilment.production", services_->Url());
    // The warning test expects this exact text back from the script, so a change here must be made
    // there too.
    core_test::WriteHardwareSummary(world.root, "{\"os\":{\"version\":\"10.15.7\"}}");
    app()->config.initWithConfigXml("<config><sapCode>PHSP</sapCode></config>");
    app()->locale = "en_US";
    app()->productsData = catalogue_.get();
    app()->compatibilityCheck = check_.get();
    world.setRole(false, false);
    // The steps' own operations for these four; recorders for the rest.
    WorkflowManager defaults;
    // The copied operations outlive defaults, which ends with this constructor, so they must not
    // depend on that object.
    WorkflowOperations& ops = world.workflow->operations();
    ops.startHardwareSummaryFetch = defaults.operations().startHardwareSummaryFetch;
    ops.getProductsData = defaults.operations().getProductsData;
    ops.selectInstallableVersion = defaults.operations().selectInstallableVersion;
    ops.runCompatibilityCheck = defaults.operations().runCompatibilityCheck;
  }
  ~WorkflowCompatibilityIntegration() override {
    // The workflow goes first, while the catalogue and the check are still alive. The context's
    // plain pointers are cleared next, since both objects are destroyed before world.
    world.workflow.reset();
    app()->productsData = nullptr;
    app()->compatibilityCheck = nullptr;
  }

  ApplicationContext* app() { return world.app(); }
  WorkflowManager& wf() { return *world.workflow; }
  void Serve(const std::vector<CatalogueVersion>& versions) {
    // The single route is a prefix route on "/", so the catalogue is served whatever path the
    // workflow asks for.
    nlohmann::json scenario = {
        {"routes", {{{"path", "/"}, {"prefix", true}, {"body", CatalogueXml(versions)}}}}};
    services_->SetScenario(scenario.dump());
  }
  // Steps from the hardware summary until the state stops moving.
  int32_t RunFromSystemInfo() {
    wf().setState(WFState_PrepareSystemInfo);
    // A step that leaves the state unchanged means the workflow is waiting, for instance on an
    // alert. WFState_DecideSignIn ends the loop before its own step runs, and the limit of eight
    // keeps states that go round in a circle from hanging the test.
    for (int i = 0; i < 8; ++i) {
      int32_t before = wf().getState();
      wf().runWorkflowStep();
      if (wf().getState() == before || wf().getState() == WFState_DecideSignIn) break;
    }
    return wf().getState();
  }

  // Declared first, so it is built before the members below and destroyed after them.
  core_test::WorkflowWorld world{{{"proxy", "direct"}, {"console_user", ConsoleUserName()}}};
  std::unique_ptr<FakeServices> services_;
  std::unique_ptr<ProductsData> catalogue_ = std::make_unique<ProductsData>();
  std::unique_ptr<CompatibilityCheck> check_ = std::make_unique<CompatibilityCheck>();
};

// The body becomes the inside of checkCompatibility and has to return JSON text with a
// checkResult; it can use client and hw.
std::map<std::string, std::string> Script(const std::string& body) {
  return {{"compatibilityCheckScript", "function checkCompatibility(client, hw) { " + body + " }"},
          {"systemRequirementURL", "https://req.test/"}};
}

// The range "10.9.0-" has no upper end. Since the spinner is the only view call, no alert came up
// on the way.
TEST_F(WorkflowCompatibilityIntegration, APassingScriptLeadsToTheSignInDecision) {
  Serve({{"2.0", {"fr_FR"}, {"10.9.0-"}, Script(R"(return JSON.stringify({checkResult: "success"});)")}});
  EXPECT_EQ(RunFromSystemInfo(), WFState_DecideSignIn);
  EXPECT_EQ(world.mediator.names(), (Strings{"showSpinnerScreen"}));
  // One request for the whole run: the later steps work on the catalogue already fetched.
  ASSERT_EQ(services_->Requests("http").size(), 1u);
  EXPECT_NE(services_->Requests("http")[0]["query"].get<std::string>().find("&sapCode=PHSP"), std::string::npos);
}

TEST_F(WorkflowCompatibilityIntegration, AWarningShowsTheCompatibilityAlertWithTheSummaryTheScriptSaw) {
  // The script puts its hw argument into its result, which lets the alert reveal what the script
  // was given.
  Serve({{"2.0", {"fr_FR"}, {"10.9.0-"}, Script(R"(return JSON.stringify({checkResult: "warn", hw: hw});)")}});
  EXPECT_EQ(RunFromSystemInfo(), WFState_RunCompatibilityScript);
  auto alerts = world.mediator.dataOf("showCompatibilityErrorAlert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(Member(alerts[0], "checkResult"), "warn");
  EXPECT_EQ(Member(alerts[0], "hw"), "{\"os\":{\"version\":\"10.15.7\"}}");
  EXPECT_EQ(Member(alerts[0], "systemRequirementURL"), "https://req.test/");
  EXPECT_EQ(wf().uiStateSnapshot().uiAction, UIAction_AlertPending);
}

// 10.8.5 lies below both ranges, so the minimum is the lowest lower bound, 10.9.0, although its
// range is listed second. Compared as text, "10.10.0" would sort before "10.9.0", so this also
// pins comparison by number.
TEST_F(WorkflowCompatibilityIntegration, AnOSBelowEveryRangeNamesTheMinimumInItsAlert) {
  world.root.Set("os_version", "10.8.5");
  Serve({{"2.0", {"fr_FR"}, {"10.10.0-10.11.99", "10.9.0-10.9.99"}}});
  EXPECT_EQ(RunFromSystemInfo(), WFState_CheckOSVersion);
  EXPECT_EQ(app()->minimumOSVersionRequired, "10.9.0");
  auto alerts = world.mediator.dataOf("showErrorAlert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(Member(alerts[0], "errorParam"), "10.9.0");
  EXPECT_EQ(wf().uiStateSnapshot().errorCode, 21);
}

// 10.8.5 misses the range of 2.0 but fits "10.8-" of 1.0, so the alert offers the older version.
// The run still stops at the OS check, and no minimum is recorded because one version fits.
TEST_F(WorkflowCompatibilityIntegration, AnOlderFittingVersionOffersItself) {
  world.root.Set("os_version", "10.8.5");
  Serve({{"1.0", {"fr_FR"}, {"10.8-"}}, {"2.0", {"fr_FR"}, {"10.9.0-"}}});
  EXPECT_EQ(RunFromSystemInfo(), WFState_CheckOSVersion);
  auto alerts = world.mediator.dataOf("showErrorAlert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(Member(alerts[0], "errorType"), "InitErrorIncompatibleInstallOlderVersion");
  EXPECT_EQ(app()->minimumOSVersionRequired, "");
}

}  // namespace
