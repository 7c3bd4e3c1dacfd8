/*
 * Drives real web views in a GTK window against bundle pages and local fake servers, and judges
 * them by the callbacks that arrive and by the requests the servers log. The fixture passes its
 * recorder to the view as the callback context; a test then runs the main loop until an expected
 * event appears, or for a fixed time when nothing more may come. The record grows until a test
 * clears it, so a wait can be met by an older event. The decision tests at the end need no window:
 * they feed tables to the functions that sort errors, choose the proxy and repair text.
 */
#include "ui/html_view.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_services.h"
#include "testing/scoped_environment.h"
#include "testing/temp_root.h"
#include "testing/test_bundle.h"
#include "ui/gui_test_support.h"
#include "ui/html_view_internal.h"

namespace {

using testing_support::FakeServices;
using testing_support::TempRoot;
using testing_support::TestBundle;
using ui_test::RunFor;
using ui_test::RunUntil;

// What the view's callbacks reported, in order.
struct Event {
  std::string kind;  // "message", "complete", "error", "warning"
  std::string a, b;  // name and data; URL; URL; document and failed URL
  int type = 0;
  int code = 0;
  // Compares all five fields, so a test that expects {"complete", url, ""} also demands that type
  // and code stayed 0.
  bool operator==(const Event&) const = default;
};

// Lets a failed comparison print the events in readable form instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << e.kind << " '" << e.a << "' '" << e.b << "' type " << e.type << " code " << e.code << "}";
}

// Collects the callbacks of one view. The callbacks are plain function pointers, so these are
// static functions that find their recorder through the context argument. They run on the main
// thread, which is also the thread the tests read the list from, so the list has no lock.
struct Recorder {
  std::vector<Event> events;

  static bool Message(const std::string& name, const std::string& data, void* self) {
    static_cast<Recorder*>(self)->events.push_back({"message", name, data});
    return true;
  }
  static bool Complete(const std::string& url, void* self) {
    static_cast<Recorder*>(self)->events.push_back({"complete", url, ""});
    return true;
  }
  static bool Error(int type, const std::string& url, int code, void* self) {
    static_cast<Recorder*>(self)->events.push_back({"error", url, "", type, code});
    return true;
  }
  static bool Warning(int type, const std::string& document, const std::string& failed, int code, void* self) {
    static_cast<Recorder*>(self)->events.push_back({"warning", document, failed, type, code});
    return true;
  }

  // Copies the events of one kind and keeps their order, so a test can ignore kinds that may come
  // in between.
  std::vector<Event> Of(const std::string& kind) const {
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  bool Has(const Event& wanted) const {
    for (const Event& e : events)
      if (e == wanted) return true;
    return false;
  }
  // Joins name and data with "=", which keeps empty texts visible: a message with neither is "=",
  // and one with only a name is "only-name=".
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const Event& e : Of("message")) out.push_back(e.a + "=" + e.b);
    return out;
  }
};

// One route answering an HTML body.
std::string Page(const std::string& path, const std::string& body, int status = 200, const std::string& extraHeader = "") {
  // json::array keeps this a list of [name, value] pairs; the bare braces alone would turn a
  // single pair of strings into an object.
  nlohmann::json headers = nlohmann::json::array({{"Content-Type", "text/html"}});
  if (!extraHeader.empty()) {
    auto colon = extraHeader.find(':');
    // Splits at the first colon and skips the one space after it: "Set-Cookie: kiv=1; Path=/"
    // gives the value "kiv=1; Path=/". The header passed in must have that form.
    headers.push_back({extraHeader.substr(0, colon), extraHeader.substr(colon + 2)});
  }
  nlohmann::json route = {{"method", "GET"},
                          {"path", path},
                          {"answers", nlohmann::json::array({{{"status", status}, {"headers", headers}, {"body", body}}})}};
  return route.dump();
}

std::string Scenario(const std::vector<std::string>& routes) {
  std::string out = "{\"routes\": [";
  // The comma goes before each route but the first, so an empty list still gives valid JSON.
  for (size_t i = 0; i < routes.size(); ++i) out += (i ? "," : "") + routes[i];
  return out + "]}";
}

std::string ScenarioWithProxy(const std::vector<std::string>& routes, const nlohmann::json& proxy) {
  // Goes through the parser again because Scenario returns finished text; the proxy's entry then
  // joins the routes at the top level.
  nlohmann::json scenario = nlohmann::json::parse(Scenario(routes));
  scenario["proxy"] = proxy;
  return scenario.dump();
}

// What the proxy was asked for one target: each request's parsed
// credentials ("none" without), in order.
std::vector<std::string> ProxyAuth(const FakeServices& fake, const std::string& target) {
  std::vector<std::string> out;
  for (const auto& r : fake.Requests("proxy")) {
    // The target of a plain request is the page's whole URL, and that of a tunnel is host:port, so
    // the caller chooses which of the two it sees.
    if (r.value("target", "") != target) continue;
    if (!r.contains("auth")) {
      out.push_back("none");
      continue;
    }
    const auto& a = r["auth"];
    std::string entry = a.value("scheme", "");
    // NTLM entries carry a message number, Basic entries a verdict on the password. The results
    // read "NTLM 1", "NTLM 3 DOM\bob" or "Basic pu ok".
    if (a.contains("message")) entry += " " + std::to_string(a["message"].get<int>());
    if (a.contains("domain")) entry += " " + a["domain"].get<std::string>() + "\\" + a.value("user", "");
    if (a.contains("password_ok")) entry += " " + a.value("user", "") + (a["password_ok"].get<bool>() ? " ok" : " wrong");
    out.push_back(entry);
  }
  return out;
}

