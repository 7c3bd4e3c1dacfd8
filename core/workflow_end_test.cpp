// The end of a run: the locks given back, the hub application's arguments
// as the fake hub recorded them (with the second install helper moved to
// the name it is handed), the launch agent as the launchctl stand-in
// recorded it, and the end step from the launch to the end state.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "applets/product_progress_info.h"
#include "core/entry_test_support.h"
#include "core/workflow_locks.h"
#include "core/workflow_test_support.h"
#include "platform/settings.h"
#include "platform/users.h"
#include "services/workflow_id_file.h"
#include "testing/fake_install_helper.h"
#include "testing/fake_journal.h"
#include "testing/fake_services.h"
#include "testing/start_as_user.h"
#include "util/string_utils.h"
#include "util/xml_parser.h"

namespace {

using core_test::LockHolder;
using core_test::WorkflowWorld;
using json = nlohmann::json;
using Strings = std::vector<std::string>;

constexpr const char* kModule = "WorkflowManager";
constexpr char kAgentName[] = "com.zentu.ZentuPexora.plist";

// The user the launch agent is loaded for: the test user when root has one,
// else the user the tests run as (sudo then just runs launchctl).
platform::UserInfo AgentUser() {
  platform::UserInfo user;
  if (geteuid() == 0 && !testing_support::TestUserName().empty() &&
      platform::UserByName(testing_support::TestUserName(), &user)) {
    return user;
  }
  if (!platform::UserById(geteuid(), &user)) ADD_FAILURE() << "no name for the own user";
  return user;
}

class WorkflowEndTest : public ::testing::Test {
 protected:
  WorkflowEndTest() {
    world.app()->config.initWithConfigXml(
        "<config><sapCode>PHSP</sapCode><actionList>launch</actionList><locale>en_US</locale></config>");
    world.app()->workflowId = "{11111111-1111-1111-1111-111111111111}";
    world.app()->nevInstallerWorkflowID = "{22222222-2222-2222-2222-222222222222}";
    world.root.Set("fake.hub.journal", hubJournal);
    core_test::CopyProgram(KIV_FAKE_HUB, core_test::InstalledHubPath(world.root));
  }
  ~WorkflowEndTest() override { wf().releaseWorkflowLocks(false); }

  WorkflowManager& wf() { return *world.workflow; }
  std::string ProductInfoPath() const { return world.root.Path("/tmp/productInfo.xml"); }

  // The arguments of the hub's next start (the n-th, from 0).
  Strings HubArguments(size_t n = 0) {
    std::vector<json> starts;
    EXPECT_TRUE(core_test::WaitFor([&] {
      starts = testing_support::ReadJournal(hubJournal);
      return starts.size() > n;
    })) << "the hub was not started";
    return starts.size() > n ? starts[n]["args"].get<Strings>() : Strings{};
  }
  // The product information file's elements; the file is removed.
  std::map<std::string, std::string> ProductInfo() {
    XMLParser document;
    XMLNodeHandle root = nullptr;
    std::map<std::string, std::string> fields;
    if (document.initWithXMLPath(ProductInfoPath()) && document.getRootNode(root)) {
      fields = document.getMapFromNode(root);
    }
    std::filesystem::remove(ProductInfoPath());
    return fields;
  }
  void ReportOtherProduct() {
    ProductProgressInfo record;
    record.type = kProductProgressOtherContext;
    record.context = "ILST_27.0";
    wf().setState(WFState_WaitProductInstall);
    wf().updateProductProgressCallbackProc(&record);
  }
  // Launches that went the plain way, not through the front-bringing one.
  size_t PlainLaunches() {
    size_t n = 0;
    for (const std::string& line : world.context.log->Messages()) n += line == "Launch Process With Task ";
    return n;
  }

