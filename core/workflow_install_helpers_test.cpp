// The install helpers through the workflow's states: the child's step
// launches both by the path rule and hands the road back; the analytics see
// the helper connected once one was launched; and both halves of the road,
// the UI process's half run as the test user, up to the hub application
// handed the helper's last name.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/entry_test_support.h"
#include "core/install_helper_test_support.h"
#include "core/workflow_test_support.h"
#include "platform/child_process.h"
#include "services/tlm_test_support.h"
#include "testing/fake_install_helper.h"
#include "testing/fake_journal.h"
#include "testing/fake_services.h"
#include "testing/start_as_user.h"
#include "util/string_utils.h"

namespace {

using core_test::PlacedInstallHelpers;
using core_test::WorkflowWorld;
using json = nlohmann::json;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char* kModule = "WorkflowManager";

std::string NewName() {
  std::string guid;
  StringUtils::utilGenerateUUID(guid);
  return guid;
}

const std::map<std::string, std::string> kHelperSettings = {
    {"pipe_open_interval_ms", "10"},
    {"install_helper.open_wait_ms", "20000"},
    {"install_helper.sync_wait_ms", "20000"},
    {"install_helper.auth_resp_wait_ms", "20000"},
    {"fake.install_helper.time_limit_ms", "30000"},
};

// The elevated child at WFState_LaunchInstallHelpers with the two names the
// UI process chose, its install helpers the real ones.
class ChildAtTheHelpers {
 public:
  ChildAtTheHelpers() {
    world.setRole(true, true);
    world.app()->installHelperPipeName = firstName;
    world.app()->installHelper2PipeName = secondName;
    world.workflow->operations().launchInstallHelper = [this](const std::string& name) {
      return probe.installHelper().launchInstallHelper(name);
    };
    world.workflow->setState(WFState_LaunchInstallHelpers);
  }
  void WaitHelpersGone() {
    for (pid_t pid : helpers.Helpers()) EXPECT_TRUE(helpers.WaitGone(pid, 20s)) << pid;
  }
  // The names the launched helpers were moved to, in order, once `count`
  // of them have journalled theirs (a helper writes it after the sender
  // has gone on).
  Strings ReinitNames(size_t count = 0) {
    Strings out;
    core_test::WaitFor(
        [&] {
          out.clear();
          for (const json& e : helpers.Journal("received")) {
            if (e.value("msgId", "") == "REINIT") out.push_back(e.value("newPipeName", ""));
          }
          return out.size() >= count;
        },
        20s);
    return out;
  }

