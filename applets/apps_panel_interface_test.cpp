// The apps-panel client against the fake Core and its apps panel: the
// messages it reads (spinner and header, popups, progress, errors, list
// changes), the records it makes of them, the answers it sends back and the
// extraction ticks. Messages from the panel are handed in as the container
// callback would; what is sent reaches the fake panel, whose journal shows it.
#include "applets/apps_panel_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "applets/product_install_probe.h"
#include "applets/product_install_test_support.h"
#include "applets/sdk/applet_messaging.h"
#include "util/xml_parser.h"

namespace {

using applets_test::Eventually;
using applets_test::ProductInstallWorld;
using applets_test::Rescaled;
using applets_test::SeenRecord;
using json = nlohmann::json;

// Passed to the log probe to pick out the lines this client wrote. The header test and the unload
// test compare those lines word for word.
constexpr const char* kModule = "AppsPanelInterface";

// <tag>text</tag> for each pair, in order.
std::string Elements(const std::vector<std::pair<std::string, std::string>>& fields) {
  // The text goes in unescaped, which lets a caller nest markup: the errDescParameters value in
  // the error test is itself a row of parameter elements. A plain text holding "<" or "&" would
  // break the document.
  std::string out;
  for (const auto& [name, text] : fields) out += "<" + name + ">" + text + "</" + name + ">";
  return out;
}

// An UpdateUI productsAppListChanged with one object.
std::string ListChangedRaw(const std::string& object, const std::string& extra = "") {
  // The extra markup lands inside productsInfo but ahead of objects, so it is a sibling of the
  // list and not part of the object. The "refresh all" case puts its actionDetails there.
  return "<xmldata><propertyChange><propertyID>productsAppListChanged</propertyID><data><productsInfo>" + extra +
         "<objects><object>" + object + "</object></objects></productsInfo></data></propertyChange></xmldata>";
}
std::string ListChanged(const std::vector<std::pair<std::string, std::string>>& object,
                        const std::string& extra = "") {
  return ListChangedRaw(Elements(object), extra);
}

// The default text gives an ordinary progress record. The text decides more than the number does:
// "Waiting" gives no record and "Extracting" starts the tick thread, whatever the value.
std::string Progress(const std::string& value, const std::string& text = "Downloading") {
  return ListChanged({{"context", "PHSP_22.0"}, {"mode", "progress"}, {"progressText", text}, {"progress", value}});
}

// The inner markup follows context and mode as it is, so a case can leave out errType or
// isRecoverable altogether and test what the client assumes for a missing element.
std::string ProductError(const std::string& inner) {
  return ListChangedRaw(Elements({{"context", "PHSP_22.0"}, {"mode", "error"}}) + inner);
}

// Unlike a product error, this has its own property ID, a single object without the productsInfo
// list, and neither context nor mode. The answer to it therefore carries no context either.
std::string GlobalError(const std::string& object) {
  return "<xmldata><propertyChange><propertyID>productsAppErrorGlobal</propertyID><data><object>" + object +
         "</object></data></propertyChange></xmldata>";
}

// The style is a pointer so that null leaves the element out. That is a case of its own: a popup
// without a style is neither recorded nor answered.
std::string Popup(const std::string& context, const std::string* style, const std::string& body) {
  return "<xmldata><data><popupContext>" + context + "</popupContext>" +
         (style ? "<style>" + *style + "</style>" : std::string()) + "<bodyText>" + body +
         "</bodyText></data></xmldata>";
}

// With a context other than PHSP_22.0 the client treats the change as a different product's. The
// cancelEnabled text then decides whether a cancel goes out; "false" gives neither a cancel nor a
// record.
std::string OtherProduct(const std::string& context, const std::string& cancelEnabled) {
  return ListChanged({{"context", context}, {"mode", "progress"}, {"isCanceledEnabled", cancelEnabled}});
}

// The leaf fields of the panel's received commands, once `count` have come.
std::vector<json> WaitReceived(ProductInstallWorld& world, const std::string& command, size_t count) {
  // The result of the wait is dropped, so after a timeout the caller gets whatever has come.
  // Callers have to check the size, or compare the whole list, before they rely on an element.
  // More than `count` entries can come back as well.
  Eventually([&] { return world.Received(command).size() >= count; }, 10);
  std::vector<json> out;
  for (const json& line : world.Received(command)) out.push_back(line["fields"]);
  return out;
}

// Each test gets a new fixture, and with it a new world, empty journals and a marker count of
// zero. The panel is already loaded when the test body begins, and that load has sent one
// proxyCredentialsUpdated, which tests counting credentials must allow for.
class AppsPanelInterfaceTest : public ::testing::Test {
 protected:
  AppsPanelInterfaceTest() : world_(json{{"apps_panel", json::object()}}) { world_.LoadPanel(); }