// A right click handed to the widget itself, so that tests sharing one X
// display never click into each other's windows.
void RightClick(GtkWidget* widget) {
  // The widget must be realized by now, since it has no GDK window before that.
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  int x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  // Sends both halves of the click, so the page is not left with a button held down.
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops a reference to the window, so the event needs one of its own; without
    // it the widget's window would lose a reference with each event.
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.button = 3;
    event->button.x = 40;
    event->button.y = 40;
    // Root coordinates are the window's origin on the screen plus the same offset of 40, so both
    // positions name one point.
    event->button.x_root = x + 40;
    event->button.y_root = y + 40;
    event->button.time = GDK_CURRENT_TIME;
    // A made-up event belongs to no device until one is set; the seat's pointer takes the place of
    // the mouse.
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// Gives each test a shown window with a box for the view, a temporary root, a bundle for pages and
// a recorder.
class HtmlViewGui : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves window_ null, and TearDown still runs after a skip, which is why it
    // checks the pointer.
    if (!ui_test::StartGtk()) GTEST_SKIP() << "no display";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 480, 320);
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show_all(window_);
  }
  void TearDown() override {
    // The view goes while its parent box still exists; destroying the window first would take the
    // widget away under the handle.
    view_.release();
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  HtmlViewInitData Data(const std::string& url = "") {
    HtmlViewInitData data;
    data.parentViewPtr = box_;
    data.initUrl = url;
    // The view keeps this raw pointer for its callbacks, so the recorder has to outlive the view.
    data.callbackContext = &rec_;
    data.messageCallbackFnPtr = &Recorder::Message;
    data.loadCompleteCallbackFnPtr = &Recorder::Complete;
    data.loadErrorCallbackFnPtr = &Recorder::Error;
    data.loadWarningCallbackFnPtr = &Recorder::Warning;
    return data;
  }
  // Looks through the whole record, so an event from an earlier step satisfies it at once. Clear
  // the events before waiting for the same one again.
  bool WaitFor(const Event& e) {
    return RunUntil([&] { return rec_.Has(e); });
  }
  bool WaitForComplete(const std::string& url) { return WaitFor({"complete", url, ""}); }
  std::string Eval(const std::string& script, int index = 0) {
    // The marker text shows up in a comparison when the call never wrote a result, which an empty
    // string would hide.
    std::string out = "unset";
    EXPECT_TRUE(view_.executeScript(script, index, out)) << script;
    return out;
  }
  // Requests that the fake services were asked for a path.
  size_t Asked(const FakeServices& fake, const std::string& path) {
    size_t n = 0;
    for (const auto& r : fake.Requests())
      if (r.value("path", "") == path) ++n;
    return n;
  }
  // One page loaded through the fake proxy in a new view that has the pair
  // stored; what the proxy saw for the page, once things have settled.
  std::vector<std::string> LoadThroughProxy(const FakeServices& fake, const std::string& user,
                                            const std::string& password, const std::string& page) {
    // The order matters: a view takes its proxy when it is made, the pair needs a view to be
    // stored in, and the load needs the pair by the time the proxy's challenge arrives.
    root_.Set("proxy", fake.Url("proxy"));
    view_.create(Data());
    view_.setAuthProxy(user, password);
    view_.setUrl(page);
    EXPECT_TRUE(WaitForComplete(page));
    // Leaves time for an unwanted second attempt to reach the proxy's log before it is read.
    RunFor(std::chrono::milliseconds(300));
    return ProxyAuth(fake, page);
  }
  static std::vector<Event> Reported407(const std::string& page) {
    // The error comes before the completion: the status is known when the response begins, while
    // the 407 page itself still loads to its end.
    return {{"error", page, "", 2, 407}, {"complete", page, ""}};
  }
  // The browser_opener setting pointed at a recorder; returns its record file.
  std::string RecordBrowser() {
    std::string record = root_.dir() + "/opened.txt";
    std::string opener = root_.dir() + "/opener.sh";
    // The script appends its first argument as one line, so the number of lines is the number of
    // URLs opened.
    testing_support::WriteFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n");
    // The opener is run as a program and so needs the execute bits.
    chmod(opener.c_str(), 0755);
    root_.Set("browser_opener", opener);
    return record;
  }

  // Members are destroyed in reverse order: the view goes before the recorder it reports to, and
  // the bundle before the root it was made in.
  TempRoot root_;
  TestBundle bundle_{root_};
  Recorder rec_;
  HtmlView view_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
};

// The page echoes what native code sends it, and probes its object.
constexpr char kBridgePage[] = R"(<!doctype html><html><body><script>
function messageFromNative(name, data) { JSObject.messageFromHtml("echo:" + name, data); }
var other;
try { other = String(JSObject.notAMethod("x")); } catch (e) { other = "threw " + e; }
JSObject.messageFromHtml("other", other);
JSObject.messageFromHtml("typeof", typeof JSObject.messageFromHtml);
JSObject.messageFromHtml();
JSObject.messageFromHtml("only-name");
JSObject.messageFromHtml(7, {a: 1});
JSObject.messageFromHtml("ready", "");
</script></body></html>)";

TEST_F(HtmlViewGui, BridgeCarriesOnlyItsMethodBothWaysInOrder) {
  std::string url = bundle_.Url("bridge.html");
  bundle_.Add("bridge.html", kBridgePage);
  ASSERT_TRUE(view_.create(Data(url)));
  ASSERT_TRUE(WaitFor({"message", "ready", ""}));
  // The plain "=" entries come from the call without arguments and from the call with 7 and an
  // object, where neither value is text. "other=undefined" shows that an unknown method can be
  // called without an exception.
  EXPECT_EQ(rec_.Messages(), (std::vector<std::string>{"other=undefined", "typeof=function", "=", "only-name=",
                                                       "=", "ready="}));

  // Texts that would break a script pasted together, and invalid UTF-8.
  std::vector<std::pair<std::string, std::string>> sent = {
      {"quotes", R"({"q":"\"'`"})"},
      {"script", "</script><script>JSObject.messageFromHtml('injected','')</script>"},
      {"separators", "a\u2028b\u2029c"},
      {"backslash", "\\\\n\\u0041"},
      {"bad\xff", "x\xe2\x82y\xc3"},
      {"", ""},
  };
  // Twenty numbered messages make a change of order visible; with the six above, 26 are sent.
  for (int i = 0; i < 20; ++i) sent.push_back({"n" + std::to_string(i), std::to_string(i)});
  // Drops the page's start messages, so that the count below compares echoes only.
  rec_.events.clear();
  // Sent from a worker, as the workflow sends them.
  std::thread worker([&] {
    for (const auto& [name, data] : sent) EXPECT_TRUE(view_.sendMessageToView(name, data));
  });
  // Joining before the main loop runs works only because sendMessageToView never waits. A call
  // that waits for the main thread, such as setUrl, would hang here.
  worker.join();
  ASSERT_TRUE(RunUntil([&] { return rec_.Of("message").size() == sent.size(); }));
  std::vector<std::string> expected;
  for (auto [name, data] : sent) {
    // The pair is a copy, so sent stays as it was. The bytes E2 82 begin a sequence of three that
    // the "y" breaks off, so each becomes U+FFFD, and the lone C3 at the end becomes one more.
    if (name == "bad\xff") name = "bad\uFFFD", data = "x\uFFFD\uFFFDy\uFFFD";
    expected.push_back("echo:" + name + "=" + data);
  }
  EXPECT_EQ(rec_.Messages(), expected);
  // A script tag that had been taken for markup could run late, so its message gets some more time
  // to appear.
  RunFor(std::chrono::milliseconds(200));
  EXPECT_FALSE(rec_.Has({"message", "injected", ""}));
}

