/*
 * Checks the sign-in URL rules on their own, then the same rules through live web views. The
 * SignInViewsTest cases feed tables of URLs to the pure functions. The SignInViewsGui cases build
 * a SignInWorld, which joins the application to fake services, runs the GTK loop on the test's
 * thread and the test's steps on a driver thread. A step picks the redirect base with UseBase(),
 * serves a scenario made from Pages(), calls SignIn() and waits for state, screen, messages or log
 * lines. UseBase() must come before Pages(), whose redirects have the base written into them.
 */
#include "ui/sign_in_views.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/application_context.h"
#include "core/base/context_factories.h"
#include "core/base/context_test_support.h"
#include "core/entry_test_support.h"
#include "core/view_mediator_test_support.h"
#include "core/workflow_manager.h"
#include "core/workflow_test_support.h"
#include "services/tlm_wrapper.h"
#include "services/uma_user_profile.h"
#include "testing/fake_journal.h"
#include "testing/fake_services.h"
#include "testing/identity_scenario.h"
#include "testing/temp_root.h"
#include "testing/test_bundle.h"
#include "ui/app_controller.h"
#include "ui/gui_test_support.h"
#include "ui/html_view.h"
#include "ui/main_thread.h"
#include "ui/view_mediator_ui.h"

namespace {

using sign_in::LoadRoute;
using sign_in::Type3Route;

const std::string kBase = "https://signin.test/";

// Gives failed expectations a readable route instead of a number. The "?" is reached only by a
// value outside the enumeration.
const char* Name(LoadRoute route) {
  switch (route) {
    case LoadRoute::kIgnoredInError: return "ignored in error";
    case LoadRoute::kType3: return "type3";
    case LoadRoute::kDelegationStart: return "delegation start";
    case LoadRoute::kDelegationEnd: return "delegation end";
    case LoadRoute::kDelegationError: return "delegation error";
    case LoadRoute::kDeviceToken: return "device token";
    case LoadRoute::kSignInPage: return "sign-in page";
    case LoadRoute::kNotHandled: return "not handled";
  }
  return "?";
}

// Each row is one URL with the two flags and the expected route. The rows cover every route, the
// same redirect loaded and failed, and near misses such as "type3/x?redirect_uri=", which lacks
// the "?" right after "type3" and so is no redirect.
TEST(SignInViewsTest, LoadsOfTheSignInViewFollowTheRulesInOrder) {
  struct Row {
    std::string url;
    bool inError, isError;
    LoadRoute route;
    // `value` stands for the device token on the token route and for `url` on the others;
    // `external` is filled in only by the delegation-start row that carries both pages.
    std::string value, external = "";
  };
  // The encoded "?", "=" and "&" matter: they show that the value is decoded after the query has
  // been split, since an earlier decoding would cut it at "a=1".
  const std::string enc = "https%3A%2F%2Fidp.test%2Fpage%3Fa%3D1%26b%3D2";
  const std::string dec = "https://idp.test/page?a=1&b=2";
  const std::vector<Row> rows = {
      // The device token, with and without what follows it, loaded or failed.
      {kBase + "?device_token=tok123&state=x", false, false, LoadRoute::kDeviceToken, "tok123"},
      {kBase + "?device_token=tok123", false, true, LoadRoute::kDeviceToken, "tok123"},
      // No value where one is needed: no redirect, whether loaded or failed.
      {kBase + "?device_token=", false, false, LoadRoute::kNotHandled, ""},
      {kBase + "?device_token=&x=1", false, true, LoadRoute::kNotHandled, ""},
      {kBase, false, true, LoadRoute::kNotHandled, ""},
      {kBase + "?error=access_denied", false, true, LoadRoute::kNotHandled, ""},
      {kBase + "static/logo-of-the-service.png", false, true, LoadRoute::kNotHandled, ""},
      {kBase + "static/logo-of-the-service.png", false, false, LoadRoute::kNotHandled, ""},
      {kBase + "type3", false, false, LoadRoute::kNotHandled, ""},
      {kBase + "type3/x?redirect_uri=" + enc, false, false, LoadRoute::kNotHandled, ""},
      {kBase + "type3?redirect_uri=", false, true, LoadRoute::kNotHandled, ""},
      {kBase + "type3?redirect_uri=%FF", false, true, LoadRoute::kNotHandled, ""},
      // The second window's page is everything after the key, decoded.
      {kBase + "type3?redirect_uri=" + enc, false, false, LoadRoute::kType3, dec},
      {kBase + "type3?redirect_uri=" + enc + "&more=1", false, true, LoadRoute::kType3, dec + "&more=1"},
      // Delegation: the query's values, decoded; absent ones are empty.
      {kBase + "delegation_start?internal_url=" + enc + "&external_url=https%3A%2F%2Fext.test%2F", false, true,
       LoadRoute::kDelegationStart, dec, "https://ext.test/"},
      {kBase + "delegation_start", false, false, LoadRoute::kDelegationStart, "", ""},
      {kBase + "delegation_start?internal_url=%C3%28", false, false, LoadRoute::kDelegationStart, "", ""},
      {kBase + "delegation_end?internal_url=" + enc, false, false, LoadRoute::kDelegationEnd, dec},
      {kBase + "delegation_end", false, true, LoadRoute::kDelegationEnd, ""},
      {kBase + "delegation_error?reason=x", false, true, LoadRoute::kDelegationError, ""},
      // Any other page: the sign-in page when it loaded, nothing when it failed.
      {"https://ims.test/sign-in?redirect_uri=" + kBase, false, false, LoadRoute::kSignInPage, ""},
      {"https://ims.test/sign-in", false, true, LoadRoute::kNotHandled, ""},
      {"https://signin.test.other/?device_token=tok", false, false, LoadRoute::kSignInPage, ""},
      {"http://signin.test/?device_token=tok", false, true, LoadRoute::kNotHandled, ""},
      {"", false, false, LoadRoute::kSignInPage, ""},
      // A view in error ignores everything, redirects included.
      {kBase + "?device_token=tok123", true, false, LoadRoute::kIgnoredInError, ""},
      {"https://ims.test/sign-in", true, false, LoadRoute::kIgnoredInError, ""},
  };
  for (const Row& row : rows) {
    sign_in::LoadDecision d = sign_in::DecideSignInLoad(row.url, kBase, row.inError, row.isError);
    // Names the URL and both flags, because several rows differ from a neighbour only in whether
    // the load failed.
    const std::string where = row.url + (row.isError ? " (failed)" : " (loaded)") + (row.inError ? " in error" : "");
    EXPECT_STREQ(Name(d.route), Name(row.route)) << where;
    // Chosen by the expected route, not by the returned one, so a wrong route also shows up as a
    // missing value.
    const std::string& value = row.route == LoadRoute::kDeviceToken ? d.deviceToken : d.url;
    if (row.route != LoadRoute::kNotHandled) {
      EXPECT_EQ(value, row.value) << where;
    }
    EXPECT_EQ(d.externalUrl, row.external) << where;
    // Checks that a token does not leak into another route's answer, for instance when the view is
    // in error and the URL carries one.
    if (row.route != LoadRoute::kDeviceToken) {
      EXPECT_EQ(d.deviceToken, "") << where;
    }
  }
}

// The second window follows fewer rules: a "type3" redirect means nothing there, and a URL at the
// base without a token is not handled instead of showing the window.
TEST(SignInViewsTest, LoadsOfTheSecondWindow) {
  struct Row {
    std::string url;
    bool inError;
    Type3Route route;
    std::string token;
  };
  const std::vector<Row> rows = {
      {"https://idp.test/login", false, Type3Route::kShowWindow, ""},
      {kBase + "?device_token=t-3&x=1", false, Type3Route::kDeviceToken, "t-3"},
      {kBase + "?device_token=t-3", false, Type3Route::kDeviceToken, "t-3"},
      {kBase + "?error=denied", false, Type3Route::kNotHandled, ""},
      {kBase + "type3?redirect_uri=x", false, Type3Route::kNotHandled, ""},
      {kBase + "?device_token=t-3", true, Type3Route::kIgnoredInError, ""},
  };
  for (const Row& row : rows) {
    sign_in::Type3Decision d = sign_in::DecideType3Load(row.url, kBase, row.inError);
    // Compared as numbers, since Name() covers only the sign-in view's routes.
    EXPECT_EQ(static_cast<int>(d.route), static_cast<int>(row.route)) << row.url;
    EXPECT_EQ(d.deviceToken, row.token) << row.url;
  }
}

// Covers both ways a token is kept out: the cut at the first "?" when the key "?device_token="
// occurs, even in second place, and the masking of single values when it does not. The last row
// shows that a harmless query is logged unchanged.
TEST(SignInViewsTest, LoggedUrlsCarryNoToken) {
  struct Row {
    std::string url, logged;
  };
  const std::vector<Row> rows = {
      {kBase + "?device_token=secret-tok&state=x", kBase},
      {"https://ims.test/x?a=1?device_token=secret-tok", "https://ims.test/x"},
      {"https://ims.test/page?next=1&device_token=secret-tok", "https://ims.test/page?next=1&device_token=[redacted]"},
      {"https://ims.test/page?access_token=secret-tok#top", "https://ims.test/page?access_token=[redacted]#top"},
      {"https://ims.test/sign-in?locale=en_US", "https://ims.test/sign-in?locale=en_US"},
  };
  for (const Row& row : rows) EXPECT_EQ(sign_in::LoggableUrl(row.url), row.logged) << row.url;
}

// Type 1 is the one that maps to 212; 2 and 0 stand for the others and give 206. The file rows
// repeat types 1 and 2 to show that the address outweighs the type.
TEST(SignInViewsTest, FailuresBecomeAlertsByTheirType) {
  EXPECT_EQ(sign_in::LoadFailureErrorCode(1), 212);
  EXPECT_EQ(sign_in::LoadFailureErrorCode(2), 206);
  EXPECT_EQ(sign_in::LoadFailureErrorCode(0), 206);
  using sign_in::MainPageFailure;
  EXPECT_EQ(sign_in::DecideMainPageFailure(1, "https://content.test/p"), MainPageFailure::kProxyAlert);
  EXPECT_EQ(sign_in::DecideMainPageFailure(2, "https://content.test/p"), MainPageFailure::kDefaultContent);
  EXPECT_EQ(sign_in::DecideMainPageFailure(1, "file:///bundle/main.html"), MainPageFailure::kLogOnly);
  EXPECT_EQ(sign_in::DecideMainPageFailure(2, "file:///bundle/main.html"), MainPageFailure::kLogOnly);
}

// ---------------------------------------------------------------------------
// The sign-in views under Xvfb: the application with the installer's own
// windows and dictionary, a page that keeps what native code sent it, the
// fake identity service on the fake's https listener, and the sign-in
// redirect base either on a closed port (the redirects fail to load) or on
// that listener (they load). The workflow thread runs but takes no step, so
// the states are what the sign-in views set; the driver thread asks for the
// sign-in page as the workflow's step does.

using core_test::WaitFor;
using testing_support::FakeServices;
using testing_support::IdentityScenario;

// Keeps "name|data" of every message from native code; ready at once.
constexpr char kMainPage[] = R"P(<!doctype html><html><body style="margin:0;background:#2a7f62"><script>
var received = [];
function messageFromNative(name, data) { received.push(name + "|" + data); }
function count(name) { return received.filter(function (m) { return m.split("|")[0] == name; }).length; }
JSObject.messageFromHtml("documentReady", "");
</script></body></html>)P";

