// For the GUI tests of ui/ (header only): GTK started on the test's thread
// as the main thread, and the main loop run until something happened.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>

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

}  // namespace ui_test