TEST_F(HtmlViewGui, ViewWithoutMessageCallbackGetsNoObject) {
  std::string url = bundle_.Url("plain.html");
  bundle_.Add("plain.html", "<html><body>plain</body></html>");
  HtmlViewInitData data = Data(url);
  data.messageCallbackFnPtr = nullptr;
  view_.create(data);
  ASSERT_TRUE(WaitForComplete(url));
  // typeof gives "undefined" for a missing name instead of throwing, so the empty text of a failed
  // script cannot be mistaken for the answer.
  EXPECT_EQ(Eval("typeof window.JSObject"), "undefined");
}

TEST_F(HtmlViewGui, ObjectNameAndMethodComeFromTheRecord) {
  std::string url = bundle_.Url("named.html");
  bundle_.Add("named.html", R"(<html><body><script>
    Bridge.say("a", "b"); Bridge.messageFromHtml("c", "d");
    Bridge.say("typeof", typeof window.JSObject);
  </script></body></html>)");
  HtmlViewInitData data = Data(url);
  data.jsObjectName = "Bridge";
  data.messageFromHtmlFnName = "say";
  view_.create(data);
  ASSERT_TRUE(WaitForComplete(url));
  // The call of messageFromHtml brings no message, because the method is named "say" here. It does
  // not throw either, or the typeof line after it would never have been reported.
  EXPECT_EQ(rec_.Messages(), (std::vector<std::string>{"a=b", "typeof=undefined"}));
}

// A page that posts to the raw handler as an attacker would, with and
// without a guessed token, and through a missing object.
constexpr char kRawPoster[] = R"(<html><body><script>
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kivBridge;
  if (h) {
    h.postMessage({name: "raw", data: "no token"});
    h.postMessage({token: "0123456789abcdef0123456789abcdef", name: "raw", data: "guessed"});
    h.postMessage("raw text");
  }
  try { window.JSObject.messageFromHtml("object", ""); } catch (e) {}
  document.title = h ? "posted" : "no handler";
  new Image().src = "/posted?handler=" + (h ? "yes" : "no");
</script></body></html>)";

TEST_F(HtmlViewGui, RemotePagesReachTheHandlerButNotNativeCode) {
  // The page requests /posted after its last post to the handler, so that request tells the test
  // that all the posts were made. It answers 204, as no image is needed.
  FakeServices fake(root_.dir() + "/fake", Scenario({Page("/poster.html", kRawPoster), Page("/posted", "", 204)}));
  std::string remote = fake.Url() + "/poster.html";

  // A remote page in the view itself.
  view_.create(Data(remote));
  ASSERT_TRUE(WaitForComplete(remote));
  // The title is set in the page, so it shows that the raw handler was present and the posts did
  // go out.
  EXPECT_EQ(Eval("document.title"), "posted");
  EXPECT_EQ(Eval("typeof window.JSObject"), "undefined");

  // A remote frame inside a bundle page.
  std::string url = bundle_.Url("framed.html");
  // The onload handler belongs to the bundle page around the frame, so its message passes even
  // though the frame is remote.
  bundle_.Add("framed.html", "<html><body><iframe src='" + remote +
                                 "' onload='JSObject.messageFromHtml(\"frameLoaded\", \"\")'></iframe></body></html>");
  view_.setUrl(url);
  ASSERT_TRUE(WaitFor({"message", "frameLoaded", ""}));
  // Two in all: one from the page loaded at the top, one from the same page in the frame.
  ASSERT_TRUE(RunUntil([&] { return Asked(fake, "/posted") == 2; }));
  RunFor(std::chrono::milliseconds(300));
  for (const auto& r : fake.Requests()) {
    if (r.value("path", "") == "/posted") {
      // Without a handler in both places the silence checked below would prove nothing.
      EXPECT_EQ(r.value("query", ""), "handler=yes");
    }
  }
  // The record was not cleared since the first load, so this covers the posts from the top frame
  // and from the child frame: no token, a wrong token and plain text were all dropped.
  EXPECT_EQ(rec_.Messages(), std::vector<std::string>{"frameLoaded="});
}