constexpr char kConfig[] = "<config><productName>Photo Pro</productName><sapCode>TEST</sapCode></config>";

// The identity service's sign-in page, with an image of its own below the
// redirect base (a sub-resource there is no redirect).
std::string SignInHtml(const std::string& base) {
  // The image lies below the redirect base, so each time the page is shown the view also reports a
  // URL there that carries no token. The tests wait for its log line and then check that neither
  // state nor error has changed.
  return "<!doctype html><html><body style=\"margin:0;font-family:sans-serif;background:#f4f4f4\">"
         "<div style=\"margin:40px auto;width:320px;padding:24px;background:#fff;border:1px solid #ccc\">"
         "<h2 style=\"color:#333\">Sign in</h2><p style=\"color:#666\">Email address</p>"
         "<input style=\"width:100%\" value=\"user@kiv.test\"><p><button>Continue</button></p>"
         "<img alt=\"\" src=\"" + base + "static/logo-of-the-service.png\" width=\"1\" height=\"1\"></div></body></html>";
}

// Runs f through ui::MainThread::Call for steps on the driver thread, which must not touch GTK
// itself. The callers capture locals by reference and read them straight afterwards, so they count
// on the call having finished. They also give those locals a pessimistic start value, as most do
// not look at the result.
template <class F>
bool OnMain(F f) {
  return ui::MainThread::Call(f);
}

