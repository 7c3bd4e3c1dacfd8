// The floor of the start-up benchmark: the least a program on the same GTK
// and WebKitGTK does to show the installer's first screen. One window of the
// main window's size, one web view in the same kind of web context, the
// bundle's main page loaded from the bundle; no installer logic.
//
//   startup_floor <bundle>/Contents/Resources/main.html
//
// Prints one JSON line when the window has been mapped and the page's main
// frame has finished loading, then quits; each time is CLOCK_MONOTONIC
// nanoseconds: {"main_ns":N,"gtk_ns":N,"created_ns":N,"shown_ns":N,
// "committed_ns":N,"loaded_ns":N}: main entered, GTK set up, the view made
// and its load started, the window mapped, the load committed, the load
// finished. Exit 0, or 1 when the page failed.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

struct Floor {
  int64_t mainNs = 0;
  int64_t gtkNs = 0;
  int64_t createdNs = 0;
  int64_t shownNs = 0;
  int64_t committedNs = 0;
  int64_t loadedNs = 0;
  bool failed = false;
};

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void QuitWhenBoth(Floor* floor) {
  if (floor->failed || (floor->shownNs != 0 && floor->loadedNs != 0)) gtk_main_quit();
}

gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  if (floor->shownNs == 0) floor->shownNs = MonotonicNs();
  QuitWhenBoth(floor);
  return FALSE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  if (event == WEBKIT_LOAD_COMMITTED && floor->committedNs == 0) floor->committedNs = MonotonicNs();
  if (event != WEBKIT_LOAD_FINISHED || floor->loadedNs != 0) return;
  floor->loadedNs = MonotonicNs();
  QuitWhenBoth(floor);
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  std::fprintf(stderr, "load of %s failed: %s\n", uri, error != nullptr ? error->message : "");
  static_cast<Floor*>(data)->failed = true;
  QuitWhenBoth(static_cast<Floor*>(data));
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mainNs = MonotonicNs();
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <bundle>/Contents/Resources/main.html\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  Floor floor;
  floor.mainNs = mainNs;
  floor.gtkNs = MonotonicNs();
  gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  if (uri == nullptr) {
    std::fprintf(stderr, "not an absolute path: %s\n", argv[1]);
    return 2;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The main window's size in the bundle's main.ui.
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "map-event", G_CALLBACK(OnMapped), &floor);

  // The installer's views share one ephemeral context as well.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), &floor);
  g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), &floor);
  gtk_container_add(GTK_CONTAINER(window), view);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  floor.createdNs = MonotonicNs();
  gtk_widget_show_all(window);
  gtk_main();

  if (!floor.failed) {
    std::printf(
        "{\"main_ns\":%lld,\"gtk_ns\":%lld,\"created_ns\":%lld,\"shown_ns\":%lld,\"committed_ns\":%lld,"
        "\"loaded_ns\":%lld}\n",
        static_cast<long long>(floor.mainNs), static_cast<long long>(floor.gtkNs),
        static_cast<long long>(floor.createdNs), static_cast<long long>(floor.shownNs),
        static_cast<long long>(floor.committedNs), static_cast<long long>(floor.loadedNs));
    std::fflush(stdout);
  }
  gtk_widget_destroy(window);
  g_object_unref(context);
  return floor.failed ? 1 : 0;
}
