// For the GUI tests of ui/ (header only): GTK started on the test's thread
// as the main thread, the main loop run until something happened, a port
// where nothing listens, and a view's snapshot as the road's driver takes it.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

#include "ui/html_view.h"
#include "ui/main_thread.h"

namespace ui_test {

// False without a display (the caller skips).
inline bool StartGtk() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  ui::MainThread::Bind();
  return true;
}

// Runs the main loop until `done` holds or the time is up; the result of
// `done` at the end.
inline bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A tick, so the loop wakes to look at `done` even when nothing happens.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Runs the main loop for a while, for things that must not happen.
inline void RunFor(std::chrono::milliseconds span) {
  RunUntil([] { return false; }, span);
}

// A loopback port on which nothing listens.
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The visible part of the view's page saved as a PNG; from a thread other
// than the main one, which must be running its loop.
inline bool SaveSnapshot(HtmlView* view, const std::string& png) {
  struct Shot {
    cairo_surface_t* surface = nullptr;
    std::function<void()> done;
  } shot;
  bool finished = ui::MainThread::Await([&](std::function<void()> done) {
    shot.done = std::move(done);
    webkit_web_view_get_snapshot(
        view->getWebView(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<Shot*>(data);
          s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          s->done();
        },
        &shot);
  });
  if (!finished || shot.surface == nullptr) return false;
  bool saved = cairo_surface_write_to_png(shot.surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(shot.surface);
  return saved;
}

}  // namespace ui_test
