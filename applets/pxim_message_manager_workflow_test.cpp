// The product installation as the product-install thread runs it, against
// the fake Core, its apps panel and the fake feature and product services:
// the order of what is sent and reported, the cancels at each point, the
// licence record, the feature and product requests, and the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "applets/product_install_probe.h"
#include "applets/product_install_test_support.h"
#include "applets/sdk/applet_messaging.h"
#include "testing/fake_services.h"
#include "util/xml_parser.h"

namespace {

using applets_test::Eventually;
using applets_test::ProductInstallWorld;
using applets_test::Rescaled;
using applets_test::SeenRecord;
using json = nlohmann::json;
using testing_support::FakeCore;
using testing_support::FakeServices;

constexpr const char* kModule = "PXIMMessageManager";

// The data element holds escaped XML, so it takes two rounds of parsing: the outer document gives
// the text, and that text is itself a document with the action lists. The tests use both forms,
// the raw body for UserContextData and the inner actions for GetActionsForId.
const char kFeatureBody[] =
    "<feature-response><feature-entry id=\"com.zentu.tesk.zpx.v1.appsActions\"><data>&lt;actionLists&gt;"
    "&lt;actionList id=\"launch\"&gt;&lt;actions phase=\"postInstall\"&gt;&lt;action&gt;open&lt;/action&gt;"
    "&lt;/actions&gt;&lt;/actionList&gt;&lt;/actionLists&gt;</data></feature-entry></feature-response>";
// Handed on to the panel as it came, so the tests compare it whole.
const char kProductBody[] = "<products><product id=\"PHSP\" version=\"22.0\"/></products>";

// The answers form a list, here with a single entry. The path is given without a query, as the
// service's record of a request keeps the two apart.
json Route(const std::string& path, int status, const std::string& body) {
  return {{"path", path}, {"answers", {{{"status", status}, {"body", body}}}}};
}

// A world with the feature and product services configured.
class Installation {
 public:
  // world_ has to be built before services_, because the services' folder lies in the world's
  // root. The order of the member declarations provides this, so it must not be changed.
  explicit Installation(const json& panel, const json& control = json::object(),
                        const std::map<std::string, std::string>& settings = {}, int featureStatus = 200)
      : world_(Control(panel, control), settings), services_(world_.root().dir() + "/services") {
    // Any status but 200 comes with the body "no", which is not XML. A run that used the body of a
    // failed answer would show it.
    services_.SetScenario(json{{"routes", {Route("/features", featureStatus, featureStatus == 200 ? kFeatureBody : "no"),
                                           Route("/products/all", 200, kProductBody)}}}
                              .dump());
    world_.context().config.setProperty("featureServiceUrl", services_.Url() + "/features");
    // This address already has a query, with the same key twice. The manager's own parameters have
    // to be appended with '&', and both channels must survive.
    world_.context().config.setProperty("productServiceUrl",
                                        services_.Url() + "/products/all?channel=pxm&channel=sti");
    world_.SignIn(applets_test::ProfileJson("A1B2C3@ZentuID", "tok-123"));
  }

  ProductInstallWorld& world() { return world_; }
  FakeServices& services() { return services_; }
  PXIMMessageManager& manager() { return world_.manager(); }

  // The requests to one path, in order.
  std::vector<json> Requests(const std::string& path) const {
    // Only GET requests whose path is equal are taken; the query plays no part, so differing
    // product requests are found under one path.
    std::vector<json> out;
    for (json& r : services_.Requests("http"))
      if (r.value("path", "") == path && r.value("method", "") == "GET") out.push_back(std::move(r));
    return out;
  }

