// The page-message dispatcher against a workflow manager that is not
// started: what each row writes into the record, the UI action, the values
// it stores, the browser it opens, the events the fake event service gets,
// and what goes to the page.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/entry_test_support.h"
#include "core/program_hooks.h"
#include "core/view_mediator_test_support.h"
#include "services/survey_manager.h"
#include "services/uma_user_profile.h"
#include "util/json_utils.h"
#include "util/log_redaction.h"

namespace {

using core_test::BrowserRecorder;
using core_test::DispatchingMediator;
using core_test::EventService;

// Serves twice: the loop writes it into the record before each row, and it is the default
// expectation in Case. A row that names no state therefore demands that the message left the state
// alone.
constexpr int32_t kStart = WFState_WaitWelcome;

std::map<std::string, std::string> DispatchSettings() {
  auto settings = core_test::MediatorSettings();
  settings["identity.host.STG"] = "stage-identity.test";
  return settings;
}

// A world whose mediator runs the dispatcher, with a profile and a survey
// client where the rows find them.
class DispatchWorld {
 public:
  // Members are built before this body runs, so the addresses handed to the app already belong to
  // finished objects. The app gets plain pointers, and this class keeps the ownership.
  DispatchWorld() {
    world.app()->viewMediator = &view;
    world.app()->userProfile = &profile;
    world.app()->surveyManager = &survey;
  }
  // Members are destroyed in reverse order, survey and profile before world. Clearing these two
  // pointers first keeps the app from holding addresses of dead objects while world is torn down.
  ~DispatchWorld() {
    world.app()->userProfile = nullptr;
    world.app()->surveyManager = nullptr;
  }

  WorkflowManager& workflow() { return *world.workflow; }
  // Returns a snapshot by value, so it must be taken after the message is posted; an earlier one
  // does not follow later writes.
  WorkflowUIState record() { return world.workflow->uiStateSnapshot(); }
  // Runs the dispatcher directly on the calling thread. The chooser test relies on this to deliver
  // a second message from inside the first.
  void post(const std::string& message, const std::string& data) {
    view.processMessageFromView(message, data);
  }