TEST_F(HtmlViewGui, LoadReportsOfResourcesAndDocuments) {
  // A local port without a listener, so a connection is refused at once instead of timing out.
  int closed = ui_test::ClosedPort();
  FakeServices fake(root_.dir() + "/fake",
                    Scenario({Page("/missing.png", "no", 404), Page("/bad.png", "no", 400),
                              Page("/bad-request.html", "<html>400</html>", 400),
                              Page("/login.html", "<html>login</html>", 401, "WWW-Authenticate: Basic realm=\"kiv\""),
                              Page("/frame.html", "<html>frame</html>"),
                              R"({"method": "GET", "path": "/slow.html", "answers": [{"status": 200, "delay_ms": 20000, "body": "late"}]})"}));
  std::string base = fake.Url();

  // An image that is missing (404) is a warning with both URLs; one answered
  // 400 is not reported; a frame's load completes nothing.
  std::string page = bundle_.Url("images.html");
  // The three resources stand for the three outcomes: a status of 404 is reported, 400 lies below
  // the limit of 401, and a child frame that loads well is silent.
  bundle_.Add("images.html", "<html><body><img src='" + base + "/missing.png'><img src='" + base +
                                 "/bad.png'><iframe src='" + base + "/frame.html'></iframe></body></html>");
  view_.create(Data(page));
  ASSERT_TRUE(WaitForComplete(page));
  // The result is not checked here, since the exact comparison after it also fails when something
  // is missing.
  RunUntil([&] { return Asked(fake, "/bad.png") == 1 && Asked(fake, "/frame.html") == 1 && !rec_.Of("warning").empty(); });
  RunFor(std::chrono::milliseconds(200));
  // The warning is first because the page completes only after its images have been answered.
  EXPECT_EQ(rec_.events, (std::vector<Event>{{"warning", page, base + "/missing.png", 2, 404}, {"complete", page, ""}}));

  // A closed port: an error of type 1, and no load complete follows.
  rec_.events.clear();
  std::string refused = "http://127.0.0.1:" + std::to_string(closed) + "/";
  view_.setUrl(refused);
  ASSERT_TRUE(WaitFor({"error", refused, "", 1, kUrlErrorCannotConnectToHost}));
  RunFor(std::chrono::milliseconds(300));
  // The wait before this gives a wrong completion time to arrive; the failed document must leave
  // exactly one event.
  EXPECT_EQ(rec_.events, (std::vector<Event>{{"error", refused, "", 1, -1004}}));

  // A document load cut short by the next one: a warning.
  rec_.events.clear();
  std::string slow = base + "/slow.html";
  view_.setUrl(slow);
  // The request has to be on its way before the next load cuts it short. The server holds its
  // answer for 20 seconds, so it cannot finish first.
  ASSERT_TRUE(RunUntil([&] { return Asked(fake, "/slow.html") == 1; }));
  view_.setUrl(page);
  ASSERT_TRUE(WaitForComplete(page));
  // Only the first event is compared, because the page loaded next still has its missing image and
  // may add a warning of its own.
  EXPECT_EQ(rec_.events.front(), (Event{"warning", slow, slow, 2, kUrlErrorCancelled}));
  EXPECT_TRUE(rec_.Of("error").empty());

  // A document answered 400 loads and is not reported.
  rec_.events.clear();
  std::string badRequest = base + "/bad-request.html";
  view_.setUrl(badRequest);
  ASSERT_TRUE(WaitForComplete(badRequest));
  EXPECT_EQ(rec_.events, (std::vector<Event>{{"complete", badRequest, ""}}));

  // A 401 document with a challenge: an error of type 2 with its status,
  // answered without credentials and without a login prompt.
  rec_.events.clear();
  // A login prompt would be a further toplevel window, so the number of windows is taken before
  // and after. The list is a copy whose nodes are freed here; the windows stay with GTK.
  GList* before = gtk_window_list_toplevels();
  std::string login = base + "/login.html";
  view_.setUrl(login);
  ASSERT_TRUE(WaitForComplete(login));
  EXPECT_EQ(rec_.events, (std::vector<Event>{{"error", login, "", 2, 401}, {"complete", login, ""}}));
  GList* after = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(after), g_list_length(before));
  g_list_free(before);
  g_list_free(after);
  // One request means that the challenge was not answered by a second try with credentials.
  EXPECT_EQ(Asked(fake, "/login.html"), 1u);
  EXPECT_EQ(Eval("document.body.textContent"), "login");
}

// One test, since a certificate once allowed stays allowed for the process.
TEST_F(HtmlViewGui, HttpsLoadsOnlyWithTheConfiguredRoots) {
  FakeServices fake(root_.dir() + "/fake", Scenario({Page("/secure.html", "<html><body>secure</body></html>")}));
  std::string trusted = fake.Url("https") + "/secure.html";

  // The test CA is not among the system's roots.
  view_.create(Data(trusted));
  ASSERT_TRUE(RunUntil([&] { return !rec_.Of("error").empty(); }));
  RunFor(std::chrono::milliseconds(300));
  // A certificate failure has no URL code of its own and arrives as type 2 with -1, and only once
  // within the wait.
  EXPECT_EQ(rec_.events, (std::vector<Event>{{"error", trusted, "", 2, kUrlErrorUnknown}}));
  // The handshake fails before any HTTP is sent, so the server logs no request.
  EXPECT_EQ(fake.Requests("https").size(), 0u);

  // Named by tls_ca_file: checked, allowed for the host, loaded again.
  rec_.events.clear();
  // The same view is kept: the roots are looked up when a load fails, not when the view is made.
  root_.Set("tls_ca_file", FakeServices::CaFile());
  view_.setUrl(trusted);
  ASSERT_TRUE(WaitForComplete(trusted));
  EXPECT_EQ(Eval("document.body.textContent"), "secure");
  // The first attempt, which fails on the certificate, must leave no trace in the reports; only
  // the second is seen.
  EXPECT_EQ(rec_.events, (std::vector<Event>{{"complete", trusted, ""}}));

  // A server whose chain ends in other roots fails, and is not loaded again.
  rec_.events.clear();
  // This server runs at the same time with a chain from another CA, so a check that accepted any
  // certificate after the step above would be noticed here.
  std::string untrusted = fake.Url("https_untrusted") + "/secure.html";
  view_.setUrl(untrusted);
  ASSERT_TRUE(RunUntil([&] { return !rec_.Of("error").empty(); }));
  RunFor(std::chrono::milliseconds(300));
  EXPECT_EQ(rec_.events, (std::vector<Event>{{"error", untrusted, "", 2, kUrlErrorUnknown}}));
  // No request arrived, so the view did not continue past the failed handshake.
  EXPECT_EQ(fake.Requests("https_untrusted").size(), 0u);
}

// The views go through the configured proxy and answer its challenges with
// the stored pair. An answer without a credential makes the views' network
// session stop asking for the proxy for the rest of the process, so each
// refusal has a test (a process) of its own.
const nlohmann::json kBasicProxy = {{"auth", "basic"}, {"user", "pu"}, {"password", "pw"}};
// This entry holds no password, so the refusal test below uses another user name instead of a
// wrong password.
const nlohmann::json kNtlmProxy = {{"auth", "ntlm"}, {"user", "bob"}, {"domain", "DOM"}};