  // Runs the client on the test's own thread and returns its result: 0 for data that parses, even
  // under an unknown command, and 1 for data that is not XML. Tests read the records straight
  // after it without waiting.
  int Handle(const std::string& command, const std::string& data) {
    return world_.panel().handleAppsPanelMessage(command, data);
  }
  // Answers posted so far land in the panel's journal; a marker sent after
  // them shows they all did (posts are delivered in order).
  std::vector<json> UserActionsSettled() {
    VasaSDK::postAppletMessage(&world_.manager(), kAppsPanelAppletID, "1.0", "Marker", "<m/>");
    // The journal keeps the earlier markers, so the wait is for the running total. On the second
    // call it needs two; waiting for just one would end at once on the old marker and miss answers
    // still on their way.
    ++markers_;
    Eventually([&] { return world_.Received("Marker").size() >= markers_; }, 10);
    std::vector<json> out;
    // These are the user actions since the test began, not since the last call. A test that
    // settles more than once has to remember how many it has already seen.
    for (const json& line : world_.Received("UserAction")) out.push_back(line["fields"]);
    return out;
  }
  // The proxy pair is filled in for every command, though only a retry after a proxy error should
  // send it. That way the answer tests also notice if it goes out at the wrong time. A null
  // location stands for no chosen install folder.
  AppsPanelCommandArgs Command(const char* command, const char* location = nullptr) {
    AppsPanelCommandArgs args;
    args.command = command;
    args.proxyUser = "corp\\ann";
    args.proxyPassword = "pw-secret";
    args.installLocation = location;
    return args;
  }

  ProductInstallWorld world_;
  // Markers sent so far by this fixture; it has to match the number posted or UserActionsSettled
  // waits in vain or too briefly.
  size_t markers_ = 0;
};

// The type is read first, and the code counts only for "DECode". A numeric type up to 300 passes
// through ("299" gives 299, "-5" gives -5), except "0", which falls to 136; above that a few are
// mapped ("404" gives 301) and the rest give 1. "303x" also gives 1, not the 201 of "303". Names
// are case-sensitive: "DiskFullError" gives 120, "diskfullerror" the fallback 136.
TEST(AppsPanelErrorCodeTest, MapsTheErrorTypeAndCodeToTheWorkflowsCode) {
  struct Case {
    const char* type;
    const char* code;
    int expected;
  } cases[] = {
      {"303", "", 201}, {"304", "", 201}, {"402", "", 113}, {"404", "", 301}, {"299", "", 299},
      {"300", "", 300}, {"301", "", 1}, {"500", "", 1}, {"-5", "", -5}, {"0", "", 136}, {"303x", "", 1},
      {"ProxyAuthenticationFailure", "", 124}, {"InvalidUrl", "", 125}, {"GenericFileError", "", 121},
      {"writePermissionFailure", "", 121}, {"DiskFullError", "", 120}, {"InvalidDownloadFile", "", 117},
      {"ServerUnresponsive", "", 118}, {"networkDisconnect", "", 118}, {"BadPath", "", 202},
      {"LongPathError", "", 177}, {"GenericHttpFailure", "", 113}, {"GenericExtractionError", "", 127},
      {"betaVersionInstalled", "", 207}, {"KORCorrupt", "", 201}, {"KORHelperFailure", "", 201},
      {"diskfullerror", "", 136}, {"Unknown", "", 136}, {"", "", 136},
      {"DECode", "6", 205}, {"DECode", "9", 206}, {"DECode", "11", 108}, {"DECode", "15", 208},
      {"DECode", "19", 131}, {"DECode", "23", 206}, {"DECode", "25", 177}, {"DECode", "26", 126},
      {"DECode", "30", 133}, {"DECode", "31", 133}, {"DECode", "36", 108}, {"DECode", "37", 126},
      {"DECode", "7", 136}, {"DECode", "40", 136}, {"DECode", "", 136}, {"DECode", "x", 136},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AppsPanelInterface::mapErrorCode(c.type, c.code), c.expected) << c.type << " / " << c.code;
}

TEST_F(AppsPanelInterfaceTest, LoadingSendsTheContextsProxyPairAndStartingSendsTheCommandLine) {
  // A second world would be a second manager; this one reloads with a pair
  // once the first load's pair has arrived (an unload drops what is queued).
  WaitReceived(world_, "proxyCredentialsUpdated", 1);
  // The order matters: the new pair is set while the panel is unloaded, because it is the load
  // that reads the context and sends it. The first load had no pair and still sent the message,
  // with both texts empty.
  world_.panel().unloadAppsPanel();
  world_.context().setProxyCredentials("corp\\ann", "pw-secret");
  ASSERT_EQ(world_.panel().loadAppsPanel(), 0);
  std::vector<json> credentials = WaitReceived(world_, "proxyCredentialsUpdated", 2);
  ASSERT_EQ(credentials.size(), 2u);
  EXPECT_EQ(credentials[0], (json{{"proxy-user", ""}, {"proxy-password", ""}, {"fSaveProxyCredentials", "false"}}));
  EXPECT_EQ(credentials[1],
            (json{{"proxy-user", "corp\\ann"}, {"proxy-password", "pw-secret"}, {"fSaveProxyCredentials", "false"}}));

  EXPECT_EQ(world_.panel().startProductInstall(), 0);
  const std::string path = ApplicationContext::getTempExtractionDir() + "/productInfo.xml";
  // The command line is looked at from both ends, as handed to the core and as received by the
  // panel, and the data must be the same text in both. The panel's side is read without a wait, so
  // the command has to be there by the time startProductInstall returns.
  std::vector<json> core = world_.SentLines("ProcessCommandLine");
  ASSERT_EQ(core.size(), 1u);
  const json args = {{"mode", "kivProductInstall"}, {"inputXmlPath", path}, {"noCFU", "true"}};
  EXPECT_EQ(core[0]["fields"], args);
  std::vector<json> panel = world_.Received("ProcessCommandLine");
  ASSERT_EQ(panel.size(), 1u);
  EXPECT_EQ(panel[0]["fields"], args);
  EXPECT_EQ(panel[0]["data"], core[0]["message"]["data"]);
  // The command line carries only a path, so this journal line is what shows the product code and
  // locale in the product info.
  std::vector<json> file = world_.core().Journal("apps_panel", "product_info_file");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["fields"]["SAPCode"], "PHSP");
  EXPECT_EQ(file[0]["fields"]["locale"], "en_US");
}

