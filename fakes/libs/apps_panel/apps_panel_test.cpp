// The fake apps panel as the installer meets it: loaded by the fake Core,
// driven through the SDK, read with the installer's own XPaths.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "applets/sdk/applet_messaging.h"
#include "fakes/libs/core/core_host.h"
#include "testing/fake_core.h"
#include "testing/temp_root.h"
#include "util/command_line_parser.h"
#include "util/xml_parser.h"

namespace {

using fake_core_test::CoreHost;
using fake_core_test::Received;
using json = nlohmann::json;
using testing_support::FakeCore;
using testing_support::TempRoot;
using VasaSDK::AppletMessageOutput;
using VasaSDK::MessageObject;

constexpr const char* kPanel = "AppsPanel_BL";

// A missing or empty value becomes "-", so a summary keeps its number of columns and an absent
// field shows in the comparison.
std::string Read(XMLParser& xml, const std::string& query) {
  std::string value;
  return xml.stringValueForXQuery(query, value) && !value.empty() ? value : "-";
}

// One line per message the container got, read as the installer reads it.
std::string Summary(const MessageObject& m) {
  // Turns a message into one line that the tests compare as a whole. An UpdateUI is told apart
  // first by its property, then by a refresh of the whole list, then by the product and the mode
  // of its object. Messages without a form of their own are reduced to their command.
  XMLParser xml;
  xml.initWithXMLString(m.data);
  if (m.command == "ShowPopup")
    return "popup " + Read(xml, "/xmldata/data/style") + " " + Read(xml, "/xmldata/data/popupContext") +
           " " + Read(xml, "/xmldata/data/bodyText");
  if (m.command == "getDataforService") return m.command + " " + Read(xml, "/Service/name");
  if (m.command == "GetActionsForId")
    return m.command + " " + Read(xml, "//data/actionListID") + " " + Read(xml, "//data/phase");
  if (m.command != "UpdateUI") return m.command;

  // Decides the shape of the document: a global error keeps its type and code in an object
  // directly under data, the product list in one under productsInfo/objects.
  const std::string property = Read(xml, "/xmldata/propertyChange/propertyID");
  const std::string object = "/xmldata/propertyChange/data/productsInfo/objects/object";
  if (property == "productsAppErrorGlobal") {
    const std::string g = "/xmldata/propertyChange/data/object";
    return "global-error " + Read(xml, g + "/errType") + " " + Read(xml, g + "/errCode") + " " +
           Read(xml, g + "/isRecoverable") + " " + Read(xml, object + "/errorLink");
  }
  if (property != "productsAppListChanged") return "UpdateUI " + property;
  if (xml.nodeExistsXQuery("/xmldata/propertyChange/data/productsInfo/actionDetails/RefreshAll"))
    return "refresh-all";
  const std::string context = Read(xml, object + "/context");
  const std::string mode = Read(xml, object + "/mode");
  // True for a context that does not begin with "PHSP", such as "ILST_27.0". For such a product
  // only the context and whether it can be cancelled are kept.
  if (context.rfind("PHSP", 0) != 0)
    return "other " + context + " " + Read(xml, object + "/isCanceledEnabled");
  if (mode == "progress")
    return "progress " + context + " " + Read(xml, object + "/progressText") + " " +
           Read(xml, object + "/progress");
  if (mode == "error")
    return "error " + context + " " + Read(xml, object + "/errType") + " " + Read(xml, object + "/errCode") +
           " " + Read(xml, object + "/isRecoverable") + " " +
           Read(xml, object + "/errDescParameters/parameter") + " " + Read(xml, object + "/errorLink");
  // Takes the modes not handled above, as in "installationComplete PHSP 100", where the mode
  // itself is the first word.
  return mode + " " + context + " " + Read(xml, object + "/progress");
}

std::vector<std::string> Summaries(const std::vector<Received>& received) {
  std::vector<std::string> out;
  for (const Received& r : received) out.push_back(Summary(r.message));
  return out;
}

// The documents the installer sends to the panel.
std::string UserAction(const std::map<std::string, std::string>& args) {
  // Builds the document through the parser, so the values need no escaping by the caller. The
  // arguments become siblings of event under CommandLineArguments, in the order of their names
  // because they come from a map.
  XMLParser xml;
  XMLNodeHandle root = nullptr, data = nullptr, applet = nullptr, cla = nullptr;
  xml.initWithXMLString("<propertyChange/>");
  xml.getRootNode(root);
  xml.addChildToNode("data", "", root, data);
  xml.addChildToNode("applet", "", data, applet);
  xml.addChildToNode("CommandLineArguments", "", applet, cla);
  xml.addChildToNode("event", "click", cla);
  for (const auto& [name, value] : args) xml.addChildToNode(name, value, cla);
  xml.addChildToNode("propertyID", "userActionProperty", root);
  std::string text;
  xml.getXMLString(text);
  return text;
}

// The values are pasted in as they are, so pass only text that needs no XML escaping.
std::string ProxyPreferences(const std::string& user, const std::string& password) {
  return "<proxy-preferences><proxy-user>" + user + "</proxy-user><proxy-password>" + password +
         "</proxy-password><fSaveProxyCredentials>false</fSaveProxyCredentials></proxy-preferences>";
}

// Each test gets its own folder, with a fake Core and a product file in it. Start writes the
// control settings, loads Core and then the panel, and HandOver plays the installer's part up to
// the user context. What happened is read from two sides: the messages that the host received, and
// the journals of Core and of the panel.
class FakeAppsPanelIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempRoot>();
    // The folder name contains a space, so loading and the journaled appletDIR are tried with such
    // a path.
    coreDir_ = root_->dir() + "/bundle parent/Core";
    core_ = std::make_unique<FakeCore>(*root_, coreDir_);
    productInfo_ = root_->dir() + "/productInfo.xml";
    // The SAPCode is what a scenario without a context of its own ends up with as its default, and
    // it is what makes Summary treat the object as the installer's product.
    testing_support::WriteFile(productInfo_,
                               "<product_info><SAPCode>PHSP</SAPCode><actionList/><locale>en_US</locale>"
                               "</product_info>");
  }
  // Taken down in the reverse order of creation: the host uses the library of the fake Core, which
  // lives in the temporary folder.
  void TearDown() override {
    host_.reset();
    core_.reset();
    root_.reset();
  }

  // Core initialised with `control` and the panel loaded.
  std::string Start(const json& control) {
    // Has to come before the panel is loaded, because the panel reads its scenario from the
    // control settings while it is being initialised.
    core_->SetControl(control);
    host_ = std::make_unique<CoreHost>(core_->libraryPath());
    // EXPECT and not ASSERT, since a fatal assertion can only stand in a function that returns
    // nothing.
    EXPECT_EQ(host_->Initialize(), 1);
    std::string instance;
    EXPECT_TRUE(VasaSDK::loadApplet(kPanel, "1.0", instance));
    return instance;
  }
  // What the installer does after loading the panel, up to its user context.
  void HandOver() {
    // Posted, so it is delivered on Core's own thread and this call does not wait for an answer.
    // The sends further down return only with their reply.
    VasaSDK::postAppletMessage(host_.get(), kPanel, "1.0", "proxyCredentialsUpdated", ProxyPreferences("", ""));
    CommandLineParser args;
    args.setArgument("mode", "kivProductInstall");
    args.setArgument("inputXmlPath", productInfo_);
    args.setArgument("noCFU", "true");
    std::string xml;
    args.toXML(xml);
    VasaSDK::sendCoreMessage(host_.get(), "ProcessCommandLine", xml);
    // Goes ahead of "UserContextData", so that the panel has read the product file and set its
    // default context before a reaction to that message builds its steps.
    VasaSDK::sendAppletMessage(host_.get(), kPanel, "1.0", "ProcessCommandLine", xml);
    VasaSDK::sendAppletMessage(host_.get(), kPanel, "1.0", "UserContextData", "<feature-response/>");
  }
  // Waits for a journal line of the panel.
  json WaitForPanel(const std::string& event, const std::string& command = "") {
    // Reads the journal again every 20 ms for up to 20 s and returns the first line that fits, so
    // a line already written by an earlier message satisfies it too. After a timeout the test is
    // marked as failed and gets a null value.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const json& j : core_->Journal("apps_panel", event))
        if (command.empty() || j.value("command", "") == command) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no " << event << " " << command << " from the panel";
    return json();
  }

  std::unique_ptr<TempRoot> root_;
  std::string coreDir_, productInfo_;
  std::unique_ptr<FakeCore> core_;
  std::unique_ptr<CoreHost> host_;
};