// Owns everything a GUI test needs: settings, bundle, fake services, a recorder for opened browser
// pages and the application context. Run() drives the application; the small query methods let the
// steps look at the workflow, the windows, the main page, the log and the fake service's requests.
class SignInWorld {
 public:
  // The settings start with the journal at /dev/null, because the real path lies in root_'s own
  // folder and is known only once root_ exists. Settings, bundle and factories must all be in
  // place before init(), which builds the application's objects from them.
  SignInWorld()
      : root_(core_test::WorkflowSettings({{"fake.tester.journal", "/dev/null"}})),
        bundle_(root_),
        services_(root_.dir() + "/services"),
        browser_(root_),
        closedPort_(ui_test::ClosedPort()) {
    journal_ = root_.dir() + "/tester.jsonl";
    root_.Set("fake.tester.journal", journal_);
    IdentityScenario::UseFakeServices(root_, services_);
    const std::string resources = KIV_BUNDLE_RESOURCES;
    bundle_.Add("main.ui", testing_support::ReadFile(resources + "/main.ui"));
    bundle_.Add("Dictionary/en_US.json", testing_support::ReadFile(resources + "/Dictionary/en_US.json"));
    bundle_.Add("main.html", kMainPage);
    bundle_.Add("config.xml", kConfig);
    const std::string folder = root_.Path("/Library/Application Support/Zentu");
    std::filesystem::create_directories(folder);
    // Puts the tester library into the application support folder below the temporary root. Its
    // journal of registerHTMLView calls is how View() and Registrations() learn about the views.
    std::filesystem::copy_file(KIV_FAKE_HTML_VIEW_TESTER, folder + "/HTMLViewTester.dylib");

    // Starts without a TLMWrapper left over from an earlier test in the same process.
    TLMWrapper::resetForTesting();
    ContextFactories factories;
    factories.userProfile.make = [] { return new UMAUserProfile; };
    factories.userProfile.destroy = [](UMAUserProfile* profile) { delete profile; };
    // Captures `this` because the recording operations are bound to the workflow at the moment it
    // is made. They are kept in ops_, which the destructor releases only after the context has
    // gone.
    factories.workflowManager.make = [this] {
      auto* workflow = new WorkflowManager;
      ops_ = std::make_unique<core_test::RecordingOperations>(*workflow);
      ops_->setResult("handleCurrentUIAction", false);  // no step runs
      return workflow;
    };
    factories.workflowManager.destroy = [](WorkflowManager* workflow) { delete workflow; };
    // Builds the real mediator, which is the code under test, so the views and callbacks are the
    // production ones.
    factories.makeViewMediator = [](bool, int argc, const char* const* argv) -> ViewMediatorBase* {
      return new ViewMediatorUI(argc, argv);
    };
    factories.destroyViewMediator = [](ViewMediatorBase* mediator) { delete mediator; };
    factories.releaseAnalytics = [] { TLMWrapper::releaseInstance(); };
    factories_ = std::make_unique<core_test::ScopedContextFactories>(std::move(factories));
    context_ = std::make_unique<core_test::ContextWithLog>();
    const char* argv[] = {"Install", "--locale=en_US"};
    context_->context->init(2, argv);
    context_->context->initMessageGateway(2, argv);
    // Gives null if the context holds another kind of mediator or none; Run() asserts on it before
    // any step uses it.
    mediator_ = dynamic_cast<ViewMediatorUI*>(context_->context->viewMediator);
  }
  // The order matters: destroying the context deletes the workflow through the installed
  // factories, so the factories and the operations bound to that workflow must outlive it.
  ~SignInWorld() {
    ApplicationContext::destroy();
    ops_.reset();
    factories_.reset();
  }

  // Runs the application on this thread and `steps` on a driver thread;
  // the loop ends once they are done.
  void Run(const std::function<void()>& steps) {
    // The assertion returns from Run() only, so a caller carries on after it with no steps run and
    // no log lines kept.
    ASSERT_NE(mediator_, nullptr);
    std::atomic<bool> ended{false};
    std::thread driver([&] {
      // The steps wait until the sign-in view has been registered and the workflow has reached
      // WFState_DecideSignIn; before that, View("uma") would give null and start-up could still
      // overwrite the states that the steps set.
      if (WaitFor([&] { return View("uma") != nullptr && workflow()->getState() == WFState_DecideSignIn; })) {
        steps();
      } else {
        ADD_FAILURE() << "the application did not start";
      }
      // Copied while the application is still running, so that a test can search the lines after
      // Run() has returned.
      logLines_ = context_->log->Messages();
      // Posted to the main thread, since the loop belongs to it. If the steps ended without this
      // call, runApplicationMain() would not return.
      ui::MainThread::Post([] { gtk_main_quit(); });
      // Keeps the driver alive until the loop has really ended, so a loop that ignores the quit is
      // reported as a failure here.
      EXPECT_TRUE(WaitFor([&] { return ended.load(); }));
    });
    runApplicationMain();
    ended = true;
    driver.join();
  }

  // The sign-in redirect base on the fake's listener (redirects load) or
  // on a closed port (they fail). On the listener it is named "localhost",
  // so the identity pages (127.0.0.1) do not lie below it.
  void UseBase(bool loads) {
    root_.Set("identity.redirect_host", loads ? "localhost:" + std::to_string(services_.Port("https"))
                                              : "127.0.0.1:" + std::to_string(closedPort_));
  }
  std::string Base() const { return UMAUserProfile::getSignInRedirectBase(); }
  std::string Fake() const { return services_.Url("https"); }
  int ClosedPortNumber() const { return closedPort_; }