  // Stays the first member: it must exist before the constructor points its app at the others, and
  // it outlives them.
  core_test::WorkflowWorld world{DispatchSettings()};
  DispatchingMediator view;
  UMAUserProfile profile;
  SurveyManager survey;
};

// An expected event. Only the parameters listed here are compared, so extra ones in the posted
// event go unnoticed, while the number and order of events must match exactly.
struct Event {
  std::string type;
  std::map<std::string, std::string> params;
};

// The defaults describe a message that does nothing: start state, no action, no browser, no
// events, nothing to the page. A row names only what differs, and everything left out is still
// checked. Designated initialisers must follow the order of declaration, so a new field's place
// matters to the rows.
struct Case {
  const char* what = "";
  std::string message{}, data{};
  bool child = false;  // delivered in the elevated child
  int32_t state = kStart;
  int32_t uiAction = UIAction_None;
  // Left empty, it is a claim that nothing opened, which the loop tests with a marker URL.
  std::vector<std::string> opened{};  // by the browser, in order
  std::vector<Event> events{};
  std::vector<std::string> toPage{};  // message names
  // The clearing rows start from 1 and expect the default 0. Started from 0, a message that
  // cleared the flag would look the same as one that was ignored.
  uint8_t crossBefore = 0, crossAfter = 0;
  uint8_t cancelRequested = 0;
  bool syncs = false;  // a record went to the peer
  // Further state the row writes, as text, and what it must read.
  std::function<std::string(DispatchWorld&)> probe{};
  // Compared only when probe is set; without a probe, text here has no effect.
  std::string probed{};
};

// Joins the three stored values with bars so that one comparison covers them and empty parts stay
// visible: "amy||false" is a user with an empty password and remember off, "||false" is nothing
// stored.
std::string Proxy(DispatchWorld& w) {
  std::string user, password;
  w.world.app()->getProxyCredentials(user, password);
  return user + "|" + password + "|" + (w.world.app()->getRememberProxyCredentials() ? "true" : "false");
}

std::string Environment(DispatchWorld& w) {
  return w.world.app()->config.getEnvironment() + "|" + w.profile.getHost();
}

// Begins with the bar because the environment part is empty: the loop clears the configured
// environment and puts the profile on PROD before each row.
const std::string kProd = "|https://identity.services.kiv.example";
// Expected at the end of each opened address, joined by & when the address already has a query and
// by ? otherwise: "a?b=1" becomes "a?b=1&mv=...", while "card" becomes "card?mv=...".
const std::string kTracking = "mv=product&mv2=zpxc";

// One world, one browser log and one event log serve the whole table. The loop resets the state
// that rows write and remembers how far it has read each log, so a row is judged on its own
// additions.
TEST(ViewMediatorDispatchIntegration, EachRowWritesOpensAndReportsWhatItShould) {
  DispatchWorld w;
  BrowserRecorder browser(w.world.root);
  EventService events(w.world.root);
  // Counts over the whole table, not per row. The hook adds to it and the chooser row's probe
  // reads it, both by reference.
  int chooserRuns = 0;
  core_test::ScopedProgramHooks hooks([&] {
    ProgramHooks h;
    h.browseInstallLocation = [&](std::string&, std::string&, const std::string&) {
      ++chooserRuns;
      return true;
    };
    return h;
  }());

  // Besides the plain cases, the rows pin how page data is read. Message names are case-sensitive,
  // but JSON member names are not: "URL" and "PASSWORD" are found. Numbers and booleans turn into
  // text, 3 to "3" and 2.5 to "2.5", while objects, arrays and null give an empty string. Where a
  // row's handler needs JSON and gets something else, no event, state or action follows; survey
  // answers are the exception and still move on to SubmitSurvey.
  const Case cases[] = {
      {.what = "the carousel's end", .message = "carouselLoadComplete", .data = "x",
       .events = {{"nev-carousel-load-end", {}}}},
      {.what = "override on", .message = "overrideCrossButtonState", .data = "true", .crossAfter = 1,
       .syncs = true},
      {.what = "override: capitalised clears", .message = "overrideCrossButtonState", .data = "True",
       .crossBefore = 1, .syncs = true},
      {.what = "override: empty clears", .message = "overrideCrossButtonState", .data = "",
       .crossBefore = 1, .syncs = true},
      {.what = "override: padded clears", .message = "overrideCrossButtonState", .data = "true ",
       .crossBefore = 1, .syncs = true},
      {.what = "location retry", .message = "locationRetryClicked", .uiAction = UIAction_LocationRetry},
      {.what = "a plain URL", .message = "openurl", .data = "https://site.test/a?b=1",
       .opened = {"https://site.test/a?b=1&" + kTracking}},
      {.what = "a file path with backslashes", .message = "openFileURL",
       .data = "C:\\Users\\bob\\read me.html", .opened = {"file:///C:/Users/bob/read me.html?" + kTracking}},
      {.what = "learn more", .message = "learnMoreClicked",
       .data = R"({"URL":"https://site.test/card","index":3,"cardID":"c7"})",
       .opened = {"https://site.test/card?" + kTracking},
       .events = {{"nev-carousel-button",
                   {{"nev-carousel-screen-url", "https://site.test/card"},
                    {"nev-carousel-screen-index", "3"},
                    {"nev-carousel-screen-id", "c7"}}}}},
      {.what = "learn more, not JSON", .message = "learnMoreClicked", .data = "https://site.test/card"},
      {.what = "learn more, the URL an object", .message = "learnMoreClicked",
       .data = R"({"url":{"href":"https://site.test/"},"index":[1],"cardID":null})",
       .events = {{"nev-carousel-button",
                   {{"nev-carousel-screen-url", ""},
                    {"nev-carousel-screen-index", ""},
                    {"nev-carousel-screen-id", ""}}}}},
      {.what = "privacy learn more", .message = "piiLearnMoreClicked",
       .events = {{"nev-pii-notice-learn-more", {}}}},
      {.what = "card displayed", .message = "carouselCardDisplayed", .data = R"({"index":"0","cardID":"a"})",
       .events = {{"nev-carousel-card-displayed",
                   {{"nev-carousel-screen-index", "0"}, {"nev-carousel-screen-id", "a"}}}}},
      {.what = "dot clicked", .message = "carouselDotClicked", .data = R"({"index":2.5,"cardID":true})",
       .events = {{"nev-carousel-dots",
                   {{"nev-carousel-screen-index", "2.5"}, {"nev-carousel-screen-id", "true"}}}}},
      {.what = "default content", .message = "defaultContentShown",
       .data = R"({"timeOut":"true","errorURL":"https://site.test/x"})",
       .events = {{"default-content-shown", {{"isTimeOut", "true"}, {"errorURL", "https://site.test/x"}}}}},
      {.what = "default content, not JSON", .message = "defaultContentShown", .data = "{"},
      {.what = "sign in", .message = "welcomeSignInButtonClick", .state = WFState_ShowSignIn,
       .events = {{"nev-welcome-signIn-clicked", {}}}},
      {.what = "a name that differs in case", .message = "WelcomeSignInButtonClick"},
      {.what = "sign up", .message = "welcomeSignUpButtonClick", .state = WFState_ShowSignIn,
       .events = {{"nev-welcome-signUp-clicked", {}}},
       .probe = [](DispatchWorld& d) { return std::string(d.view.createAccount ? "sign-up" : "sign-in"); },
       .probed = "sign-up"},
      {.what = "social sign-in", .message = "welcomeSocialSignInButtonClick", .data = "provider-7",
       .state = WFState_ShowSignIn, .events = {{"nev-welcome-social-signIn-clicked", {}}},
       .toPage = {"showSpinnerScreen"},
       .probe = [](DispatchWorld& d) { return d.view.getSocialProviderId(); }, .probed = "provider-7"},
      {.what = "social sign-in, no provider", .message = "welcomeSocialSignInButtonClick", .data = "",
       .state = WFState_ShowSignIn, .events = {{"nev-welcome-social-signIn-clicked", {}}},
       .toPage = {"showSpinnerScreen"},
       .probe = [](DispatchWorld& d) { return "[" + d.view.getSocialProviderId() + "]"; }, .probed = "[]"},
      {.what = "survey answers", .message = "surveyContinueButtonClicked", .data = R"({"skill":"painter"})",
       .state = WFState_SubmitSurvey, .events = {{"nev-survey-continue", {}}},
       .probe = [](DispatchWorld& d) { return d.survey.getSkill(); }, .probed = "painter"},
      {.what = "survey, no answers", .message = "surveyContinueButtonClicked", .data = "",
       .state = WFState_SubmitSurvey, .events = {{"nev-survey-continue", {}}}},
      {.what = "test page, sign in on stage", .message = "testAppContinueButtonClicked",
       .data = R"({"signInClicked":"true","environment":"STG"})", .state = WFState_ShowSignIn,
       .probe = Environment, .probed = "STG|https://stage-identity.test"},
      {.what = "test page, sign in as configured", .message = "testAppContinueButtonClicked",
       .data = R"({"signInClicked":true})", .state = WFState_ShowSignIn, .probe = Environment,
       .probed = kProd},
      {.what = "test page, no sign-in", .message = "testAppContinueButtonClicked",
       .data = R"({"signInClicked":"false","environment":"STG"})", .state = WFState_ShowMain,
       .probe = Environment, .probed = kProd},
      {.what = "test page, not JSON", .message = "testAppContinueButtonClicked", .data = "signIn",
       .probe = Environment, .probed = kProd},
      {.what = "privacy continue", .message = "piiContinueButtonClicked", .state = WFState_SavePii,
       .events = {{"nev-pii-notice-continue", {}}}},
      {.what = "cancel", .message = "cancelButtonClicked", .uiAction = UIAction_Cancel},
      {.what = "quit confirmed", .message = "quitConfirmationYesClicked", .uiAction = UIAction_QuitConfirmed,
       .cancelRequested = 1},
      {.what = "quit declined", .message = "quitConfirmationNoClicked", .uiAction = UIAction_QuitDeclined},
      {.what = "retry", .message = "retryClicked", .uiAction = UIAction_Retry},
      {.what = "proxy login", .message = "proxyAlertLoginButtonClicked",
       .data = R"({"userName":"DOM\\bob","password":"pa\"ss","rememberMe":"true"})",
       .uiAction = UIAction_ProxyLogin, .probe = Proxy, .probed = "DOM\\bob|pa\"ss|true"},
      {.what = "proxy login, remember as a boolean", .message = "proxyAlertLoginButtonClicked",
       .data = R"({"username":"amy","PASSWORD":"pw","rememberMe":true})", .uiAction = UIAction_ProxyLogin,
       .probe = Proxy, .probed = "amy|pw|true"},
      {.what = "proxy login, remember an object", .message = "proxyAlertLoginButtonClicked",
       .data = R"({"userName":"amy","password":"","rememberMe":{"v":true}})",
       .uiAction = UIAction_ProxyLogin, .probe = Proxy, .probed = "amy||false"},
      {.what = "proxy login, not JSON", .message = "proxyAlertLoginButtonClicked", .data = "amy:pw",
       .probe = Proxy, .probed = "||false"},
      {.what = "an unknown name", .message = "documentReady", .data = "{}"},
      // The child opens no browser and shows no chooser.
      {.what = "child: a plain URL", .message = "openurl", .data = "https://site.test/", .child = true},
      {.what = "child: a file", .message = "openFileURL", .data = "etc/passwd", .child = true},
      {.what = "child: learn more", .message = "learnMoreClicked",
       .data = R"({"url":"https://site.test/","index":"1","cardID":"c"})", .child = true},
      {.what = "child: carousel URL", .message = "openUrlInBrowser", .data = R"({"url":"https://s.test/"})",
       .child = true},
      {.what = "child: search", .message = "searchFolioInBrowser", .data = R"({"searchQuery":"a"})",
       .child = true},
      {.what = "child: the SMS request", .message = "sendSMS", .data = R"({"phoneNumber":"5","mobileApp":"x"})",
       .child = true},
      {.what = "child: the chooser", .message = "locationChangeClicked",
       .data = R"({"alertTitle":"t","alertText":"x"})", .child = true,
       .probe = [&](DispatchWorld& d) {
         // Zero is right although the count spans all rows, because no other row sends
         // locationChangeClicked. A new row that runs the chooser earlier in the table would
         // change this expectation.
         return std::to_string(chooserRuns) + "|" + d.workflow().getInstallLocation();
       },
       .probed = "0|/Applications/Start"},
      {.what = "child: retry still counts", .message = "retryClicked", .child = true,
       .uiAction = UIAction_Retry},
  };

