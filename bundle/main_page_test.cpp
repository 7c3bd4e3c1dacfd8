// The installer's page in the real web view host, inside the window of the
// bundle's main.ui: each message native code sends shows its screen or
// alert, and each control sends the message and data the protocol names.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_services.h"
#include "testing/temp_root.h"
#include "testing/test_bundle.h"
#include "ui/gui_test_support.h"
#include "ui/html_view.h"
#include "ui/localized_dictionary.h"
#include "util/json.h"
#include "util/json_string_map.h"

namespace {

using nlohmann::json;
using testing_support::FakeServices;
using testing_support::TempRoot;
using testing_support::TestBundle;
using ui_test::RunFor;
using ui_test::RunUntil;
using Messages = std::vector<std::pair<std::string, std::string>>;

// Stands in for "{0}" in the window title that Initialize sends. The expected texts in the tables
// below spell the name out in full, so the two must change together.
constexpr char kProductName[] = "Nimbus Draw";

// A JSON object of text members as the native builders write it.
std::string NativeJson(const std::vector<std::pair<std::string, std::string>>& members) {
  // Starting from objectValue makes an empty list come out as {} and not as null. A name given
  // twice keeps its last text.
  Json::Value value(Json::objectValue);
  for (const auto& [name, text] : members) value[name] = text;
  Json::FastWriter writer;
  // FastWriter ends its output with a line feed, so the page gets a trailing "\n" after the
  // closing brace. The raw text of the compatibility failure case adds one by hand to look the
  // same.
  return writer.write(value);
}

// A flat map as the native builders write it.
std::string FlatMap(const std::vector<std::pair<std::string, std::string>>& members) {
  JsonStringMap map;
  for (const auto& [name, text] : members) map.set(name, text);
  return map.toString();
}

// Collects what the page sends, in order of arrival. The view holds a bare pointer to it as its
// callback context, so it has to outlive the view.
struct Recorder {
  Messages messages;
  // Static so that it fits the plain function pointer in HtmlViewInitData. The object comes back
  // through self, which Load sets to the fixture's rec_.
  static bool Message(const std::string& name, const std::string& data, void* self) {
    static_cast<Recorder*>(self)->messages.emplace_back(name, data);
    return true;
  }
  // Returns copies, so a later clear of messages does not touch a result already taken. An empty
  // vector means that nothing of that name has come yet, which is the condition the waits poll.
  std::vector<std::string> DataOf(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, d] : messages)
      if (n == name) out.push_back(d);
    return out;
  }
};

// Holds one window and one web view for a test. A test calls Load, then Initialize, then Send for
// the messages under test, and reads the page with Eval or the replies with WaitForMessage. Load
// comes first because it creates the view, and Initialize second because it gives the page its
// texts and settings.
class MainPageGui : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp at once and the test body does not run, but TearDown still does.
    // That is why the builder and window pointers start as null and are checked there.
    if (!ui_test::StartGtk()) GTEST_SKIP() << "no display";
    // Puts the real page and main.ui into the test bundle's resources folder. Without
    // overwrite_existing the copy would fail on a file that is already there.
    std::filesystem::copy(KIV_BUNDLE_RESOURCES, bundle_.resources(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    builder_ = gtk_builder_new();
    GError* error = nullptr;
    ASSERT_TRUE(gtk_builder_add_from_file(builder_, (bundle_.resources() + "/main.ui").c_str(), &error))
        << (error != nullptr ? error->message : "");
    // The builder lends these pointers without handing over a reference, and gives null for an id
    // that main.ui does not have, which the two assertions below catch.
    window_ = GTK_WIDGET(gtk_builder_get_object(builder_, "mainWindow"));
    parent_ = GTK_WIDGET(gtk_builder_get_object(builder_, "mainView"));
    ASSERT_NE(window_, nullptr);
    ASSERT_NE(parent_, nullptr);
    gtk_widget_show_all(window_);
  }
  // The view goes first because it sits inside mainView, which is destroyed with the window. The
  // window needs its own destroy call, since GTK keeps top-level windows alive after the builder
  // has been released.
  void TearDown() override {
    view_.release();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (builder_ != nullptr) g_object_unref(builder_);
  }

  // A fresh page, reporting its document ready.
  void Load() {
    // Drops what the previous case left behind, so that the wait below is met by a documentReady
    // recorded from here on.
    rec_.messages.clear();
    // The view is created once in a test, and later calls navigate it to the same page again. The
    // navigation builds a new document, so screens, alerts and field contents of the previous case
    // are gone. gtest makes a new fixture for each test, so loaded_ starts as false each time.
    if (!loaded_) {
      HtmlViewInitData data;
      data.parentViewPtr = parent_;
      data.initUrl = bundle_.Url("main.html");
      data.callbackContext = &rec_;
      data.messageCallbackFnPtr = &Recorder::Message;
      view_.create(data);
      loaded_ = true;
    } else {
      view_.setUrl(bundle_.Url("main.html"));
    }
    // An ASSERT leaves the function it stands in, so it needs one that returns void, and a failure
    // here ends Load and not the calling test.
    ASSERT_TRUE(RunUntil([&] { return !rec_.DataOf("documentReady").empty(); })) << "no documentReady";
    // Comparing with a vector of one empty text checks two things together: documentReady came
    // exactly once, and it carried no data.
    EXPECT_EQ(rec_.DataOf("documentReady"), std::vector<std::string>{""});
    // Tests start from an empty record, so what they find later was caused by their own messages
    // and clicks.
    rec_.messages.clear();
  }

  // "initialize" as the mediator sends it: the title from the dictionary's
  // "WindowTitle", and the dictionary text as its raw member.
  void Initialize(std::string locale = "en_US", bool testWorkflow = false, const std::string& contentUrl = "") {
    std::string dictionary;
    loadLocalizedDictionary(dictionary, locale);
    // This must hold for a locale such as "xx_YY" too, for which the loader is expected to deliver
    // the English texts.
    ASSERT_FALSE(dictionary.empty()) << locale;
    Json::Value parsed;
    Json::Reader().parse(dictionary, parsed);
    // A dictionary entry is an object that keeps its text under "message". The title has to
    // contain "{0}": without it find returns npos and replace throws std::out_of_range. The 3 is
    // the length of the placeholder. For de_DE the result is "Nimbus Draw-Installationsprogramm".
    std::string title = parsed["WindowTitle"]["message"].asString();
    title.replace(title.find("{0}"), 3, kProductName);
    JsonStringMap map;
    map.set("applicationName", title);
    map.set("platform", "mac");
    map.set("isHighDpi", "false");
    map.set("locale", locale);
    // Flags travel as the texts "true" and "false", since the map carries text values.
    map.set("isTestWorkflow", testWorkflow ? "true" : "false");
    // Left empty, the page has no cards to fetch. Its main screen then shows the default content
    // and reports defaultContentShown with an empty errorURL.
    map.set("contentURL", contentUrl);
    map.set("iconInProgressBar", "true");
    // The dictionary is JSON text already, as the parse above relies on, so it goes in as an
    // object. The other members are plain texts and go through set.
    map.setRaw("localizationStringMap", dictionary);
    Send("initialize", map.toString());
  }

  // Returns after the page has handled the message, so an Eval right after it sees the result, and
  // two calls in a row are handled one after the other. What the page sent in reply stays in rec_.
  void Send(const std::string& name, const std::string& data) {
    view_.sendMessageToView(name, data);
    Settle();
  }

  // Waits until the page has handled what was sent and its messages have
  // arrived: they keep their order, so a marker the page sends now comes last.
  void Settle() {
    // The trailing 0 makes the script's value a plain number instead of whatever messageFromHtml
    // returns.
    Eval("JSObject.messageFromHtml('settled', ''); 0");
    ASSERT_TRUE(RunUntil([&] { return !rec_.DataOf("settled").empty(); })) << "the page did not answer";
    // The markers must go for two reasons: tests that count messages must not see them, and the
    // next Settle would find an old marker and return before the page had answered.
    std::erase_if(rec_.messages, [](const auto& m) { return m.first == "settled"; });
  }

  // Gives the script's value as text, which is why probes wrap booleans in String(). The start
  // value "unset" shows up in the comparison when a failed script wrote no result.
  std::string Eval(const std::string& script) {
    std::string out = "unset";
    EXPECT_TRUE(view_.executeScript(script, 0, out)) << script;
    return out;
  }

  // Works on the first element that matches. The JSON dump turns the selector into a quoted
  // JavaScript string, so quotes inside it do no harm. click() called from a script does not need
  // the element to be visible, so this proves what a button sends and not that it is shown;
  // ButtonsOf covers that.
  void Click(const std::string& selector) {
    ASSERT_EQ(Eval("(function(){var e=document.querySelector(" + json(selector).dump() +
                   "); if(!e) return 'missing'; e.click(); return 'ok';})()"),
              "ok")
        << selector;
  }

  // The data of the first message of that name, once it came.
  std::string WaitForMessage(const std::string& name) {
    // The limit has to be longer than the page's own timeout for its content, because the stall
    // case below waits here until the page gives up and reports it.
    if (!RunUntil([&] { return !rec_.DataOf(name).empty(); }, std::chrono::seconds(20))) {
      // A function with a return value cannot use ASSERT, so the failure is recorded and the test
      // goes on with a text that matches no expected data.
      ADD_FAILURE() << "no message " << name;
      return "<none>";
    }
    // The message stays in the record, and the result is the oldest one since the last clear. A
    // test that expects a second message of the same name must clear rec_.messages in between.
    return rec_.DataOf(name).front();
  }

  // The order of these members matters. bundle_ is built from root_, and view_ holds a pointer to
  // rec_; since members are destroyed in reverse, each goes before the one it depends on.
  TempRoot root_;
  TestBundle bundle_{root_};
  Recorder rec_;
  HtmlView view_;
  bool loaded_ = false;
  GtkBuilder* builder_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* parent_ = nullptr;
};