TEST_F(AppsPanelInterfaceTest, HeaderSpinnerAndFilterAreOnlyLoggedAndTheHeaderMarksTheReport) {
  // The malformed message comes first, while nothing has been reported yet, to show that refused
  // data does not count as a report. Once hasReported is true this could no longer be seen.
  EXPECT_EQ(Handle("UpdateHeaderBar", "not xml"), 1);
  EXPECT_FALSE(world_.panel().hasReported());
  EXPECT_EQ(Handle("ShowSpinner", "<x/>"), 0);
  EXPECT_EQ(Handle("ChangeFilter", "<x/>"), 0);
  EXPECT_FALSE(world_.panel().hasReported());
  EXPECT_EQ(Handle("UpdateHeaderBar", "<x/>"), 0);
  EXPECT_TRUE(world_.panel().hasReported());
  EXPECT_EQ(Handle("SomethingElse", "<x/>"), 0);
  // An UpdateUI with no property ID is well-formed XML, so it is accepted with 0 and only logged.
  EXPECT_EQ(Handle("UpdateUI", "<xmldata/>"), 0);
  EXPECT_TRUE(world_.Records().empty());
  // The search below compares whole lines, so a change to the wording or spacing of a logged
  // message has to be made here too.
  const std::vector<std::string> logged = world_.log().Messages(10, kModule);
  for (const char* line : {"Unhandled message ShowSpinner from Apps Panel!", "Unhandled message ChangeFilter from Apps Panel!",
                           "Unhandled message UpdateHeaderBar from Apps Panel!",
                           "Unhandled message SomethingElse from Apps Panel!",
                           "Unhandled Propery ID  in UpdateUI msg from Apps Panel!"})
    EXPECT_NE(std::find(logged.begin(), logged.end(), line), logged.end()) << line;
}

// Progress that is not a number counts as 0. The three finishing modes give type 3 with a plain
// 100, not a rescaled one. A missing context, or one that starts with an underscore, is taken as
// this product's own. RefreshAll silences the change even when its mode, here buyNow, would
// otherwise mean completion.
TEST_F(AppsPanelInterfaceTest, ListChangesOfThisProductGiveProgressCompletionOrNothing) {
  struct Case {
    const char* name;
    std::string data;
    int type;  // -1: no record
    float progress;
  } cases[] = {
      {"progress", Progress("50"), 2, Rescaled(50)},
      {"progress without a number", Progress("abc"), 2, Rescaled(0)},
      {"waiting", Progress("30", "Waiting"), -1, 0},
      {"installation complete", ListChanged({{"context", "PHSP_22.0"}, {"mode", "installationComplete"}}), 3, 100},
      {"trial", ListChanged({{"context", "PHSP_22.0"}, {"mode", "startTrial"}}), 3, 100},
      {"buy now", ListChanged({{"context", "PHSP_22.0"}, {"mode", "buyNow"}}), 3, 100},
      {"without a context", ListChanged({{"mode", "installationComplete"}}), 3, 100},
      {"context starting with an underscore", ListChanged({{"context", "_x"}, {"mode", "buyNow"}}), 3, 100},
      {"another mode", ListChanged({{"context", "PHSP_22.0"}, {"mode", "paused"}}), -1, 0},
      {"refresh all", ListChanged({{"context", "PHSP_22.0"}, {"mode", "buyNow"}}, "<actionDetails><RefreshAll/></actionDetails>"),
       -1, 0},
  };
  for (const Case& c : cases) {
    // Records pile up in the world, so without this the size check would count those of the
    // earlier cases.
    world_.ClearRecords();
    EXPECT_EQ(Handle("UpdateUI", c.data), 0) << c.name;
    std::vector<SeenRecord> records = world_.Records();
    if (c.type < 0) {
      EXPECT_TRUE(records.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].type, c.type) << c.name;
    EXPECT_FLOAT_EQ(records[0].progress, c.progress) << c.name;
  }
  // None of these texts was "Extracting", so no tick thread may have been started along the way.
  EXPECT_EQ(AppsPanelInterfaceProbe(world_.panel()).liveExtractionThreads(), 0);
}

