// The fake Core library on its own: what it journals, the Core commands,
// the built-in provisioning applet and analytics extension, and what it
// keeps inside itself.
#include "fakes/libs/core/fake_core.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "applets/sdk/applet_messaging.h"
#include "fakes/libs/core/core_host.h"
#include "testing/fake_core.h"
#include "testing/temp_root.h"
#include "util/xml_parser.h"

namespace {

using fake_core_test::CoreHost;
using json = nlohmann::json;
using testing_support::FakeCore;
using testing_support::TempRoot;

// Each test gets its own temporary root with a FakeCore under it, so no journal line or control
// setting carries over from another test. Within one test the journal keeps growing, even across
// several hosts, so the looped tests count from where it stood before each case.
class FakeCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempRoot>();
    // FakeCore is built on the root, so the root has to exist first; TearDown lets them go in the
    // reverse order.
    core_ = std::make_unique<FakeCore>(*root_, root_->dir() + "/lib/Core");
  }
  void TearDown() override {
    core_.reset();
    root_.reset();
  }
  // A fresh Core for `control`: loaded, initialised, finalised when the host goes.
  std::unique_ptr<CoreHost> Start(const json& control = json::object()) {
    // The control has to be in place before Initialize, because Core reads it there; setting it
    // afterwards would leave this host running on the earlier one.
    core_->SetControl(control);
    auto host = std::make_unique<CoreHost>(core_->libraryPath());
    host->Initialize();
    return host;
  }
  // Lines come in journal order over the whole test, so front() is the first message sent and
  // back() the latest.
  std::vector<json> Processed() { return core_->Journal("core", "processMessage"); }

  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<FakeCore> core_;
};

TEST_F(FakeCoreTest, InitializeJournalsTheXmlAndTheCallbacksAndLogsThroughThem) {
  // Both answers differ from the default of 1, so a fake that ignored the control would fail here.
  // The host is made by hand instead of through Start because the test needs what Initialize
  // returns.
  core_->SetControl({{"initialize_result", 0}, {"finalize_result", 7}});
  CoreHost host(core_->libraryPath());
  const std::string xml = "<?xml version=\"1.0\"?>\n<Application ApplicationID=\"NEV\">\n</Application>\n";
  EXPECT_EQ(host.Initialize(xml), 0);
  EXPECT_EQ(host.Finalize(), 7);

  std::vector<json> init = core_->Journal("core", "initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["xml"], xml);
  EXPECT_EQ(init[0]["result"], 0);
  // The journal holds booleans for the callbacks, not addresses: the host supplies a message
  // callback and a log function and leaves the reserved slots zero.
  EXPECT_EQ(init[0]["callbacks"], (json{{"reserved", false},
                                        {"message_callback", true},
                                        {"log_function", true},
                                        {"reserved2", false},
                                        {"reserved3", false}}));
  std::vector<json> fin = core_->Journal("core", "finalize");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0]["reserved"], "");
  EXPECT_EQ(fin[0]["result"], 7);

  // Other lines may be logged too, so one match anywhere is enough. The 0 in the expected text is
  // the scripted initialize_result.
  bool logged = false;
  for (const auto& line : host.log().lines())
    logged |= line.level == 30 && line.module == "FakeCore" && line.message == "Fake Core initialised (answer 0)";
  EXPECT_TRUE(logged);
}

TEST_F(FakeCoreTest, CoreCommandsAnswerAsControlled) {
  struct Case {
    const char* name;
    json control;
    const char* command;
    std::string reply;
    // This differs from reply only for the null case: the SDK returns a std::string, so a null
    // pointer reaches the caller as "", while the journal still records null.
    json journalReply;  // what processMessage handed back
    // True when Core hands its free function over with the reply; a static or null reply comes
    // without one.
    bool freeFn;
  } cases[] = {
      {"version by default", json::object(), "GetCurrentApplicationVersion", "5.0.0.0", "5.0.0.0", true},
      {"version scripted", {{"application_version", "1.2 <b> & \"c\""}}, "GetCurrentApplicationVersion",
       "1.2 <b> & \"c\"", "1.2 <b> & \"c\"", true},
      {"version empty", {{"application_version", ""}}, "GetCurrentApplicationVersion", "", "", true},
      {"command line", json::object(), "ProcessCommandLine", "true", "true", true},
      {"zpx version", json::object(), "SetZPXVersion", "true", "true", true},
      {"person guid", json::object(), "SetPersonGuid", "true", "true", true},
      {"unknown", json::object(), "NoSuchCommand", "", "", true},
      {"scripted text", {{"replies", {{"SetPersonGuid", "guid!"}}}}, "SetPersonGuid", "guid!", "guid!", true},
      {"static reply", {{"replies", {{"SetPersonGuid", {{"text", "kept"}, {"free", false}}}}}},
       "SetPersonGuid", "kept", "kept", false},
      {"null reply", {{"replies", {{"SetPersonGuid", {{"null", true}}}}}}, "SetPersonGuid", "", nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case appends to the same journal, so only lines from this index on belong to the
    // current case.
    const size_t before = core_->Journal().size();
    auto host = Start(c.control);
    EXPECT_EQ(VasaSDK::sendCoreMessage(host.get(), c.command, "<zpxVersion>1</zpxVersion>"), c.reply);
    // Letting the host go finalises Core before the journal is read, so lines written during
    // shutdown are counted as well.
    host.reset();

    std::vector<json> lines = core_->Journal();
    json process;
    int freed = 0;
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i]["call"] == "processMessage") process = lines[i];
      if (lines[i]["call"] == "reply_freed") ++freed;
    }
    // A json value starts as null, so this also fails when no processMessage line was found; the
    // field checks below need an object.
    ASSERT_TRUE(process.is_object());
    EXPECT_EQ(process["message"]["messageType"], "Core");
    EXPECT_EQ(process["message"]["command"], c.command);
    EXPECT_EQ(process["message"]["senderAppletID"], "Host");
    // The data's root has no child elements, so it is itself the leaf that appears among the
    // fields.
    EXPECT_EQ(process["fields"]["zpxVersion"], "1");
    EXPECT_EQ(process["thread"], "caller");
    EXPECT_EQ(process["reply"], c.journalReply);
    EXPECT_EQ(process["reply_free"], c.freeFn);
    // The host freed exactly the replies that came with Core's free function.
    EXPECT_EQ(freed, c.freeFn ? 1 : 0);
  }
}

