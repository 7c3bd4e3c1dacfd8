/*
 * Takes one real window through disable, close request, enable and a second close request,
 * counting how many requests reach its own handler. Without a display the test is skipped.
 */
#include "ui/window_helpers.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "ui/gui_test_support.h"

namespace {

TEST(WindowHelpersGui, ADisabledCloseButtonMakesCloseRequestsDoNothing) {
  if (!ui_test::StartGtk()) GTEST_SKIP() << "no display";
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // The window's own close handler, connected before the helper's first
  // use, as the application connects it at launch.
  int closes = 0;
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
                     ++*static_cast<int*>(count);
                     // Returning TRUE stops GTK's default destruction, so the window outlives the
                     // second request and can be destroyed explicitly.
                     return TRUE;
                   }),
                   &closes);
  gtk_widget_show(GTK_WIDGET(window));
  EXPECT_TRUE(isWindowCloseButtonEnabled(window));

  std::thread([&] { setWindowCloseButtonEnabled(window, false); }).join();
  // Joining the thread proves only that the call returned; the change shows once the main loop has
  // run the posted task.
  ASSERT_TRUE(ui_test::RunUntil([&] { return !isWindowCloseButtonEnabled(window); }));
  EXPECT_FALSE(gtk_window_get_deletable(window));
  gtk_window_close(window);
  // An event that must not arrive cannot be awaited, so the loop runs for a fixed time.
  ui_test::RunFor(std::chrono::milliseconds(100));
  EXPECT_EQ(closes, 0);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));

  setWindowCloseButtonEnabled(window, true);
  ASSERT_TRUE(ui_test::RunUntil([&] { return isWindowCloseButtonEnabled(window); }));
  EXPECT_TRUE(gtk_window_get_deletable(window));
  gtk_window_close(window);
  EXPECT_TRUE(ui_test::RunUntil([&] { return closes == 1; }));
  setWindowCloseButtonEnabled(nullptr, false);
  gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace
