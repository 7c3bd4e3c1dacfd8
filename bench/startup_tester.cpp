// The tester library ("HTMLViewTester.dylib", ui/html_view_tester.h) of the
// start-up benchmark. It stamps the first screen and then quits as a user
// does; nothing in the installer changes for it.
//
// Journal: the file named by the environment variable KIV_STARTUP_JOURNAL,
// one JSON line per event, each with "mono_ns" (CLOCK_MONOTONIC):
//   {"event":"initializeTester"}  the UI mediator was made
//   {"event":"registerHTMLView","name":"main"}  the main window's views exist
//   {"event":"committed"}  the main frame's first load was committed (the
//                          web process has the page's first bytes)
//   {"event":"loaded"}   the main view's main frame finished its first load
//   {"event":"shown"}    the main window was first mapped
//   {"event":"close"}    the tester closed the main window
//   {"event":"finalizeTester"}
//
// Quitting: once the page has loaded and the window is shown, the tester
// closes the main window (its close button's request, which the installer
// turns into the page's "cancelButtonClicked") and leaves the page a check
// that clicks the quit confirmation's "#quit-yes" when that shows. The
// check runs in the page, so nothing of this library is called back after
// it is unloaded.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ui/html_view_tester.h"

namespace {

// The page's answer to the quit confirmation, as a user's click gives it.
constexpr char kConfirmQuitScript[] =
    "setInterval(function () {"
    "  var yes = document.getElementById('quit-yes');"
    "  if (document.body.dataset.alert === 'quit' && yes) yes.click();"
    "}, 50);";

struct State {
  GtkWidget* window = nullptr;     // weak
  WebKitWebView* view = nullptr;   // weak
  gulong loadHandler = 0;
  gulong mapHandler = 0;
  guint closeSource = 0;
  bool committed = false;
  bool loaded = false;
  bool shown = false;
  bool closed = false;
};

State gState;

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Journal(const char* event, const std::string& extra = "") {
  int64_t stamp = MonotonicNs();
  const char* path = std::getenv("KIV_STARTUP_JOURNAL");
  if (path == nullptr || *path == '\0') return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  char line[256];
  int n = std::snprintf(line, sizeof line, "{\"event\":\"%s\",\"mono_ns\":%lld%s}\n", event,
                        static_cast<long long>(stamp), extra.c_str());
  if (n > 0 && static_cast<size_t>(n) < sizeof line) {
    ssize_t ignored = write(fd, line, static_cast<size_t>(n));
    (void)ignored;
  }
  close(fd);
}

gboolean CloseWindow(gpointer) {
  gState.closeSource = 0;
  if (gState.window == nullptr || gState.view == nullptr || gState.closed) return G_SOURCE_REMOVE;
  gState.closed = true;
  webkit_web_view_evaluate_javascript(gState.view, kConfirmQuitScript, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  Journal("close");
  gtk_window_close(GTK_WINDOW(gState.window));
  return G_SOURCE_REMOVE;
}

void QuitWhenFirstScreen() {
  if (gState.loaded && gState.shown && !gState.closed && gState.closeSource == 0)
    gState.closeSource = g_idle_add(CloseWindow, nullptr);
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED && !gState.committed) {
    gState.committed = true;
    Journal("committed");
  }
  if (event != WEBKIT_LOAD_FINISHED || gState.loaded) return;
  gState.loaded = true;
  Journal("loaded");
  QuitWhenFirstScreen();
}

gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer) {
  if (!gState.shown) {
    gState.shown = true;
    Journal("shown");
    QuitWhenFirstScreen();
  }
  return FALSE;
}

// The main view's web view: the one showing the installer's page, in the
// window that will hold it.
WebKitWebView* FindMainWebView(GtkWidget* widget, const std::string& uri) {
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    const gchar* shown = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(widget));
    return shown != nullptr && uri == shown ? WEBKIT_WEB_VIEW(widget) : nullptr;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next)
    found = FindMainWebView(GTK_WIDGET(child->data), uri);
  g_list_free(children);
  return found;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int initializeTester(int, const char* const*) {
  Journal("initializeTester");
  return 0;
}

int registerHTMLView(const char* name, HtmlView*) {
  if (name == nullptr) return 0;
  Journal("registerHTMLView", std::string(",\"name\":\"") + (std::strcmp(name, "main") == 0 ? "main" : "other") + "\"");
  if (std::strcmp(name, "main") != 0 || gState.view != nullptr) return 0;
  // The view loads the bundle's main page from its creation on.
  const char* resources = std::getenv("KIV_STARTUP_MAIN_PAGE");
  if (resources == nullptr) return 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && gState.view == nullptr; w = w->next) {
    if (WebKitWebView* view = FindMainWebView(GTK_WIDGET(w->data), resources)) {
      gState.view = view;
      gState.window = GTK_WIDGET(w->data);
    }
  }
  g_list_free(windows);
  if (gState.view == nullptr) {
    Journal("noMainView");
    return 0;
  }
  g_object_add_weak_pointer(G_OBJECT(gState.view), reinterpret_cast<gpointer*>(&gState.view));
  g_object_add_weak_pointer(G_OBJECT(gState.window), reinterpret_cast<gpointer*>(&gState.window));
  gState.loadHandler = g_signal_connect(gState.view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  gState.mapHandler = g_signal_connect(gState.window, "map-event", G_CALLBACK(OnMapped), nullptr);
  if (gtk_widget_get_mapped(gState.window)) OnMapped(gState.window, nullptr, nullptr);
  return 0;
}

// Nothing of this library may be called once it is unloaded.
int finalizeTester() {
  Journal("finalizeTester");
  if (gState.closeSource != 0) g_source_remove(gState.closeSource);
  if (gState.view != nullptr) {
    g_signal_handler_disconnect(gState.view, gState.loadHandler);
    g_object_remove_weak_pointer(G_OBJECT(gState.view), reinterpret_cast<gpointer*>(&gState.view));
  }
  if (gState.window != nullptr) {
    g_signal_handler_disconnect(gState.window, gState.mapHandler);
    g_object_remove_weak_pointer(G_OBJECT(gState.window), reinterpret_cast<gpointer*>(&gState.window));
  }
  gState = State{};
  return 0;
}

}  // extern "C"
#pragma GCC visibility pop