  WorkflowWorld world{kHelperSettings};
  WorkflowManagerProbe probe{*world.workflow};
  testing_support::FakeInstallHelper helpers{world.root};
  PlacedInstallHelpers placed{world.root};
  const std::string firstName = NewName(), secondName = NewName();
};

TEST(WorkflowInstallHelpersIntegration, TheChildLaunchesBothByThePathRuleAndHandsTheRoadBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the helper must be root's alone";
  enum Placement { kShared, kRefusedBesideThenShared, kNone };
  const struct {
    const char* what;
    Placement placement;
  } cases[] = {
      {"in the shared folder", kShared},
      {"an unsigned one beside the bundle's parent, then the shared one", kRefusedBesideThenShared},
      {"none anywhere", kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildAtTheHelpers child;
    if (c.placement != kNone) child.placed.PlaceShared();
    if (c.placement == kRefusedBesideThenShared) child.placed.Place(child.placed.beside(), "");

    child.world.workflow->runWorkflowStep();
    // The road goes back to the UI process, and the child ends.
    std::vector<WorkflowUIState> sent = child.world.gateway.records();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().state, WFState_ConnectInstallHelper);
    EXPECT_EQ(child.world.workflow->getState(), WFState_End);
    EXPECT_EQ(child.world.mediator.dataOf("updateZPXProgress"),
              Strings{R"({"isCancelEnabled":"true","progress":"100"})"});

    const Strings warnings = child.world.context.Messages(40, "InstallHelperInterface");
    const Strings errors = child.world.context.Messages(50, kModule);
    if (c.placement == kNone) {
      const std::string missing = "Install Helper does not exists at path '" + child.placed.shared() + "'";
      EXPECT_EQ(warnings, (Strings{missing, missing}));
      EXPECT_EQ(errors, (Strings{"Failed to launch Install Helper", "Failed to launch second Install Helper"}));
      EXPECT_FALSE(child.probe.installHelper().isConnected());
      EXPECT_TRUE(child.ReinitNames().empty());
      continue;
    }
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(child.probe.installHelper().isConnected());
    EXPECT_EQ(child.ReinitNames(2), (Strings{child.firstName, child.secondName}));
    EXPECT_EQ(child.helpers.Helpers().size(), 2u);
    const Strings launched = child.world.context.Messages(30, "InstallHelperInterface");
    EXPECT_EQ(launched, (Strings{"Install Helper Path is " + child.placed.shared(),
                                 "Install Helper Path is " + child.placed.shared()}));
    if (c.placement == kRefusedBesideThenShared) {
      ASSERT_EQ(warnings.size(), 2u);
      EXPECT_EQ(warnings[0].rfind("Install Helper at path '" + child.placed.beside() + "' is not used: ", 0), 0u)
          << warnings[0];
    }
    PlacedInstallHelpers::Finish(child.firstName);
    PlacedInstallHelpers::Finish(child.secondName);
    child.WaitHelpersGone();
  }
}

// The elevation parameter of a failed download tells whether a helper was
// launched; the analytics read it from the workflow's install helpers.
TEST(WorkflowInstallHelpersIntegration, TheAnalyticsSeeTheHelperConnectedOnceOneWasLaunched) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the helper must be root's alone";
  ChildAtTheHelpers child;
  testing_support::FakeServices services(child.world.root.dir() + "/services",
                                         json{{"routes", {json::parse(core_test::kEventRoute)}}}.dump());
  child.world.root.Set("tlm.host.default", "127.0.0.1:" + std::to_string(services.Port("https")));
  child.placed.PlaceShared();
  // The elevation parameters of the failed downloads posted so far; a
  // cancelled download's event is posted before the call returns.
  auto elevations = [&] {
    TLMWrapper::getInstance()->sendDownloadFatalErrorEvent("VEK_STATUS_DOWNLOAD_CANCELED", "", true, nullptr);
    Strings out;
    for (const std::string& body : WorkflowWorld::PostedBodies(services)) {
      std::string action = tlm_test::ParsePosted(body).Param("ZPXC_ELEVATION_ACTION");
      if (action != "<absent>") out.push_back(action);
    }
    return out;
  };
  TLMWrapper::getInstance()->sendDownloadStartEvent();
  EXPECT_EQ(elevations(), Strings{"PRE_ELEVATION"});
  child.world.workflow->runWorkflowStep();
  ASSERT_TRUE(child.probe.installHelper().isConnected());
  EXPECT_EQ(elevations(), (Strings{"PRE_ELEVATION", "YES"}));
  PlacedInstallHelpers::Finish(child.firstName);
  PlacedInstallHelpers::Finish(child.secondName);
  child.WaitHelpersGone();
}

// The road as it runs for a user: the child (root) launches both helpers in
// its step; the UI process, the test user, handshakes with the second in its
// step and at the end of the run hands the hub application the name it
// moved that helper to.
TEST(WorkflowInstallHelpersIntegration, BothHalvesOfTheRoadThroughTheWorkflowsStates) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the helper must be root's alone";
  const std::string user = testing_support::TestUserName();
  if (user.empty()) GTEST_SKIP() << "needs KIV_TEST_USER";
  ChildAtTheHelpers child;
  child.world.root.Set("console_user", user);
  const std::string hubJournal = child.world.root.Path("/tmp/hub.jsonl");
  child.world.root.Set("fake.hub.journal", hubJournal);
  core_test::CopyProgram(KIV_FAKE_HUB, core_test::InstalledHubPath(child.world.root));
  child.placed.PlaceShared();

  child.world.workflow->runWorkflowStep();
  ASSERT_EQ(child.ReinitNames(2), (Strings{child.firstName, child.secondName}));

  const std::string uiLog = child.world.root.Path("/tmp/ui.log");
  pid_t ui = testing_support::StartAsUser(KIV_INSTALL_HELPER_PROBE,
                                          {"--handshake=" + child.secondName, "--workflow=1", "--log=" + uiLog});
  ASSERT_GT(ui, 0);
  int status = -1;
  ASSERT_TRUE(platform::WaitChild(ui, &status));
  EXPECT_EQ(status, 0) << testing_support::ReadFile(uiLog);

  std::vector<json> starts;
  ASSERT_TRUE(core_test::WaitFor([&] {
    starts = testing_support::ReadJournal(hubJournal);
    return !starts.empty();
  }));
  const Strings args = starts[0]["args"].get<Strings>();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "--showwindow=false");
  const std::string prefix = "--helperBridgeName=";
  ASSERT_EQ(args[1].rfind(prefix, 0), 0u);
  const std::string bridge = args[1].substr(prefix.size());
  EXPECT_EQ(child.ReinitNames(3), (Strings{child.firstName, child.secondName, bridge}));
  EXPECT_EQ(child.helpers.Events(child.secondName),
            (Strings{"open", "sent SYNC", "received AUTH", "sent AUTH_RESP", "received REINIT"}));

  PlacedInstallHelpers::Finish(child.firstName);
  PlacedInstallHelpers::Finish(bridge);
  child.WaitHelpersGone();
}

}  // namespace