  // The identity service's pages and the redirect pages for the base in use.
  IdentityScenario Pages() const {
    // Read once per call and copied into the redirects, so a scenario made before UseBase() would
    // still point at the earlier base.
    const std::string base = Base(), fake = Fake();
    IdentityScenario s;
    // The pages up to "/delegation_error" answer the redirects when the base is on the listener;
    // with the closed port they are not reached. The rest are ordinary pages and the addresses
    // that send a view to each kind of redirect. Tests add to this scenario or replace the
    // authorize path in it.
    s.SignInPage(SignInHtml(base))
        .Page("/", "<html><body>signed in</body></html>")
        .Page("/type3", "<html><body>type3</body></html>")
        .Page("/delegation_start", "<html><body>start</body></html>")
        .Page("/delegation_end", "<html><body>end</body></html>")
        .Page("/delegation_error", "<html><body>error</body></html>")
        .Page("/type3/page", "<html><body style='background:#fff'><h3>Provider sign-in</h3></body></html>")
        .Page("/provider/page", "<html><body>provider</body></html>")
        .Page("/provider/inner", "<html><body>provider inner</body></html>")
        .Page("/after/provider", "<html><body>after provider</body></html>")
        .DeviceTokenRedirect("/login/done", base, "TokDoneABCDEF123", "&state=kiv")
        .Type3Redirect("/login/type3", base, fake + "/type3/page?flow=a")
        .DeviceTokenRedirect("/type3/done", base, "TokType3QWERTY987")
        .DelegationStartRedirect("/social/delegate", base, fake + "/provider/inner", "https://ext.test/open?a=1")
        .DelegationEndRedirect("/social/end", base, fake + "/after/provider")
        .DelegationEndRedirect("/social/end-empty", base)
        .DelegationErrorRedirect("/social/error", base);
    return s;
  }
  void Serve(const IdentityScenario& scenario) const { services_.SetScenario(scenario.Dump()); }

  // The workflow's sign-in step, as its thread runs it.
  void SignIn() {
    // Moves the state away from what the previous round left behind. Otherwise a wait for
    // WFState_SignedIn could succeed at once on the old value, before the new page had loaded.
    workflow()->setState(WFState_WaitSignIn);
    mediator_->showSignInPage();
  }

  WorkflowManager* workflow() const { return context_->context->workflowManager; }
  UMAUserProfile* profile() const { return context_->context->userProfile; }
  ViewMediatorUI* mediator() const { return mediator_; }
  int32_t State() const { return workflow()->getState(); }
  int32_t Screen() const { return workflow()->uiStateSnapshot().screen; }
  int32_t ErrorCode() const { return workflow()->uiStateSnapshot().errorCode; }