  // startPXIMWorkflow on a thread of its own, as the workflow runs it.
  void Start() {
    // The result is stored before the atomic flag is set, so whoever sees ended_ as true can also
    // rely on result_.
    thread_ = std::thread([this] {
      result_ = manager().startPXIMWorkflow();
      ended_ = true;
    });
  }
  // Whether the run has returned; `seconds` only guards against a hang.
  bool Ended(int seconds) {
    // Asks without joining, so a test can fail on a run that hangs instead of being stuck in Join.
    return Eventually([&] { return ended_.load(); }, seconds);
  }
  int Join() {
    // Join may be called again after the thread is done, as the destructor does after a test's own
    // call. Without a Start there is nothing to join, and the result stays -1.
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // The thread uses the members, so it has to end before they are destroyed; destroying a thread
  // that is still joinable would also terminate the program. A test that leaves early through an
  // ASSERT is covered by this as well.
  ~Installation() { Join(); }

 private:
  // Works on its own copy of the control object. The panel's scenario replaces an "apps_panel"
  // entry already in it.
  static json Control(const json& panel, json control) {
    control["apps_panel"] = panel;
    return control;
  }
  // Declared ahead of services_ and therefore destroyed after it, so the root outlives the
  // services that keep their files in it.
  ProductInstallWorld world_;
  FakeServices services_;
  std::thread thread_;
  int result_ = -1;
  std::atomic<bool> ended_{false};
};

json Scenario(const std::string& name) {
  return FakeCore::ScenarioFile(name);
}

AppsPanelCommandArgs Command(const char* command) {
  AppsPanelCommandArgs args;
  args.command = command;
  return args;
}

// The leaf fields of the data of the first processMessage line of `key`.
json FieldsSent(ProductInstallWorld& world, const std::string& key) {
  // With no such message the result is a null value, which compares unequal to the expected
  // fields, so the check fails instead of reading past an empty list.
  std::vector<json> lines = world.SentLines(key);
  return lines.empty() ? json() : lines[0]["fields"];
}

TEST(PXIMWorkflowIntegration, TheHappyPathSendsAndReportsInOrder) {
  Installation install(Scenario("happy_path"));
  ProductInstallWorld& world = install.world();
  // Set before the start, so that the run has credentials to pass on; they go to the panel in
  // proxyCredentialsUpdated, right after it is loaded.
  world.context().setProxyCredentials("corp\\ann", "pw-secret");
  EXPECT_EQ(install.manager().startPXIMWorkflow(), 0);
  EXPECT_EQ(install.manager().getState(), kPximStateHandedOver);
  // The run may return as soon as the panel has reported, which can be before the panel is
  // finished. The closing record of type 3 is therefore waited for before the list is read.
  ASSERT_TRUE(Eventually([&] { return !world.Records(3).empty(); }));

  // Progress 1, 2, 3, the steps until the panel reported, then the panel's.
  std::vector<SeenRecord> records = world.Records();
  size_t i = 0;
  // The workflow's own steps have type 0 and count up by one from 1. They are not rescaled: the
  // first stands at 1, not at 10.9.
  for (; i < records.size() && records[i].type == 0; ++i) EXPECT_FLOAT_EQ(records[i].progress, float(i + 1));
  // At least one step follows the hand-over, after 1, 2 and 3. How many more there are depends on
  // how soon the panel reports, but they stop at 10, where the panel's rescaled range begins.
  EXPECT_GE(i, 4u);
  EXPECT_LE(i, 10u);
  std::vector<float> panel;
  for (; i < records.size(); ++i) {
    EXPECT_EQ(records[i].type, i + 1 == records.size() ? 3 : 2) << i;
    panel.push_back(records[i].progress);
  }
  // The panel's three values arrive rescaled, and the closing record stands at 100.
  EXPECT_EQ(panel, (std::vector<float>{Rescaled(10), Rescaled(50), Rescaled(100), 100}));

  std::vector<std::string> sent = world.Sent();
  const std::vector<std::string> expected = {
      "LoadApplet",
      "PRV_Native/qlx_openSession",
      "PRV_Native/qlx_setLicenseAgreementInformation",
      "PRV_Native/qlx_closeSession",
      "ProcessCommandLine",
      "GetCurrentApplicationVersion",
      "SetZPXVersion",
      "SetPersonGuid",
      "Analytics_CoreExt/zpxc.analytics.tlm.addGlobalParams",
      "LoadApplet",
      "AppsPanel_BL/proxyCredentialsUpdated",
      "ProcessCommandLine",
      "AppsPanel_BL/ProcessCommandLine",
      "AppsPanel_BL/UserContextData",
  };
  // Only the beginning is compared, since further messages may follow once the panel is running.
  // The size is asserted first because the range below would otherwise run past the end. The first
  // LoadApplet is for the provisioning applet and the second for the panel; a name with a prefix
  // goes to that applet and one without to Core itself.
  ASSERT_GE(sent.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + expected.size()), expected);
  // Both fetches ran between the licence record and the command line.
  ASSERT_EQ(install.Requests("/features").size(), 1u);
  ASSERT_EQ(install.Requests("/products/all").size(), 1u);

