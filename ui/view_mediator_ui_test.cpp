// The UI mediator without a display: a recording page in place of the main
// view, the workflow world's context, recorders and gateway.
#include "ui/view_mediator_ui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/base/context_factories.h"
#include "core/entry_test_support.h"
#include "core/helper_tool_communicator.h"
#include "core/program_hooks.h"
#include "core/view_mediator_silent.h"
#include "core/view_mediator_test_support.h"
#include "core/workflow_test_support.h"
#include "testing/fake_journal.h"
#include "testing/fake_services.h"
#include "testing/temp_root.h"
#include "testing/test_bundle.h"
#include "ui/user_interface_factory.h"
#include "util/json_utils.h"

namespace {

using core_test::BrowserRecorder;
using core_test::GatewayViewMessage;
using core_test::ViewMessage;
using core_test::WorkflowWorld;
using testing_support::TestBundle;
using testing_support::Utf16WithMark;

// A mediator of the world's context whose page records, on a clock the test
// sets.
struct MediatorWorld {
  // Members are built in declaration order, so the world's context exists before the mediator is
  // constructed. Both hooks are set here, before a test can send a message. They capture this, so
  // the object has to stay where it was built: a copy or a move would leave them pointing at the
  // old one.
  explicit MediatorWorld(std::map<std::string, std::string> settings = {})
      : world(Settings(std::move(settings))), mediator(0, nullptr) {
    mediator.setPageForTesting([this](const std::string& message, const std::string& data) {
      page.push_back({message, data});
    });
    // The lambda reads the member at each call, so a test moves time by assigning to clock between
    // two messages; nothing advances by itself.
    mediator.setClock([this] { return clock; });
  }
  static std::map<std::string, std::string> Settings(std::map<std::string, std::string> settings) {
    // insert leaves an existing key alone, so a test can pass its own opener. Otherwise the path
    // names no program, and a message that opens a URL starts no real browser.
    settings.insert({"browser_opener", "/nonexistent/opener"});
    return settings;
  }
  std::vector<std::string> PageNames() const {
    std::vector<std::string> out;
    for (const ViewMessage& m : page) out.push_back(m.message);
    return out;
  }
  // The data of the messages of that name the page got.
  std::vector<std::string> PageData(const std::string& name) const {
    std::vector<std::string> out;
    for (const ViewMessage& m : page)
      if (m.message == name) out.push_back(m.data);
    return out;
  }
  // Reads the action the workflow now holds. UIAction_None after a page message shows that the
  // shared dispatcher did not act on it in this process.
  UIAction Action() const { return static_cast<UIAction>(world.workflow->uiStateSnapshot().uiAction); }