TEST_F(FakeAppsPanelIntegration, LoadsWithItsCommandLineAndJournalsWhatItGets) {
  const std::string instance = Start({{"high_dpi", true}});
  EXPECT_EQ(instance.size(), 36u);
  json init = WaitForPanel("init");
  // The time cannot be known beforehand and is copied from the line itself. The process is the
  // test's own, because Core loads the panel into it.
  EXPECT_EQ(init, (json{{"call", "init"}, {"source", "apps_panel"}, {"time_ms", init["time_ms"]}, {"pid", getpid()},
                        {"appletID", kPanel}, {"appletVersion", "1.0"}, {"appletInstanceID", instance},
                        {"appletDIR", coreDir_}, {"isHighDPI", true}}));
  // The panel registered in its own SDK, never in the program's.
  EXPECT_EQ(VasaSDK::findAppletMessageManager(instance.c_str()), nullptr);

  // Uses a user and a password, unlike HandOver, and is waited for before HandOver posts its empty
  // pair, so the line found is this one.
  VasaSDK::postAppletMessage(host_.get(), kPanel, "1.0", "proxyCredentialsUpdated", ProxyPreferences("u", "p"));
  json proxy = WaitForPanel("received", "proxyCredentialsUpdated");
  EXPECT_EQ(proxy["flags"], (json{1, 1, 0, 0}));
  EXPECT_EQ(proxy["sender"], (json{{"id", "Host"}, {"version", "1.0"}, {"instance", "00000000-HOST"}}));
  EXPECT_EQ(proxy["fields"]["proxy-user"], "u");
  EXPECT_EQ(proxy["fields"]["proxy-password"], "p");
  // The panel does nothing with the command, but a registered handler is enough for it to count as
  // handled.
  EXPECT_EQ(proxy["handled"], true);

  HandOver();
  json file = WaitForPanel("product_info_file");
  EXPECT_EQ(file["path"], productInfo_);
  EXPECT_EQ(file["fields"]["SAPCode"], "PHSP");

  // The data is plain text, not XML. It has to arrive unchanged, and the handler that ignores it
  // answers with an empty string.
  EXPECT_EQ(VasaSDK::sendAppletMessage(host_.get(), kPanel, "1.0", "ShowFileOpenDialog_Response", "/Applications"), "");
  EXPECT_EQ(WaitForPanel("received", "ShowFileOpenDialog_Response")["data"], "/Applications");

  // A command the panel does not know: the SDK's line reaches the host's log.
  VasaSDK::sendAppletMessage(host_.get(), kPanel, "1.0", "NoSuchCommand", "<x/>");
  // This is what separates an unknown command from an ignored one; both get an empty reply.
  EXPECT_EQ(WaitForPanel("received", "NoSuchCommand")["handled"], false);
  bool logged = false;
  for (const auto& line : host_->log().lines())
    logged |= line.level == 20 && line.module == "AppletMessageManager" &&
              line.message == "WARN: NoSuchCommand message is not defined";
  EXPECT_TRUE(logged);

  // Posted messages went from Core's own thread, sent ones on the caller's.
  std::map<std::string, std::string> threads;
  // Keeps the last delivery of each command. Both deliveries of "proxyCredentialsUpdated" were
  // posted, so the overwriting does not change the result.
  for (const json& d : core_->Journal("core", "deliver"))
    if (d["to"] == "applet") threads[d["message"]["command"]] = d["thread"];
  EXPECT_EQ(threads["proxyCredentialsUpdated"], "delivery");
  EXPECT_EQ(threads["UserContextData"], "caller");

  EXPECT_TRUE(VasaSDK::unloadApplet(kPanel, "1.0", instance));
  ASSERT_EQ(core_->Journal("core", "applet_unloaded").size(), 1u);
  // With the panel gone, a send still returns and yields an empty answer.
  EXPECT_EQ(VasaSDK::sendAppletMessage(host_.get(), kPanel, "1.0", "GetProductInfo", ""), "");
}