  // The address the tester was given for the view of that name.
  HtmlView* View(const std::string& name) const {
    // Reads the whole journal and lets the last match win, because the second window registers its
    // view anew on each visit. The address is stored as hexadecimal text; a missing one reads as
    // "0" and gives null. The pointer is valid only in this process and while that view lives.
    HtmlView* found = nullptr;
    for (const nlohmann::json& entry : testing_support::ReadJournal(journal_)) {
      if (entry.value("call", "") == "registerHTMLView" && entry.value("name", "") == name) {
        found = reinterpret_cast<HtmlView*>(std::stoull(entry.value("view", "0"), nullptr, 16));
      }
    }
    return found;
  }
  int Registrations(const std::string& name) const {
    int n = 0;
    for (const nlohmann::json& entry : testing_support::ReadJournal(journal_)) {
      // The comparison counts as 0 or 1, so the sum is the number of matching entries.
      n += entry.value("call", "") == "registerHTMLView" && entry.value("name", "") == name;
    }
    return n;
  }
  std::string Eval(HtmlView* view, const std::string& script) const {
    std::string out;
    // A missing view and a failed script both give "<no view>". Got() turns that text into 0, so a
    // wait for a higher count goes on instead of breaking off.
    if (view == nullptr || !view->executeScript(script, 0, out)) return "<no view>";
    return out;
  }
  // The view's page goes to `url`, as a click on the service's page would,
  // once the view has finished loading what it was loading.
  void Navigate(HtmlView* view, const std::string& url) const {
    EXPECT_TRUE(WaitFor([&] {
      // Starts as true, so a main-thread call that did not run counts as still loading and the
      // wait continues.
      bool loading = true;
      OnMain([&] { loading = webkit_web_view_is_loading(view->getWebView()); });
      return !loading;
    }));
    // The script ends in a plain string, so its result does not depend on the assignment before
    // it. The URL is placed between single quotes as it is and must not contain one.
    Eval(view, "location.href = '" + url + "'; 'ok'");
  }
  // How many loads of the sign-in views' at a URL (beginning so) were handled.
  int Loads(const std::string& url) const { return LoggedCount("handleLoadComplete: " + url); }
  // How often the main page got the message.
  int Got(const std::string& message) const {
    // Counts by message name and ignores the data. The list lives in the page, so the count runs
    // over the whole life of that page; tests compare with an earlier value or know the total.
    return std::atoi(Eval(View("main"), "count('" + message + "')").c_str());
  }
  std::string Received() const { return Eval(View("main"), "received.map(function (m) { return m.split('|')[0]; }).join(',')"); }
  bool Visible(HtmlView* view) const {
    bool visible = false;
    // Asks for the widget's own visible flag, which GTK keeps apart from that of its parents: a
    // view can count as visible while its window is hidden. WindowVisible() answers for the
    // windows.
    OnMain([&] { visible = view != nullptr && view->getWebView() != nullptr && gtk_widget_get_visible(GTK_WIDGET(view->getWebView())); });
    return visible;
  }
  bool WindowVisible(bool type3) const {
    bool visible = false;
    OnMain([&] {
      AppController* app = AppController::current();
      // Null while there is no application, which then reads as not visible.
      GtkWindow* window = app == nullptr ? nullptr : type3 ? app->umaType3Window : app->window();
      visible = window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
    });
    return visible;
  }
  // The requests of the fake's listener for that path, oldest first.
  std::vector<nlohmann::json> Asked(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : services_.Requests("https")) {
      if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }
  // The copy that Run() took at its end; LoggedCount() and Logged() read the live log instead and
  // suit waits inside the steps.
  std::vector<std::string> LogLines() const { return logLines_; }
  int LoggedCount(const std::string& part) const {
    int n = 0;
    for (const std::string& line : context_->log->Messages()) n += line.find(part) != std::string::npos;
    return n;
  }
  // The data of the last message of that name the main page got.
  std::string LastData(const std::string& message) const {
    // Cuts at the first "|" only, so data that contains a "|" itself comes back whole. Gives ""
    // when no such message has arrived.
    return Eval(View("main"), "var m = received.filter(function (m) { return m.split('|')[0] == '" + message +
                                  "'; }).pop(); m ? m.substring(m.indexOf('|') + 1) : ''");
  }
  // The main page sends a message, as its buttons do.
  void PageSends(const std::string& message, const std::string& data) const {
    // Name and data are pasted between single quotes, so neither may contain one.
    Eval(View("main"), "JSObject.messageFromHtml('" + message + "', '" + data + "'); 'sent'");
  }
  // The sign-in page's requests of that method.
  std::vector<nlohmann::json> SignInRequests(const std::string& method) const {
    // The social request and the sign-in page use the same path and differ by method: the social
    // tests expect one POST per provider request and one GET per plain page.
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : Asked(IdentityScenario::kAuthorizePath)) {
      if (r.value("method", "") == method) out.push_back(r);
    }
    return out;
  }
  size_t Type3ViewsInWindow() const {
    size_t n = 0;
    OnMain([&] {
      // The list returned by gtk_container_get_children belongs to the caller and is freed here;
      // the widgets in it stay with the container.
      GList* children = gtk_container_get_children(GTK_CONTAINER(AppController::current()->umaType3MainView));
      n = g_list_length(children);
      g_list_free(children);
    });
    return n;
  }
  std::string Type3Title() const {
    std::string title;
    OnMain([&] { title = gtk_window_get_title(AppController::current()->umaType3Window); });
    return title;
  }
  bool Logged(const std::string& part) const {
    for (const std::string& line : context_->log->Messages()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> BrowserLines() const { return browser_.Lines(); }
  std::vector<std::string> WaitForBrowser(size_t n) const { return browser_.WaitFor(n); }


 private:
  // root_ comes first because the bundle, the services and the browser recorder are built from it,
  // and members are constructed in the order of their declaration.
  testing_support::TempRoot root_;
  testing_support::TestBundle bundle_;
  FakeServices services_;
  core_test::BrowserRecorder browser_;
  int closedPort_;
  std::string journal_;
  std::unique_ptr<core_test::RecordingOperations> ops_;
  std::unique_ptr<core_test::ScopedContextFactories> factories_;
  std::unique_ptr<core_test::ContextWithLog> context_;
  // Not owned: the context deletes the mediator through the factory installed in the constructor.
  ViewMediatorUI* mediator_ = nullptr;
  // Written by the driver thread and read after Run() has joined it, so it needs no lock.
  std::vector<std::string> logLines_;
};

// GTK cannot open windows without a display, so the GUI tests skip themselves instead of failing.
bool HasDisplay() { return std::getenv("DISPLAY") != nullptr; }

const char* BaseName(bool loads) { return loads ? "redirects load" : "redirects fail"; }

// Signs in with each base in three ways: a direct token redirect with parameters after it, one
// without, and the route through the visible page. Afterwards the whole log is searched for every
// token used.
TEST(SignInViewsGui, TheDeviceTokenArrivesFromRedirectsThatLoadAndThatFail) {
  if (!HasDisplay()) GTEST_SKIP() << "no display";
  SignInWorld w;
  std::vector<std::string> tokens;
  w.Run([&] {
    int signIns = 0;
    for (bool loads : {false, true}) {
      w.UseBase(loads);
      // Straight from the sign-in page's address to the token, with and
      // without parameters after it.
      for (const std::string& more : {std::string("&state=kiv&x=1"), std::string()}) {
        SCOPED_TRACE(std::string(BaseName(loads)) + (more.empty() ? ", token at the end" : ", token before &"));
        // Each round gets its own token, such as "TokFailsAmp7f3c91" or "TokLoadsEnd7f3c91", so a
        // token left in the profile by an earlier round cannot pass for the new one.
        const std::string token = std::string("Tok") + (loads ? "Loads" : "Fails") + (more.empty() ? "End" : "Amp") + "7f3c91";
        tokens.push_back(token);
        IdentityScenario s = w.Pages();
        // Replaces the sign-in page at the authorize path, so the view's very first load ends in
        // the token and no page is shown.
        s.DeviceTokenRedirect(IdentityScenario::kAuthorizePath, w.Base(), token, more);
        w.Serve(s);
        w.SignIn();
        ++signIns;
        EXPECT_TRUE(WaitFor([&] { return w.State() == WFState_SignedIn; })) << std::hex << w.State();
        EXPECT_EQ(w.profile()->getDeviceToken(), token);
        EXPECT_EQ(w.Screen(), WorkflowScreen_SpinnerAfterSignIn);
        EXPECT_EQ(w.ErrorCode(), 0);
        // The sign-in page's address names the base in use as its redirect.
        std::vector<nlohmann::json> asked = w.Asked(IdentityScenario::kAuthorizePath);
        // The test reads back() next, which is undefined on an empty vector; hence ASSERT and not
        // EXPECT.
        ASSERT_FALSE(asked.empty());
        std::string encodedBase = w.Base();
        EXPECT_NE(asked.back().value("query", "").find("redirect_uri=" + encodedBase), std::string::npos)
            << asked.back().value("query", "");
      }

      // The sign-in page shows; its image below the base is no redirect;
      // the user's sign-in ends in the token.
      SCOPED_TRACE(std::string(BaseName(loads)) + ", through the sign-in page");
      w.Serve(w.Pages());
      w.SignIn();
      ++signIns;
      HtmlView* uma = w.View("uma");
      EXPECT_TRUE(WaitFor([&] { return w.Screen() == WorkflowScreen_SignIn; }));
      // Waits for both views: the swap is complete only when the main view has gone as well as the
      // sign-in view appeared.
      EXPECT_TRUE(WaitFor([&] { return w.Visible(uma) && !w.Visible(w.View("main")); }));
      // Once the image's line is in the log its load has been handled, so the checks below would
      // notice if it had been taken for a redirect.
      EXPECT_TRUE(WaitFor([&] { return w.Logged("static/logo-of-the-service.png"); }));
      EXPECT_EQ(w.State(), WFState_WaitSignIn);
      EXPECT_EQ(w.ErrorCode(), 0);
      if (!loads) {
        const std::string png = std::string(KIV_BUILD_DIR) + "/ui/sign-in-view.png";
        EXPECT_TRUE(ui_test::SaveSnapshot(uma, png));
      }
      tokens.push_back("TokDoneABCDEF123");
      w.Navigate(uma, w.Fake() + "/login/done");
      EXPECT_TRUE(WaitFor([&] { return w.State() == WFState_SignedIn; })) << std::hex << w.State();
      EXPECT_EQ(w.profile()->getDeviceToken(), "TokDoneABCDEF123");
      EXPECT_EQ(w.Screen(), WorkflowScreen_SpinnerAfterSignIn);
      EXPECT_TRUE(WaitFor([&] { return !w.Visible(uma) && w.Visible(w.View("main")); }));
      EXPECT_EQ(w.profile()->getDeviceToken(), "TokDoneABCDEF123");
    }
    // No alert on the way; every sign-in showed the spinner first.
    EXPECT_EQ(w.Got("showErrorAlert") + w.Got("showProxyAlert"), 0) << w.Received();
    // Two spinners per sign-in, one from showSignInPage() and one from takeDeviceToken(). With two
    // bases and three sign-ins each that makes 2 * 6 = 12.
    EXPECT_EQ(w.Got("showSpinnerScreen"), 2 * signIns) << w.Received();
  });
  // The token reaches no log line; the URLs that carried it are logged
  // without their query.
  std::vector<std::string> lines = w.LogLines();
  ASSERT_FALSE(lines.empty());
  int loadLines = 0;
  for (const std::string& line : lines) {
    for (const std::string& token : tokens) EXPECT_EQ(line.find(token), std::string::npos) << line;
    loadLines += line.rfind("handleLoadComplete: ", 0) == 0;
  }
  // Six sign-ins were made and each handled at least one load, so fewer than 6 such lines would
  // mean that the search for tokens above had proved nothing.
  EXPECT_GE(loadLines, 6);
}

// Makes the first load fail in different ways and checks the code, the single alert, the silence
// that follows and the recovery with the next sign-in page.
TEST(SignInViewsGui, AFailedLoadRaisesItsAlertOnceAndLaterLoadsWaitForTheNextSignInPage) {
  if (!HasDisplay()) GTEST_SKIP() << "no display";
  SignInWorld w;
  w.Run([&] {
    // Plain http to a port nobody listens on, so the connection itself fails, which is the case
    // for 212.
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(w.ClosedPortNumber()) + "/login";
    for (bool loads : {false, true}) {
      w.UseBase(loads);
      struct Case {
        std::string what;
        IdentityScenario scenario;
        int32_t code;
        const char* alert;
      };
      std::vector<Case> cases;
      cases.push_back({"a host that cannot be reached", w.Pages().Redirect(IdentityScenario::kAuthorizePath, unreachable),
                       212, "showProxyAlert"});
      cases.push_back({"the service answering 500",
                       w.Pages().Route("GET", IdentityScenario::kAuthorizePath,
                                       {IdentityScenario::Answer(500, "<html>down</html>")}),
                       206, "showErrorAlert"});
      // Only the closed port makes this redirect fail. On the listener the base answers with a
      // page, so the load would end without an error and raise no alert.
      if (!loads) {
        // An error redirect to the base, without a token, that fails to load.
        cases.push_back({"an error redirect to the base",
                         w.Pages().Redirect(IdentityScenario::kAuthorizePath, w.Base() + "?error=access_denied"), 212,
                         "showProxyAlert"});
      }
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(BaseName(loads)) + ", " + c.what);
        // Alerts and log lines add up over the cases, so each case compares with the values taken
        // before it starts.
        const int alerts = w.Got(c.alert);
        const int ignored = w.LoggedCount("Ignoring handleLoadComplete as uma html view is in error state");
        const std::string tokenBefore = w.profile()->getDeviceToken();
        w.Serve(c.scenario);
        w.SignIn();
        EXPECT_TRUE(WaitFor([&] { return w.State() == WFState_ShowSignIn && w.ErrorCode() == c.code; }))
            << std::hex << w.State() << std::dec << " " << w.ErrorCode();
        EXPECT_TRUE(WaitFor([&] { return w.Got(c.alert) == alerts + 1; })) << w.Received();

        // Later loads of the view, a token redirect among them, are ignored.
        w.Navigate(w.View("uma"), w.Fake() + "/login/done");
        EXPECT_TRUE(WaitFor([&] {
          // Both conditions are needed: the log line shows that a load was ignored, the request
          // shows that the view really went to the address that leads to the token.
          return w.LoggedCount("Ignoring handleLoadComplete as uma html view is in error state") > ignored &&
                 w.Asked("/login/done").size() > 0;
        }));
        // The condition cannot come true, so this is a pause of 300 ms that gives an unwanted
        // state change or second alert time to appear before the checks.
        core_test::WaitFor([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(w.State(), WFState_ShowSignIn);
        EXPECT_EQ(w.profile()->getDeviceToken(), tokenBefore);
        EXPECT_EQ(w.Got(c.alert), alerts + 1) << "one alert only";

        // The next sign-in page starts afresh.
        w.Serve(w.Pages());
        // Shows that showSignInPage() clears the error flag: the same address that was ignored a
        // moment ago now signs the user in.
        w.SignIn();
        EXPECT_TRUE(WaitFor([&] { return w.Screen() == WorkflowScreen_SignIn; }));
        w.Navigate(w.View("uma"), w.Fake() + "/login/done");
        EXPECT_TRUE(WaitFor([&] { return w.State() == WFState_SignedIn; })) << std::hex << w.State();
        EXPECT_EQ(w.profile()->getDeviceToken(), "TokDoneABCDEF123");
      }
    }
  });
}

// Walks through the social sign-in once per base: an unusable reply, a good reply, then delegation
// start, end with a page, end without one, and error. The order matters, since each step continues
// from the page and the provider that the previous one left.
TEST(SignInViewsGui, SocialSignInDelegatesToTheProviderAndFallsBackToThePlainPage) {
  if (!HasDisplay()) GTEST_SKIP() << "no display";
  SignInWorld w;
  w.Run([&] {
    // Grows over both bases, because the recorder keeps everything opened since the start; each
    // check compares the full list, not just its last entry.
    std::vector<std::string> opened;
    for (bool loads : {false, true}) {
      SCOPED_TRACE(BaseName(loads));
      w.UseBase(loads);
      // The welcome page's social button names the provider.
      w.PageSends("welcomeSocialSignInButtonClick", "prov-a");
      EXPECT_TRUE(WaitFor([&] { return w.State() == WFState_ShowSignIn; }));

      // A reply that is no JSON: the plain sign-in page.
      size_t posts = w.SignInRequests("POST").size(), gets = w.SignInRequests("GET").size();
      IdentityScenario plain = w.Pages();
      plain.SocialAuth({IdentityScenario::Answer(200, "<html>no json</html>")})
          .DeviceTokenRedirect(IdentityScenario::kAuthorizePath, w.Base(), "TokPlainAfterSocial1");
      w.Serve(plain);
      w.SignIn();
      EXPECT_TRUE(WaitFor([&] { return w.State() == WFState_SignedIn; })) << std::hex << w.State();
      EXPECT_EQ(w.profile()->getDeviceToken(), "TokPlainAfterSocial1");
      // One POST and one GET: the provider was asked first, its HTML reply was rejected as no
      // JSON, and the plain page was loaded after it.
      ASSERT_EQ(w.SignInRequests("POST").size(), posts + 1);
      EXPECT_NE(w.SignInRequests("POST").back().value("query", "").find("provider_id=prov-a"), std::string::npos);
      EXPECT_EQ(w.SignInRequests("GET").size(), gets + 1);

      // The reply names the provider's page for the view and one for the
      // browser, opened as it stands.
      IdentityScenario social = w.Pages();
      social.SocialAuthUrls(w.Fake() + "/provider/page", "https://ext.test/provider?p=1");
      w.Serve(social);
      gets = w.SignInRequests("GET").size();
      int loads = w.Loads(w.Fake() + "/provider/page");
      w.SignIn();
      opened.push_back("https://ext.test/provider?p=1");
      EXPECT_TRUE(WaitFor([&] { return w.Screen() == WorkflowScreen_SignIn && w.Loads(w.Fake() + "/provider/page") > loads; }));
      EXPECT_EQ(w.WaitForBrowser(opened.size()), opened);
      // No further GET, so the plain page was not loaded beside the provider's own.
      EXPECT_EQ(w.SignInRequests("GET").size(), gets);

      // "delegation_start": its internal page in the view, the external one
      // in the browser.
      loads = w.Loads(w.Fake() + "/provider/inner");
      w.Navigate(w.View("uma"), w.Fake() + "/social/delegate");
      opened.push_back("https://ext.test/open?a=1");
      EXPECT_TRUE(WaitFor([&] { return w.Loads(w.Fake() + "/provider/inner") > loads; }));
      EXPECT_EQ(w.WaitForBrowser(opened.size()), opened);
      // Delegation keeps the sign-in waiting: new pages open, but the workflow's state has not
      // moved since SignIn().
      EXPECT_EQ(w.State(), WFState_WaitSignIn);

      // "delegation_end" with an internal page: the spinner while the view
      // loads it hidden, then the view again.
      const int spinners = w.Got("showSpinnerScreen");
      loads = w.Loads(w.Fake() + "/after/provider");
      w.Navigate(w.View("uma"), w.Fake() + "/social/end");
      EXPECT_TRUE(WaitFor([&] { return w.Loads(w.Fake() + "/after/provider") > loads; }));
      EXPECT_TRUE(WaitFor([&] { return w.Got("showSpinnerScreen") == spinners + 1; }));
      // The page after the provider lies outside the base, so its load takes the sign-in page
      // route and swaps the views back.
      EXPECT_TRUE(WaitFor([&] { return w.Visible(w.View("uma")) && w.Screen() == WorkflowScreen_SignIn; }));
      EXPECT_TRUE(w.WindowVisible(false));

      // "delegation_end" without one: the sign-in page again, for the same
      // provider.
      posts = w.SignInRequests("POST").size();
      loads = w.Loads(w.Fake() + "/provider/page");
      w.Navigate(w.View("uma"), w.Fake() + "/social/end-empty");
      opened.push_back("https://ext.test/provider?p=1");
      // The extra POST shows that the provider id survived the end of the delegation and was used
      // again.
      EXPECT_TRUE(WaitFor([&] { return w.SignInRequests("POST").size() == posts + 1; }));
      EXPECT_TRUE(WaitFor([&] { return w.Loads(w.Fake() + "/provider/page") > loads; }));
      EXPECT_EQ(w.WaitForBrowser(opened.size()), opened);

      // "delegation_error": the social alert with retry, the provider forgotten.
      const int alerts = w.Got("showErrorAlert");
      w.Navigate(w.View("uma"), w.Fake() + "/social/error");
      EXPECT_TRUE(WaitFor([&] { return w.Got("showErrorAlert") == alerts + 1; }));
      EXPECT_EQ(w.State(), WFState_ShowSignIn);
      EXPECT_NE(w.LastData("showErrorAlert").find("\"errorType\":\"ErrorSocialSignIn\""), std::string::npos)
          << w.LastData("showErrorAlert");
      EXPECT_NE(w.LastData("showErrorAlert").find("\"showRetry\":\"true\""), std::string::npos) << w.LastData("showErrorAlert");
      EXPECT_EQ(w.mediator()->getSocialProviderId(), "");
      posts = w.SignInRequests("POST").size();
      gets = w.SignInRequests("GET").size();
      w.SignIn();
      EXPECT_TRUE(WaitFor([&] { return w.SignInRequests("GET").size() == gets + 1; }));
      // No POST after the error: with the provider forgotten, the next sign-in goes straight to
      // the plain page.
      EXPECT_EQ(w.SignInRequests("POST").size(), posts);
    }
    // A last look at the complete list: three pages per base make six, and anything opened beyond
    // the expected ones would show up here.
    EXPECT_EQ(w.BrowserLines(), opened);
  });
}

// The choice made with the sign-up button has to outlast a finished sign-in, so the query is
// looked at before the button, after it, and once more after another sign-in.
TEST(SignInViewsGui, AfterTheSignUpButtonEverySignInPageAsksForANewAccount) {
  if (!HasDisplay()) GTEST_SKIP() << "no display";
  SignInWorld w;
  w.Run([&] {
    // One base is enough, since only the query of the sign-in page's request is examined.
    w.UseBase(false);
    IdentityScenario s = w.Pages();
    s.DeviceTokenRedirect(IdentityScenario::kAuthorizePath, w.Base(), "TokSignUp1");
    w.Serve(s);
    auto signIn = [&] {
      w.SignIn();
      EXPECT_TRUE(WaitFor([&] { return w.State() == WFState_SignedIn; })) << std::hex << w.State();
      return w.SignInRequests("GET").back().value("query", "");
    };
    // The first sign-in, made before the button, is the counter-check: without it a flag that is
    // always sent would pass unnoticed.
    EXPECT_EQ(signIn().find("idp_flow=create_account"), std::string::npos);
    w.PageSends("welcomeSignUpButtonClick", "");
    EXPECT_TRUE(WaitFor([&] { return w.State() == WFState_ShowSignIn; }));
    for (int i = 0; i < 2; ++i) {
      const std::string query = signIn();
      EXPECT_NE(query.find("&idp_flow=create_account&el=true"), std::string::npos) << i << ": " << query;
    }
  });
}

// Takes the second window through its possible ends: a token with either base, the user closing
// it, and a page that cannot be reached.
TEST(SignInViewsGui, TheSecondWindowTakesTheTokenOnceItsPageHasShownAndItsCloseStartsAgain) {
  if (!HasDisplay()) GTEST_SKIP() << "no display";
  SignInWorld w;
  w.Run([&] {
    int visits = 0;
    // Brings the application to the point where the second window has its view, and goes through
    // the visible sign-in page as a user would. The count of registrations ensures that
    // View("umaType3") then gives the new view and not the one from the visit before.
    auto toSecondWindow = [&](const std::string& redirectPath) {
      w.SignIn();
      EXPECT_TRUE(WaitFor([&] { return w.Screen() == WorkflowScreen_SignIn; }));
      w.Navigate(w.View("uma"), w.Fake() + redirectPath);
      ++visits;
      EXPECT_TRUE(WaitFor([&] { return w.State() == WFState_WaitB; })) << std::hex << w.State();
      EXPECT_EQ(w.Screen(), WorkflowScreen_SpinnerAfterSignIn);
      EXPECT_TRUE(WaitFor([&] { return w.Registrations("umaType3") == visits; }));
    };
    for (bool loads : {false, true}) {
      SCOPED_TRACE(BaseName(loads));
      w.UseBase(loads);
      w.Serve(w.Pages());
      toSecondWindow("/login/type3");
      // Shown once its first page has loaded, in place of the main window.
      EXPECT_TRUE(WaitFor([&] { return w.WindowVisible(true) && !w.WindowVisible(false); }));
      EXPECT_EQ(w.Type3Title(), "Sign in");
      ASSERT_FALSE(w.Asked("/type3/page").empty());
      EXPECT_EQ(w.Asked("/type3/page").back().value("query", ""), "flow=a");
      // Checked on each round: a second visit must not leave the earlier view beside the new one
      // in the container.
      EXPECT_EQ(w.Type3ViewsInWindow(), 1u);

      // Its final redirect: the token, the window gone, the screen as it was.
      w.workflow()->setScreen(WorkflowScreen_Survey);
      w.Navigate(w.View("umaType3"), w.Fake() + "/type3/done");
      EXPECT_TRUE(WaitFor([&] { return w.State() == WFState_SignedIn; })) << std::hex << w.State();
      EXPECT_EQ(w.profile()->getDeviceToken(), "TokType3QWERTY987");
      EXPECT_EQ(w.Screen(), WorkflowScreen_Survey);
      // The main window comes back by itself; no step asks for it.
      EXPECT_TRUE(WaitFor([&] { return !w.WindowVisible(true) && w.WindowVisible(false); }));
      EXPECT_EQ(w.ErrorCode(), 0);
    }
    EXPECT_EQ(w.Got("showErrorAlert") + w.Got("showProxyAlert"), 0) << w.Received();

    // Closing the window sends the user back to a fresh sign-in page.
    toSecondWindow("/login/type3");
    EXPECT_TRUE(WaitFor([&] { return w.WindowVisible(true); }));
    // Closes the window through GTK, as its close button would, so the application's own close
    // handling runs.
    OnMain([] { gtk_window_close(AppController::current()->umaType3Window); });
    EXPECT_TRUE(WaitFor([&] { return w.State() == WFState_ShowSignIn; })) << std::hex << w.State();
    EXPECT_TRUE(WaitFor([&] { return !w.WindowVisible(true) && w.WindowVisible(false); }));
    EXPECT_EQ(w.Type3ViewsInWindow(), 1u);

    // The window's page cannot be reached: 212, and a fresh sign-in.
    IdentityScenario down = w.Pages();
    down.Type3Redirect("/login/type3-down", w.Base(),
                       "http://127.0.0.1:" + std::to_string(w.ClosedPortNumber()) + "/window");
    w.Serve(down);
    toSecondWindow("/login/type3-down");
    // Both values are awaited together, because the code and the state are set one after the other
    // and a look in between could see only one of them.
    EXPECT_TRUE(WaitFor([&] { return w.State() == WFState_ShowSignIn && w.ErrorCode() == 212; }))
        << std::hex << w.State() << std::dec << " " << w.ErrorCode();
    EXPECT_TRUE(WaitFor([&] { return w.Got("showProxyAlert") == 1; })) << w.Received();
    // No page of this visit ever loaded, and the window is shown only after a load, so it must
    // have stayed hidden.
    EXPECT_FALSE(w.WindowVisible(true));
  });
}

}  // namespace