  // Has to stay declared before the mediator: destruction runs in reverse, so the mediator still
  // has the world's context while its destructor runs.
  WorkflowWorld world;
  ViewMediatorUI mediator;
  std::vector<ViewMessage> page;
  // Starts away from 0 because 0 is the mediator's mark for "no alert shown"; an alert raised at
  // the default time is seen as 1000.
  int64_t clock = 1000;
};

TEST(ViewMediatorUITest, MessagesForThePageGetTheirActionAndOnlySomeReachIt) {
  struct Case {
    const char* message;
    const char* data;
    bool reachesPage;
    // Filled for the progress messages, which are consumed and replaced by two others. The button
    // state comes before the figure.
    std::vector<ViewMessage> instead = {};  // what the page gets in its place
  } cases[] = {
      {"updateCancelButtonState", R"({"enabled":"false"})", true},
      {"updateProgress", R"({"progress":"40"})", true},
      {"updateZPXProgress", R"({"progress":"40","isCancelEnabled":"false"})", false,
       {{"updateCancelButtonState", R"({"enabled":"false"})"},
        {"updateProgress", R"({"minutesLeftMax":"0","minutesLeftMin":"0","progress":"12"})"}}},
      {"updateProductProgress", R"({"progress":"10"})", false,
       {{"updateCancelButtonState", R"({"enabled":"true"})"},
        {"updateProgress", R"({"minutesLeftMax":"0","minutesLeftMin":"0","progress":"37"})"}}},
      {"updateZPXInstallWeightage", R"({"zpxSize":"100"})", false},
      {"showErrorAlert", R"({"errorType":"ErrorNetwork"})", true},
      {"showProxyAlert", "", true},
      {"showPathErrorAlert", "{}", true},
      {"showCompatibilityErrorAlert", "{}", true},
      {"showQuitConfirmation", "", true},
      {"showWelcomeScreen", R"({"a":"b"})", true},
      {"anyOtherName", "raw text", true},
  };
  // One mediator takes all rows in order, so the progress rows build on each other. With the hub's
  // share at 0.3, hub progress 40 gives 0.3 * 40 = 12. Product progress 10 then counts the hub as
  // done: 30 + 0.7 * 10 = 37. Reordering the rows would change these figures.
  MediatorWorld w;
  std::vector<ViewMessage> expected;
  for (const Case& c : cases) {
    w.mediator.sendMessageToView(c.message, c.data);
    // The data is expected unchanged, even "raw text", which is no JSON: a message without a
    // native action is passed on without being parsed.
    if (c.reachesPage) expected.push_back({c.message, c.data});
    expected.insert(expected.end(), c.instead.begin(), c.instead.end());
  }
  // Compares the whole list, so a message too many, one missing or a swapped pair fails as well as
  // wrong data.
  EXPECT_EQ(w.page, expected);
}

// The weight is the hub's size over the sum of both: 100 / (100 + 300) = 0.25. A size that is
// missing, empty, zero or negative leaves the weight at its last value, which is 0.3 at the start
// and 0.25 after a good message.
TEST(ViewMediatorUITest, HubWeightComesFromBothSizesOrStaysAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::string> zpxSizes;  // one weightage message each
    const char* productSize;            // nullptr: not in the configuration
    float weight;
  } cases[] = {
      {"both sizes", {"100"}, "300", 0.25f},
      {"no hub size", {"0"}, "300", 0.3f},
      {"an empty hub size", {""}, "300", 0.3f},
      {"no product size", {"100"}, nullptr, 0.3f},
      {"a product size of 0", {"100"}, "0", 0.3f},
      {"a size below zero", {"100"}, "-100", 0.3f},
      {"a later zero keeps the last weight", {"100", "0"}, "300", 0.25f},
      {"single precision", {"1"}, "2", 1.0f / 3.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediatorWorld w;
    // The product's size has to be in the configuration before the hub's size arrives, because the
    // weight is worked out while that message is handled.
    if (c.productSize != nullptr) w.world.app()->config.setProperty("productSize", c.productSize);
    // This call takes the bare number, while the same message through sendMessageToView wraps it
    // in JSON as zpxSize.
    for (const std::string& size : c.zpxSizes) w.mediator.updateZPXInstallWeightage(size);
    // An exact comparison without tolerance: sizes 1 and 2 have to give the same float as 1.0f /
    // 3.0f.
    EXPECT_EQ(w.mediator.getZpxWeight(), c.weight);
    EXPECT_TRUE(w.page.empty());
  }
  MediatorWorld w;
  w.world.app()->config.setProperty("productSize", "300");
  w.mediator.updateZPXInstallWeightage("100");
  // The lines are expected in the order of the calculation, both sizes and then the weight with
  // six decimals.
  EXPECT_EQ(w.world.context.Messages(20, "ViewMediatorUI"),
            (std::vector<std::string>{"ZPX Size calculated 100", "Product Size calculated 300",
                                      "ZPX Install Weightage calculated 0.250000"}));
}

// The steps share one mediator, and the waited column is the running total, not the span of one
// alert. The first answer adds 1030 - 1010 = 20. The second alert at 1104 replaces the start of
// 1100, so the login adds 1110 - 1104 = 6 and the total is 26. The last two spans add 3 and 7,
// which gives 36.
TEST(ViewMediatorUITest, AlertClockCountsTheSpansUntilAnAnswer) {
  MediatorWorld w;
  struct Step {
    int64_t at;
    bool toPage;  // a message for the page, else one from it
    const char* message;
    int64_t shownAt, waited;
  } steps[] = {
      {1000, false, "retryClicked", 0, 0},           // no alert: nothing to count
      {1010, true, "showErrorAlert", 1010, 0},
      {1015, false, "cancelButtonClicked", 1010, 0},  // no answer to the alert
      {1020, false, "locationRetryClicked", 1010, 0},
      {1030, false, "retryClicked", 0, 20},
      {1100, true, "showProxyAlert", 1100, 20},
      {1104, true, "showPathErrorAlert", 1104, 20},  // a second alert moves the start
      {1110, false, "proxyAlertLoginButtonClicked", 0, 26},
      {1200, true, "showCompatibilityErrorAlert", 1200, 26},
      {1203, false, "quitConfirmationNoClicked", 0, 29},
      {1300, true, "showQuitConfirmation", 1300, 29},
      {1307, false, "quitConfirmationYesClicked", 0, 36},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.message) + " at " + std::to_string(s.at));
    // Set before the message goes out, since the mediator reads the clock while it handles it.
    w.clock = s.at;
    if (s.toPage) {
      w.mediator.sendMessageToView(s.message, "{}");
    } else {
      // The login answer carries the pair as JSON; the other answers need no data. The name "u"
      // has no domain, so no request goes through a proxy to prime it.
      w.mediator.processMessageFromView(s.message, s.message == std::string("proxyAlertLoginButtonClicked")
                                                       ? R"({"userName":"u","password":"p"})"
                                                       : "");
    }
    // Both values are checked after each step, so a failure names the step that went wrong instead
    // of only showing in the final total.
    EXPECT_EQ(w.mediator.getAlertShownAt(), s.shownAt);
    EXPECT_EQ(w.mediator.getAlertWaitSeconds(), s.waited);
  }
}

