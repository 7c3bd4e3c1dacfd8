// The road's driver: the tester library "HTMLViewTester.dylib" that the UI
// view mediator loads from special folder 18 and hands its views to. It
// plays the user on the installer's own page: each poll it reads the page's
// screen and alert through the main view (executeScript), records each new
// screen with a PNG snapshot of the main view (getWebView), records the
// progress as the page shows it, and clicks the page's own controls, so the
// page sends the very messages a user's clicks send.
//
// Control file, named by the setting "fake.tester.control" (read once, in
// initializeTester; without one the driver does nothing):
//   {"manual": false,            true: record only, the clicks are the user's
//    "snapshots": "/folder",     where the PNGs go (the UI process's user writes there)
//    "poll_ms": 150,
//    "proxy": {"user": "u", "password": "p"},   answers the proxy alert; without
//                                               it the alert is cancelled
//    "cancel_at_percent": 40}    on the main screen, once the page shows this
//                                percentage: Cancel, then confirm the quit
//
// Journal, named by "fake.tester.journal", one JSON line each (no text a
// user typed, no password):
//   {"event": "start", "manual"}
//   {"event": "view", "name"}                   a view registered
//   {"event": "screen", "screen", "alert", "title", "code", "snapshot"}
//                                               each new screen or alert; snapshot "" when none was taken
//   {"event": "progress", "percent", "time"}    each change of the page's progress texts
//   {"event": "click", "control"}               what the driver clicked
//   {"event": "sign-in page", "url"}            the sign-in view's page (origin and path)
//   {"event": "error", "what"}
//
// The driver runs on a thread of its own. executeScript waits for the main
// thread and gives up once the main loop has ended; snapshots are taken on
// the main thread through GLib's default context. finalizeTester stops the
// thread, and waits for a snapshot still under way, before the library goes.
#include <cairo.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "fakes/support/fake_support.h"
// The view handle's calls are Install's, reached through its exports.
#pragma GCC visibility push(default)
#include "ui/html_view.h"
#include "ui/html_view_tester.h"
#pragma GCC visibility pop

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kControl[] = "fake.tester.control";
constexpr char kJournal[] = "fake.tester.journal";

// What the page shows: its screen and alert (the body's data attributes),
// the shown alert's title and code, and each progress text since the last
// read, kept by an observer the first read leaves on the page.
constexpr char kStateScript[] = R"JS((function () {
  var body = document.body;
  if (!body) return '';
  var road = window.__kivRoad;
  if (!road) {
    road = window.__kivRoad = {progress: []};
    var percent = document.getElementById('progress-percent');
    var time = document.getElementById('progress-time');
    if (percent) {
      new MutationObserver(function () {
        road.progress.push({percent: percent.textContent, time: time ? time.textContent : ''});
      }).observe(percent, {childList: true, characterData: true, subtree: true});
    }
  }
  var progress = road.progress;
  road.progress = [];
  var alert = body.dataset.alert || 'none';
  var title = '', code = '';
  var box = alert === 'none' ? null : document.querySelector('.alert[data-alert="' + alert + '"]');
  if (box) {
    var t = box.querySelector('.alert-title') || box.querySelector('h2');
    title = t ? t.textContent : '';
    var c = box.querySelector('.alert-code');
    code = c ? c.textContent : '';
  }
  var shown = document.getElementById('progress-percent');
  return JSON.stringify({screen: body.dataset.screen || '', alert: alert, title: title, code: code,
                         progress: progress, percent: shown ? shown.textContent : ''});
})())JS";

constexpr char kSignInScript[] =
    "(function () { return location.protocol === 'about:' ? '' : location.origin + location.pathname; })()";

// Clicks the first control of the selectors that is shown; "missing" when none is.
std::string ClickScript(const std::string& selectors, const std::string& prepare = "") {
  return "(function () {" + prepare +
         " var list = " + json(selectors).dump() +
         ".split(',');"
         " for (var i = 0; i < list.length; ++i) {"
         "   var el = document.querySelector(list[i]);"
         "   if (el && !el.hidden && !el.disabled) { el.click(); return list[i]; }"
         " }"
         " return 'missing'; })()";
}