TEST_F(FakeCoreTest, LoadsAndUnloadsBuiltInAppletsThroughTheSdk) {
  // Analytics_CoreExt is normally built in, but the scripted reply takes its place. Since that
  // reply is not XML, the SDK has no instance ID to read from it and the load must fail.
  auto host = Start({{"load_applet", {{"Analytics_CoreExt", "not xml at all"}}}});
  std::string instance;
  ASSERT_TRUE(VasaSDK::loadApplet("PRV_Native", "3.0", instance));
  EXPECT_EQ(instance.size(), 36u) << instance;  // a new GUID
  // A non-empty ID goes in with the request and must come back unchanged, whereas the empty one
  // above made Core invent one.
  std::string given = "GIVEN-1";
  ASSERT_TRUE(VasaSDK::loadApplet("PRV_Native", "3.0", given));
  EXPECT_EQ(given, "GIVEN-1");

  // The starting value shows that a failed load leaves the caller's string alone, both for a reply
  // that is not XML and for Core's own error answer.
  std::string scripted = "before";
  EXPECT_FALSE(VasaSDK::loadApplet("Analytics_CoreExt", "1.0", scripted));
  EXPECT_EQ(scripted, "before");
  std::string unknown = "before";
  EXPECT_FALSE(VasaSDK::loadApplet("Nobody", "1.0", unknown));
  EXPECT_EQ(unknown, "before");

  EXPECT_TRUE(VasaSDK::unloadApplet("PRV_Native", "3.0", instance));
  // Unloading an unknown instance still answers true but adds no applet_unloaded line. GIVEN-1 is
  // still loaded at this point, so the single line expected below is the one for the first
  // instance.
  EXPECT_TRUE(VasaSDK::unloadApplet("PRV_Native", "3.0", "never loaded"));
  std::vector<json> unloaded = core_->Journal("core", "applet_unloaded");
  ASSERT_EQ(unloaded.size(), 1u);
  EXPECT_EQ(unloaded[0]["instance"], instance);

  // The LoadApplet data as the SDK sends it, attributes in order.
  json first = Processed().front();
  EXPECT_EQ(first["message"]["command"], "LoadApplet");
  // The instanceID is empty because the first load passed an empty string. The applet element has
  // no child elements, so it counts as a leaf with empty text beside its own attributes.
  EXPECT_EQ(first["fields"], (json{{"@appletID", "PRV_Native"}, {"@appletVersion", "3.0"}, {"@instanceID", ""}, {"applet", ""}}));
}

TEST_F(FakeCoreTest, ProvisioningAnswersByMode) {
  struct Case {
    json provisioning;
    const char* command;
    const char* query;  // holds in the reply; null: the reply is not XML
    // False with a query means the reply parses but lacks the node: session "none" gives
    // <result/>, which is XML without a session. It has no effect when query is null.
    bool holds;
  } cases[] = {
      {json::object(), "qlx_openSession", "//result/session[.='fake-session-1']", true},
      {{{"session_key", "K-2"}}, "qlx_openSession", "//result/session[.='K-2']", true},
      {{{"session", "none"}}, "qlx_openSession", "//result/session", false},
      {{{"session", "nonxml"}}, "qlx_openSession", nullptr, false},
      {json::object(), "qlx_setLicenseAgreementInformation", "//success", true},
      {{{"license", "nosuccess"}}, "qlx_setLicenseAgreementInformation", "//success", false},
      {{{"license", "nonxml"}}, "qlx_setLicenseAgreementInformation", nullptr, false},
      {json::object(), "qlx_closeSession", "//result", true},
      {{{"close", "noresult"}}, "qlx_closeSession", "//result", false},
      {{{"close", "nonxml"}}, "qlx_closeSession", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provisioning.dump() + " " + c.command);
    auto host = Start({{"provisioning", c.provisioning}});
    // No loadApplet comes first: the built-in applet answers messages without having been loaded.
    std::string reply = VasaSDK::sendAppletMessage(host.get(), "PRV_Native", "3.0", c.command,
                                                   "<qlxArgs><session>S</session></qlxArgs>");
    XMLParser xml;
    const bool isXml = xml.initWithXMLString(reply);
    if (!c.query) {
      EXPECT_FALSE(isXml) << reply;
      // There is no parsed document to query, so the case ends here.
      continue;
    }
    ASSERT_TRUE(isXml) << reply;
    EXPECT_EQ(xml.nodeExistsXQuery(c.query), c.holds) << reply;
  }
}