TEST_F(HtmlViewGui, TheBasicProxyGetsTheStoredPairAndOriginsNothing) {
  FakeServices fake(root_.dir() + "/fake",
                    ScenarioWithProxy({Page("/page.html", "<html>page</html>"), Page("/secure.html", "<html>secure</html>"),
                                       Page("/login.html", "<html>login</html>", 401, "WWW-Authenticate: Basic realm=\"kiv\"")},
                                      kBasicProxy));
  std::string page = fake.Url() + "/page.html";
  // The first request goes out bare; only the proxy's 407 brings the pair, and the second request
  // is accepted.
  EXPECT_EQ(LoadThroughProxy(fake, "pu", "pw", page), (std::vector<std::string>{"none", "Basic pu ok"}));
  EXPECT_EQ(rec_.events, (std::vector<Event>{{"complete", page, ""}}));
  EXPECT_EQ(Eval("document.body.textContent"), "page");

  // A tunnel to an HTTPS server is authenticated the same way.
  rec_.events.clear();
  // The page behind the tunnel is HTTPS, so the test CA is needed as well as the proxy's consent.
  root_.Set("tls_ca_file", FakeServices::CaFile());
  std::string secure = fake.Url("https") + "/secure.html";
  view_.setUrl(secure);
  ASSERT_TRUE(WaitForComplete(secure));
  EXPECT_EQ(Eval("document.body.textContent"), "secure");
  // Tunnel requests are logged under host and port, not under the page's URL.
  const std::vector<std::string> tunnel = ProxyAuth(fake, "127.0.0.1:" + std::to_string(fake.Port("https")));
  ASSERT_FALSE(tunnel.empty());
  // Only the last entry is compared: the load is started again after the certificate check, so the
  // number of tunnels is not fixed.
  EXPECT_EQ(tunnel.back(), "Basic pu ok");

  // The origin's own challenge: no credential, the 401 page loads.
  rec_.events.clear();
  std::string login = fake.Url() + "/login.html";
  view_.setUrl(login);
  ASSERT_TRUE(WaitForComplete(login));
  EXPECT_EQ(rec_.events, (std::vector<Event>{{"error", login, "", 2, 401}, {"complete", login, ""}}));
  // A second request would mean that the view had answered the origin's challenge.
  EXPECT_EQ(Asked(fake, "/login.html"), 1u);
  for (const auto& r : fake.Requests()) {
    // Proxy credentials travel in Proxy-Authorization; a filled Authorization header would have
    // carried them on to the origin.
    EXPECT_EQ(FakeServices::RequestHeader(r, "Authorization"), "") << r.value("path", "");
  }
}

// Refused credentials go once; the proxy's 407 then loads and is reported,
// and nothing is sent again.
TEST_F(HtmlViewGui, RefusedBasicCredentialsGoOnceAndThe407IsReported) {
  FakeServices fake(root_.dir() + "/fake", ScenarioWithProxy({Page("/page.html", "<html>page</html>")}, kBasicProxy));
  std::string page = fake.Url() + "/page.html";
  // Exactly one attempt carries the wrong password: the second challenge counts as a retry and
  // gets no credential.
  EXPECT_EQ(LoadThroughProxy(fake, "pu", "wrong", page), (std::vector<std::string>{"none", "Basic pu wrong"}));
  EXPECT_EQ(rec_.events, Reported407(page));
  // The request stopped at the proxy, so the origin was never asked.
  EXPECT_EQ(Asked(fake, "/page.html"), 0u);
}

TEST_F(HtmlViewGui, WithoutStoredCredentialsTheProxys407IsReported) {
  FakeServices fake(root_.dir() + "/fake", ScenarioWithProxy({Page("/page.html", "<html>page</html>")}, kBasicProxy));
  std::string page = fake.Url() + "/page.html";
  // An empty user name counts as no stored pair, so the request without credentials remains the
  // only one.
  EXPECT_EQ(LoadThroughProxy(fake, "", "", page), std::vector<std::string>{"none"});
  EXPECT_EQ(rec_.events, Reported407(page));
  // The text is the proxy's own 407 page, which shows that the view displays it instead of staying
  // blank.
  EXPECT_EQ(Eval("document.body.textContent"), "proxy authentication required");
}

// NTLM names ("DOMAIN\user") are answered too: the proxy sees the domain
// and the user of the handshake.
TEST_F(HtmlViewGui, TheNtlmProxyGetsTheDomainAndTheUser) {
  FakeServices fake(root_.dir() + "/fake", ScenarioWithProxy({Page("/page.html", "<html>page</html>")}, kNtlmProxy));
  std::string page = fake.Url() + "/page.html";
  // Message 2 is missing from the list because the proxy sends it; the log holds only what the
  // client sent. The backslash separates the domain from the user, and both arrive in message 3.
  EXPECT_EQ(LoadThroughProxy(fake, "DOM\\bob", "pw", page),
            (std::vector<std::string>{"none", "NTLM 1", "NTLM 3 DOM\\bob"}));
  EXPECT_EQ(rec_.events, (std::vector<Event>{{"complete", page, ""}}));
  EXPECT_EQ(Eval("document.body.textContent"), "page");
}

TEST_F(HtmlViewGui, ARefusedNtlmUserGoesOnceAndThe407IsReported) {
  FakeServices fake(root_.dir() + "/fake", ScenarioWithProxy({Page("/page.html", "<html>page</html>")}, kNtlmProxy));
  std::string page = fake.Url() + "/page.html";
  // The handshake runs to its end before the refusal, because the proxy learns the name only from
  // message 3. No second handshake follows.
  EXPECT_EQ(LoadThroughProxy(fake, "DOM\\eve", "pw", page),
            (std::vector<std::string>{"none", "NTLM 1", "NTLM 3 DOM\\eve"}));
  EXPECT_EQ(rec_.events, Reported407(page));
}

TEST_F(HtmlViewGui, NewWindowsOpenInTheBrowserAndThePageStays) {
  std::string record = RecordBrowser();
  std::string url = bundle_.Url("links.html");
  bundle_.Add("links.html", R"P(<html><body>
    <a id="blank" href="https://example.invalid/blank?x=1" target="_blank">new</a>
    <button id="open" onclick="window.open('https://example.invalid/opened')">open</button></body></html>)P");
  view_.create(Data(url));
  ASSERT_TRUE(WaitForComplete(url));
  // Removes the page's own completion, so that the empty record checked below speaks only for the
  // clicks.
  rec_.events.clear();
  // Clicks from the driver's scripts count as the user's.
  Eval("document.getElementById('blank').click()");
  Eval("document.getElementById('open').click()");
  // The openers run as separate processes, so their lines have to be awaited although the scripts
  // have already returned.
  ASSERT_TRUE(RunUntil([&] { return testing_support::ReadLines(record).size() == 2; }));
  // Each opens in a browser process of its own: either may record first.
  std::vector<std::string> opened = testing_support::ReadLines(record);
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/blank?x=1", "https://example.invalid/opened"}));
  RunFor(std::chrono::milliseconds(200));
  EXPECT_EQ(Eval("location.href"), url);
  EXPECT_TRUE(rec_.events.empty());
  GList* windows = gtk_window_list_toplevels();
  // The one window is the fixture's; a popup view would have added a second.
  EXPECT_EQ(g_list_length(windows), 1u);
  g_list_free(windows);
}

