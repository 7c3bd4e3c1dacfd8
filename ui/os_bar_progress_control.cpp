/*
 * Draws a progress bar over an icon and sets the result as a GTK window's icon. setProgress stores
 * the value under a lock and posts a draw to the main thread, while setWindow draws at once on its
 * caller's thread. Both end in State::Draw, which reads the value current when it runs, so several
 * queued draws may show the same newest figure. State is shared between the control and its queued
 * tasks, so it can outlive the control.
 */
#include "ui/os_bar_progress_control.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "ui/main_thread.h"
#include "util/path_utils.h"

namespace ui::internal {

// The division comes first, in double, so a large value cannot overflow a 64-bit product. 99 of
// 100 at width 128 gives 126.72 and so 126; 150 of 100 gives 192, which the clamp cuts to 128.
int ProgressFillWidth(uint64_t value, uint64_t maximum, int width) {
  if (width <= 0) return 0;
  if (maximum == 0) return value == 0 ? 0 : width;
  double filled = std::floor(static_cast<double>(value) / static_cast<double>(maximum) * width);
  return static_cast<int>(std::clamp(filled, 0.0, static_cast<double>(width)));
}

}  // namespace ui::internal

namespace {

constexpr int kBarHeight = 10;
constexpr int kPlainIconSize = 128;

GdkPixbuf* LoadIcon() {
  std::string path;
  if (PathUtils::GetBundleResourcePath("AppIcon", "png", "", path)) {
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(path.c_str(), nullptr)) return icon;
  }
  GdkPixbuf* plain = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kPlainIconSize, kPlainIconSize);
  gdk_pixbuf_fill(plain, 0x808080ff);
  return plain;
}

}  // namespace

struct OSBarProgressControl::State {
  std::mutex lock;  // value, written by any thread, drawn by the main thread
  uint64_t value = 0;
  uint64_t maximum = 0;
  // Main thread only.
  GtkWindow* window = nullptr;  // weak: cleared when the window goes
  GdkPixbuf* icon = nullptr;

  ~State() {
    // The weak pointer is registered by the address of this field; left in place, GObject would
    // later write null into freed memory.
    if (window != nullptr) g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    if (icon != nullptr) g_object_unref(icon);
  }

  void Draw() {
    if (window == nullptr) return;
    uint64_t now;
    {
      std::lock_guard<std::mutex> hold(lock);
      now = value;
    }
    // The icon is loaded on the first draw that has a window and kept unpainted, so each bar
    // starts from a clean picture.
    if (icon == nullptr) icon = LoadIcon();
    int width = gdk_pixbuf_get_width(icon);
    int height = gdk_pixbuf_get_height(icon);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    gdk_cairo_set_source_pixbuf(cr, icon, 0, 0);
    cairo_paint(cr);
    if (now != 0) {
      int bar = std::min(kBarHeight, height);
      int filled = ui::internal::ProgressFillWidth(now, maximum, width);
      cairo_set_source_rgb(cr, 0.0, 1.0, 0.0);
      cairo_rectangle(cr, 0, height - bar, filled, bar);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 0.0, 0.0, 0.0);
      cairo_rectangle(cr, filled, height - bar, width - filled, bar);
      cairo_fill(cr);
    }
    cairo_destroy(cr);
    GdkPixbuf* drawn = gdk_pixbuf_get_from_surface(surface, 0, 0, width, height);
    cairo_surface_destroy(surface);
    // The window takes its own reference, so the one held here is released below.
    gtk_window_set_icon(window, drawn);
    g_object_unref(drawn);
  }
};

OSBarProgressControl::OSBarProgressControl(uint64_t maximum) : state_(std::make_shared<State>()) {
  // Set before the state is shared with a task and not changed afterwards, which is why Draw reads
  // it outside the lock.
  state_->maximum = maximum;
}

OSBarProgressControl::~OSBarProgressControl() {
  // The window and icon belong to the main thread: it drops them after any
  // draw still queued (or here, once the loop has ended).
  ui::MainThread::Post([state = std::move(state_)] {});
}

void OSBarProgressControl::setProgress(uint64_t value) {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->value = value;
  }
  // The task holds its own reference, so a draw still queued when the control is destroyed finds a
  // live State.
  std::shared_ptr<State> state = state_;
  ui::MainThread::Post([state] { state->Draw(); });
}

void OSBarProgressControl::setWindow(GtkWindow* window) {
  State& s = *state_;
  if (s.window == window) return;
  // This must come before the field is overwritten, because GObject finds the registration by
  // object and address together.
  if (s.window != nullptr) g_object_remove_weak_pointer(G_OBJECT(s.window), reinterpret_cast<gpointer*>(&s.window));
  s.window = window;
  if (window != nullptr) g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&s.window));
  s.Draw();
}