  // The dguid is the user ID of the profile signed in by the Installation, so the record depends
  // on the sign-in having come first.
  EXPECT_EQ(FieldsSent(world, "PRV_Native/qlx_setLicenseAgreementInformation"),
            (json{{"session", "fake-session-1"}, {"licenseAgreementType", "1"}, {"licenseAgreementPhase", "0"},
                  {"version", "1000"}, {"dguid", "A1B2C3@ZentuID"}, {"locale", "en_US"}}));
  // The first ProcessCommandLine is Core's own, and it carries the helper's pipe name from the
  // context. The later one with the prefix is the panel's.
  EXPECT_EQ(world.SentLines("ProcessCommandLine")[0]["fields"],
            (json{{"appletID", "AppsPanel_BL"}, {"helperBridgeName", world.context().installHelperPipeName}}));
  // The version is not a constant of the manager: it is Core's answer to
  // GetCurrentApplicationVersion, which has to be asked just before.
  EXPECT_EQ(FieldsSent(world, "SetZPXVersion"), (json{{"zpxVersion", "5.0.0.0"}}));
  EXPECT_EQ(FieldsSent(world, "Analytics_CoreExt/zpxc.analytics.tlm.addGlobalParams"),
            (json{{"webContext", ""}, {"source", "KIV"}, {"ZPXC_NEV_Version", "4.3.0.255"}}));
  EXPECT_EQ(FieldsSent(world, "AppsPanel_BL/proxyCredentialsUpdated")["proxy-user"], "corp\\ann");
  // The panel gets the feature answer unchanged, with the inner XML still escaped.
  EXPECT_EQ(world.SentLines("AppsPanel_BL/UserContextData")[0]["message"]["data"], kFeatureBody);

  // The panel's requests were answered from what was fetched.
  std::map<std::string, std::string> replies;
  // Keyed by the command, so if the panel asked the same thing twice the last reply would count.
  for (const json& s : world.core().Journal("apps_panel", "sent")) replies[s.value("command", "")] = s.value("reply", "");
  EXPECT_NE(replies["GetUserProfileXml"].find("<UserID>A1B2C3@ZentuID</UserID>"), std::string::npos);
  EXPECT_EQ(replies["getUMAClientID"], "PexoraInstaller_v1_0");
  EXPECT_EQ(replies["getDataforService"], kProductBody);
  // Here the inner XML has been unescaped and taken apart: the panel gets the actions element
  // alone, without the lists around it.
  EXPECT_EQ(replies["GetActionsForId"], "<actions phase=\"postInstall\"><action>open</action></actions>");