TEST_F(FakeCoreTest, AnalyticsParametersAreRecorded) {
  auto host = Start();
  EXPECT_EQ(VasaSDK::sendAppletMessage(host.get(), "Analytics_CoreExt", "1.0",
                                       "zpxc.analytics.tlm.addGlobalParams",
                                       "<analyticsParams><webContext>{\"a\":1}</webContext><source>KIV</source>"
                                       "<ZPXC_NEV_Version>4.3.0.255</ZPXC_NEV_Version></analyticsParams>"),
            "true");
  json p = Processed().back();
  EXPECT_EQ(p["message"]["targetAppletID"], "Analytics_CoreExt");
  // The analyticsParams root is absent because it has child elements; only leaves become fields.
  // The webContext value stays a string, although its text happens to be JSON.
  EXPECT_EQ(p["fields"], (json{{"webContext", "{\"a\":1}"}, {"source", "KIV"}, {"ZPXC_NEV_Version", "4.3.0.255"}}));
}

TEST_F(FakeCoreTest, MalformedControlIsReportedAndDefaultsHold) {
  struct Case {
    const char* text;
    // Whether the file as a whole is rejected. The second text is valid JSON but an array, so it
    // is reported; the third is an object, so its two wrongly typed members quietly fall back to
    // their defaults.
    bool reported;
  } cases[] = {
      {"{not json", true},
      {"[1, 2]", true},
      {"{\"initialize_result\": \"one\", \"application_version\": 5}", false},  // wrong types: defaults
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = core_->Journal("core", "error").size();
    // Written as raw text because SetControl takes a JSON value and so could not produce the
    // unparsable case.
    testing_support::WriteFile(root_->dir() + "/fake_core/control.json", c.text);
    CoreHost host(core_->libraryPath());
    EXPECT_EQ(host.Initialize(), 1);
    EXPECT_EQ(VasaSDK::sendCoreMessage(&host, "GetCurrentApplicationVersion", ""), "5.0.0.0");
    std::vector<json> errors = core_->Journal("core", "error");
    // The count is compared with the one taken before the case, since errors from earlier cases
    // remain in the journal.
    ASSERT_EQ(errors.size(), before + (c.reported ? 1 : 0));
    if (c.reported) {
      EXPECT_NE(errors.back()["what"].get<std::string>().find("is not a JSON object"), std::string::npos);
    }
  }
}

bool IsMapped(const std::string& path) {
  // RTLD_NOLOAD gives a handle only when the library is already loaded, and never loads it. The
  // handle still adds a reference, so without the dlclose this check would itself keep the library
  // mapped.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST_F(FakeCoreTest, OnlyTheEntryPointsAreExported) {
  for (const char* path : {KIV_FAKE_CORE, KIV_FAKE_APPS_PANEL}) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    // The SDK's registry and util inside stay private to the library.
    EXPECT_EQ(dlsym(handle, "_ZN7VasaSDK24findAppletMessageManagerEPKc"), nullptr) << path;
    EXPECT_EQ(dlsym(handle, "_ZN13HardwareUtils19gProgramLogFunctionE"), nullptr) << path;
    EXPECT_EQ(dlsym(handle, "_ZN8platform8Settings3GetEv"), nullptr) << path;
    dlclose(handle);
  }
}

TEST_F(FakeCoreTest, UnloadingUnmapsCoreAndTheAppsPanel) {
  const std::string panel = root_->dir() + "/lib/Core/AppsPanel_BL.dylib";
  {
    auto host = Start();
    std::string instance;
    ASSERT_TRUE(VasaSDK::loadApplet("AppsPanel_BL", "1.0", instance));
    // Checking that both are mapped now gives the later checks meaning: a wrong path would
    // otherwise pass as unmapped.
    EXPECT_TRUE(IsMapped(core_->libraryPath()));
    EXPECT_TRUE(IsMapped(panel));
  }  // finalize (which unloads the panel), then unload
  // One handle left open by Core or the host would keep its library mapped and fail here.
  EXPECT_FALSE(IsMapped(panel));
  EXPECT_FALSE(IsMapped(core_->libraryPath()));
}

}  // namespace