  // How many posted events and browser lines earlier rows account for. Both logs only grow, so
  // each row's share starts at these offsets.
  size_t seenEvents = 0;
  size_t seenLines = 0;
  int marker = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both role arguments take the same flag, so a row runs either as the elevated child or with
    // neither role. It is set for each row because the previous one may have differed.
    w.world.setRole(c.child, c.child);
    // Undoes what the last row wrote; without it, the ShowSignIn left by a sign-in row would fail
    // the next row that expects no change.
    w.workflow().updateUiState([&](WorkflowUIState& s) {
      s.state = kStart;
      s.uiAction = UIAction_None;
      s.crossButtonOverride = c.crossBefore;
      s.cancelRequested = 0;
    });
    // Sent before the packets are counted, so the record that carries this setup is not taken for
    // one the message caused.
    w.workflow().syncUiStateToPeer();
    w.workflow().setInstallLocation("/Applications/Start");
    w.world.app()->config.setEnvironment("");
    // The profile keeps its own environment, so clearing the configured one is not enough: after
    // the stage row, the next probe would still read the stage host.
    w.profile.setEnvironment("PROD");
    w.world.app()->setProxyCredentials("", "", false);
    const size_t packets = w.world.gateway.packets(CB_PktID_UIState).size();
    // Drops what the page was sent before this row, so that names() can be compared whole with
    // toPage.
    w.view.clear();