  // Neither the token, the password nor the session key was logged.
  std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
  // All levels and modules are looked through, because a secret could slip out in any line, for
  // example when a whole message or answer is logged.
  for (const auto& line : world.log().log->lines)
    for (const char* secret : {"tok-123", "pw-secret", "fake-session-1"})
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
}

TEST(PXIMWorkflowIntegration, CancelsBeforeTheHandOverEndTheRunWithZero) {
  struct Case {
    const char* name;
    // Steps are whole numbers, which a float holds exactly, so the comparison with == in the
    // callback is reliable.
    float cancelAt;        // the step record on which the workflow cancels
    bool commandLineSent;  // ProcessCommandLine reached Core
  } cases[] = {
      {"during the service calls", 2, false},
      {"after the analytics parameters", 3, true},
  };
  for (const Case& c : cases) {
    Installation install(Scenario("happy_path"));
    ProductInstallWorld& world = install.world();
    int answered = -1;
    // The cancel is given from inside the progress function, so it falls on an exact step and not
    // wherever another thread happens to be. This also means that sendUserResponse must not wait
    // for anything the reporting code holds.
    world.OnRecord([&](const SeenRecord& r) {
      if (r.type == 0 && r.progress == c.cancelAt) {
        AppsPanelCommandArgs cancel = Command("cancel");
        answered = install.manager().sendUserResponse(&cancel);
      }
    });
    EXPECT_EQ(install.manager().startPXIMWorkflow(), 0) << c.name;
    // 1 means that the cancel was kept for the workflow, as no panel was there to take it; a
    // running panel gives 0. The starting value -1 would show that the step did not come at all.
    EXPECT_EQ(answered, 1) << c.name;
    EXPECT_EQ(install.manager().getState(), kPximStateCancelled) << c.name;
    std::vector<std::string> sent = world.Sent();
    // A cancel at step 2 stops the run before Core gets its command line. At step 3 the command
    // line and the analytics parameters have gone out already, and only the loading of the panel
    // is prevented.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "ProcessCommandLine"), c.commandLineSent ? 1 : 0) << c.name;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "Analytics_CoreExt/zpxc.analytics.tlm.addGlobalParams"),
              c.commandLineSent ? 1 : 0)
        << c.name;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "LoadApplet"), 1) << c.name;  // the provisioning applet only
    EXPECT_TRUE(world.core().Journal("apps_panel", "init").empty()) << c.name;
    // The record that brought the cancel is also the last one: no further step and no closing
    // record may follow it.
    EXPECT_EQ(world.Records().back().progress, c.cancelAt) << c.name;
    EXPECT_EQ(install.Requests("/products/all").size(), 1u) << c.name;
  }
}

TEST(PXIMWorkflowIntegration, ACancelWhileThePanelLoadsReachesItOnceStarted) {
  // The panel's command line is answered late, so the cancel comes while
  // the panel is being set up.
  Installation install(json::object(), {{"delay_ms", {{"AppsPanel_BL/ProcessCommandLine", 3000}}}});
  ProductInstallWorld& world = install.world();
  install.Start();
  // The panel has its command line now but will not answer for three seconds, so the cancel below
  // falls between its loading and its start.
  ASSERT_TRUE(Eventually([&] { return !world.Received("ProcessCommandLine").empty(); }));
  AppsPanelCommandArgs cancel = Command("cancel");
  EXPECT_EQ(install.manager().sendUserResponse(&cancel), 1);
  EXPECT_EQ(install.Join(), 0);
  // The hand-over takes place in spite of the cancel. From this point on it is for the panel to
  // end the installation, so the state is not the cancelled one.
  EXPECT_EQ(install.manager().getState(), kPximStateHandedOver);

  ASSERT_TRUE(Eventually([&] { return !world.Received("UserAction").empty(); }));
  std::vector<std::string> received = world.ReceivedCommands();
  auto context = std::find(received.begin(), received.end(), "UserContextData");
  auto action = std::find(received.begin(), received.end(), "UserAction");
  // The panel must know the user's context before it is told to act. Had UserContextData not come
  // at all, find would give end(), which is not before the action, and the check would fail as
  // well.
  EXPECT_LT(context, action);
  std::vector<json> actions = world.Received("UserAction");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["fields"]["componentMode"], "cancel");
  EXPECT_EQ(actions[0]["fields"]["componentID"], "4004");
  // Later answers go straight to the panel.
  AppsPanelCommandArgs retry = Command("retry");
  // With the panel started there is nothing to hold back, and the answer is 0 instead of the 1
  // given to the early cancel.
  EXPECT_EQ(install.manager().sendUserResponse(&retry), 0);
}