// Only the exact text "false" makes an error not resumable; "False" and a missing element leave it
// resumable. A message without errType gives 1, although mapErrorCode turns an empty type into
// 136, so a missing type is handled before the mapping.
TEST_F(AppsPanelInterfaceTest, ErrorsBecomeRecordsWithTheirCodeTextsAndParameters) {
  struct Case {
    const char* name;
    std::string data;
    bool global;
    int code;
    bool resumable;
    // nullopt means the record carries no such text. The parameters differ from the other two: an
    // error without a drive has an empty text there, not a missing one.
    std::optional<std::string> sub, link, params;
  } cases[] = {
      {"disk full with a drive", ProductError(Elements({{"errType", "DiskFullError"}, {"errCode", "0"},
                                                        {"errDescParameters", "<parameter>Macintosh HD</parameter><parameter>2</parameter>"},
                                                        {"errorLink", "https://help.example.com/d"}})),
       false, 120, true, "0", "https://help.example.com/d", std::string()},
      {"invalid URL", ProductError(Elements({{"errType", "InvalidUrl"}, {"isRecoverable", "false"}})), false, 125, false,
       std::nullopt, std::nullopt, std::string()},
      {"without a type", ProductError(Elements({{"errCode", "9"}, {"isRecoverable", "False"}})), false, 1, true, "9",
       std::nullopt, std::string()},
      {"download error", ProductError(Elements({{"errType", "DECode"}, {"errCode", "30"},
                                               {"errDescParameters", "<parameter>Data</parameter>"}})),
       false, 133, true, "30", std::nullopt, std::string()},
      {"global", GlobalError(Elements({{"errType", "networkDisconnect"}, {"errCode", "12"}, {"isRecoverable", "true"}})),
       true, 118, true, "12", std::nullopt, std::string()},
  };
  // The drive parameter as its own document.
  auto params = [](const std::string& drive) {
    // Built with the same parser class rather than written out as a literal, so the comparison
    // does not depend on how the parser lays out its XML.
    XMLParser xml;
    XMLNodeHandle root = nullptr;
    std::string text;
    xml.initWithXMLString("<params/>");
    xml.getRootNode(root);
    xml.addChildToNode("driveName", drive, root);
    xml.getXMLString(text);
    return text;
  };
  // These go by position: 0 is the full disk and 3 the download error, the two rows with
  // errDescParameters. A row inserted above them would move the expectation to the wrong case. Of
  // the disk's two parameters only the first, "Macintosh HD", becomes the drive name.
  cases[0].params = params("Macintosh HD");
  cases[3].params = params("Data");

  for (const Case& c : cases) {
    world_.ClearRecords();
    EXPECT_EQ(Handle("UpdateUI", c.data), 0) << c.name;
    std::vector<SeenRecord> records = world_.Records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    const SeenRecord& r = records[0];
    EXPECT_EQ(r.type, 4) << c.name;
    EXPECT_EQ(r.errorCode, c.code) << c.name;
    EXPECT_EQ(r.resumable, c.resumable) << c.name;
    EXPECT_EQ(r.subErrorCode, c.sub) << c.name;
    EXPECT_EQ(r.moreInfoLink, c.link) << c.name;
    EXPECT_EQ(r.errorParamXML, c.params) << c.name;
    // The code and the global flag are kept after the record is handed on, because
    // sendUserResponse later chooses its answer by them.
    EXPECT_EQ(AppsPanelInterfaceProbe(world_.panel()).lastError(), std::make_pair(c.code, c.global)) << c.name;
  }
}