TEST_F(HtmlViewGui, SnapshotShowsThePageAndScriptsClickItsControls) {
  std::string url = bundle_.Url("main.html");
  bundle_.Add("main.html", R"P(<html><body style="margin:0;background:#3366cc">
    <button id="go" onclick="JSObject.messageFromHtml('clicked', '{&quot;from&quot;:&quot;button&quot;}')">Go</button>
    </body></html>)P");
  view_.create(Data(url));
  ASSERT_TRUE(WaitForComplete(url));

  // The driver clicks from its own thread and waits for the result.
  std::string result;
  // Written by the driver's thread and read by the main loop's condition, hence atomic. The result
  // text needs no such care, since it is read after the join.
  std::atomic<bool> ran{false};
  std::thread driver([&] {
    EXPECT_TRUE(view_.executeScript("document.getElementById('go').click(); 'done'", 0, result));
    ran = true;
  });
  // executeScript waits for the main thread, so the loop must run until the driver is through.
  // Joining first would block both threads for good.
  ASSERT_TRUE(RunUntil([&] { return ran.load(); }));
  driver.join();
  EXPECT_EQ(result, "done");
  ASSERT_TRUE(WaitFor({"message", "clicked", R"({"from":"button"})"}));

  // The snapshot, as the driver takes it through the WebKit view.
  WebKitWebView* web = view_.getWebView();
  ASSERT_NE(web, nullptr);
  cairo_surface_t* shot = nullptr;
  // The snapshot is asynchronous: the callback runs from the main loop and writes through the
  // pointer to shot. A failure yields null, which the wait below turns into a failed test.
  webkit_web_view_get_snapshot(
      web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer out) {
        *static_cast<cairo_surface_t**>(out) = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
      },
      &shot);
  ASSERT_TRUE(RunUntil([&] { return shot != nullptr; }));
  std::string png = root_.dir() + "/snapshot.png";
  ASSERT_EQ(cairo_surface_write_to_png(shot, png.c_str()), CAIRO_STATUS_SUCCESS);
  // The finish call hands over ownership of the surface, so it is released here once the picture
  // is written.
  cairo_surface_destroy(shot);
  GdkPixbuf* saved = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  ASSERT_NE(saved, nullptr);
  EXPECT_GE(gdk_pixbuf_get_width(saved), 400);
  // Samples the middle of the lower part, away from the button in the top left corner, where only
  // the background shows.
  int x = gdk_pixbuf_get_width(saved) / 2, y = gdk_pixbuf_get_height(saved) * 3 / 4;
  // Rows can be padded, so a row is found by the row stride and not by width times channels.
  const guchar* pixel = gdk_pixbuf_get_pixels(saved) + y * gdk_pixbuf_get_rowstride(saved) +
                        x * gdk_pixbuf_get_n_channels(saved);
  // The page's colour #3366cc as its red, green and blue bytes.
  EXPECT_EQ((std::vector<int>{pixel[0], pixel[1], pixel[2]}), (std::vector<int>{0x33, 0x66, 0xcc}));
  g_object_unref(saved);
}

TEST_F(HtmlViewGui, ScriptsInTheFirstChildFrameOfTheSameOriginOnly) {
  FakeServices fake(root_.dir() + "/fake",
                    Scenario({Page("/outer.html", "<html><body><iframe src='/inner.html'></iframe></body></html>"),
                              Page("/inner.html", "<html><body><script>var inner = 'inside';</script></body></html>")}));
  std::string outer = fake.Url() + "/outer.html";
  view_.create(Data(outer));
  ASSERT_TRUE(WaitForComplete(outer));
  // The variable belongs to the child frame, so the top frame does not know it; this makes sure
  // that the next lines really reach another frame.
  EXPECT_EQ(Eval("typeof inner", 0), "undefined");
  EXPECT_EQ(Eval("inner", 1), "inside");
  // Index 5 reaches the same frame as 1, since any index but 0 means the first child.
  EXPECT_EQ(Eval("inner", 5), "inside");
  EXPECT_EQ(Eval("undefined", 1), "");
  // A script that throws still counts as run: executeScript returns true, which Eval checks, and
  // the text is empty.
  EXPECT_EQ(Eval("throw new Error('x')", 0), "");

  // A bundle page with a remote frame: the frame refuses the access.
  std::string url = bundle_.Url("framed.html");
  bundle_.Add("framed.html", "<html><body><iframe src='" + fake.Url() + "/inner.html'></iframe></body></html>");
  view_.setUrl(url);
  ASSERT_TRUE(WaitForComplete(url));
  // The second request for this path, as the first came from the outer page above. It shows that
  // the frame's document was fetched before the script is tried.
  ASSERT_TRUE(RunUntil([&] { return Asked(fake, "/inner.html") == 2; }));
  RunFor(std::chrono::milliseconds(200));
  EXPECT_EQ(Eval("inner", 1), "");
  // Confirms that the frame exists, so the empty answer above comes from the refused access and
  // not from a missing frame.
  EXPECT_EQ(Eval("window.frames.length", 0), "1");
}

TEST_F(HtmlViewGui, CreatingAgainReplacesTheViewInItsParent) {
  std::string first = bundle_.Url("first.html"), second = bundle_.Url("second.html");
  bundle_.Add("first.html", "<html>1</html>");
  bundle_.Add("second.html", "<html>2</html>");

  // An empty initial URL loads nothing until setUrl.
  view_.create(Data());
  RunFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(rec_.events.empty());
  ASSERT_TRUE(view_.setUrl(first));
  ASSERT_TRUE(WaitForComplete(first));
  WebKitWebView* old = view_.getWebView();
  // GObject sets old to null when the view is destroyed, which makes its end visible without
  // touching freed memory.
  g_object_add_weak_pointer(G_OBJECT(old), reinterpret_cast<gpointer*>(&old));

  // Made again into the same handle, hidden: the old view is gone.
  HtmlViewInitData data = Data(second);
  data.showOnInit = false;
  view_.create(data);
  ASSERT_TRUE(WaitForComplete(second));
  // Null now, although the test never called release: making a new view in the handle gave up the
  // old one, and nothing else kept a reference.
  EXPECT_EQ(old, nullptr);
  GList* children = gtk_container_get_children(GTK_CONTAINER(box_));
  // The box has one child and not two, so the old widget was also taken out of its parent.
  ASSERT_EQ(g_list_length(children), 1u);
  EXPECT_EQ(children->data, GTK_WIDGET(view_.getWebView()));
  g_list_free(children);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(view_.getWebView())));
  // gtk_widget_show_all shows all descendants that do not opt out, so a parent's call could
  // otherwise reveal a view that was made hidden.
  gtk_widget_show_all(window_);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(view_.getWebView()))) << "only the handle shows it";

  // Shown and hidden from other threads, in call order.
  std::thread([&] {
    view_.showView();
    view_.hideView();
    view_.showView();
  }).join();
  RunUntil([&] { return gtk_widget_get_visible(GTK_WIDGET(view_.getWebView())); });
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(view_.getWebView())));

  // All views share one private context; a view may have no parent.
  HtmlView other;
  HtmlViewInitData orphan = Data();
  orphan.parentViewPtr = nullptr;
  other.create(orphan);
  EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(other.getWebView())), nullptr);
  EXPECT_EQ(webkit_web_view_get_context(other.getWebView()), webkit_web_view_get_context(view_.getWebView()));
  EXPECT_TRUE(webkit_web_view_is_ephemeral(view_.getWebView()));

  view_.release();
  EXPECT_EQ(view_.getWebView(), nullptr);
  // From here the handle is empty: each operation has to answer false at once instead of waiting
  // for a view.
  EXPECT_FALSE(view_.setUrl(first));
  EXPECT_FALSE(view_.sendMessageToView("a", "b"));
  std::string out;
  EXPECT_FALSE(view_.executeScript("1", 0, out));
  children = gtk_container_get_children(GTK_CONTAINER(box_));
  EXPECT_EQ(g_list_length(children), 0u);
  g_list_free(children);
}