// The steps' wait is far longer than any test runs: a run that returns was
// woken by the cancel or the stop, not by its wait running out.
TEST(PXIMWorkflowIntegration, ACancelOrAStopEndsTheStepsAndTheirWaitAtOnce) {
  enum class Stop { kCancel, kStopSteps };
  struct Case {
    const char* name;
    bool beforeStart;  // else once step 4 was sent
    Stop stop;
    // A cancel after the hand-over gives 0, as it is passed to the panel; one before the start
    // gives 1, as it is kept for the run.
    int answered;     // what the cancel returns; -1 for the stop
    float lastStep;   // the last of the workflow's own steps
    int state;
    bool panelCancelled;
  } cases[] = {
      {"a cancel after the hand-over", false, Stop::kCancel, 0, 4, kPximStateHandedOver, true},
      {"a stop after the hand-over", false, Stop::kStopSteps, -1, 4, kPximStateHandedOver, false},
      {"a cancel before the start", true, Stop::kCancel, 1, 2, kPximStateCancelled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A panel that never reports: only the steps stand between the
    // hand-over and the run's return.
    Installation install(json::object(), json::object(), {{"applets.progress_step_ms", "120000"}});
    ProductInstallWorld& world = install.world();
    auto stop = [&] {
      // Stopping the steps only ends the run's waiting. The panel hears nothing of it and its
      // installation goes on, so the state stays handed over and no UserAction may be seen.
      if (c.stop == Stop::kStopSteps) {
        install.manager().stopProgressSteps();
        return -1;
      }
      AppsPanelCommandArgs cancel = Command("cancel");
      return install.manager().sendUserResponse(&cancel);
    };
    // Neither a cancel's answer nor the stop's -1, so a case in which stop() was not called cannot
    // pass by chance.
    int answered = -2;
    // A cancel may come before there is a run at all. It has to be remembered: the run still
    // reports steps 1 and 2 and ends at the first point where it looks for a cancel.
    if (c.beforeStart) answered = stop();
    install.Start();
    if (!c.beforeStart) {
      ASSERT_TRUE(Eventually([&] {
        // Step 4 is the first one after the hand-over, so once it is seen the run is about to
        // begin a wait of 120 seconds, or is already in it.
        std::vector<SeenRecord> steps = world.Records(0);
        return !steps.empty() && steps.back().progress == 4;
      }));
      answered = stop();
    }
    // Sixty seconds is half of one step's wait, so a run that slept through its step could not be
    // over by then.
    ASSERT_TRUE(install.Ended(60)) << "the run still waits out its step";
    EXPECT_EQ(install.Join(), 0);
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(install.manager().getState(), c.state);
    std::vector<SeenRecord> steps = world.Records(0);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().progress, c.lastStep);
    // After an early cancel the panel must not even have been initialised; in the other cases it
    // was started just once.
    EXPECT_EQ(world.core().Journal("apps_panel", "init").size(), c.beforeStart ? 0u : 1u);
    if (c.panelCancelled) {
      ASSERT_TRUE(Eventually([&] { return !world.Received("UserAction").empty(); }));
      std::vector<json> actions = world.Received("UserAction");
      ASSERT_EQ(actions.size(), 1u);
      EXPECT_EQ(actions[0]["fields"]["componentMode"], "cancel");
    } else {
      EXPECT_TRUE(world.Received("UserAction").empty());
    }
  }
}

TEST(PXIMWorkflowIntegration, AnErrorBeforeTheHeaderIsAnsweredByARetryThatReachesThePanel) {
  // A second between the steps keeps the run waiting long enough for the error to arrive while the
  // steps are still being sent.
  Installation install(Scenario("error_before_header"), json::object(), {{"applets.progress_step_ms", "1000"}});
  ProductInstallWorld& world = install.world();
  install.Start();
  ASSERT_TRUE(Eventually([&] { return !world.Records(4).empty(); }));
  // An error does not count as the panel having reported, so the workflow's steps are not ended by
  // it.
  EXPECT_FALSE(install.manager().getAppsPanel().hasReported());
  SeenRecord error = world.Records(4)[0];
  EXPECT_EQ(error.errorCode, 113);
  EXPECT_EQ(error.subErrorCode, "404");
  AppsPanelCommandArgs retry = Command("retry");
  // The retry goes straight to the panel, although the run has not returned yet: what counts is
  // the hand-over, not the end of the run.
  EXPECT_EQ(install.manager().sendUserResponse(&retry), 0);
  ASSERT_TRUE(Eventually([&] { return !world.Records(3).empty(); }));
  EXPECT_EQ(install.Join(), 0);
  std::vector<json> actions = world.Received("UserAction");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["fields"]["componentMode"], "retry");
  // The panel is told which product the retry is for, a value the caller did not give in the
  // command.
  EXPECT_EQ(actions[0]["fields"]["context"], "PHSP_22.0");
}