TEST_F(AppsPanelInterfaceTest, PopupsAreAnsweredAtOnceExceptAConflictingProcess) {
  const std::string info = "Info", conflict = "ConflictingProcess";
  // Neither popup gives a record or touches the last error. They differ in the answer, checked at
  // the end: only ctx-1, the one with a style, gets a click.
  EXPECT_EQ(Handle("ShowPopup", Popup("ctx-0", nullptr, "no style")), 0);
  EXPECT_EQ(Handle("ShowPopup", Popup("ctx-1", &info, "Just so you know.")), 0);
  EXPECT_TRUE(world_.Records().empty());
  EXPECT_EQ(AppsPanelInterfaceProbe(world_.panel()).lastError().first, 0);

  // The process name is cut from the body text: what follows the colon or full stop, with its
  // leading blank kept. In "a.b: c" the result is " c", so the cut is not made at the first full
  // stop. A body with neither sign is taken whole.
  struct Case {
    const char* body;
    const char* process;
  } cases[] = {
      {"Please close the following application: Product Helper", " Product Helper"},
      {"Close it. Helper", " Helper"},
      {"Helper app", "Helper app"},
      {"a.b: c", " c"},
  };
  for (const Case& c : cases) {
    world_.ClearRecords();
    EXPECT_EQ(Handle("ShowPopup", Popup("ctx-2", &conflict, c.body)), 0);
    std::vector<SeenRecord> records = world_.Records();
    ASSERT_EQ(records.size(), 1u) << c.body;
    EXPECT_EQ(records[0].type, 4);
    EXPECT_EQ(records[0].errorCode, 131);
    EXPECT_TRUE(records[0].resumable);
    XMLParser params;
    std::string process;
    ASSERT_TRUE(params.initWithXMLString(records[0].errorParamXML.value_or("")));
    EXPECT_TRUE(params.stringValueForXQuery("/params/conflictingProcess", process));
    EXPECT_EQ(process, c.process) << c.body;
  }
  EXPECT_EQ(AppsPanelInterfaceProbe(world_.panel()).lastError().first, 131);

  // Six popups went in and one answer came out. The four conflicting ones stay open until the
  // user's choice arrives through sendUserResponse.
  std::vector<json> answers = UserActionsSettled();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (json{{"event", "click"}, {"componentID", "4015"}, {"context", "ctx-1"},
                              {"buttonClicked", "primary"}, {"propertyID", "userActionAppsPopup"}}));
}

TEST_F(AppsPanelInterfaceTest, TheUserActionDocumentHasItsShape) {
  EXPECT_EQ(Handle("UpdateUI", ProductError(Elements({{"errType", "BadPath"}}))), 0);
  AppsPanelCommandArgs retry = Command("retry");
  EXPECT_EQ(world_.panel().sendUserResponse(&retry, ""), 0);
  // Called for its wait alone. The raw journal lines are read afterwards, since the text
  // comparison needs the data and the settled list holds only the fields.
  UserActionsSettled();
  std::vector<json> lines = world_.Received("UserAction");
  ASSERT_EQ(lines.size(), 1u);
  // The whole text is compared, so indentation and element order count as well; propertyID comes
  // after the data block.
  EXPECT_EQ(lines[0]["data"],
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<propertyChange>\n"
            "  <data>\n"
            "    <applet>\n"
            "      <CommandLineArguments>\n"
            "        <event>click</event>\n"
            "        <componentID>4004</componentID>\n"
            "        <context>PHSP_22.0</context>\n"
            "        <componentMode>retry</componentMode>\n"
            "      </CommandLineArguments>\n"
            "    </applet>\n"
            "  </data>\n"
            "  <propertyID>userActionProperty</propertyID>\n"
            "</propertyChange>\n");
  EXPECT_EQ(lines[0]["flags"][0], 1);  // posted
}