TEST_F(HtmlViewGui, NoBackForwardAndNoDragging) {
  std::string a = bundle_.Url("a.html"), b = bundle_.Url("b.html");
  bundle_.Add("a.html", "<html><body>a</body></html>");
  bundle_.Add("b.html", "<html><body>b</body></html>");
  view_.create(Data(a));
  ASSERT_TRUE(WaitForComplete(a));
  // A second page gives the view a history entry to go back to; without one the refusal below
  // would prove nothing.
  view_.setUrl(b);
  ASSERT_TRUE(WaitForComplete(b));

  // Back is refused, from the page and from native code, and not reported.
  rec_.events.clear();
  Eval("history.back()");
  webkit_web_view_go_back(view_.getWebView());
  // A navigation that got through would start later from the main loop, so it is given half a
  // second.
  RunFor(std::chrono::milliseconds(500));
  EXPECT_EQ(Eval("location.href"), b);
  // The view's own policy stopped the navigation, and such a load leaves neither an error nor a
  // warning.
  EXPECT_TRUE(rec_.events.empty());

  // A drag never starts, and the view takes no drops.
  EXPECT_EQ(Eval("var e = new DragEvent('dragstart', {cancelable: true, bubbles: true});"
                 "document.body.dispatchEvent(e); String(e.defaultPrevented)"),
            "true");
  // A widget that accepts drops has a target list; null means it is registered for none.
  EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(view_.getWebView())), nullptr);
}

TEST_F(HtmlViewGui, CookiesOfEverySiteAreKept) {
  FakeServices fake(root_.dir() + "/fake",
                    Scenario({Page("/outer.html", "<html><body><iframe id='f'></iframe></body></html>"),
                              Page("/set", "<html>set</html>", 200, "Set-Cookie: kiv=1; Path=/"),
                              Page("/check", "<html>check</html>")}));
  // The frame's site (localhost) is not the page's (127.0.0.1).
  std::string frameSite = "http://localhost:" + std::to_string(fake.Port("http"));
  std::string outer = fake.Url() + "/outer.html";
  view_.create(Data(outer));
  ASSERT_TRUE(WaitForComplete(outer));
  Eval("document.getElementById('f').src = '" + frameSite + "/set'");
  ASSERT_TRUE(RunUntil([&] { return Asked(fake, "/set") == 1; }));
  // The server logs the request before the view has handled the answer, so the cookie gets a
  // moment to be stored.
  RunFor(std::chrono::milliseconds(200));
  Eval("document.getElementById('f').src = '" + frameSite + "/check'");
  ASSERT_TRUE(RunUntil([&] { return Asked(fake, "/check") == 1; }));
  std::string cookie;
  for (const auto& r : fake.Requests()) {
    if (r.value("path", "") != "/check") continue;
    // Headers are logged as pairs, with the name at index 0 and the value at index 1.
    for (const auto& h : r["headers"])
      if (h[0].get<std::string>() == "Cookie") cookie = h[1].get<std::string>();
  }
  // With third-party cookies blocked the frame would send no Cookie header, and the text would
  // stay empty.
  EXPECT_EQ(cookie, "kiv=1");
}

TEST_F(HtmlViewGui, ContextMenuAndDeveloperExtrasOnlyWithTheDebugMarker) {
  std::string url = bundle_.Url("menu.html");
  bundle_.Add("menu.html", "<html><body style='height:100%'>menu</body></html>");
  // The run without the marker has to come first, because the marker is not removed again once it
  // is written.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "with the marker" : "without the marker");
    std::string marker = root_.Path("/Library/Application Support/Zentu/webview.debug");
    // The marker is read when a view is made, so it must exist before create.
    if (debug) testing_support::WriteFile(marker, "");
    rec_.events.clear();
    view_.create(Data(url));
    ASSERT_TRUE(WaitForComplete(url));
    // Connected after the host's own handler: reached only when it lets
    // the menu through (and then stops it from showing).
    int menus = 0;
    // The plus sign turns the lambda into the plain function pointer that G_CALLBACK casts.
    g_signal_connect(view_.getWebView(), "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer count) -> gboolean {
                       ++*static_cast<int*>(count);
                       // TRUE marks the signal as handled, so no real menu opens and takes over
                       // the pointer.
                       return TRUE;
                     }),
                     &menus);
    RightClick(GTK_WIDGET(view_.getWebView()));
    if (debug) {
      EXPECT_TRUE(RunUntil([&] { return menus == 1; }));
    } else {
      // An absent signal cannot be awaited, so the loop runs for a fixed time before the count is
      // read.
      RunFor(std::chrono::milliseconds(700));
      EXPECT_EQ(menus, 0);
    }
    EXPECT_EQ(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view_.getWebView())),
              debug);
    // The handler points to a local counter that ends with this round, while the last view lives
    // on until TearDown.
    g_signal_handlers_disconnect_by_data(view_.getWebView(), &menus);
  }
}

