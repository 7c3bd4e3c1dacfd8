/*
 * Checks the ratio both directly and as it appears in the hardware summary, with a doubled screen
 * and with no display. The tests change environment variables and process-wide GTK state, so each
 * skips when the process is not in the condition it needs.
 */
#include "ui/screen_density.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "testing/temp_root.h"
#include "util/hardware_utils.h"

namespace {

std::string DpiRatioOfSummary() {
  std::string summary;
  // The summary runs on a worker, as the compatibility check runs it.
  std::thread worker([&] { HardwareUtils::FetchHardwareSummary(summary, nullptr); });
  worker.join();
  size_t at = summary.find("\"dpiRatio\":\"");
  // 12 is the length of the key with its quotes, colon and opening quote, so the text up to the
  // next quote is the value. A missing key gives an empty string.
  return at == std::string::npos ? "" : summary.substr(at + 12, summary.find('"', at + 12) - at - 12);
}

TEST(ScreenDensityGui, DoubledScreenGivesTwo) {
  // Has to precede GTK's start, because GDK reads the variable when it opens the display.
  setenv("GDK_SCALE", "2", 1);
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  testing_support::TempRoot root({{"tool.system_profiler", "/nonexistent/system_profiler"}});
  ui::TrackMainScreenDpiRatio();
  EXPECT_EQ(getMainScreenDpiRatio(), 2.0f);
  EXPECT_EQ(DpiRatioOfSummary(), "2.000000");
  // Takes the function out again, so it does not carry over into other tests of this process.
  HardwareUtils::SetMainScreenDpiRatioFunction(nullptr);
}

TEST(ScreenDensityTest, NoDisplayGivesZero) {
  if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "a display is already open in this process";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(getMainScreenDpiRatio(), 0.0f);
  testing_support::TempRoot root({{"tool.system_profiler", "/nonexistent/system_profiler"}});
  EXPECT_FALSE(gtk_init_check(nullptr, nullptr));
  ui::TrackMainScreenDpiRatio();
  EXPECT_EQ(getMainScreenDpiRatio(), 0.0f);
  EXPECT_EQ(DpiRatioOfSummary(), "0.000000");
  HardwareUtils::SetMainScreenDpiRatioFunction(nullptr);
}

}  // namespace