// Each case hands in an error, answers it, and checks three things: the user actions, the
// credentials, and whether the last error is back to none. The kind of the last error picks the
// component ID and fields: 4015 with the popup's own context, 4006 for a global error, 4004 for a
// product error or for none.
TEST_F(AppsPanelInterfaceTest, TheAnswerIsSentAsTheLastErrorAsksAndClearsIt) {
  const std::string conflict = "ConflictingProcess";
  const json click = {{"event", "click"}};
  struct Case {
    const char* name;
    std::string error;  // handed in first ("" for none)
    const char* command;
    const char* location;
    std::vector<json> userActions;  // what the panel receives
    std::vector<json> credentials;  // proxyCredentialsUpdated
    // False only for the proxy error met with a command that is neither retry nor cancel: nothing
    // is sent, and the error stays for a later answer.
    bool clears;
  } cases[] = {
      {"proxy retry sends only the credentials", ProductError(Elements({{"errType", "ProxyAuthenticationFailure"}})),
       "retry", nullptr, {},
       {{{"proxy-user", "corp\\ann"}, {"proxy-password", "pw-secret"}, {"fSaveProxyCredentials", "false"}}}, true},
      {"proxy cancel sends the bare click", ProductError(Elements({{"errType", "ProxyAuthenticationFailure"}})),
       "cancel", nullptr, {click}, {}, true},
      {"proxy with another command sends nothing", ProductError(Elements({{"errType", "ProxyAuthenticationFailure"}})),
       "later", nullptr, {}, {}, false},
      {"conflicting process cancel", Popup("pop-7", &conflict, "x: P"), "cancel", nullptr,
       {{{"event", "click"}, {"componentID", "4015"}, {"context", "pop-7"}, {"buttonClicked", "secondary"},
         {"propertyID", "userActionAppsPopup"}}}, {}, true},
      {"conflicting process retry", Popup("pop-8", &conflict, "x: P"), "retry", nullptr,
       {{{"event", "click"}, {"componentID", "4015"}, {"context", "pop-8"}, {"buttonClicked", "primary"},
         {"propertyID", "userActionAppsPopup"}}}, {}, true},
      {"global retry", GlobalError(Elements({{"errType", "InvalidUrl"}})), "retry", nullptr,
       {{{"event", "click"}, {"componentID", "4006"}, {"buttonClicked", "primary"}, {"isRecoverable", "true"},
         {"componentMode", "retry"}, {"propertyID", "productsAppErrorGlobalUserAction"}}}, {}, true},
      {"product error retry", ProductError(Elements({{"errType", "InvalidUrl"}})), "retry", nullptr,
       {{{"event", "click"}, {"componentID", "4004"}, {"context", "PHSP_22.0"}, {"componentMode", "retry"},
         {"propertyID", "userActionProperty"}}}, {}, true},
      {"no error, cancel", "", "cancel", nullptr,
       {{{"event", "click"}, {"componentID", "4004"}, {"context", "PHSP_22.0"}, {"componentMode", "cancel"},
         {"propertyID", "userActionProperty"}}}, {}, true},
  };
  // The load has already sent one pair. Waiting for it here makes it part of the starting count;
  // otherwise it could arrive late and be taken for the first case's credentials.
  size_t actions = 0, credentials = WaitReceived(world_, "proxyCredentialsUpdated", 1).size();
  for (const Case& c : cases) {
    if (!c.error.empty()) {
      // The two kinds of message travel under different commands, and the table holds only the
      // data, so the popup's own element tells them apart.
      const bool popup = c.error.find("<popupContext>") != std::string::npos;
      EXPECT_EQ(Handle(popup ? "ShowPopup" : "UpdateUI", c.error), 0) << c.name;
    }
    AppsPanelCommandArgs args = Command(c.command, c.location);
    EXPECT_EQ(world_.panel().sendUserResponse(&args, ""), 0) << c.name;
    std::vector<json> seen = UserActionsSettled();
    // Both lists cover the whole test, so each case looks only at the part past the count it
    // started from.
    std::vector<json> now(seen.begin() + static_cast<long>(actions), seen.end());
    EXPECT_EQ(now, c.userActions) << c.name;
    actions = seen.size();
    // With no credentials expected, the count is already met and the wait ends at once. The
    // comparison below still catches any extra pair that has come.
    std::vector<json> creds = WaitReceived(world_, "proxyCredentialsUpdated", credentials + c.credentials.size());
    EXPECT_EQ(std::vector<json>(creds.begin() + static_cast<long>(credentials), creds.end()), c.credentials) << c.name;
    credentials = creds.size();
    EXPECT_EQ(AppsPanelInterfaceProbe(world_.panel()).lastError().first == 0, c.clears || c.error.empty()) << c.name;
    // Whatever was left goes with a cancel, which every branch sends.
    AppsPanelCommandArgs flush = Command("cancel");
    world_.panel().sendUserResponse(&flush, "");
    // The flushing cancel is a user action of its own, so the count is taken again after it. After
    // the "later" case, for example, the leftover proxy error makes it a bare click, which must
    // not be charged to the conflicting process case that follows.
    actions = UserActionsSettled().size();
  }
  // Arguments with no command set, and no arguments at all, are both accepted with 0 and send
  // nothing.
  AppsPanelCommandArgs none;
  EXPECT_EQ(world_.panel().sendUserResponse(&none, ""), 0);
  EXPECT_EQ(world_.panel().sendUserResponse(nullptr, ""), 0);
  EXPECT_EQ(UserActionsSettled().size(), actions);
}

TEST_F(AppsPanelInterfaceTest, AnInstallLocationIsSentBeforeTheUserAction) {
  AppsPanelCommandArgs args = Command("retry", "/Applications/Chosen Place");
  EXPECT_EQ(world_.panel().sendUserResponse(&args, ""), 0);
  // The user action is posted, so it may still be on its way when sendUserResponse returns.
  // Without this wait the search below might not find it.
  UserActionsSettled();
  std::vector<std::string> commands = world_.ReceivedCommands();
  auto location = std::find(commands.begin(), commands.end(), "ShowFileOpenDialog_Response");
  auto action = std::find(commands.begin(), commands.end(), "UserAction");
  // Both must be found before they are compared: a missing action would be the end iterator, which
  // every found location precedes, and the order check would pass for nothing.
  ASSERT_NE(location, commands.end());
  ASSERT_NE(action, commands.end());
  EXPECT_LT(location, action);
  EXPECT_EQ(world_.Received("ShowFileOpenDialog_Response")[0]["data"], "/Applications/Chosen Place");
  EXPECT_EQ(world_.Received("ShowFileOpenDialog_Response")[0]["flags"][0], 0);  // sent, not posted
}