  WorkflowWorld world{{{"pipe_open_interval_ms", "10"},
                       {"install_helper.open_wait_ms", "20000"},
                       {"install_helper.sync_wait_ms", "20000"},
                       {"install_helper.auth_resp_wait_ms", "20000"},
                       {"fake.install_helper.time_limit_ms", "30000"}}};
  WorkflowManagerProbe probe{*world.workflow};
  std::string hubJournal = world.root.dir() + "/hub.jsonl";
};

TEST_F(WorkflowEndTest, ReleasingKeepsTheInstallationLockOnlyWhenAsked) {
  ASSERT_TRUE(wf().acquireWorkflowLocks());
  ASSERT_TRUE(wf().acquireZpxInstallationLock());
  EXPECT_TRUE(wf().releaseWorkflowLocks(true));
  core_test::ExpectOnlyTheInstallationLockTaken();
  EXPECT_TRUE(wf().releaseWorkflowLocks(false));
  {
    LockHolder installation("counting", kZpxInstallationLockId);
    EXPECT_TRUE(installation.held()) << installation.answer();
  }
  // Nothing held: nothing to do, and true.
  EXPECT_TRUE(wf().releaseWorkflowLocks(false));
  EXPECT_TRUE(wf().releaseWorkflowLocks(true));
  EXPECT_TRUE(world.context.Messages(50, kModule).empty());
}

TEST_F(WorkflowEndTest, TheHubIsStartedWithTheArgumentsOfEachCase) {
  const std::string installerId = "--nevInstallerWorkflowID={22222222-2222-2222-2222-222222222222}";
  const std::string nevId = "--nevWorkflowID={11111111-1111-1111-1111-111111111111}";
  const std::string inputXml = "--inputXmlPath=" + ProductInfoPath();
  const std::regex bridge("--helperBridgeName=[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

  // At the end of a run, no other product: hidden, the bridge, the two ids.
  wf().launchHubApp(true);
  Strings args = HubArguments(0);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "--showwindow=false");
  EXPECT_TRUE(std::regex_match(args[1], bridge)) << args[1];
  EXPECT_EQ(args[2], nevId);
  EXPECT_EQ(args[3], installerId);
  EXPECT_FALSE(std::filesystem::exists(ProductInfoPath()));
  EXPECT_EQ(PlainLaunches(), 1u);
  // No helper was reached in this process: logged, launched all the same.
  EXPECT_EQ(world.context.Messages(50, kModule), Strings{"Failed to reinit second Install Helper"});

  // After another product was reported: the apps-panel arguments too, and
  // the product information without the action list.
  ReportOtherProduct();
  wf().launchHubApp(true);
  args = HubArguments(1);
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "--showwindow=false");
  EXPECT_TRUE(std::regex_match(args[1], bridge)) << args[1];
  EXPECT_EQ(Strings(args.begin() + 2, args.end()),
            (Strings{"--appletID=AppsPanel_BL", "--appletVersion=1.0", inputXml, nevId, installerId}));
  EXPECT_EQ(ProductInfo(), (std::map<std::string, std::string>{{"SAPCode", "PHSP"}, {"locale", "en_US"}}));

  // From main, the hub already there: in front, with the action list.
  const size_t plain = PlainLaunches();
  wf().launchHubApp(false);
  EXPECT_EQ(HubArguments(2), (Strings{"--appletID=AppsPanel_BL", "--appletVersion=1.0", inputXml, nevId, installerId}));
  EXPECT_EQ(ProductInfo(), (std::map<std::string, std::string>{
                               {"SAPCode", "PHSP"}, {"actionList", "launch"}, {"locale", "en_US"}}));
  EXPECT_EQ(PlainLaunches(), plain);

  // No ids on the command line: the stored ones of each kind.
  world.app()->workflowId.clear();
  world.app()->nevInstallerWorkflowID.clear();
  wf().launchHubApp(false);
  args = HubArguments(3);
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[3], "--nevWorkflowID=" + LoadOrCreateWorkflowId(kNevWorkflowId, nullptr));
  EXPECT_EQ(args[4], "--nevInstallerWorkflowID=" + LoadOrCreateWorkflowId(kInstallerWorkflowId, nullptr));
  EXPECT_NE(args[3].substr(args[3].find('=')), args[4].substr(args[4].find('=')));

  // A product information file that cannot be written leaves only its
  // argument out.
  std::filesystem::remove(ProductInfoPath());
  ASSERT_TRUE(std::filesystem::create_directories(ProductInfoPath() + "/in-the-way"));
  wf().launchHubApp(false);
  args = HubArguments(4);
  EXPECT_EQ(Strings(args.begin(), args.begin() + 2), (Strings{"--appletID=AppsPanel_BL", "--appletVersion=1.0"}));
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[2].rfind("--nevWorkflowID=", 0), 0u);
}

// The launch writes its lines through the forwarding logger: each under the
// log lock, on the context's logger.
TEST_F(WorkflowEndTest, TheHubLaunchsLinesAreWrittenUnderTheLogLock) {
  world.app()->workflowId.clear();  // the stored id is read
  core_test::LockNotingLogger noting;
  {
    core_test::ScopedContextLogger swapped(*world.app(), &noting);
    ASSERT_TRUE(wf().launchHubApp(false));
  }
  HubArguments();
  size_t launchLines = 0;
  for (const auto& line : noting.lines) launchLines += line.message.rfind("Launch Process", 0) == 0;
  EXPECT_GT(launchLines, 0u);
  EXPECT_EQ(noting.linesWithoutTheLock(), 0u) << "of " << noting.lines.size();
}

// The second install helper, reached in this process, moves to the name the
// hub application is handed.
TEST_F(WorkflowEndTest, TheSecondInstallHelperMovesToTheBridgeNameTheHubGets) {
  testing_support::FakeInstallHelper helpers(world.root);
  std::string name;
  StringUtils::utilGenerateUUID(name);
  ASSERT_GT(helpers.Start(name), 0);
  ASSERT_TRUE(probe.installHelper().handshakeWithInstallHelper(name));

  wf().launchHubApp(true);
  Strings args = HubArguments();
  ASSERT_EQ(args.size(), 4u);
  const std::string prefix = "--helperBridgeName=";
  ASSERT_EQ(args[1].rfind(prefix, 0), 0u);
  const std::string bridge = args[1].substr(prefix.size());
  // The REINIT is sent without an answer: the helper journals it when it
  // has read it.
  auto reinitsReceived = [&] {
    std::vector<json> reinits;
    for (const json& e : helpers.Journal("received")) {
      if (e.value("msgId", "") == "REINIT") reinits.push_back(e);
    }
    return reinits;
  };
  ASSERT_TRUE(core_test::WaitFor([&] { return !reinitsReceived().empty(); }));
  std::vector<json> reinits = reinitsReceived();
  ASSERT_EQ(reinits.size(), 1u);
  EXPECT_EQ(reinits[0].value("newPipeName", ""), bridge);
  EXPECT_TRUE(world.context.Messages(50, kModule).empty());

  // The helper waits under that name for the hub application.
  InstallHelperInterface hub;
  EXPECT_TRUE(hub.handshakeWithInstallHelper(bridge));
}

class WorkflowLaunchAgentTest : public WorkflowEndTest {
 protected:
  WorkflowLaunchAgentTest() {
    user = AgentUser();
    world.root.Set("console_user", user.name);
    // The launchctl stand-in writes as the console user.
    testing_support::WriteFile(journal, "");
    if (geteuid() == 0) {
      EXPECT_EQ(chown(journal.c_str(), user.uid, user.gid), 0);
    }
    world.root.Set("launchctl.journal", journal);
  }
  // Where the agent is looked for, as the workflow builds the path.
  std::string AgentPath() const {
    return world.root.Path("/Library/Application Support") + "/../LaunchAgents/" + kAgentName;
  }
  void PlantAgent() {
    std::filesystem::create_directories(world.root.Path("/Library/LaunchAgents"));
    testing_support::WriteFile(world.root.Path("/Library/LaunchAgents/") + kAgentName, "<plist/>");
  }
  std::vector<json> Requests() { return testing_support::ReadJournal(journal); }

  platform::UserInfo user;
  std::string journal = world.root.dir() + "/launchctl.jsonl";
};

