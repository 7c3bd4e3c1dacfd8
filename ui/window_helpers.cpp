/*
 * Close-button state lives on each window as object data rather than in a table here. The setter
 * posts a task to the main thread that records the state and connects the guard once per window;
 * the guard then reads that state on each event and returns TRUE for a delete event to stop it.
 */
#include "ui/window_helpers.h"

#include <gtk/gtk.h>

#include "ui/main_thread.h"

namespace {

constexpr char kDisabledKey[] = "kiv-close-disabled";
constexpr char kGuardKey[] = "kiv-close-guard";

// "event" runs before "delete-event", so the guard holds whatever order the
// window's own close handlers were connected in.
gboolean GuardClose(GtkWidget* widget, GdkEvent* event, gpointer) {
  return event->type == GDK_DELETE && !isWindowCloseButtonEnabled(GTK_WINDOW(widget));
}

}  // namespace

void setWindowCloseButtonEnabled(GtkWindow* window, bool enabled) {
  if (window == nullptr) return;
  // This reference keeps the window alive until the task runs; either the task or the failed-post
  // branch releases it.
  g_object_ref(window);
  bool posted = ui::MainThread::Post([window, enabled] {
    if (g_object_get_data(G_OBJECT(window), kGuardKey) == nullptr) {
      g_object_set_data(G_OBJECT(window), kGuardKey, GINT_TO_POINTER(1));
      g_signal_connect(window, "event", G_CALLBACK(GuardClose), nullptr);
    }
    g_object_set_data(G_OBJECT(window), kDisabledKey, GINT_TO_POINTER(enabled ? 0 : 1));
    gtk_window_set_deletable(window, enabled);
    g_object_unref(window);
  });
  if (!posted) g_object_unref(window);
}

bool isWindowCloseButtonEnabled(GtkWindow* window) {
  return window == nullptr || g_object_get_data(G_OBJECT(window), kDisabledKey) == nullptr ||
         GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kDisabledKey)) == 0;
}