TEST_F(AppsPanelInterfaceTest, AnotherProductIsCancelledOnceAndTheUsersPromptStaysAsItWas) {
  // Puts a proxy error in place as the user's open prompt. The other product's messages must not
  // replace it, or the retry at the end would be answered as something else.
  EXPECT_EQ(Handle("UpdateUI", ProductError(Elements({{"errType", "ProxyAuthenticationFailure"}}))), 0);
  world_.ClearRecords();
  EXPECT_EQ(Handle("UpdateUI", OtherProduct("ILST_27.0", "false")), 0);
  // The first change that allows a cancel both sends it and makes a type 5 record; the same
  // context again does neither. So four messages leave two records and two actions, one for each
  // context.
  EXPECT_EQ(Handle("UpdateUI", OtherProduct("ILST_27.0", "true")), 0);
  EXPECT_EQ(Handle("UpdateUI", OtherProduct("ILST_27.0", "true")), 0);
  EXPECT_EQ(Handle("UpdateUI", OtherProduct("IDSN", "true")), 0);  // the owner is the whole context

  std::vector<SeenRecord> records = world_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, 5);
  EXPECT_EQ(records[0].context, "ILST_27.0");
  EXPECT_EQ(records[1].context, "IDSN");
  std::vector<json> actions = UserActionsSettled();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0], (json{{"event", "click"}, {"componentID", "4004"}, {"context", "ILST_27.0"},
                              {"componentMode", "cancel"}, {"propertyID", "userActionProperty"}}));
  EXPECT_EQ(actions[1]["context"], "IDSN");

  // The user's own prompt is still the proxy one.
  EXPECT_EQ(AppsPanelInterfaceProbe(world_.panel()).lastError().first, 124);
  AppsPanelCommandArgs retry = Command("retry");
  world_.panel().sendUserResponse(&retry, "");
  // Still two: a proxy retry answers with credentials and not with a user action. That shows the
  // prompt survived the other products' cancels.
  EXPECT_EQ(UserActionsSettled().size(), 2u);
  // Two pairs are awaited because the load sent the first, an empty one; the last is the pair from
  // the retry.
  EXPECT_EQ(WaitReceived(world_, "proxyCredentialsUpdated", 2).back()["proxy-user"], "corp\\ann");
}

TEST_F(AppsPanelInterfaceTest, ExtractionTicksFromTheFirstReportAndOneThreadTicksAfterARestart) {
  // Set ahead of the first message, so that it is in place when "Extracting" starts the thread.
  world_.root().Set(kExtractionTickSetting, "15");
  AppsPanelInterfaceProbe probe(world_.panel());
  EXPECT_EQ(Handle("UpdateUI", Progress("", "Extracting")), 0);
  ASSERT_TRUE(Eventually([&] { return world_.Records(1).size() >= 3; }));
  // A message that stops it, then the first three ticks as they came.
  EXPECT_EQ(Handle("UpdateUI", Progress("", "Waiting")), 0);
  // The thread has to be gone when the handler returns, not some time later. That is what makes it
  // sound to read the ticks next and to take a count that no longer grows.
  EXPECT_EQ(probe.liveExtractionThreads(), 0);
  std::vector<SeenRecord> ticks = world_.Records(1);
  ASSERT_GE(ticks.size(), 3u);
  EXPECT_FLOAT_EQ(ticks[0].progress, Rescaled(0));
  EXPECT_FLOAT_EQ(ticks[1].progress, Rescaled(2));
  EXPECT_FLOAT_EQ(ticks[2].progress, Rescaled(4));
  // "Waiting" started nothing and sent nothing.
  const size_t stopped = world_.Records().size();

  // A repeated "Extracting" begins the count again and leaves one live thread, not two. Two
  // threads would send ticks twice over and count at double speed.
  EXPECT_EQ(Handle("UpdateUI", Progress("", "Extracting")), 0);
  EXPECT_EQ(probe.liveExtractionThreads(), 1);
  EXPECT_EQ(Handle("UpdateUI", Progress("", "Extracting")), 0);
  EXPECT_EQ(probe.liveExtractionThreads(), 1);
  EXPECT_EQ(probe.extractionTicks(), 0);
  // Measured from the count taken while nothing was running, so these records can only come from
  // the restarted extraction.
  ASSERT_TRUE(Eventually([&] { return world_.Records().size() >= stopped + 2; }));
  EXPECT_EQ(Handle("ShowSpinner", "<x/>"), 0);  // does not stop it
  EXPECT_EQ(probe.liveExtractionThreads(), 1);
  EXPECT_EQ(Handle("ShowPopup", "<xmldata/>"), 0);  // does
  EXPECT_EQ(probe.liveExtractionThreads(), 0);
}