TEST(PXIMWorkflowIntegration, WithoutCoreTheRunGivesOneAndSendsNothing) {
  Installation install(Scenario("happy_path"));
  ProductInstallWorld& world = install.world();
  // The fake stays set up and only its file is taken away, so the journal can still be read to
  // show that nothing reached it.
  std::remove(world.core().libraryPath().c_str());
  EXPECT_EQ(install.manager().startPXIMWorkflow(), 1);
  EXPECT_TRUE(world.Records().empty());
  EXPECT_TRUE(world.core().Journal().empty());
  // A missing library has to be found before anything else is begun, so neither the feature nor
  // the product service is asked.
  EXPECT_TRUE(install.services().Requests().empty());
  const std::vector<std::string> errors = world.log().Messages(50, kModule);
  // The line is looked for among others, since initCoreLibrary logs its own error about the path
  // it could not load.
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Some error occured in initializing Core library."), errors.end());
}

TEST(PXIMWorkflowIntegration, CoresVersionGoesInAsTextAndAnEmptyPipeNameIsLeftOut) {
  struct Case {
    const char* version;
    const char* data;
  } cases[] = {
      {"5.0<beta>&x", "<zpxVersion>5.0&lt;beta&gt;&amp;x</zpxVersion>"},
      {"", "<zpxVersion></zpxVersion>"},
  };
  for (const Case& c : cases) {
    Installation install(json::object(), {{"application_version", c.version}});
    ProductInstallWorld& world = install.world();
    // An empty pipe name leaves its element out, whereas an empty version is sent as an empty
    // element. The checks below hold the two apart.
    world.context().installHelperPipeName.clear();
    world.OnRecord([&](const SeenRecord& r) {
      // Step 3 comes after everything examined here has been sent, so a cancel at this point
      // spares the test the loading of the panel.
      if (r.type == 0 && r.progress == 3) {
        AppsPanelCommandArgs cancel = Command("cancel");
        install.manager().sendUserResponse(&cancel);
      }
    });
    EXPECT_EQ(install.manager().startPXIMWorkflow(), 0);
    std::vector<json> lines = world.SentLines("SetZPXVersion");
    ASSERT_EQ(lines.size(), 1u);
    // The raw text shows the escaping: "5.0<beta>&x" becomes "5.0&lt;beta&gt;&amp;x". The parsed
    // field below has to give the original back, so the version cannot break the message's XML or
    // be escaped twice.
    EXPECT_EQ(lines[0]["message"]["data"], c.data);
    EXPECT_EQ(lines[0]["fields"], (json{{"zpxVersion", c.version}}));
    EXPECT_EQ(FieldsSent(world, "ProcessCommandLine"), (json{{"appletID", "AppsPanel_BL"}}));
  }
}