TEST_F(WorkflowLaunchAgentTest, TheAgentIsLoadedForTheConsoleUserWithItsPathAsOneArgument) {
  PlantAgent();
  wf().loadHubLaunchAgent();
  std::vector<json> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["arguments"], json({"load", "-w", "-F", AgentPath()}));
  EXPECT_EQ(requests[0]["user"], user.name);
  EXPECT_EQ(requests[0]["uid"], user.uid);
  EXPECT_NE(AgentPath().find(' '), std::string::npos);
  EXPECT_EQ(world.context.Messages(20, kModule),
            Strings{"Running launchctl Command: " + platform::ToolPath("sudo") + " -u " + user.name + " " +
                    platform::ToolPath("launchctl") + " load -w -F " + AgentPath()});
}

TEST_F(WorkflowLaunchAgentTest, WithoutTheAgentFileOrAConsoleUserNothingRuns) {
  wf().loadHubLaunchAgent();
  EXPECT_EQ(world.context.Messages(20, kModule), Strings{"LaunchdPlist file is not present at " + AgentPath()});

  PlantAgent();
  world.root.Set("console_user", "no-such-user-kiv");
  wf().loadHubLaunchAgent();
  EXPECT_EQ(world.context.Messages(40, kModule), Strings{"No console user to load the launch agent for"});
  EXPECT_TRUE(Requests().empty());
}

// The end step with its waits short: the launch screen, every lock given
// back, the launch event on its way before the hub starts, the hub, the
// launch agent, the relaunch, and the end state; the end state's step then
// ends the run.
TEST_F(WorkflowLaunchAgentTest, TheLaunchStepEndsTheRunAndTheLaunchEventComesFirst) {
  testing_support::FakeServices services(world.root.dir() + "/services",
                                         json{{"routes", {json::parse(core_test::kEventRoute)}}}.dump());
  world.root.Set("tlm.host.default", "127.0.0.1:" + std::to_string(services.Port("https")));
  world.root.Set("workflow.launch_event_wait_ms", "3000");
  world.root.Set("workflow.after_launch_wait_ms", "0");
  PlantAgent();
  WorkflowOperations& ops = wf().operations();
  ops.releaseWorkflowLocks = [this](bool keep) { return wf().releaseWorkflowLocks(keep); };
  ops.sendProductLaunchEvent = [this] { return wf().sendProductLaunchEvent(); };
  ops.launchHubApp = [this](bool installedNow) { return wf().launchHubApp(installedNow); };
  ops.loadHubLaunchAgent = [this] { wf().loadHubLaunchAgent(); };
  ASSERT_TRUE(wf().acquireWorkflowLocks());
  ASSERT_TRUE(wf().acquireZpxInstallationLock());
  world.setRole(false, false);
  wf().setState(WFState_LaunchProduct);

  wf().runWorkflowStep();
  EXPECT_EQ(wf().getState(), WFState_End);
  EXPECT_EQ(world.mediator.names(), Strings{"showLaunchingProductScreen"});
  EXPECT_EQ(world.ops->steps(), Strings{"relaunchFromTempCopy"});
  EXPECT_EQ(Requests().size(), 1u);
  for (auto [kind, number] : {std::pair{"simple", kBootstrapperLockId}, std::pair{"counting", kNevLockId},
                              std::pair{"counting", kZpxInstallationLockId}}) {
    LockHolder other(kind, number);
    EXPECT_TRUE(other.held()) << number << ": " << other.answer();
  }
  const json hub = [&] {
    HubArguments();
    return testing_support::ReadJournal(hubJournal)[0];
  }();
  int64_t eventTime = 0;
  ASSERT_TRUE(core_test::WaitFor([&] {
    for (const json& r : services.Requests("https")) {
      if (r.value("path", "") == "/hsmessaging/rest" &&
          r.value("body", "").find("nev-product-launch") != std::string::npos) {
        eventTime = r.value("time_ms", int64_t{0});
        return true;
      }
    }
    return false;
  }));
  EXPECT_LE(eventTime, hub.value("time_ms", int64_t{0}));

  wf().runWorkflowStep();
  EXPECT_TRUE(world.app()->quitRequested.load());
  EXPECT_EQ(world.mediator.calls(), (Strings{"hideWindow", "terminate"}));
  EXPECT_EQ(world.ops->count("endPXIMWorkflow"), 0);
}

}  // namespace