// Ticks already shown take up the start of the scale and the real progress fills the rest, so the
// bar does not jump back. Ten ticks stand for 8: a value of 50 becomes 8 + 0.92 * 50 = 54, and 100
// stays 100. After three ticks a value of 0 starts at 2.
TEST_F(AppsPanelInterfaceTest, ProgressIsScaledByTheTicksGathered) {
  AppsPanelInterfaceProbe probe(world_.panel());
  struct Case {
    int ticks;
    const char* value;
    float expected;
  } cases[] = {{0, "50", 50}, {10, "50", 54}, {10, "100", 100}, {3, "0", 2}};
  for (const Case& c : cases) {
    world_.ClearRecords();
    // The count is planted through the probe, so no thread has to run and the result does not
    // depend on timing. It is set anew for each case rather than carried over.
    probe.setExtractionTicks(c.ticks);
    EXPECT_EQ(Handle("UpdateUI", Progress(c.value)), 0);
    std::vector<SeenRecord> records = world_.Records(2);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FLOAT_EQ(records[0].progress, Rescaled(c.expected)) << c.ticks << " ticks, " << c.value;
  }
}

TEST(AppsPanelProductInfoTest, TheLaunchPathIsTheOneOfTheConfiguredVersion) {
  struct Case {
    const char* name;
    json panel;
    int result;
    const char* path;
  } cases[] = {
      {"the matching entry", {{"product_info", {{{"version", "21.0"}, {"appLaunchPath", "/Applications/Old.app"}},
                                                {{"version", "22.0"}, {"appLaunchPath", "/Applications/P 22/P.app"}},
                                                {{"version", "22.0"}, {"appLaunchPath", "/Applications/Later.app"}}}}},
       0, "/Applications/P 22/P.app"},
      {"no matching version", {{"product_info", {{{"version", "21.0"}, {"appLaunchPath", "/Applications/Old.app"}}}}}, 1,
       nullptr},
      {"matching without a path", {{"product_info", {{{"version", "22.0"}}}}}, 1, nullptr},
      {"a reply that is not XML", {{"product_info_reply", "no <xml"}}, 1, nullptr},
  };
  for (const Case& c : cases) {
    // Made inside the loop so that one world is gone before the next is built; each brings its own
    // manager.
    ProductInstallWorld world(json{{"apps_panel", c.panel}});
    world.LoadPanel();
    // A marker to show whether the pointer was written. On failure it must still point here, and
    // since it is a literal it must not be freed.
    char* path = const_cast<char*>("untouched");
    EXPECT_EQ(world.manager().getProductInfo(&path), c.result) << c.name;
    if (c.path) {
      EXPECT_STREQ(path, c.path) << c.name;
      // On success the caller owns the path and releases it with free, so it has to come from the
      // malloc family.
      free(path);
    } else {
      EXPECT_STREQ(path, "untouched") << c.name;
    }
    // The panel is asked exactly once in every case, with no second try after a reply that cannot
    // be used.
    std::vector<json> asked = world.Received("GetProductInfo");
    ASSERT_EQ(asked.size(), 1u) << c.name;
    EXPECT_EQ(asked[0]["fields"], (json{{"sapCode", "PHSP"}}));
  }
}

TEST(AppsPanelUnloadTest, UnloadsOnlyALoadedPanel) {
  // Built without LoadPanel, unlike the fixture, because the first check needs a panel that has
  // never been loaded: unloading it succeeds and sends the core nothing.
  ProductInstallWorld world(json{{"apps_panel", json::object()}});
  EXPECT_EQ(world.panel().unloadAppsPanel(), 0);
  EXPECT_TRUE(world.core().Journal("core", "processMessage").empty());
  world.LoadPanel();
  EXPECT_EQ(world.panel().unloadAppsPanel(), 0);
  EXPECT_EQ(world.core().Journal("core", "applet_unloaded").size(), 1u);
  // The loader failing: 1 and the error line.
  world.core().SetControl({{"load_applet", {{"AppsPanel_BL", "<result/>"}}}});
  // The core library is taken down and brought up again between the changed loader reply and the
  // next load, and the initialisation is asserted, so that the 1 below comes from the panel's load
  // and not from a missing core.
  world.manager().finalizeCoreLibrary();
  ASSERT_TRUE(world.manager().initCoreLibrary());
  EXPECT_EQ(world.panel().loadAppsPanel(), 1);
  // The list is compared as a whole, so any further line from this module, including one from the
  // successful load and unload before, would fail the test.
  EXPECT_EQ(world.log().Messages(50, kModule), std::vector<std::string>{"Some error occured in loading Apps Panel."});
}

}  // namespace