TEST(PXIMWorkflowIntegration, TheLicenceRecordFollowsTheProvisioningAnswers) {
  struct Case {
    const char* name;
    json provisioning;
    const char* userId;
    // Decided by the answer to the licence call alone once a session is open. A close that fails
    // afterwards does not take it back.
    bool recorded;
    // The calls that must have been made, in order. Without a user no session is opened, and
    // without a session nothing is set or closed. Once a session is open it is closed even if the
    // licence call fails, so none is left behind.
    std::vector<std::string> sent;
    const char* logged;  // a line that must be there, at any level
  } cases[] = {
      {"recorded", json::object(), "u@Z", true,
       {"qlx_openSession", "qlx_setLicenseAgreementInformation", "qlx_closeSession"}, "Closed TeskLib session."},
      {"no user", json::object(), "", false, {}, nullptr},
      {"no session", {{"session", "none"}}, "u@Z", false, {"qlx_openSession"},
       "openQLXSession did not return proper sessionID. Return value is <result/>"},
      {"a session answer that is not XML", {{"session", "nonxml"}}, "u@Z", false, {"qlx_openSession"},
       "Unable to open QLXSession!"},
      {"no success", {{"license", "nosuccess"}}, "u@Z", false,
       {"qlx_openSession", "qlx_setLicenseAgreementInformation", "qlx_closeSession"}, nullptr},
      {"a licence answer that is not XML", {{"license", "nonxml"}}, "u@Z", false,
       {"qlx_openSession", "qlx_setLicenseAgreementInformation", "qlx_closeSession"},
       "Recived empty response while performing 'setLicenseAgreement'"},
      {"a close without result", {{"close", "noresult"}}, "u@Z", true,
       {"qlx_openSession", "qlx_setLicenseAgreementInformation", "qlx_closeSession"},
       "closeQLXSession did not return result tag. Return value is <done/>"},
  };
  for (const Case& c : cases) {
    ProductInstallWorld world(json{{"provisioning", c.provisioning}, {"apps_panel", json::object()}});
    ASSERT_TRUE(world.manager().initCoreLibrary());
    std::string instance;
    // Loaded by hand because the probe runs this one step by itself, and the requests need the
    // applet to be there.
    ASSERT_TRUE(VasaSDK::loadApplet("PRV_Native", "3.0", instance));
    EXPECT_EQ(PXIMMessageManagerProbe(world.manager()).recordLicenseAgreement(c.userId, "de_DE"), c.recorded) << c.name;
    std::vector<std::string> sent;
    // "PRV_Native/" has 11 characters, so "PRV_Native/qlx_openSession" is kept as
    // "qlx_openSession", and the messages to Core or to other applets are dropped.
    for (const std::string& key : world.Sent())
      if (key.rfind("PRV_Native/", 0) == 0) sent.push_back(key.substr(11));
    EXPECT_EQ(sent, c.sent) << c.name;
    // Declared after the world, so the lock is released before the world is torn down at the end
    // of the row.
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    // A row without an expected line counts as found from the start; its lines are still searched
    // for the session key.
    bool found = c.logged == nullptr;
    for (const auto& line : world.log().log->lines) {
      found = found || line.message == c.logged;
      EXPECT_EQ(line.message.find("fake-session-1"), std::string::npos) << c.name << ": " << line.message;
    }
    EXPECT_TRUE(found) << c.name << ": " << c.logged;
  }
}

TEST(PXIMWorkflowIntegration, TheFeatureAndProductRequestsCarryTheirHeadersAndQuery) {
  Installation install(json::object());
  PXIMMessageManagerProbe probe(install.manager());
  // The probe calls the fetches directly, so each combination of a present or empty token, user
  // and processor width can be tried without a whole run.
  probe.fetchFeaturesData("Bearer tok-123");
  probe.fetchFeaturesData("");
  probe.fetchUserProducts("Bearer tok-123", "A1B2C3@ZentuID", 64);
  probe.fetchUserProducts("", "", 32);
  probe.fetchUserProducts("", "", std::nullopt);

  std::vector<json> features = install.Requests("/features");
  ASSERT_EQ(features.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(features[i].value("query", ""), "");
    EXPECT_EQ(FakeServices::RequestHeader(features[i], "x-zentu-app-id"), "PexoraInstaller");
    EXPECT_EQ(FakeServices::RequestHeader(features[i], "x-zentu-app-version"), "4.3.0.255");
    EXPECT_EQ(FakeServices::RequestHeader(features[i], "Accept"), "application/xml");
  }
  EXPECT_EQ(FakeServices::RequestHeader(features[0], "Authorization"), "Bearer tok-123");
  // RequestHeader gives an empty string here, so with an empty token no credentials are sent to
  // the service.
  EXPECT_EQ(FakeServices::RequestHeader(features[1], "Authorization"), "");
  EXPECT_EQ(probe.featuresData(), kFeatureBody);
  // Still one entry after two fetches of the same body: a repeated fetch does not pile up the
  // actions.
  EXPECT_EQ(probe.appsActions().size(), 1u);

  // The configured query has to stay in front, with its repeated key intact, and the rest follows
  // after an '&'.
  const std::string base = "channel=pxm&channel=sti";
  std::vector<json> products = install.Requests("/products/all");
  ASSERT_EQ(products.size(), 3u);
  // A width of 64 asks for both platforms, the 64-bit one first. 32 and an unknown width ask for
  // "osx10" alone. The '@' of the user ID is sent as %40, and an empty user ID leaves the whole
  // personGuid parameter out.
  EXPECT_EQ(products[0].value("query", ""),
            base + "&platform=osx10-64,osx10&_type=xml&productType=Desktop&personGuid=A1B2C3%40ZentuID&payload=true");
  EXPECT_EQ(products[1].value("query", ""), base + "&platform=osx10&_type=xml&productType=Desktop&payload=true");
  EXPECT_EQ(products[2].value("query", ""), base + "&platform=osx10&_type=xml&productType=Desktop&payload=true");
  for (const json& r : products) {
    EXPECT_EQ(FakeServices::RequestHeader(r, "x-zentu-app-id"), "PexoraInstaller");
    EXPECT_EQ(FakeServices::RequestHeader(r, "Accept"), "application/xml");
    // Only the feature request carries the version header, so the two requests do not share one
    // common set of headers.
    EXPECT_EQ(FakeServices::RequestHeader(r, "x-zentu-app-version"), "");
  }
  EXPECT_EQ(FakeServices::RequestHeader(products[0], "Authorization"), "Bearer tok-123");
  EXPECT_EQ(FakeServices::RequestHeader(products[1], "Authorization"), "");
  EXPECT_EQ(probe.productsData(), kProductBody);
}