// What a probe reads of the page: the screen and alert shown, then texts.
constexpr char kShown[] = "document.body.dataset.screen + '/' + document.body.dataset.alert";
// Like the helpers after it, this returns a JavaScript expression for Eval and not the text
// itself, so that Join can put several into one script. textContent also reads elements that are
// hidden.
std::string TextOf(const std::string& selector) {
  return "document.querySelector(" + json(selector).dump() + ").textContent";
}
// closest starts at the element itself and walks up, so the answer is "true" when the element or
// one of its ancestors has the hidden attribute. A button inside a hidden alert therefore counts
// as hidden. Hiding by style alone is not noticed.
std::string HiddenOf(const std::string& selector) {
  return "String(document.querySelector(" + json(selector).dump() + ").closest('[hidden]') !== null)";
}
// The alert buttons left visible, in the page's order.
std::string ButtonsOf(const std::string& alert) {
  // Looks at the hidden attribute of the button alone and not at its ancestors. A button is named
  // by its id, or by its first class when it has none, so the quit alert reads "quit-yes,quit-no"
  // and the error alert "alert-quit,alert-retry". The naming class has to stay first in the class
  // list.
  return "Array.from(document.querySelectorAll(" + json(alert + " .buttons button").dump() +
         ")).filter(b => !b.hidden).map(b => b.id || b.className.split(' ')[0]).join(',')";
}
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  // Join({"a", "b"}) gives the script a + '|' + b, whose value is both texts with a bar between
  // them. The parts are not put in brackets, so one that uses an operator weaker than +, such as a
  // comparison, has to bring its own.
  for (const std::string& p : parts) out += (out.empty() ? "" : " + '|' + ") + p;
  return out;
}