    w.post(c.message, c.data);

    const WorkflowUIState after = w.record();
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.uiAction, c.uiAction);
    EXPECT_EQ(after.crossButtonOverride, c.crossAfter);
    EXPECT_EQ(after.cancelRequested, c.cancelRequested);
    auto records = w.world.gateway.records();
    // Compared in both directions: a row without syncs fails if even one record goes out. More
    // than one record for a syncing row is accepted.
    EXPECT_EQ(records.size() > packets, c.syncs);
    // A failed EXPECT does not stop the test, so the list may still be empty here, and back() on
    // an empty vector is undefined.
    if (c.syncs && !records.empty()) {
      // The flag must be written before the record is sent. For "true " the flag goes from 1 to 0,
      // and the peer must be told 0, not the old 1.
      EXPECT_EQ(records.back().crossButtonOverride, c.crossAfter);
    }
    EXPECT_EQ(w.view.names(), c.toPage);
    // Calling an empty std::function throws, so rows without a probe skip this.
    if (c.probe) {
      EXPECT_EQ(c.probe(w), c.probed);
    }

    std::vector<std::string> lines;
    // An absence cannot be waited for. A marker URL is put through the browser instead, and it
    // must be the only new line; anything the message had opened would stand beside it.
    if (c.opened.empty()) {
      // Numbered so that each marker is new and cannot be confused with one left by an earlier
      // row.
      const std::string settled = "https://marker.test/" + std::to_string(++marker);
      browser.Settle(settled);
      lines = browser.Lines();
      EXPECT_EQ(std::vector<std::string>(lines.begin() + seenLines, lines.end()),
                std::vector<std::string>{settled});
    } else {
      // Waits for a total, not for a row's share: with 4 lines seen and one URL expected, it waits
      // for 5. The comparison of the whole tail then also catches surplus lines that have arrived.
      lines = browser.WaitFor(seenLines + c.opened.size());
      EXPECT_EQ(std::vector<std::string>(lines.begin() + seenLines, lines.end()), c.opened);
    }
    // Includes the marker line, which the next row must skip too.
    seenLines = lines.size();

    auto posted = events.Flushed();
    // Both asserts must stop the test. The sizes are unsigned, so a shorter list would make the
    // subtraction wrap to a huge number, and the loop below indexes posted without further checks.
    ASSERT_GE(posted.size(), seenEvents);
    ASSERT_EQ(posted.size() - seenEvents, c.events.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
      const tlm_test::PostedEvent& e = posted[seenEvents + i];
      EXPECT_EQ(e.code, "ZPXC_SERVICE");
      EXPECT_EQ(e.Param("eventType"), c.events[i].type);
      // Walks the expected parameters only; see Event for what this lets pass.
      for (const auto& [name, value] : c.events[i].params) EXPECT_EQ(e.Param(name), value) << name;
    }
    seenEvents = posted.size();
  }
}