TEST(PXIMWorkflowIntegration, AFailingFeatureServiceLeavesTheUserContextEmptyAndTheRunGoesOn) {
  // The feature service answers 500 with the body "no", while the product service keeps working.
  Installation install(Scenario("complete_at_once"), json::object(), {}, 500);
  ProductInstallWorld& world = install.world();
  EXPECT_EQ(install.manager().startPXIMWorkflow(), 0);
  ASSERT_TRUE(Eventually([&] { return !world.Records(3).empty(); }));
  std::vector<json> context = world.Received("UserContextData");
  ASSERT_EQ(context.size(), 1u);
  // The message is still sent, but with empty data: the text of the failed answer must not reach
  // the panel as if it were the user's context.
  EXPECT_EQ(context[0]["data"], "");
  EXPECT_TRUE(PXIMMessageManagerProbe(install.manager()).appsActions().empty());
  // The two fetches are independent, so the failure of the first does not stop or empty the
  // second.
  EXPECT_EQ(PXIMMessageManagerProbe(install.manager()).productsData(), kProductBody);
  const std::vector<std::string> warnings = world.log().Messages(40, kModule);
  bool logged = false;
  // Only the beginning is compared, as the error code follows it in the same line.
  for (const std::string& w : warnings) logged = logged || w.rfind("Unable to fetch the features data from server. Error code: ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST(PXIMWorkflowIntegration, TheEndUnloadsThePanelAndTheProvisioningAppletThenFinalisesCore) {
  Installation install(Scenario("complete_at_once"));
  ProductInstallWorld& world = install.world();
  EXPECT_EQ(install.manager().startPXIMWorkflow(), 0);
  // Read while the applet is still loaded, to be compared with the ID named in its UnloadApplet
  // later.
  const std::string provisioning = PXIMMessageManagerProbe(install.manager()).provisioningInstanceId();
  EXPECT_FALSE(provisioning.empty());
  EXPECT_EQ(install.manager().endPXIMWorkflow(), 0);

  std::vector<std::string> tail;
  for (const json& j : world.core().Journal()) {
    // The panel and other sources write to the same journal; only what Core itself received tells
    // the order of the shutdown.
    if (j.value("source", "") != "core") continue;
    const std::string call = j.value("call", "");
    // The applet and the instance are attributes of the message's XML, which the journal lists
    // under names with a leading '@'.
    if (call == "processMessage" && j["message"].value("command", "") == "UnloadApplet")
      tail.push_back("UnloadApplet " + j["fields"].value("@appletID", "") + " " + j["fields"].value("@instanceID", ""));
    if (call == "finalize") tail.push_back("finalize");
  }
  const std::string panel = world.core().Journal("apps_panel", "init")[0].value("appletInstanceID", "");
  // The order is binding. Both unloads are messages to Core, so they must go out before finalize,
  // after which sends no longer reach it. The panel goes first and the provisioning applet, loaded
  // before it, goes second.
  EXPECT_EQ(tail, (std::vector<std::string>{"UnloadApplet AppsPanel_BL " + panel,
                                            "UnloadApplet PRV_Native " + provisioning, "finalize"}));
}

}  // namespace