// Runs a table of cases. Each gets a fresh page, sends its messages, evaluates one probe and
// compares the bar-separated result.
TEST_F(MainPageGui, EachNativeMessageShowsItsScreenOrAlert) {
  const std::string providers = R"({"providers":[{"id":"google","name":"Google"},{"id":"apple","name":"Apple ID"}]})";
  struct Case {
    std::string what;
    Messages sent;
    std::string probe;
    std::string expected;
  };
  // The one error here with a title key, a continue button and appendParamsAtEnd set. Its
  // parameter "Nimbus Helper" is expected in an element of its own after the text, where the macOS
  // version case has it inside the sentence.
  const std::string error131 = NativeJson({{"errorType", "ProductInstallationconflictingProcessErr"},
                                           {"errorTitle", "ProductInstallationTitleConflict"},
                                           {"errorCode", "C131"},
                                           {"errorParam", "Nimbus Helper"},
                                           {"moreInfoLink", ""},
                                           {"showRetry", "false"},
                                           {"showContinue", "true"},
                                           {"showYes", "false"},
                                           {"appendParamsAtEnd", "true"}});
  // Builds an error with an empty errorTitle, for which the page shows its general title, "Nimbus
  // Draw couldn't be installed". The arguments retry and yes are the texts "true" or "false" and
  // not booleans.
  auto error = [](const std::string& type, const std::string& param, const std::string& retry,
                  const std::string& yes, const std::string& link) {
    return NativeJson({{"errorType", type},
                       {"errorTitle", ""},
                       {"errorCode", "P21"},
                       {"errorParam", param},
                       {"moreInfoLink", link},
                       {"showRetry", retry},
                       {"showContinue", "false"},
                       {"showYes", yes},
                       {"appendParamsAtEnd", "false"}});
  };
  // Reads, in order, screen and alert, title, text, code, whether the parameter is hidden, whether
  // the help link is hidden, and the buttons. The ending "true|true|alert-quit,alert-retry" thus
  // means no parameter line, no link because moreInfoLink was empty, and two buttons.
  const std::string errorTexts = Join({kShown, TextOf("#alert-error .alert-title"), TextOf("#alert-error .alert-text"),
                                       TextOf("#alert-error .alert-code"), HiddenOf("#alert-error .alert-param"),
                                       HiddenOf("#alert-error .alert-more"), ButtonsOf("#alert-error")});
  // The time text depends on both limits: 4 and 6 give "About 4 to 6 minutes remaining", 0 and 2
  // give "Less than 2 minutes remaining", and 0 and 0 give "Estimating time remaining…".
  const std::string progress =
      Join({kShown, TextOf("#progress-percent"), TextOf("#progress-time"),
            "document.getElementById('progress-fill').style.width"});
  // Alert cases that send no screen message expect "spinner/", the screen the page is on after
  // initialize. An empty value leaves two bars side by side: "spinner/proxy||proxy-user" is the
  // proxy alert, an empty password field and the focus in the user field. Keys the dictionary
  // knows are replaced by its texts, while unknown ones appear as sent, such as "Quantum" or "Pick
  // a folder".
  const std::vector<Case> cases = {
      {"spinner", {{"showSpinnerScreen", ""}}, kShown, "spinner/none"},
      {"welcome with providers",
       {{"showWelcomeScreen", providers}},
       Join({kShown, TextOf("#screen-welcome h1"),
             "Array.from(document.querySelectorAll('#welcome-social-buttons button')).map(b => b.textContent + ':' + "
             "b.dataset.provider).join(',')",
             HiddenOf("#welcome-social")}),
       "welcome/none|Welcome to Nimbus Draw|Google:google,Apple ID:apple|false"},
      {"welcome without providers", {{"showWelcomeScreen", ""}}, Join({kShown, HiddenOf("#welcome-social")}),
       "welcome/none|true"},
      {"welcome with a reply that is no JSON", {{"showWelcomeScreen", "<html>"}},
       Join({kShown, HiddenOf("#welcome-social")}), "welcome/none|true"},
      {"survey with the common questions filled",
       {{"showSurveyScreen", NativeJson({{"surveyQuestionsAlreadyFilled", "1"}})}},
       Join({kShown, HiddenOf("#survey-skill"), HiddenOf("#survey-job")}), "survey/none|false|true"},
      {"survey in full", {{"showSurveyScreen", NativeJson({{"surveyQuestionsAlreadyFilled", "0"}})}},
       Join({kShown, HiddenOf("#survey-skill"), HiddenOf("#survey-job")}), "survey/none|false|false"},
      {"privacy notice", {{"showPiiScreen", ""}}, Join({kShown, TextOf("#screen-pii h1")}), "pii/none|Your privacy"},
      {"main before any progress", {{"showMainScreen", ""}}, Join({kShown, TextOf("#main-title"), TextOf("#progress-time")}),
       "main/none|Installing Nimbus Draw|Preparing…"},
      {"progress with an estimate",
       {{"showMainScreen", ""}, {"updateProgress", FlatMap({{"progress", "40"}, {"minutesLeftMin", "4"}, {"minutesLeftMax", "6"}})}},
       progress, "main/none|40%|About 4 to 6 minutes remaining|40%"},
      {"progress in its first minute",
       {{"showMainScreen", ""}, {"updateProgress", FlatMap({{"progress", "5"}, {"minutesLeftMin", "0"}, {"minutesLeftMax", "0"}})}},
       progress, "main/none|5%|Estimating time remaining…|5%"},
      {"progress near its end",
       {{"showMainScreen", ""}, {"updateProgress", FlatMap({{"progress", "100"}, {"minutesLeftMin", "0"}, {"minutesLeftMax", "2"}})}},
       progress, "main/none|100%|Less than 2 minutes remaining|100%"},
      {"progress past its range is held at 100",
       {{"showMainScreen", ""}, {"updateProgress", FlatMap({{"progress", "250"}, {"minutesLeftMin", "0"}, {"minutesLeftMax", "0"}})}},
       "document.getElementById('progress-fill').style.width", "100%"},
      {"cancel disabled", {{"showMainScreen", ""}, {"updateCancelButtonState", FlatMap({{"enabled", "false"}})}},
       "String(document.getElementById('main-cancel').disabled)", "true"},
      {"cancel enabled again",
       {{"updateCancelButtonState", FlatMap({{"enabled", "false"}})}, {"updateCancelButtonState", FlatMap({{"enabled", "true"}})}},
       "String(document.getElementById('main-cancel').disabled)", "false"},
      {"error alert with retry",
       {{"showMainScreen", ""}, {"showErrorAlert", error("ZPXInstallNetworkUnavailable", "", "true", "false", "")}},
       errorTexts,
       "main/error|Nimbus Draw couldn't be installed|You seem to be offline. Check your internet connection and try "
       "again.|Error code: P21|true|true|alert-quit,alert-retry"},
      {"error alert with its parameter in the text",
       {{"showErrorAlert", error("InitErrorIncompatibleOS", "10.15.0", "false", "false", "https://help.example/os")}},
       errorTexts,
       "spinner/error|Nimbus Draw couldn't be installed|This version needs macOS 10.15.0 or later.|Error code: "
       "P21|true|false|alert-quit"},
      {"error alert asking yes or no",
       {{"showErrorAlert", error("InitErrorIncompatibleInstallOlderVersion", "", "false", "true", "")}},
       ButtonsOf("#alert-error"), "alert-no,alert-yes"},
      {"error alert of a type without a text",
       {{"showErrorAlert", error("NoSuchErrorType", "", "false", "false", "")}}, TextOf("#alert-error .alert-text"),
       "Something went wrong. Quit the installer and try again."},
      {"error alert with a title and the parameter at the end",
       {{"showErrorAlert", error131}},
       Join({TextOf("#alert-error .alert-title"), TextOf("#alert-error .alert-text"), TextOf("#alert-error .alert-param"),
             HiddenOf("#alert-error .alert-param"), ButtonsOf("#alert-error")}),
       "Applications are open|Close these applications to continue:|Nimbus Helper|false|alert-quit,alert-continue"},
      {"path alert of a refused location",
       {{"showPathErrorAlert", NativeJson({{"alertTitle", "InstallLocationTitleGenericErr"},
                                           {"alertText", "InstallLocationFlashPathErr"},
                                           {"installLocation", "/Volumes/USB/Apps"},
                                           {"showAlertIcon", "true"},
                                           {"errorParam", ""},
                                           {"incorrectLocation", "true"}})}},
       Join({kShown, TextOf("#alert-path .alert-title"), TextOf("#alert-path .alert-text"), TextOf("#alert-path .path-location"),
             HiddenOf("#alert-path .path-incorrect"), HiddenOf("#alert-path .alert-icon"), ButtonsOf("#alert-path")}),
       "spinner/path|Choose another install location|Nimbus Draw can't be installed on a removable drive. Choose a "
       "folder on your computer.|/Volumes/USB/Apps|false|false|path-quit,path-retry"},
      {"path alert with texts of its own and a location that was accepted",
       {{"showPathErrorAlert", NativeJson({{"alertTitle", "Pick a folder"},
                                           {"alertText", "Any text"},
                                           {"installLocation", "/Applications"},
                                           {"showAlertIcon", "true"},
                                           {"errorParam", ""},
                                           {"incorrectLocation", "false"}})}},
       Join({TextOf("#alert-path .alert-title"), TextOf("#alert-path .alert-text"), HiddenOf("#alert-path .path-incorrect")}),
       "Pick a folder|Any text|true"},
      {"compatibility failure",
       {{"showCompatibilityErrorAlert",
         R"({"checkResult":"fail","failingList":[{"type":"OS"},{"type":"Quantum"}],"systemRequirementURL":"https://help.example/req"})"
         "\n"}},
       Join({kShown, TextOf("#alert-compat .alert-title"),
             "Array.from(document.querySelectorAll('#alert-compat li')).map(l => l.textContent).join(',')",
             HiddenOf("#alert-compat .compat-requirements"), ButtonsOf("#alert-compat")}),
       "spinner/compatibility|Nimbus Draw can't be installed on this computer|Operating system version,Quantum|false|compat-quit"},
      {"compatibility warning",
       {{"showCompatibilityErrorAlert", R"({"checkResult":"warn","systemRequirementURL":""})"}},
       Join({TextOf("#alert-compat .alert-title"), HiddenOf("#alert-compat .compat-requirements"), ButtonsOf("#alert-compat")}),
       "Nimbus Draw may not run well on this computer|true|compat-quit,compat-retry"},
      {"proxy credentials",
       {{"showProxyAlert", ""}},
       Join({kShown, "document.getElementById('proxy-password').value", "String(document.activeElement.id)"}),
       "spinner/proxy||proxy-user"},
      {"quit confirmation", {{"showMainScreen", ""}, {"showQuitConfirmation", ""}},
       Join({kShown, ButtonsOf("#alert-quit")}), "main/quit|quit-yes,quit-no"},
      {"a second alert replaces the first",
       {{"showProxyAlert", ""}, {"showQuitConfirmation", ""}},
       "String(document.querySelectorAll('.alert:not([hidden])').length) + document.body.dataset.alert", "1quit"},
      {"quitting takes the alert away", {{"showQuitConfirmation", ""}, {"showQuittingScreen", ""}},
       Join({kShown, HiddenOf("#overlay")}), "quitting/none|true"},
      {"launching", {{"showMainScreen", ""}, {"showLaunchingProductScreen", ""}},
       Join({kShown, TextOf("#screen-launching h1")}), "launching/none|Nimbus Draw is installed"},
      {"default content", {{"showMainScreen", ""}, {"showDefaultContent", FlatMap({{"errorURL", "https://site.example/x"}})}},
       Join({HiddenOf("#default-content"), HiddenOf("#carousel"), HiddenOf("#content-loading")}), "false|true|true"},
      {"text sent", {{"sendSMSResponse", NativeJson({{"status", "success"}, {"responseCode", "201"}})}},
       Join({TextOf("#sms-status"), HiddenOf("#sms-status")}), "Link sent. Check your phone.|false"},
      {"text not sent", {{"sendSMSResponse", NativeJson({{"status", "error"}, {"responseCode", "0"}})}},
       TextOf("#sms-status"), "The link couldn't be sent (error 0). Please try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reload keeps cases apart. Without it, an alert or a disabled cancel button from one case
    // would still be there in the next.
    Load();
    Initialize();
    for (const auto& [name, data] : c.sent) Send(name, data);
    EXPECT_EQ(Eval(c.probe), c.expected);
  }
}

TEST_F(MainPageGui, MessagesThePageCannotUseAreLoggedAndChangeNothing) {
  struct Case {
    std::string name, data, logged, probe, expected;
  };
  // A fresh main screen reads "main/none|0". An update that got through by mistake would move the
  // 0 or change the screen.
  const std::string progressShown =
      Join({kShown, "document.getElementById('progress-track').getAttribute('aria-valuenow')"});
  // "toString" is here because every ordinary JavaScript object inherits a member of that name, so
  // a handler lookup by name could find it without anyone having defined it. "[1,2]" is valid JSON
  // but not an object, and has to be refused just as text that does not parse.
  const std::vector<Case> cases = {
      // The mediator consumes these; a page that gets one anyway ignores it.
      {"updateZPXProgress", FlatMap({{"progress", "50"}, {"isCancelEnabled", "true"}}),
       "Unhandled message from native: updateZPXProgress", progressShown, "main/none|0"},
      {"toString", "", "Unhandled message from native: toString", progressShown, "main/none|0"},
      {"updateProgress", "[1,2]", "Data of updateProgress is not a JSON object", progressShown, "main/none|0"},
      // An alert still shows, with the generic texts: the workflow waits for its answer.
      {"showErrorAlert", "{not json", "Data of showErrorAlert is not a JSON object",
       Join({kShown, TextOf("#alert-error .alert-text"), ButtonsOf("#alert-error")}),
       "main/error|Something went wrong. Quit the installer and try again.|alert-quit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load();
    Initialize();
    Send("showMainScreen", "");
    Send(c.name, c.data);
    // The first log line since Load is compared, so initialize and showMainScreen must not log
    // anything themselves.
    EXPECT_EQ(WaitForMessage("logMessage"), c.logged);
    EXPECT_EQ(Eval(c.probe), c.expected);
  }
}

TEST_F(MainPageGui, TextsComeFromTheLocaleDictionary) {
  Load();
  Initialize("de_DE");
  Send("showMainScreen", "");
  // Covers the places a text can go: window title, headings, button label, placeholder and the
  // lang attribute. The locale comes with an underscore, de_DE, and the attribute needs the hyphen
  // form, de-DE.
  EXPECT_EQ(Eval(Join({"document.title", TextOf("#header-title"), TextOf("#main-title"), TextOf("#main-cancel"),
                       "document.getElementById('search-text').placeholder", "document.documentElement.lang"})),
            "Nimbus Draw-Installationsprogramm|Nimbus Draw-Installationsprogramm|Nimbus Draw wird installiert|Abbrechen|"
            "Lernprogramme durchsuchen|de-DE");
  // A locale without a dictionary falls back to English, as the loader does.
  Load();
  Initialize("xx_YY");
  Send("showPiiScreen", "");
  EXPECT_EQ(Eval(TextOf("#screen-pii h1")), "Your privacy");
}

// For each control, a case sets the page up, fills in fields if needed, clicks once and checks the
// name, the data and the number of messages that come back.
TEST_F(MainPageGui, EachControlSendsItsMessage) {
  struct Case {
    std::string what;
    bool testWorkflow;
    Messages setup;
    std::string fill;  // script run before the click
    std::string click;
    std::string name;
    // nlohmann makes an object of a brace list whose entries are all pairs that start with a text,
    // and a string of a bare literal. The loop below chooses its way of comparing by that type.
    json data;  // an object compared member by member, or a bare text
  };
  const std::string providers = R"({"providers":[{"id":"google","name":"Google"}]})";
  // The three show flags are all on, so that one alert serves the cases for retry, continue, yes,
  // no and quit. The clicks come from a script and do not depend on which buttons the page leaves
  // visible.
  const std::string anError = NativeJson({{"errorType", "InitErrorGeneric"},
                                          {"errorTitle", ""},
                                          {"errorCode", "C145"},
                                          {"errorParam", ""},
                                          {"moreInfoLink", "https://help.example/145"},
                                          {"showRetry", "true"},
                                          {"showContinue", "true"},
                                          {"showYes", "true"},
                                          {"appendParamsAtEnd", "false"}});
  // The location cases check two details with this alert. Changing the location sends back the
  // title and text keys as they came and not the texts shown, and opening it sends the path
  // without its leading slash, "Users/kiv/Apps".
  const std::string pathAlert = NativeJson({{"alertTitle", "InstallLocationTitleGenericErr"},
                                            {"alertText", "InstallLocationRootPathErr"},
                                            {"installLocation", "/Users/kiv/Apps"},
                                            {"showAlertIcon", "true"},
                                            {"errorParam", ""},
                                            {"incorrectLocation", "true"}});
  const std::string compat = R"({"checkResult":"warn","systemRequirementURL":"https://help.example/req"})";
  // The search text ' red & blue/ü? ' loses its outer spaces and is then percent-encoded as UTF-8:
  // a space becomes %20, & %26, / %2F, ü %C3%BC and ? %3F. With the common questions filled, the
  // job is set to 'student' but must be sent empty, because that question is hidden. The quote in
  // the proxy password checks that the page escapes its JSON.
  const std::vector<Case> cases = {
      {"sign in", false, {{"showWelcomeScreen", providers}}, "", "#welcome-sign-in", "welcomeSignInButtonClick", ""},
      {"sign up", false, {{"showWelcomeScreen", providers}}, "", "#welcome-sign-up", "welcomeSignUpButtonClick", ""},
      {"social sign-in", false, {{"showWelcomeScreen", providers}}, "", "#welcome-social-buttons button",
       "welcomeSocialSignInButtonClick", "google"},
      {"test page signs in to an environment", true, {{"showWelcomeScreen", ""}},
       "document.getElementById('test-environment').value = 'STG'", "#test-sign-in", "testAppContinueButtonClicked",
       {{"signInClicked", "true"}, {"environment", "STG"}}},
      {"test page skips signing in", true, {{"showWelcomeScreen", ""}}, "", "#test-skip", "testAppContinueButtonClicked",
       {{"signInClicked", "false"}, {"environment", ""}}},
      {"survey in full", false, {{"showSurveyScreen", NativeJson({{"surveyQuestionsAlreadyFilled", "0"}})}},
       "document.querySelector('input[value=expert]').checked = true;"
       "document.getElementById('survey-job').value = 'developer';"
       "document.getElementById('survey-purpose').value = 'work'",
       "#survey-continue", "surveyContinueButtonClicked", {{"skill", "expert"}, {"job", "developer"}, {"purpose", "work"}}},
      {"survey with the common questions filled", false,
       {{"showSurveyScreen", NativeJson({{"surveyQuestionsAlreadyFilled", "1"}})}},
       "document.querySelector('input[value=beginner]').checked = true;"
       "document.getElementById('survey-job').value = 'student'",
       "#survey-continue", "surveyContinueButtonClicked", {{"skill", "beginner"}, {"job", ""}, {"purpose", ""}}},
      {"survey left empty", false, {{"showSurveyScreen", NativeJson({{"surveyQuestionsAlreadyFilled", "0"}})}}, "",
       "#survey-continue", "surveyContinueButtonClicked", {{"skill", ""}, {"job", ""}, {"purpose", ""}}},
      {"privacy learn more", false, {{"showPiiScreen", ""}}, "", "#pii-learn-more", "piiLearnMoreClicked", ""},
      {"privacy continue", false, {{"showPiiScreen", ""}}, "", "#pii-continue", "piiContinueButtonClicked", ""},
      {"cancel", false, {{"showMainScreen", ""}}, "", "#main-cancel", "cancelButtonClicked", ""},
      {"search, encoded for the URL", false, {{"showMainScreen", ""}},
       "document.getElementById('search-text').value = ' red & blue/ü? '", "#search-button", "searchFolioInBrowser",
       {{"searchQuery", "red%20%26%20blue%2F%C3%BC%3F"},
        {"type", "folio"},
        {"isAuthenticationRequired", "true"},
        {"index", ""},
        {"cardID", ""}}},
      {"text the app", false, {{"showMainScreen", ""}},
       "document.getElementById('sms-phone').value = '+1 555 0100';"
       "document.getElementById('sms-app').value = 'capture'",
       "#sms-send", "sendSMS", {{"phoneNumber", "+1 555 0100"}, {"mobileApp", "capture"}}},
      {"retry an error", false, {{"showErrorAlert", anError}}, "", "#alert-error .alert-retry", "retryClicked", ""},
      {"continue after an error", false, {{"showErrorAlert", anError}}, "", "#alert-error .alert-continue",
       "retryClicked", ""},
      {"yes to an error's question", false, {{"showErrorAlert", anError}}, "", "#alert-error .alert-yes", "retryClicked",
       ""},
      {"no to an error's question", false, {{"showErrorAlert", anError}}, "", "#alert-error .alert-no",
       "cancelButtonClicked", ""},
      {"quit from an error", false, {{"showErrorAlert", anError}}, "", "#alert-error .alert-quit",
       "cancelButtonClicked", ""},
      {"an error's help link", false, {{"showErrorAlert", anError}}, "", "#alert-error .alert-more", "openurl",
       "https://help.example/145"},
      {"change the location", false, {{"showPathErrorAlert", pathAlert}}, "", "#alert-path .path-change",
       "locationChangeClicked", {{"alertTitle", "InstallLocationTitleGenericErr"}, {"alertText", "InstallLocationRootPathErr"}}},
      {"retry the location", false, {{"showPathErrorAlert", pathAlert}}, "", "#alert-path .path-retry",
       "locationRetryClicked", ""},
      {"open the location", false, {{"showPathErrorAlert", pathAlert}}, "", "#alert-path .path-location",
       "openFileURL", "Users/kiv/Apps"},
      {"quit at the location", false, {{"showPathErrorAlert", pathAlert}}, "", "#alert-path .path-quit",
       "cancelButtonClicked", ""},
      {"check compatibility again", false, {{"showCompatibilityErrorAlert", compat}}, "", "#alert-compat .compat-retry",
       "retryClicked", ""},
      {"the system requirements", false, {{"showCompatibilityErrorAlert", compat}}, "",
       "#alert-compat .compat-requirements", "openurl", "https://help.example/req"},
      {"proxy log-in", false, {{"showProxyAlert", ""}},
       "document.getElementById('proxy-user').value = 'alice';"
       "document.getElementById('proxy-password').value = 'p\"w&d';"
       "document.getElementById('proxy-remember').checked = true",
       "#proxy-login", "proxyAlertLoginButtonClicked", {{"userName", "alice"}, {"password", "p\"w&d"}, {"rememberMe", "true"}}},
      {"proxy log-in without remembering", false, {{"showProxyAlert", ""}},
       "document.getElementById('proxy-user').value = 'bob'", "#proxy-login", "proxyAlertLoginButtonClicked",
       {{"userName", "bob"}, {"password", ""}, {"rememberMe", "false"}}},
      {"proxy cancel", false, {{"showProxyAlert", ""}}, "", "#proxy-cancel", "cancelButtonClicked", ""},
      {"confirm quitting", false, {{"showQuitConfirmation", ""}}, "", "#quit-yes", "quitConfirmationYesClicked", ""},
      {"decline quitting", false, {{"showQuitConfirmation", ""}}, "", "#quit-no", "quitConfirmationNoClicked", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load();
    Initialize("en_US", c.testWorkflow);
    for (const auto& [name, data] : c.setup) Send(name, data);
    if (!c.fill.empty()) Eval(c.fill);
    // Lets messages caused by the setup or the fill script arrive before the record is cleared, so
    // that the count below is about the click alone. The main screen cases need this: their empty
    // content URL makes the page report defaultContentShown.
    Settle();
    rec_.messages.clear();
    Click(c.click);
    std::string data = WaitForMessage(c.name);
    // A bare text must arrive exactly as it is, without JSON quotes around it.
    if (c.data.is_string()) {
      EXPECT_EQ(data, c.data.get<std::string>());
    } else {
      // With exceptions off, data that does not parse gives a discarded value, which fails the
      // comparison and prints the raw data instead of ending the test with a throw. Comparing
      // parsed values ignores the order of members and the spacing.
      json parsed = json::parse(data, nullptr, false);
      EXPECT_EQ(parsed, c.data) << data;
      // Every value a text, as the dispatcher reads them.
      for (const auto& [key, value] : parsed.items()) EXPECT_TRUE(value.is_string()) << key;
    }
    // One click, one message (the page's own log lines aside).
    size_t sent = 0;
    // The comparison counts as 1 for each message other than logMessage, so the sum is the number
    // of real messages.
    for (const auto& [name, d] : rec_.messages) sent += name != "logMessage";
    EXPECT_EQ(sent, 1u);
    // An answered alert leaves the screen; the proxy password leaves the page.
    bool answersAlert = c.click.rfind("#alert", 0) == 0 || c.click.rfind("#proxy", 0) == 0 || c.click.rfind("#quit", 0) == 0;
    // The selector's prefix tells whether the click was inside an alert. The two link messages are
    // left out, because following a link does not answer the alert.
    if (answersAlert && c.name != "openurl" && c.name != "openFileURL") {
      EXPECT_EQ(Eval("document.body.dataset.alert"), "none");
    }
    // Checked in all cases, though it matters most for the proxy log-in, where a password was
    // typed and sent just before. In the others the field has stayed empty.
    EXPECT_EQ(Eval("document.getElementById('proxy-password').value"), "");
  }
}

TEST_F(MainPageGui, EmptySearchOrPhoneSendsNothingAndLaunchingQuitsOnClose) {
  Load();
  Initialize();
  Send("showMainScreen", "");
  Click("#search-button");
  Click("#sms-send");
  // The absence of a message cannot be waited for, so the page gets a fixed time in which a wrong
  // one could arrive.
  RunFor(std::chrono::milliseconds(200));
  EXPECT_TRUE(rec_.DataOf("searchFolioInBrowser").empty());
  EXPECT_TRUE(rec_.DataOf("sendSMS").empty());
  // Once the launching screen is up, the page asks native code to change what the window's close
  // button does, without any click.
  Send("showLaunchingProductScreen", "");
  EXPECT_EQ(WaitForMessage("overrideCrossButtonState"), "true");
}

// The main screen's content: cards from the content URL, or the default.
class MainPageContentGui : public MainPageGui {
 protected:
  // Gives one entry for the fake service's "routes" list as JSON text: a GET path with a single
  // answer. Callers put the commas and the outer object around it.
  static std::string Route(const std::string& path, const json& answer) {
    return json{{"method", "GET"}, {"path", path}, {"answers", json::array({answer})}}.dump();
  }
};

TEST_F(MainPageContentGui, CardsFromTheContentUrlOrTheDefaultWithTheReason) {
  // The third card has no title and must be dropped, so two are expected. The <b> in the first one
  // checks that the text is inserted as text: read back through textContent it still shows its
  // tags, while inserted as markup it would read "Five minutes".
  const json cards = {{"cards",
                       {{{"cardID", "tour"},
                         {"title", "Take the tour"},
                         {"text", "<b>Five</b> minutes"},
                         {"url", "https://site.example/tour"},
                         {"isAuthenticationRequired", "true"},
                         {"type", "folio"}},
                        {{"cardID", "tips"}, {"title", "Tips"}, {"text", "t"}, {"learnMoreUrl", "https://site.example/tips"}},
                        {{"cardID", "untitled"}}}}};
  // The page does not come from the fake service, so its request crosses origins, and the web view
  // would withhold the answer without the Access-Control-Allow-Origin header. json::array keeps
  // the headers a list of pairs; plain braces would turn them into an object.
  auto answer = [](int status, const std::string& body, bool stall = false) {
    json a = {{"status", status},
              {"headers", json::array({{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}})},
              {"body", body}};
    if (stall) a["stall"] = true;
    return a;
  };
  // One good answer and four bad ones: a missing page, a card list that is empty, text that is no
  // JSON, and an answer that stalls.
  FakeServices fake(root_.dir() + "/fake",
                    "{\"routes\": [" + Route("/kiv/nmbd.html", answer(200, cards.dump())) + "," +
                        Route("/missing.html", answer(404, "{}")) + "," + Route("/nocards.html", answer(200, "{\"cards\":[]}")) +
                        "," + Route("/garbage.html", answer(200, "<html>")) + "," +
                        Route("/stall.html", answer(200, "", true)) + "]}");
  const std::string site = fake.Url();

  // Cards: the load is reported, then the first card, and each control.
  Load();
  // The route above names the path alone, while the URL the page gets also carries a query.
  Initialize("en_US", false, site + "/kiv/nmbd.html?kiv=true");
  Send("showMainScreen", "");
  EXPECT_EQ(WaitForMessage("carouselLoadComplete"), "");
  EXPECT_EQ(json::parse(WaitForMessage("carouselCardDisplayed")), (json{{"index", "0"}, {"cardID", "tour"}}));
  EXPECT_EQ(Eval(Join({HiddenOf("#carousel"), HiddenOf("#default-content"),
                       "String(document.querySelectorAll('#carousel-cards .card').length)",
                       TextOf("#carousel-cards .card p")})),
            "false|true|2|<b>Five</b> minutes");
  // Removes the carouselCardDisplayed of card 0. Otherwise the wait after the click on the dot
  // would return that old message instead of the one for card 1.
  rec_.messages.clear();
  Click("#carousel-cards .card .card-open");
  EXPECT_EQ(json::parse(WaitForMessage("openUrlInBrowser")),
            (json{{"url", "https://site.example/tour"},
                  {"index", "0"},
                  {"cardID", "tour"},
                  {"isAuthenticationRequired", "true"},
                  {"type", "folio"}}));
  // nth-child counts from 1 and the reported index from 0, so the second dot is index "1". The
  // click causes two messages, one for the dot and one for the card it brings up.
  Click("#carousel-dots button:nth-child(2)");
  EXPECT_EQ(json::parse(WaitForMessage("carouselDotClicked")), (json{{"index", "1"}, {"cardID", "tips"}}));
  EXPECT_EQ(json::parse(WaitForMessage("carouselCardDisplayed")), (json{{"index", "1"}, {"cardID", "tips"}}));
  Click("#carousel-cards .card:nth-child(2) .card-learn-more");
  EXPECT_EQ(json::parse(WaitForMessage("learnMoreClicked")),
            (json{{"url", "https://site.example/tips"}, {"index", "1"}, {"cardID", "tips"}}));
  rec_.messages.clear();
  // The carousel is at the last of two cards, index 1, so going on wraps round to index 0. Moving
  // by the arrow must not be reported as a click on a dot, which the cleared record makes possible
  // to check.
  Click("#carousel-next");
  EXPECT_EQ(json::parse(WaitForMessage("carouselCardDisplayed")), (json{{"index", "0"}, {"cardID", "tour"}}));
  EXPECT_TRUE(rec_.DataOf("carouselDotClicked").empty());

  // Failures show the default content and say why.
  struct Case {
    std::string url;
    json reported;
  };
  // Only the stalled answer is reported with timeOut "true". The other failures, an empty URL
  // among them, say "false", and errorURL repeats the URL the page was given.
  const std::vector<Case> cases = {
      {site + "/missing.html", {{"timeOut", "false"}, {"errorURL", site + "/missing.html"}}},
      {site + "/nocards.html", {{"timeOut", "false"}, {"errorURL", site + "/nocards.html"}}},
      {site + "/garbage.html", {{"timeOut", "false"}, {"errorURL", site + "/garbage.html"}}},
      {"", {{"timeOut", "false"}, {"errorURL", ""}}},
      {site + "/stall.html", {{"timeOut", "true"}, {"errorURL", site + "/stall.html"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Load();
    Initialize("en_US", false, c.url);
    Send("showMainScreen", "");
    EXPECT_EQ(json::parse(WaitForMessage("defaultContentShown")), c.reported);
    EXPECT_EQ(Eval(Join({HiddenOf("#default-content"), HiddenOf("#carousel")})), "false|true");
    EXPECT_TRUE(rec_.DataOf("carouselLoadComplete").empty());
  }

  // The native report of a failed load shows the default too.
  Load();
  Initialize("en_US", false, site + "/kiv/nmbd.html?kiv=true");
  Send("showMainScreen", "");
  // The cards must be up before the native report is sent, so that the test shows loaded cards
  // being replaced and not a load that was still going on.
  WaitForMessage("carouselLoadComplete");
  Send("showDefaultContent", FlatMap({{"errorURL", "https://site.example/broken"}}));
  EXPECT_EQ(json::parse(WaitForMessage("defaultContentShown")),
            (json{{"timeOut", "false"}, {"errorURL", "https://site.example/broken"}}));
  EXPECT_EQ(Eval(Join({HiddenOf("#default-content"), HiddenOf("#carousel")})), "false|true");
}

// Snapshots of the main screens, kept in the build for people to look at.
TEST_F(MainPageContentGui, SnapshotsOfTheMainScreensAreNotBlank) {
  const json cards = {{"cards",
                       {{{"cardID", "tour"},
                         {"title", "Draw anything with Nimbus Draw"},
                         {"text", "Sketch, paint and share from one app. Take the five-minute tour."},
                         {"url", "https://site.example/tour"},
                         {"learnMoreUrl", "https://site.example/tour/more"}},
                        {{"cardID", "tips"}, {"title", "Tips"}, {"text", "t"}}}}};
  json answer = {{"status", 200},
                 {"headers", json::array({{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}})},
                 {"body", cards.dump()}};
  FakeServices fake(root_.dir() + "/fake", "{\"routes\": [" + Route("/kiv/nmbd.html", answer) + "]}");
  const std::string folder = std::string(KIV_BUILD_DIR) + "/bundle/snapshots";
  // Colours as 0xRRGGBB, the background of the page and that of the alert box. They are looked up
  // exactly in the snapshots, so a change of either in the page's styles has to be made here too.
  constexpr uint32_t kPage = 0xf4f6f9, kAlertBox = 0xffffff;
  std::filesystem::create_directories(folder);

  auto snapshot = [&](const std::string& name, uint32_t background) {
    RunFor(std::chrono::milliseconds(600));  // transitions settle
    cairo_surface_t* shot = nullptr;
    // The snapshot is taken asynchronously. The callback captures nothing, as a C function pointer
    // requires, and writes through the address of shot, so this scope must last until it has run.
    // A failed snapshot leaves shot null, and the wait below then runs out and fails.
    webkit_web_view_get_snapshot(
        view_.getWebView(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer out) {
          *static_cast<cairo_surface_t**>(out) = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        },
        &shot);
    ASSERT_TRUE(RunUntil([&] { return shot != nullptr; })) << name;
    std::string png = folder + "/" + name + ".png";
    ASSERT_EQ(cairo_surface_write_to_png(shot, png.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(shot);
    // Reading the file back checks what was really saved. It also gives the pixels as bytes in the
    // order red, green, blue, where the cairo surface keeps them in the machine's byte order.
    GdkPixbuf* saved = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    ASSERT_NE(saved, nullptr);
    // Not blank: many colours, the screen's own background among them.
    int width = gdk_pixbuf_get_width(saved), height = gdk_pixbuf_get_height(saved);
    int channels = gdk_pixbuf_get_n_channels(saved), stride = gdk_pixbuf_get_rowstride(saved);
    const guchar* pixels = gdk_pixbuf_get_pixels(saved);
    std::set<uint32_t> colours;
    // Looks at one pixel in nine, every third column of every third row, which is enough to find
    // large areas and many shades. Rows can be padded, so the row offset uses the stride and not
    // width times channels.
    for (int y = 0; y < height; y += 3)
      for (int x = 0; x < width; x += 3) {
        const guchar* p = pixels + y * stride + x * channels;
        // Packs the three bytes into the form of the constants above: 0xf4, 0xf6 and 0xf9 become
        // 0xf4f6f9, which is kPage. A fourth byte for alpha is ignored.
        colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
      }
    EXPECT_GE(width, 700) << name;
    // A blank picture would have a single colour, while the smoothed edges of text alone bring in
    // many shades.
    EXPECT_GT(colours.size(), 50u) << name;
    EXPECT_TRUE(colours.count(background)) << name;
    g_object_unref(saved);
  };

  // All the pictures come from one page without a reload, so each message acts on the state the
  // previous one left.
  Load();
  Initialize("en_US", false, fake.Url() + "/kiv/nmbd.html?kiv=true");
  Send("showWelcomeScreen", R"({"providers":[{"id":"google","name":"Google"},{"id":"apple","name":"Apple"}]})");
  snapshot("welcome", kPage);
  Send("showMainScreen", "");
  // Waits for the cards, so that the picture shows the carousel and not the state while it is
  // loading.
  WaitForMessage("carouselLoadComplete");
  Send("updateProgress", FlatMap({{"progress", "42"}, {"minutesLeftMin", "4"}, {"minutesLeftMax", "6"}}));
  snapshot("main-with-progress", kPage);
  Send("showErrorAlert", NativeJson({{"errorType", "ZPXInstallNetworkUnavailable"},
                                     {"errorTitle", ""},
                                     {"errorCode", "P206"},
                                     {"errorParam", ""},
                                     {"moreInfoLink", ""},
                                     {"showRetry", "true"},
                                     {"showContinue", "false"},
                                     {"showYes", "false"},
                                     {"appendParamsAtEnd", "false"}}));
  // With an alert up, the colour looked for is the white of its box and not the page's background.
  snapshot("error-alert", kAlertBox);
  Send("showLaunchingProductScreen", "");
  snapshot("launching", kPage);
  Send("showSurveyScreen", NativeJson({{"surveyQuestionsAlreadyFilled", "0"}}));
  snapshot("survey", kPage);
  Send("showProxyAlert", "");
  snapshot("proxy", kAlertBox);
  Send("showPathErrorAlert", NativeJson({{"alertTitle", "InstallLocationTitleGenericErr"},
                                         {"alertText", "InstallLocationFlashPathErr"},
                                         {"installLocation", "/Volumes/USB Stick/Applications"},
                                         {"showAlertIcon", "true"},
                                         {"errorParam", ""},
                                         {"incorrectLocation", "true"}}));
  snapshot("path-alert", kAlertBox);
}

}  // namespace