// Three kinds of scenario: two versions, which must come back in their order and with & and <
// intact in a path; nothing at all, which still gives a well-formed document with an empty list;
// and a literal reply, which is passed on as it stands even though it is not XML.
TEST_F(FakeAppsPanelIntegration, AnswersGetProductInfo) {
  struct Case {
    json scenario;
    std::vector<std::pair<std::string, std::string>> expected;  // version, launch path
    bool xml;
  } cases[] = {
      {{{"product_info",
         {{{"version", "21.0"}, {"appLaunchPath", "/Applications/Old.app"}},
          {{"version", "22.0"}, {"appLaunchPath", "/Applications/New & <Shiny>.app"}}}}},
       {{"21.0", "/Applications/Old.app"}, {"22.0", "/Applications/New & <Shiny>.app"}},
       true},
      {json::object(), {}, true},
      {{{"product_info_reply", "not xml"}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario.dump());
    Start({{"apps_panel", c.scenario}});
    std::string reply = VasaSDK::sendAppletMessage(host_.get(), kPanel, "1.0", "GetProductInfo",
                                                   "<productInfo><sapCode>PHSP</sapCode></productInfo>");
    XMLParser xml;
    // For the literal reply the parser has to refuse. The list asked for below is then expected to
    // have no entries.
    ASSERT_EQ(xml.initWithXMLString(reply), c.xml) << reply;
    int count = 0;
    KXNodeList list = xml.getNodeListForXQuery("/output/appInfoList/appInfo", &count);
    ASSERT_EQ(size_t(count), c.expected.size()) << reply;
    for (int i = 0; i < count; ++i) {
      auto fields = xml.getMapFromNode(xml.getNodeAtIndexFromNodeList(list, i));
      EXPECT_EQ(fields["version"], c.expected[i].first);
      EXPECT_EQ(fields["appLaunchPath"], c.expected[i].second);
    }
    // Released here because Start builds the next host before its assignment would destroy this
    // one, and two would exist at once.
    host_.reset();
  }
}

// Follows a whole installation and checks three things: the order of the messages, the thread and
// sender they came with, and how the container's answers travelled back and were freed.
TEST_F(FakeAppsPanelIntegration, HappyPathReachesTheContainerFromCoresThread) {
  Start({{"apps_panel", FakeCore::ScenarioFile("happy_path")}});
  // Gives each kind of answer: an owned text, a static text, and nothing for the other commands.
  // The freeing checks at the end rely on this difference.
  host_->SetResponder([](const MessageObject& m) {
    AppletMessageOutput out;
    if (m.command == "GetUserProfileXml") out.text = "<profileData><Name>N</Name></profileData>";
    if (m.command == "getUMAClientID") out.text = "PexoraInstaller_v1_0";
    if (m.command == "getDataforService") out.cText = "<products/>";  // static: no free function
    return out;
  });
  HandOver();
  const std::vector<std::string> expected = {
      "GetUserProfileXml",
      "getUMAClientID",
      "getDataforService product",
      "GetActionsForId launch postInstall",
      "ShowSpinner",
      "UpdateHeaderBar",
      "progress PHSP Downloading 10",
      "progress PHSP Downloading 50",
      "progress PHSP Installing 100",
      "installationComplete PHSP 100",
  };
  // When the messages do not all arrive, the failure prints the ones that did.
  ASSERT_TRUE(host_->WaitForCount(expected.size())) << ::testing::PrintToString(Summaries(host_->received()));
  std::vector<Received> got = host_->received();
  EXPECT_EQ(Summaries(got), expected);
  for (const Received& r : got) {
    // The installer must be ready to be called on a thread other than the one it sends from.
    EXPECT_NE(r.thread, std::this_thread::get_id()) << r.message.command;
    EXPECT_EQ(r.message.senderAppletID, kPanel);
    EXPECT_EQ(r.message.senderAppletVersion, "1.0");
    EXPECT_EQ(r.message.messageType, "Applet");
  }

  // The panel got the container's answers; Core freed the ones that came
  // with a free function and left the others.
  std::map<std::string, json> sent;
  // The player journals a reply before it starts its next step, so once the last message has
  // arrived the lines of the requests before it are there. The map keeps one reply per command,
  // which is enough because each command looked up here is sent once.
  for (const json& s : core_->Journal("apps_panel", "sent")) sent[s["command"]] = s["reply"];
  EXPECT_EQ(sent["GetUserProfileXml"], "<profileData><Name>N</Name></profileData>");
  EXPECT_EQ(sent["getUMAClientID"], "PexoraInstaller_v1_0");
  EXPECT_EQ(sent["getDataforService"], "<products/>");
  EXPECT_EQ(sent["GetActionsForId"], "");
  // Pairs whether a free function came with the answer and what freeing returned. An owned text
  // gives {true, 1}, while a static text and an empty answer give {false, 0}.
  std::map<std::string, std::pair<bool, int>> freeing;
  for (const json& d : core_->Journal("core", "deliver"))
    if (d["to"] == "container")
      freeing[d["message"]["command"]] = {d["free_fn"].get<bool>(), d["free_result"].get<int>()};
  EXPECT_EQ(freeing["GetUserProfileXml"], std::make_pair(true, 1));
  EXPECT_EQ(freeing["getDataforService"], std::make_pair(false, 0));
  EXPECT_EQ(freeing["GetActionsForId"], std::make_pair(false, 0));  // empty: a static ""
}

// Runs scenario files that differ in what goes wrong and compares the whole sequence of messages.
// Where the installer has to react, its answer is posted from the callback, and the messages after
// the error or popup show that the panel took it.
TEST_F(FakeAppsPanelIntegration, ScenariosTellTheirStories) {
  // The panel compares reactions with the leaf fields of this document, so names and values have
  // to agree with those in the scenario files.
  const std::string retry = UserAction({{"componentID", "4004"}, {"context", "PHSP_22.0"}, {"componentMode", "retry"}});
  const std::string primary = UserAction({{"componentID", "4015"}, {"context", "popup-1"}, {"buttonClicked", "primary"}});
  // answers is keyed by the full summary of the message that sets off the reply, so a key must
  // match its line in expected character for character. A scenario without answers runs through by
  // itself; "download_error_decode6" ends at its error, which is not recoverable.
  struct Case {
    const char* scenario;
    // The installer's answer, posted when the container sees that message.
    std::map<std::string, std::pair<std::string, std::string>> answers;
    std::vector<std::string> expected;
  } cases[] = {
      {"complete_at_once", {}, {"installationComplete PHSP 100"}},
      {"error_before_header",
       {{"error PHSP GenericHttpFailure 404 true - -", {"UserAction", retry}}},
       {"error PHSP GenericHttpFailure 404 true - -", "UpdateHeaderBar", "progress PHSP Downloading 30",
        "installationComplete PHSP 100"}},
      {"disk_full_retry",
       {{"error PHSP DiskFullError 0 true Macintosh HD https://help.example.com/disk-full", {"UserAction", retry}}},
       {"UpdateHeaderBar", "progress PHSP Downloading 30",
        "error PHSP DiskFullError 0 true Macintosh HD https://help.example.com/disk-full",
        "progress PHSP Downloading 60", "installationComplete PHSP 100"}},
      {"proxy_failure",
       {{"error PHSP ProxyAuthenticationFailure - true - -",
         {"proxyCredentialsUpdated", ProxyPreferences("user", "secret")}}},
       {"UpdateHeaderBar", "progress PHSP Downloading 5", "error PHSP ProxyAuthenticationFailure - true - -",
        "progress PHSP Downloading 40", "installationComplete PHSP 100"}},
      {"conflicting_process",
       {{"popup ConflictingProcess popup-1 Please close the following application: Product Helper",
         {"UserAction", primary}}},
       {"UpdateHeaderBar", "progress PHSP Downloading 20",
        "popup ConflictingProcess popup-1 Please close the following application: Product Helper",
        "progress PHSP Downloading 70", "installationComplete PHSP 100"}},
      {"other_product",
       {},
       {"UpdateHeaderBar", "other ILST_27.0 true", "other ILST_27.0 true", "progress PHSP Downloading 50",
        "installationComplete PHSP 100"}},
      {"download_error_decode6",
       {},
       {"UpdateHeaderBar", "progress PHSP Downloading 10", "error PHSP DECode 6 false - -"}},
      {"extraction_silent",
       {},
       {"UpdateHeaderBar", "progress PHSP Downloading 40", "progress PHSP Extracting -",
        "installationComplete PHSP 100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Start({{"apps_panel", FakeCore::ScenarioFile(c.scenario)}});
    CoreHost* host = host_.get();
    // Copied so that the responder, which runs on another thread, holds its own map.
    auto answers = c.answers;
    // Answering from inside the callback: Core takes the post while it delivers.
    host_->SetResponder([host, answers](const MessageObject& m) {
      auto it = answers.find(Summary(m));
      if (it != answers.end())
        VasaSDK::postAppletMessage(host, kPanel, "1.0", it->second.first, it->second.second);
      return AppletMessageOutput{};
    });
    HandOver();
    // A timeout does not end the case here: the comparison below then shows which messages are
    // missing.
    EXPECT_TRUE(host_->WaitForCount(c.expected.size()));
    EXPECT_EQ(Summaries(host_->received()), c.expected);
    host_.reset();
  }
}

// The calls nest: the player sends "GetUserProfileXml", and the container's callback sends
// "GetProductInfo" back to the panel before it returns. This works only while the panel holds no
// lock during its own send; otherwise both would wait for each other.
TEST_F(FakeAppsPanelIntegration, CallbackMaySendToThePanelAgain) {
  Start({{"apps_panel",
          {{"product_info", {{{"version", "22.0"}, {"appLaunchPath", "/Applications/P.app"}}}},
           {"reactions",
            {{{"on", "UserContextData"}, {"steps", {{{"send", "request"}, {"command", "GetUserProfileXml"}}}}}}}}}});
  CoreHost* host = host_.get();
  host_->SetResponder([host](const MessageObject& m) {
    AppletMessageOutput out;
    if (m.command == "GetUserProfileXml")  // a send to the panel from within Core's callback
      out.text = VasaSDK::sendAppletMessage(host, kPanel, "1.0", "GetProductInfo", "<productInfo/>");
    return out;
  });
  HandOver();
  // The reply that the player got is the panel's own product list, passed through the container,
  // which proves that the inner send was answered before the outer one.
  json sent = WaitForPanel("sent", "GetUserProfileXml");
  XMLParser xml;
  ASSERT_TRUE(xml.initWithXMLString(sent["reply"].get<std::string>())) << sent.dump();
  std::string path;
  EXPECT_TRUE(xml.stringValueForXQuery("/output/appInfoList/appInfo/appLaunchPath", path));
  EXPECT_EQ(path, "/Applications/P.app");
}

TEST_F(FakeAppsPanelIntegration, UnloadWhileThePanelWaitsForTheContainer) {
  const std::string instance = Start({{"apps_panel",
                                       {{"reactions",
                                         {{{"on", "UserContextData"},
                                           {"steps", {{{"send", "header"}}, {{"send", "progress"}, {"value", 1}}}}}}}}}});
  // Holds the container inside its callback for as long as the test wants, so the player is
  // certain to be waiting for a reply at the moment of unloading.
  std::promise<void> release;
  // Shared because a plain future can only be moved, and the responder keeps a copy of its own.
  std::shared_future<void> released = release.get_future().share();
  host_->SetResponder([released](const MessageObject& m) {
    if (m.command == "UpdateHeaderBar") released.wait();
    return AppletMessageOutput{};
  });
  HandOver();
  // Unloading may start only once the callback has been entered, or the player might not be
  // waiting yet.
  ASSERT_TRUE(host_->WaitForCount(1));
  // The panel's player waits for the container's reply; unloading gives that up.
  EXPECT_TRUE(VasaSDK::unloadApplet(kPanel, "1.0", instance));
  // Comes after the unload has returned, which shows that unloading did not depend on the
  // callback, and before Finalize, so that the blocked callback can end.
  release.set_value();
  EXPECT_EQ(host_->Finalize(), 1);
  EXPECT_EQ(core_->Journal("core", "applet_unloaded").size(), 1u);
  // The progress step is never sent: the player finds the stop flag set when its send is given up,
  // and leaves the script.
  EXPECT_EQ(Summaries(host_->received()), std::vector<std::string>{"UpdateHeaderBar"});
}

// Covers an unknown kind of step, a scenario file that does not exist, and reactions of the wrong
// type. In each case the panel still loads, with an empty scenario in place of the one it could
// not use.
TEST_F(FakeAppsPanelIntegration, MalformedScenarioIsReportedAndPlaysNothing) {
  struct Case {
    json apps_panel;
    const char* what;
  } cases[] = {
      {{{"reactions", {{{"on", "load"}, {"steps", {{{"send", "dance"}}}}}}}}, "unknown step kind \"dance\""},
      {"missing.json", "is not JSON"},
      {{{"reactions", "none"}}, "\"reactions\" is not an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apps_panel.dump());
    // Counted first so that exactly one new error line is required of this case, whatever the
    // journal already holds.
    const size_t before = core_->Journal("apps_panel", "error").size();
    Start({{"apps_panel", c.apps_panel}});
    // Read without waiting: the scenario is parsed while the panel is being initialised, so its
    // error is written before Start returns.
    std::vector<json> errors = core_->Journal("apps_panel", "error");
    ASSERT_EQ(errors.size(), before + 1);
    EXPECT_NE(errors.back()["what"].get<std::string>().find(c.what), std::string::npos) << errors.back();
    // The "load" reactions are matched during Start as well, so a script that had fired would
    // already be in the journal.
    EXPECT_TRUE(core_->Journal("apps_panel", "fired").empty());
    host_.reset();
  }
}

}  // namespace