int PercentOf(const std::string& text) {
  int value = 0;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      digits = true;
      if (value > 1000) break;
    } else if (digits) {
      break;
    }
  }
  return digits ? value : -1;
}

std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

class Driver {
 public:
  explicit Driver(json control) : control_(std::move(control)) {
    manual_ = fake_support::GetBool(control_, "manual", false);
    snapshots_ = fake_support::GetString(control_, "snapshots", "");
    pollMs_ = static_cast<int>(fake_support::GetInt(control_, "poll_ms", 150));
    cancelAt_ = static_cast<int>(fake_support::GetInt(control_, "cancel_at_percent", 0));
    fake_support::Journal(kJournal, {{"event", "start"}, {"manual", manual_}});
    thread_ = std::thread([this] { Loop(); });
  }

  ~Driver() { Stop(); }

  void Register(const std::string& name, HtmlView* view) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      views_[name] = view;
    }
    fake_support::Journal(kJournal, {{"event", "view"}, {"name", name}});
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    // A snapshot under way finishes on the main thread: when this is that
    // thread (the loop has ended), its context is iterated meanwhile.
    const bool owner = g_main_context_acquire(nullptr);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!loopDone_.load() || pendingShots_.load() > 0) {
      if (Clock::now() > until) break;
      if (owner) g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (owner) g_main_context_release(nullptr);
    if (thread_.joinable()) thread_.join();
  }

 private:
  HtmlView* View(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = views_.find(name);
    return it == views_.end() ? nullptr : it->second;
  }

  // False once the driver stops.
  bool Pause(int ms) {
    std::unique_lock<std::mutex> guard(lock_);
    return !wake_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }

  bool Stopping() {
    std::lock_guard<std::mutex> guard(lock_);
    return stopping_;
  }

  void Loop() {
    while (Pause(pollMs_)) {
      HtmlView* main = View("main");
      if (main == nullptr) continue;
      std::string text;
      if (!main->executeScript(kStateScript, 0, text) || text.empty()) continue;
      json state = json::parse(text, nullptr, false);
      if (!state.is_object()) continue;
      Progress(state);
      Screen(main, state);
      SignInPage();
    }
    loopDone_ = true;
  }

  void Progress(const json& state) {
    auto list = state.find("progress");
    if (list == state.end() || !list->is_array()) return;
    for (const json& entry : *list) {
      if (!entry.is_object()) continue;
      const std::string percent = Text(entry, "percent");
      const std::string time = Text(entry, "time");
      if (percent == lastPercentText_ && time == lastTimeText_) continue;
      lastPercentText_ = percent;
      lastTimeText_ = time;
      fake_support::Journal(kJournal, {{"event", "progress"}, {"percent", percent}, {"time", time}});
    }
  }

  void Screen(HtmlView* main, const json& state) {
    const std::string screen = Text(state, "screen");
    const std::string alert = Text(state, "alert").empty() ? "none" : Text(state, "alert");
    if (screen.empty() || screen == "none") return;
    const std::string key = screen + "/" + alert;
    if (key != shown_.key) {
      if (!shown_.key.empty() && !shown_.recorded) Record(shown_, "");
      shown_ = Appearance{key, screen, alert, Text(state, "title"), Text(state, "code"), Clock::now()};
    }
    const int percent = PercentOf(Text(state, "percent"));
    if (!shown_.recorded && Ready(percent)) {
      Record(shown_, Snapshot(main, ++shots_, shown_));
    }
    if (!shown_.recorded || manual_) return;
    Act(main, percent);
  }

  // The snapshot waits a poll for the screen to be drawn; the main screen's
  // waits for progress, for a while.
  bool Ready(int percent) const {
    const auto age = Clock::now() - shown_.since;
    if (age < std::chrono::milliseconds(300)) return false;
    if (shown_.screen == "main" && shown_.alert == "none" && percent <= 0) return age > std::chrono::seconds(20);
    return true;
  }

  struct Appearance {
    std::string key, screen, alert, title, code;
    Clock::time_point since;
    bool recorded = false;
    int actions = 0;
    Clock::time_point actedAt{};
  };

  void Record(Appearance& appearance, const std::string& snapshot) {
    appearance.recorded = true;
    fake_support::Journal(kJournal, {{"event", "screen"},
                                     {"screen", appearance.screen},
                                     {"alert", appearance.alert},
                                     {"title", appearance.title},
                                     {"code", appearance.code},
                                     {"snapshot", snapshot}});
  }

  // The user's choice on what the page shows: a script, or "" for none.
  std::string Choice(int percent) {
    const std::string& alert = shown_.alert;
    if (alert == "proxy") {
      auto proxy = control_.find("proxy");
      if (proxy == control_.end() || !proxy->is_object()) return ClickScript("#proxy-cancel");
      const std::string fill = " document.getElementById('proxy-user').value = " +
                               json(Text(*proxy, "user")).dump() +
                               "; document.getElementById('proxy-password').value = " +
                               json(Text(*proxy, "password")).dump() + ";";
      return ClickScript("#proxy-login", fill);
    }
    if (alert == "quit") return ClickScript("#quit-yes");
    if (alert == "error") {
      return ClickScript("#alert-error .alert-continue,#alert-error .alert-yes,#alert-error .alert-quit,"
                         "#alert-error .alert-no");
    }
    if (alert == "path") return ClickScript("#alert-path .path-retry");
    if (alert == "compatibility") return ClickScript("#alert-compat .compat-retry,#alert-compat .compat-quit");
    if (alert != "none") return "";
    const std::string& screen = shown_.screen;
    if (screen == "welcome") return ClickScript("#welcome-sign-in");
    if (screen == "test") return ClickScript("#test-sign-in");
    if (screen == "survey") {
      return ClickScript("#survey-continue",
                         " var skill = document.querySelector('input[name=\"skill\"][value=\"intermediate\"]');"
                         " if (skill) skill.checked = true;"
                         " var job = document.getElementById('survey-job'); if (job) job.value = 'creative';"
                         " var purpose = document.getElementById('survey-purpose');"
                         " if (purpose) purpose.value = 'personal';");
    }
    if (screen == "pii") return ClickScript("#pii-continue");
    if (screen == "main" && cancelAt_ > 0 && !cancelled_ && percent >= cancelAt_) {
      cancelled_ = true;
      return ClickScript("#main-cancel");
    }
    return "";
  }

  // Once per appearance; again after a while when the page did not move
  // on, a few times at most.
  void Act(HtmlView* main, int percent) {
    if (shown_.actions >= 3) return;
    if (shown_.actions > 0 && Clock::now() - shown_.actedAt < std::chrono::seconds(10)) return;
    const std::string script = Choice(percent);
    if (script.empty()) return;
    std::string clicked;
    if (!main->executeScript(script, 0, clicked)) return;
    ++shown_.actions;
    shown_.actedAt = Clock::now();
    fake_support::Journal(kJournal, {{"event", "click"}, {"control", clicked}});
  }

  // The sign-in view's page, as the identity service's pages come and go.
  void SignInPage() {
    HtmlView* uma = View("uma");
    if (uma == nullptr) return;
    std::string url;
    if (!uma->executeScript(kSignInScript, 0, url) || url == signInUrl_) return;
    signInUrl_ = url;
    if (!url.empty()) fake_support::Journal(kJournal, {{"event", "sign-in page"}, {"url", url}});
  }

  struct Shot {
    HtmlView* view = nullptr;
    std::string path;
    Driver* driver = nullptr;
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool saved = false;
  };

  // A PNG of the main view, taken on the main thread; "" when none was made.
  std::string Snapshot(HtmlView* main, int number, const Appearance& appearance) {
    if (snapshots_.empty()) return "";
    char prefix[16];
    snprintf(prefix, sizeof prefix, "%02d-", number);
    std::string name = prefix + appearance.screen;
    if (appearance.alert != "none") name += "-" + appearance.alert;
    auto shot = std::make_shared<Shot>();
    shot->view = main;
    shot->path = snapshots_ + "/" + name + ".png";
    shot->driver = this;
    ++pendingShots_;
    g_main_context_invoke(nullptr, &Driver::StartShot, new std::shared_ptr<Shot>(shot));
    std::unique_lock<std::mutex> guard(shot->lock);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!shot->finished && Clock::now() < until && !Stopping()) {
      shot->done.wait_for(guard, std::chrono::milliseconds(100));
    }
    if (!shot->finished) {
      fake_support::Journal(kJournal, {{"event", "error"}, {"what", "no snapshot of " + name}});
      return "";
    }
    return shot->saved ? shot->path : "";
  }

  static gboolean StartShot(gpointer data) {
    auto* held = static_cast<std::shared_ptr<Shot>*>(data);
    WebKitWebView* web = (*held)->view->getWebView();
    if (web == nullptr) {
      Finish(held, nullptr);
      return G_SOURCE_REMOVE;
    }
    webkit_web_view_get_snapshot(
        web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          Finish(static_cast<std::shared_ptr<Shot>*>(data), surface);
        },
        held);
    return G_SOURCE_REMOVE;
  }

  static void Finish(std::shared_ptr<Shot>* held, cairo_surface_t* surface) {
    std::shared_ptr<Shot> shot = *held;
    delete held;
    bool saved = surface != nullptr && cairo_surface_write_to_png(surface, shot->path.c_str()) == CAIRO_STATUS_SUCCESS;
    if (surface != nullptr) cairo_surface_destroy(surface);
    Driver* driver = shot->driver;
    {
      std::lock_guard<std::mutex> guard(shot->lock);
      shot->saved = saved;
      shot->finished = true;
    }
    shot->done.notify_all();
    --driver->pendingShots_;
  }

  json control_;
  bool manual_ = false;
  std::string snapshots_;
  int pollMs_ = 150;
  int cancelAt_ = 0;
  bool cancelled_ = false;

  std::mutex lock_;  // guards views_ and stopping_
  std::condition_variable wake_;
  std::map<std::string, HtmlView*> views_;
  bool stopping_ = false;
  std::atomic<bool> loopDone_{false};
  std::atomic<int> pendingShots_{0};

  // The driver thread's own.
  Appearance shown_;
  int shots_ = 0;
  std::string lastPercentText_, lastTimeText_, signInUrl_;

  std::thread thread_;
};