TEST(HtmlViewDecisionTest, UrlCodesOfErrors) {
  struct Case {
    GQuark domain;
    int code;
    int url;
  } cases[] = {
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, -1004},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, -1004},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, -1004},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, -999},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, -1001},
      {G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND, -1003},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, -1},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, -1003},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, -1003},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_INTERNAL, -1},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, -999},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, -1},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE, -1},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, -1},
      // A code of one domain means nothing in another.
      {G_TLS_ERROR, G_IO_ERROR_CONNECTION_REFUSED, -1},
  };
  for (const auto& c : cases) {
    // The domain's name and the code are printed, as the table's rows have no names of their own.
    EXPECT_EQ(ui::internal::UrlErrorCode(c.domain, c.code), c.url) << g_quark_to_string(c.domain) << " " << c.code;
  }
  EXPECT_TRUE(ui::internal::StoppedByOwnPolicy(WEBKIT_POLICY_ERROR,
                                               WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
  EXPECT_FALSE(ui::internal::StoppedByOwnPolicy(WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI));
  // Same number, other domain: both have to match before a load counts as stopped by the view.
  EXPECT_FALSE(ui::internal::StoppedByOwnPolicy(WEBKIT_NETWORK_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
  // Only the network layer's cancel is loaded again; WebKit's own (a stop,
  // a load cut short by the next) is reported.
  EXPECT_TRUE(ui::internal::CancelledBelowWebKit(G_IO_ERROR, G_IO_ERROR_CANCELLED));
  EXPECT_FALSE(ui::internal::CancelledBelowWebKit(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED));
  EXPECT_FALSE(ui::internal::CancelledBelowWebKit(G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
  EXPECT_FALSE(ui::internal::CancelledBelowWebKit(G_TLS_ERROR, G_IO_ERROR_CANCELLED));
}

TEST(HtmlViewDecisionTest, FailuresAndStatusesSortIntoErrorsAndWarnings) {
  using ui::internal::LoadReport;
  const std::string doc = "file:///b/main.html", img = "https://a.example/i.png";
  // The "document, failed URL" pair decides the kind: equal URLs mean the document itself. An
  // empty document URL counts as the document too, so {"", img, -1} is an error, while an empty
  // failed URL gives no report.
  struct Case {
    std::string document, failed;
    int code;
    LoadReport report;
  } failures[] = {
      {doc, doc, -1004, LoadReport::kError},   {doc, doc, -1, LoadReport::kError},
      {doc, doc, -999, LoadReport::kWarning},  {doc, img, -1004, LoadReport::kWarning},
      {doc, img, -999, LoadReport::kWarning},  {"", img, -1, LoadReport::kError},
      {doc, "", -1, LoadReport::kNone},
  }, statuses[] = {
      {doc, doc, 400, LoadReport::kNone},    {doc, doc, 401, LoadReport::kError},
      {doc, doc, 500, LoadReport::kError},   {doc, img, 404, LoadReport::kWarning},
      {doc, img, 400, LoadReport::kNone},    {doc, img, 200, LoadReport::kNone},
      {"", img, 401, LoadReport::kError},    {doc, "", 500, LoadReport::kNone},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(ui::internal::SortFailedLoad(c.document, c.failed, c.code), c.report) << c.failed << " " << c.code;
  }
  // The limit lies between 400 and 401: the document's 400 gives nothing and its 401 an error,
  // while an image's 404 is only a warning.
  for (const auto& c : statuses) {
    EXPECT_EQ(ui::internal::SortHttpStatus(c.document, c.failed, c.code), c.report) << c.failed << " " << c.code;
  }
}

TEST(HtmlViewDecisionTest, OnlyAProxysFirstChallengeGetsTheStoredPair) {
  // Only the rows that are a proxy's, not a retry and have a user name expect an answer; each
  // other row breaks at least one of these conditions.
  struct Case {
    bool proxy, retry;
    std::string user;
    bool answered;
  } cases[] = {
      {true, false, "pu", true},        {true, false, "DOM\\bob", true}, {true, true, "pu", false},
      {true, false, "", false},         {false, false, "pu", false},     {false, true, "pu", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui::internal::AnswerWithStoredPair(c.proxy, c.retry, c.user), c.answered)
        << c.proxy << c.retry << c.user;
  }
}

TEST(HtmlViewDecisionTest, TheViewsTakeTheirProxyFromTheSettingElseTheVariables) {
  testing_support::TempRoot root;
  // The variables of the surrounding shell could change each result below, so the listed ones are
  // taken out of play for this test.
  testing_support::ScopedEnvironment env(
      {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
  // Puts a whole choice on one line, with "!" before each exception, so that one comparison covers
  // all its fields.
  auto describe = [] {
    ui::internal::ProxyChoice c = ui::internal::ViewProxyChoice();
    std::string out = c.custom ? "custom" : "none";
    out += " http=" + c.http + " https=" + c.https;
    for (const auto& h : c.ignoreHosts) out += " !" + h;
    return out;
  };
  EXPECT_EQ(describe(), "none http= https=");
  env.Set("http_proxy", "proxy.test:3128");
  env.Set("no_proxy", "localhost,.corp.test");
  EXPECT_EQ(describe(), "custom http=http://proxy.test:3128 https= !localhost !corp.test");
  env.Set("all_proxy", "http://all.test:1");
  // all_proxy fills only the gap: HTTPS had no variable of its own, while HTTP keeps the value of
  // http_proxy.
  EXPECT_EQ(describe(), "custom http=http://proxy.test:3128 https=http://all.test:1 !localhost !corp.test");
  env.Set("no_proxy", "*");
  // A lone "*" excepts every host, which is the same as no proxy, so the exceptions and both URLs
  // are empty.
  EXPECT_EQ(describe(), "none http= https=");
  // The setting speaks alone.
  root.Set("proxy", "http://set.test:8080");
  // no_proxy is still "*" here, yet the setting's proxy is used for both schemes and without
  // exceptions, so none of the variables had a say.
  EXPECT_EQ(describe(), "custom http=http://set.test:8080 https=http://set.test:8080");
  root.Set("proxy", "direct");
  EXPECT_EQ(describe(), "none http= https=");
}

TEST(HtmlViewDecisionTest, TextsBecomeValidUtf8) {
  // Literals such as "a\xff" "b" are split because b is a hex digit and would be read into the
  // escape. The row with NUL gives its length, as the text would otherwise end at the NUL.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\u00e9\u2028\U0001F600", "\u00e9\u2028\U0001F600"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xe2\x82", "\uFFFD\uFFFD"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},  // an overlong "/"
      {std::string("a\0b", 3), "a\uFFFD" "b"},
      {"", ""},
  };
  // Counts replacements per byte, not per sequence: the two bytes E2 82 give two U+FFFD, and so do
  // C0 AF.
  for (const auto& c : cases) EXPECT_EQ(ui::internal::ValidUtf8(c.in), c.out);
}

}  // namespace