TEST(ViewMediatorUITest, QuitConfirmationIsNoAlertWhileTheProductInstalls) {
  struct Case {
    int32_t state;
    // 0 means the message did not start the alert clock; 1000 is the default time of the test
    // clock.
    int64_t shownAt;
  } cases[] = {
      {WFState_WaitProductInstall, 0},
      {WFState_WaitHubInstall, 1000},
      {WFState_WaitWelcome, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    MediatorWorld w;
    // The state has to be in place before the message, because the mediator decides by the state
    // at that moment whether the confirmation counts as an alert.
    w.world.workflow->setState(c.state);
    w.mediator.sendMessageToView("showQuitConfirmation", "");
    EXPECT_EQ(w.mediator.getAlertShownAt(), c.shownAt);
    // The page gets the confirmation in each of the three states; only the clock differs.
    EXPECT_EQ(w.PageNames(), (std::vector<std::string>{"showQuitConfirmation"}));
  }
}

// Both conditions are needed for forwarding: a state that runs with administrator rights, and a
// process that has none. The rows change one condition at a time, and the rights row uses the same
// state as the first row.
TEST(ViewMediatorUITest, PageMessagesGoToTheChildOnlyInAdministratorStatesOfAProcessWithoutRights) {
  struct Case {
    const char* name;
    int32_t state;
    bool isAdmin;
    bool forwarded;
  } cases[] = {
      {"an administrator state, no rights", WFState_WaitHubInstall, false, true},
      {"another administrator state, no rights", WFState_DownloadApplicationsXml, false, true},
      {"an administrator state with rights", WFState_WaitHubInstall, true, false},
      {"a UI state, no rights", WFState_WaitProductInstall, false, false},
      {"a UI state with rights", WFState_WaitWelcome, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediatorWorld w;
    w.world.setRole(c.isAdmin, false);
    w.world.workflow->setState(c.state);
    w.mediator.processMessageFromView("cancelButtonClicked", "");
    if (c.forwarded) {
      // A forwarded message shows in the gateway's record and leaves the local action untouched. A
      // message handled here does the reverse, so checking both sides also catches one that goes
      // both ways or neither.
      EXPECT_EQ(w.world.gateway.viewMessages(),
                (std::vector<GatewayViewMessage>{{"cancelButtonClicked", "", true}}));
      EXPECT_EQ(w.Action(), UIAction_None);
    } else {
      EXPECT_TRUE(w.world.gateway.viewMessages().empty());
      // The shared dispatcher turns cancelButtonClicked into this action, which proves that the
      // message was handled here and not just dropped.
      EXPECT_EQ(w.Action(), UIAction_Cancel);
    }
  }
}

TEST(ViewMediatorUITest, SomePageMessagesAreAlwaysHandledHere) {
  MediatorWorld w;
  BrowserRecorder browser(w.world.root);
  // Role and state together are the case in which an ordinary message goes to the child. Without
  // this setup an empty gateway record would prove nothing.
  w.world.setRole(false, false);
  w.world.workflow->setState(WFState_WaitHubInstall);  // the child's step

  // Handled here: the browser opens the file URL, nothing goes to the child.
  for (const char* message :
       {"sendSMS", "openUrlInBrowser", "searchFolioInBrowser", "openurl", "learnMoreClicked", "logMessage"}) {
    // The data is empty, and none of these messages may open anything: the browser record below
    // expects a single entry, the file URL.
    w.mediator.processMessageFromView(message, "");
  }
  // A Windows path becomes a file URL: the backslashes turn into slashes, the space stays as it
  // is, and a query is appended.
  w.mediator.processMessageFromView("openFileURL", "C:\\Temp\\read me.txt");
  EXPECT_EQ(browser.WaitFor(1), (std::vector<std::string>{"file:///C:/Temp/read me.txt?mv=product&mv2=zpxc"}));
  EXPECT_TRUE(w.world.gateway.viewMessages().empty());
  EXPECT_TRUE(w.page.empty());

  // The counterpart to the checks above: in the same state and role an ordinary answer does reach
  // the child.
  w.mediator.processMessageFromView("retryClicked", "");
  EXPECT_EQ(w.world.gateway.viewMessages(), (std::vector<GatewayViewMessage>{{"retryClicked", "", true}}));
}

TEST(ViewMediatorUITest, PageLogTextIsDataNeverAFormat) {
  MediatorWorld w;
  // If this text were used as a format, %s would read an argument that was never passed, %n would
  // write through one, and %% would shrink to a single percent sign. The log has to hold it
  // character for character.
  const std::string text = "100% done %s %n %d %%";
  w.mediator.processMessageFromView("logMessage", text);
  EXPECT_EQ(w.world.context.Messages(10, "MainJs"), (std::vector<std::string>{text}));
  EXPECT_TRUE(w.page.empty());
  EXPECT_TRUE(w.world.gateway.viewMessages().empty());
}

// The "initialize" data as members.
std::map<std::string, std::string> InitializeMembers(const std::string& data) {
  Json::Value root;
  // An EXPECT and not an ASSERT, because the fatal form returns without a value and does not
  // compile in a function that returns a map.
  EXPECT_TRUE(JsonUtils::Parse(data, root)) << data;
  std::map<std::string, std::string> out;
  for (const std::string& name : root.getMemberNames()) {
    const Json::Value& value = root[name];
    // Text is taken as it is; anything else is written out as JSON, and FastWriter ends that with
    // a newline. So comparing a flag with "false" holds only when the page gets the text "false",
    // not a boolean.
    out[name] = value.isString() ? value.asString() : Json::FastWriter().write(value);
  }
  return out;
}

TEST(ViewMediatorUITest, InitializeSendsTitleLocaleAndDictionaryThenStartsTheWorkflow) {
  // The J delimiter is needed because the title contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  const std::string english = R"J({"WindowTitle": {"message": "{0} Setup ({0})"}, "Select": {"message": "Choose"}})J";
  // The key is in lower case on purpose: the lookup of WindowTitle has to find it, while the page
  // gets the dictionary with the member named as in the file.
  const std::string french = R"({"windowtitle": {"message": "Installation de {0}"}})";
  struct Case {
    const char* name;
    std::string locale;
    std::map<std::string, std::string> files;  // Dictionary/<name> -> UTF-8 text
    // The locale falls back to en_US when the requested dictionary is not there, even if there is
    // no English one either. The title falls back to the plain product name when no usable
    // WindowTitle is found.
    std::string title, localeAfter, dictionary;
  } cases[] = {
      {"the locale's own, any case of the key", "fr_FR", {{"fr_FR.json", french}, {"en_US.json", english}},
       "Installation de Photo Pro", "fr_FR", french},
      {"English for a locale without one", "de_DE", {{"en_US.json", english}}, "Photo Pro Setup (Photo Pro)", "en_US",
       english},
      {"no dictionary at all", "de_DE", {}, "Photo Pro", "en_US", "{}"},
      {"no WindowTitle", "en_US", {{"en_US.json", R"({"Select": {"message": "Choose"}})"}}, "Photo Pro", "en_US",
       R"({"Select": {"message": "Choose"}})"},
      {"a WindowTitle of another shape", "en_US", {{"en_US.json", R"({"WindowTitle": "{0}"})"}}, "Photo Pro",
       "en_US", R"({"WindowTitle": "{0}"})"},
      {"a dictionary that is no JSON", "en_US", {{"en_US.json", R"({"WindowTitle": )"}}, "Photo Pro", "en_US", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediatorWorld w;
    TestBundle bundle(w.world.root);
    // Dictionaries are stored as UTF-16 with a byte order mark, so the UTF-8 text of the table is
    // converted before it goes into the bundle.
    for (const auto& [file, text] : c.files) bundle.Add("Dictionary/" + file, Utf16WithMark(text));
    ApplicationContext* app = w.world.app();
    // Takes the place of {0} in the title, at each occurrence: "{0} Setup ({0})" becomes "Photo
    // Pro Setup (Photo Pro)".
    app->config.setProperty("productName", "Photo Pro");
    // Given in lower case, while the content URL below is expected for "PHSP": the code is put in
    // upper case before the URL is built.
    app->config.setProperty("sapCode", "phsp");
    app->locale = c.locale;

    w.mediator.processMessageFromView("documentReady", "");
    // Fatal on failure, because the next line reads the first entry of the page record.
    ASSERT_EQ(w.PageNames(), (std::vector<std::string>{"initialize"}));
    std::map<std::string, std::string> data = InitializeMembers(w.page[0].data);
    EXPECT_EQ(data["applicationName"], c.title);
    EXPECT_EQ(data["platform"], "mac");
    EXPECT_EQ(data["isHighDpi"], "false");
    EXPECT_EQ(data["locale"], c.localeAfter);
    EXPECT_EQ(data["isTestWorkflow"], "false");
    EXPECT_EQ(data["contentURL"], app->config.getContentUrl("PHSP", c.localeAfter));
    EXPECT_EQ(data["iconInProgressBar"], "false");
    Json::Value sent, written;
    ASSERT_TRUE(JsonUtils::Parse(w.page[0].data, sent));
    ASSERT_TRUE(JsonUtils::Parse(c.dictionary, written));
    // Both sides are parsed and written again, so spacing in the dictionary file makes no
    // difference, only its content.
    EXPECT_EQ(Json::FastWriter().write(sent["localizationStringMap"]), Json::FastWriter().write(written));
    // The fallback also changes the context, not just the data sent, so later readers of the
    // locale get the one whose dictionary is in use.
    EXPECT_EQ(app->locale, c.localeAfter);
    // The workflow thread runs its first step.
    EXPECT_TRUE(core_test::WaitFor([&] { return w.world.ops->count("acquireWorkflowLocks") > 0; }));
  }
}

TEST(ViewMediatorUITest, DocumentReadyReportsTheLaunchOnce) {
  MediatorWorld w;
  core_test::EventService events(w.world.root);
  TestBundle bundle(w.world.root);
  w.world.app()->workflowManager = nullptr;  // no workflow thread with events of its own
  w.mediator.processMessageFromView("documentReady", "");
  // A second page message, to show that the launch event belongs to documentReady and is not
  // repeated by what follows.
  w.mediator.processMessageFromView("logMessage", "ready");
  std::vector<std::string> types;
  for (const tlm_test::PostedEvent& e : events.Flushed()) types.push_back(e.Param("eventType"));
  EXPECT_EQ(types, (std::vector<std::string>{"nev-ui-launch"}));
}

TEST(ViewMediatorUITest, LocalisedStringsOnlyFromEntriesOfTheDictionarysShape) {
  MediatorWorld w;
  TestBundle bundle(w.world.root);
  bundle.Add("Dictionary/en_US.json", Utf16WithMark(R"({
    "Plain": {"message": "Hello {0}"},
    "Number": {"message": 42},
    "NoMessage": {"description": "x"},
    "Text": "not an object",
    "List": [{"message": "x"}],
    "Nested": {"message": {"message": "x"}},
    "Empty": {}
  })"));
  w.world.app()->locale = "en_US";
  // Called directly, since this is the step that loads the dictionary; the locale has to be set
  // before it.
  w.mediator.initialize();
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {
      {"Plain", "Hello {0}"}, {"plain", "Hello {0}"}, {"Number", "42"}, {"NoMessage", ""}, {"Text", ""},
      {"List", ""},           {"Nested", ""},         {"Empty", ""},    {"Missing", ""},   {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The lookup ignores case, returns a number as its text, and leaves {0} for the caller to
    // fill. A missing or wrongly shaped entry gives "" and no error.
    EXPECT_EQ(w.mediator.getLocalizedString(c.key), c.text);
    EXPECT_EQ(w.mediator.getLocalizedString(c.key), c.text);  // the lookup changed nothing
  }
}

// The tester library laid in special folder 18 as the test says; what it
// journalled while a mediator was made and went.
struct TesterCase {
  const char* name;
  // The file mode is not applied in the link case, where only the folder's mode is set.
  mode_t folderMode, fileMode;
  bool asLink;
  bool loaded;
};

std::vector<std::string> RunTester(const TesterCase& c, nlohmann::json* initialize) {
  testing_support::TempRoot root;
  const std::string journal = root.dir() + "/tester.jsonl";
  // Has to be set before the mediator is made, because the library is loaded and first called in
  // the constructor.
  root.Set("fake.tester.journal", journal);
  const std::string folder = root.Path("/Library/Application Support/Zentu");
  std::filesystem::create_directories(folder);
  std::string target = folder + "/HTMLViewTester.dylib";
  if (c.asLink) {
    // The library itself lies outside the checked folder and only a link of the expected name is
    // inside, so this case fails on the link alone.
    std::filesystem::copy_file(KIV_FAKE_HTML_VIEW_TESTER, root.dir() + "/elsewhere.dylib");
    std::filesystem::create_symlink(root.dir() + "/elsewhere.dylib", target);
  } else {
    std::filesystem::copy_file(KIV_FAKE_HTML_VIEW_TESTER, target);
    // chmod sets exactly these bits, whatever the umask is and whatever mode the copy brought
    // along.
    chmod(target.c_str(), c.fileMode);
  }
  chmod(folder.c_str(), c.folderMode);
  {
    const char* argv[] = {"Install", "--locale=fr_FR", "--workflowId=W1"};
    // The inner block ends the mediator's life before the journal is read; finalizeTester is
    // called from the destructor and would otherwise be absent from the result.
    ViewMediatorUI mediator(3, argv);
  }
  auto entries = testing_support::ReadJournal(journal);
  // The first entry is the initializeTester call with its arguments. When nothing was loaded the
  // journal is empty and the caller's value stays as it was.
  if (!entries.empty() && initialize != nullptr) *initialize = entries[0];
  return testing_support::JournalCalls(entries);
}

TEST(ViewMediatorUITest, TesterLibraryOnlyFromAFolderNobodyElseCanWrite) {
  const TesterCase cases[] = {
      {"root's folder and file", 0755, 0755, false, true},
      {"a group-writable folder", 0775, 0755, false, false},
      {"a folder others may write", 0757, 0755, false, false},
      {"a group-writable file", 0755, 0775, false, false},
      {"a link to the library", 0755, 0755, true, false},
  };
  for (const TesterCase& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json initialize;
    std::vector<std::string> calls = RunTester(c, &initialize);
    if (!c.loaded) {
      // A refused library gets no call at all, not even the initialisation.
      EXPECT_TRUE(calls.empty());
      continue;
    }
    // One call each and in this order: the constructor makes the first, the destructor the second.
    EXPECT_EQ(calls, (std::vector<std::string>{"initializeTester", "finalizeTester"}));
    EXPECT_EQ(initialize["argc"], 3);
    EXPECT_EQ(initialize["argv"], nlohmann::json::array({"Install", "--locale=fr_FR", "--workflowId=W1"}));
  }
}

// A domain user's pair is primed through the proxy before the views get it;
// a plain name is not.
TEST(ViewMediatorUITest, ADomainUsersProxyPairIsPrimedBeforeTheViewsGetIt) {
  MediatorWorld w;
  testing_support::FakeServices fake(
      w.world.root.dir() + "/fake",
      R"({"routes": [{"method": "GET", "path": "/", "answers": [{"status": 200, "body": "home"}]}],
          "proxy": {"auth": "ntlm", "user": "bob", "domain": "DOM"}})");
  w.world.root.Set("proxy", fake.Url("proxy"));
  // The site that the priming request asks for is the fake one too, so the request stays on this
  // machine.
  w.world.root.Set("service.website.production", fake.Url("https"));
  w.mediator.setProxyCredentials("bob", "pw");
  // Checked before the second call, so that it speaks for the plain name alone. No wait is needed,
  // because setProxyCredentials returns only after its request is done.
  EXPECT_TRUE(fake.Requests().empty());
  w.mediator.setProxyCredentials("DOM\\bob", "pw");
  std::vector<std::string> users;
  for (const auto& r : fake.Requests("proxy")) {
    // Requests that name no user are passed over: an NTLM sign-in takes several rounds, and the
    // name comes only in the last one.
    if (r.contains("auth") && r["auth"].contains("user")) users.push_back(r["auth"].value("domain", "") + "\\" + r["auth"].value("user", ""));
  }
  // Exactly one entry: the domain user signs in at the proxy once, with domain and name split as
  // the proxy expects them.
  EXPECT_EQ(users, std::vector<std::string>{"DOM\\bob"});
}

TEST(UserInterfaceFactoryTest, TheProgramGetsTheMediatorOfItsRoleAndTheMainLoop) {
  testing_support::TempRoot root;
  ContextFactories factories;
  ProgramHooks hooks;
  registerUserInterface(factories, hooks);
  EXPECT_TRUE(static_cast<bool>(hooks.runApplicationMain));
  const char* argv[] = {"Install"};
  // The first argument picks the role: false gives the mediator with a window, true the silent one
  // for the elevated child.
  ViewMediatorBase* ui = factories.makeViewMediator(false, 1, argv);
  ViewMediatorBase* child = factories.makeViewMediator(true, 1, argv);
  EXPECT_NE(dynamic_cast<ViewMediatorUI*>(ui), nullptr);
  EXPECT_NE(dynamic_cast<ViewMediatorSilent*>(child), nullptr);
  // Both objects go back through the factories that made them, as the caller holds only base
  // pointers.
  factories.destroyViewMediator(ui);
  factories.destroyViewMediator(child);
  // Without the application, the helper's bring-to-front returns at once.
  HelperToolCommunicator::bringToFront();
  // The function is kept for the whole process, so it is cleared here and does not carry over into
  // later tests.
  HelperToolCommunicator::setBringToFrontFunction({});
}

}  // namespace
