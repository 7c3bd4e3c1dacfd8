/*
 * Keeps the main monitor's scale factor in an atomic that other threads can read without touching
 * GDK. TrackMainScreenDpiRatio connects the display's and monitors' signals and takes a first
 * reading. Later changes arrive as signals on the main thread, and each handler ends in Update,
 * which finds the main monitor anew.
 */
#include "ui/screen_density.h"

#include <gtk/gtk.h>

#include <atomic>

#include "util/hardware_utils.h"

namespace {

std::atomic<float> gRatio{0.0f};

GdkMonitor* MainMonitor(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display may name no primary monitor, as is usual on Wayland; the first one then stands in.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

void Update(GdkDisplay* display) {
  GdkMonitor* monitor = display == nullptr ? nullptr : MainMonitor(display);
  // GDK's scale factor is the integral number of device pixels per 72-dpi
  // point, which is what the ratio counts.
  gRatio.store(monitor == nullptr ? 0.0f : static_cast<float>(gdk_monitor_get_scale_factor(monitor)));
}

void OnScaleChanged(GObject*, GParamSpec*, gpointer display) { Update(GDK_DISPLAY(display)); }

void Follow(GdkDisplay* display, GdkMonitor* monitor) {
  // The display is the handler's data, so a change on a secondary monitor also rereads the main
  // one. Connecting by object drops the handler when the display goes.
  g_signal_connect_object(monitor, "notify::scale-factor", G_CALLBACK(OnScaleChanged), display, G_CONNECT_DEFAULT);
}

void OnMonitorAdded(GdkDisplay* display, GdkMonitor* monitor, gpointer) {
  Follow(display, monitor);
  Update(display);
}

void OnMonitorRemoved(GdkDisplay* display, GdkMonitor*, gpointer) { Update(display); }

}  // namespace

namespace ui {

void TrackMainScreenDpiRatio() {
  // Keeps a repeated call from connecting the handlers twice. It is set once a display exists, so
  // a call made too early can be followed by another that connects.
  static bool tracking = false;
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && !tracking) {
    tracking = true;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) Follow(display, gdk_display_get_monitor(display, i));
    g_signal_connect(display, "monitor-added", G_CALLBACK(OnMonitorAdded), nullptr);
    g_signal_connect(display, "monitor-removed", G_CALLBACK(OnMonitorRemoved), nullptr);
  }
  Update(display);
  HardwareUtils::SetMainScreenDpiRatioFunction(&getMainScreenDpiRatio);
}

}  // namespace ui

float getMainScreenDpiRatio() { return gRatio.load(); }