// The trace line of each message: page data passes through the log's
// redaction, and the proxy dialog's password never reaches it.
TEST(ViewMediatorDispatchTest, TheTraceLineCarriesNoPasswordOrToken) {
  // The secret is the same word in the rows that carry one, so a single search over the log covers
  // the password in its various shapes and the URL token.
  DispatchWorld w;
  const struct {
    const char* what;
    // The exact line expected. For proxy data the password member is gone and the rest is written
    // anew in sorted order, rememberMe before userName. Data that is not an object leaves nothing
    // after "data:". The row with %s%n%d must come out literally, which shows that page data is
    // not used as a format string.
    std::string message, data, line;
  } cases[] = {
      {"proxy login", "proxyAlertLoginButtonClicked",
       R"({"userName":"bob","password":"hunter2","rememberMe":true})",
       R"(Processing message from view: proxyAlertLoginButtonClicked data:{"rememberMe":true,"userName":"bob"})"},
      {"password in capitals", "proxyAlertLoginButtonClicked", R"({"PassWord":"hunter2","userName":"bob"})",
       R"(Processing message from view: proxyAlertLoginButtonClicked data:{"userName":"bob"})"},
      {"proxy data not an object", "proxyAlertLoginButtonClicked", "bob:hunter2",
       "Processing message from view: proxyAlertLoginButtonClicked data:"},
      {"proxy data an array", "proxyAlertLoginButtonClicked", R"(["bob","hunter2"])",
       "Processing message from view: proxyAlertLoginButtonClicked data:"},
      {"a URL with a token", "openurl", "https://site.test/p?access_token=hunter2&x=1",
       "Processing message from view: openurl data:" +
           TeskUtils::RedactForLog("https://site.test/p?access_token=hunter2&x=1")},
      {"a format in the data", "retryClicked", "%s%n%d", "Processing message from view: retryClicked data:%s%n%d"},
  };
  for (const auto& c : cases) {
    // The world is shared by the rows, so the count before posting is also the index of the first
    // line this message adds. Later lines from the same module are allowed.
    const size_t before = w.world.context.Messages(10, "ViewMediatorBase").size();
    w.post(c.message, c.data);
    auto lines = w.world.context.Messages(10, "ViewMediatorBase");
    // Stops the test when no line was added, since lines[before] would then be past the end.
    ASSERT_GT(lines.size(), before) << c.what;
    EXPECT_EQ(lines[before], c.line) << c.what;
    // Searches the messages of the whole log, not just the mediator's, since a handler further on
    // could print the secret as well.
    for (const auto& line : w.world.context.log->Messages()) {
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << c.what << ": " << line;
    }
  }
}