std::mutex gLock;
Driver* gDriver = nullptr;

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int initializeTester(int, const char* const*) {
  std::string error;
  json control = fake_support::ReadControl(kControl, &error);
  if (!error.empty()) fake_support::Journal(kJournal, {{"event", "error"}, {"what", error}});
  if (control.empty()) return 1;
  std::lock_guard<std::mutex> guard(gLock);
  if (gDriver == nullptr) gDriver = new Driver(std::move(control));
  return 0;
}

int registerHTMLView(const char* name, HtmlView* view) {
  std::lock_guard<std::mutex> guard(gLock);
  if (gDriver == nullptr || name == nullptr || view == nullptr) return 1;
  gDriver->Register(name, view);
  return 0;
}

int finalizeTester() {
  Driver* driver;
  {
    std::lock_guard<std::mutex> guard(gLock);
    driver = gDriver;
    gDriver = nullptr;
  }
  delete driver;
  return 0;
}

}  // extern "C"
#pragma GCC visibility pop

// The exports are of the types the mediator looks them up as.
static_assert(std::is_same_v<decltype(&initializeTester), InitializeTesterFn>);
static_assert(std::is_same_v<decltype(&registerHTMLView), RegisterHtmlViewFn>);
static_assert(std::is_same_v<decltype(&finalizeTester), FinalizeTesterFn>);