// The install-location chooser behind a recording hook: what it was given,
// whether the locks were free while it ran, and what it answers.
class ChooserRecorder {
 public:
  explicit ChooserRecorder(DispatchWorld& w) : w_(w) {}

  // Notes the path before overwriting it, so calls holds what the dispatcher passed in, such as
  // "/Applications/Start|Choose". With an empty answerPath the path stays untouched, which is how
  // a cancelled chooser is played.
  bool run(std::string& path, std::string& errorNumber, const std::string& title) {
    calls.push_back(path + "|" + title);
    locksFree = LocksFree();
    if (!answerPath.empty()) path = answerPath;
    errorNumber = answerNumber;
    return answer;
  }
  // Asks for both locks from another thread; a held lock keeps it waiting.
  bool LocksFree() {
    // The future is stored, not kept local, because the destructor of a future from std::async
    // blocks until its task ends. With a lock held by the dispatcher, a local one would hang here
    // for good; stored, it lets this call return false and the lock be released later. Another
    // thread is needed because a recursive lock would be granted again to its holder.
    waits_.push_back(std::async(std::launch::async, [this] {
      std::string user, password;
      w_.world.app()->getProxyCredentials(user, password);
      return w_.workflow().getState();
    }));
    // A held lock costs ten seconds and then reads as false; with free locks the answer comes as
    // soon as the task is done.
    return waits_.back().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  bool answer = true;
  std::string answerPath, answerNumber = "0";
  std::vector<std::string> calls;
  // Starts false, so a chooser that is not run also fails the check.
  bool locksFree = false;

 private:
  // The recorder must be declared after its world: it is then destroyed first, and its waiting
  // tasks finish while the world they read still exists.
  DispatchWorld& w_;
  std::vector<std::future<int32_t>> waits_;  // joined at the end, after any lock is released
};

// The whole text is compared, so member order and the final line feed count. The values go in
// unescaped: pass only text without quotes or backslashes. The two flags are the strings "true"
// and "false", not JSON booleans.
std::string PathAlert(const std::string& title, const std::string& text, const std::string& location,
                      bool incorrect) {
  return "{\"alertText\":\"" + text + "\",\"alertTitle\":\"" + title + "\",\"errorParam\":\"\"," +
         "\"incorrectLocation\":\"" + (incorrect ? "true" : "false") + "\",\"installLocation\":\"" + location +
         "\",\"showAlertIcon\":\"true\"}\n";
}

// Each case builds its own world, so nothing has to be reset between them.
TEST(ViewMediatorDispatchTest, ChangingTheLocationRunsTheChooserThenShowsTheAlertAgain) {
  const std::string page = R"({"alertTitle":"Where","alertText":"Pick a folder"})";
  // An accepted or cancelled choice repeats the page's own title and text with the current
  // location. A rejected one takes its strings from the error number, 3 or 6 here, which is why
  // "not json" still leads to an alert. The rejected path is stored all the same, and the alert
  // marks it as incorrect. Only an accepted choice with unreadable data ends without an alert and
  // without a pending action.
  const struct {
    const char* what;
    bool hook;
    bool answer;
    std::string answerPath, answerNumber, data;
    std::string location;  // afterwards
    std::vector<std::string> alerts;
    int32_t uiAction;
  } cases[] = {
      {"accepted", true, true, "/Users/bob/Apps", "0", page, "/Users/bob/Apps",
       {PathAlert("Where", "Pick a folder", "/Users/bob/Apps", false)}, UIAction_AlertPending},
      {"rejected: the error's strings, the data unread", true, false, "/Volumes/Stick", "3", "not json",
       "/Volumes/Stick",
       {PathAlert("InstallLocationTitleGenericErr", "InstallLocationFlashPathErr", "/Volumes/Stick", true)},
       UIAction_AlertPending},
      {"rejected: locked", true, false, "/Locked", "6", page, "/Locked",
       {PathAlert("InstallLocationTitleLockedPathErr", "InstallLocationLockedPathErr", "/Locked", true)},
       UIAction_AlertPending},
      {"cancelled", true, true, "", "0", page, "/Applications/Start",
       {PathAlert("Where", "Pick a folder", "/Applications/Start", false)}, UIAction_AlertPending},
      {"no chooser: as cancelled", false, true, "", "", page, "/Applications/Start",
       {PathAlert("Where", "Pick a folder", "/Applications/Start", false)}, UIAction_AlertPending},
      {"accepted, data not JSON: the location stays, no alert", true, true, "/Users/bob/Apps", "0", "{]",
       "/Users/bob/Apps", {}, UIAction_None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DispatchWorld w;
    // Gives the chooser's title a text of its own, to show that it is looked up and not passed as
    // the key. The error strings get no entry, and the expected alerts carry their keys.
    w.view.strings["Select"] = "Choose";
    w.workflow().setInstallLocation("/Applications/Start");
    ChooserRecorder chooser(w);
    chooser.answer = c.answer;
    chooser.answerPath = c.answerPath;
    chooser.answerNumber = c.answerNumber;
    // Collects over all sends: one held lock keeps it false, and the && then skips further probes
    // and their ten-second waits. If nothing is sent it stays true, as in the last case.
    bool sendFree = true;
    w.view.onSend = [&](const std::string&, const std::string&) { sendFree = sendFree && chooser.LocksFree(); };
    ProgramHooks hooks;
    // Without this the hook stays an empty function, and the dispatcher has to handle that like a
    // cancelled chooser.
    if (c.hook) {
      hooks.browseInstallLocation = [&](std::string& path, std::string& number, const std::string& title) {
        return chooser.run(path, number, title);
      };
    }
    // Declared after the recorder that the hook refers to, so it goes out of scope first.
    core_test::ScopedProgramHooks scoped(std::move(hooks));

    w.post("locationChangeClicked", c.data);

    if (c.hook) {
      // Comparing the whole list also proves that the chooser ran exactly once.
      EXPECT_EQ(chooser.calls, std::vector<std::string>{"/Applications/Start|Choose"});
      EXPECT_TRUE(chooser.locksFree) << "no lock is held across the chooser";
    }
    EXPECT_TRUE(sendFree) << "no lock is held across the page's message";
    EXPECT_EQ(w.workflow().getInstallLocation(), c.location);
    EXPECT_EQ(w.view.dataOf("showPathErrorAlert"), c.alerts);
    EXPECT_EQ(w.record().uiAction, c.uiAction);
  }
}

// The chooser's loop delivers page messages while it is open: a second
// click then is ignored, and the first one's answer stands.
TEST(ViewMediatorDispatchTest, AClickWhileTheChooserIsOpenIsIgnored) {
  // Plays a click that arrives while the first is still being handled, on the same thread and
  // inside the hook.
  DispatchWorld w;
  w.workflow().setInstallLocation("/Applications/Start");
  int runs = 0;
  ProgramHooks hooks;
  hooks.browseInstallLocation = [&](std::string& path, std::string& number, const std::string&) {
    ++runs;
    // Posted before the answer is written. If this click were let through, it would run the hook
    // again, which would post again, without end.
    w.post("locationChangeClicked", R"({"alertTitle":"again","alertText":"x"})");
    path = "/Users/bob/Apps";
    number = "0";
    return true;
  };
  core_test::ScopedProgramHooks scoped(std::move(hooks));
  w.post("locationChangeClicked", R"({"alertTitle":"Where","alertText":"Pick a folder"})");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(w.workflow().getInstallLocation(), "/Users/bob/Apps");
  // Exactly one alert, with the first click's title: the nested click's "again" must not appear,
  // either beside it or in its place.
  EXPECT_EQ(w.view.dataOf("showPathErrorAlert"),
            std::vector<std::string>{PathAlert("Where", "Pick a folder", "/Users/bob/Apps", false)});
  // Closed again: the next click opens it.
  w.post("locationChangeClicked", R"({"alertTitle":"Where","alertText":"Pick a folder"})");
  // The second outer click posts a nested one too, and that is ignored again, so the count rises
  // by one and not by two.
  EXPECT_EQ(runs, 2);
}

}  // namespace
