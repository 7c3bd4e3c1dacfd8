/*
 * Checks the bar's width arithmetic without GTK, then the pixels of a real window's icon. The
 * fixture opens a window and gives the code a temporary bundle that may or may not hold an icon. A
 * test sets values, calls Settle so that posted draws run, and reads the icon back through Pixel
 * and RunOf. Where GTK cannot start, the window tests are skipped.
 */
#include "ui/os_bar_progress_control.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <thread>

#include "testing/temp_root.h"
#include "testing/test_bundle.h"
#include "ui/gui_test_support.h"

namespace {

using testing_support::TempRoot;
using testing_support::TestBundle;

// The cases cover rounding down (1 of 100 at width 50 is 0.5, so 0), a value above the maximum, a
// maximum of 0 and the largest 64-bit values.
TEST(OSBarProgressTest, FilledWidthIsTheFloorOfTheShare) {
  struct Case {
    uint64_t value, maximum;
    int width, filled;
  } cases[] = {
      {1, 100, 128, 1},    {50, 100, 128, 64},  {100, 100, 128, 128}, {0, 100, 128, 0},
      {99, 100, 128, 126}, {1, 100, 50, 0},     {150, 100, 128, 128}, {5, 0, 128, 128},
      {0, 0, 128, 0},      {1, 3, 3, 1},        {UINT64_MAX, UINT64_MAX, 64, 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui::internal::ProgressFillWidth(c.value, c.maximum, c.width), c.filled)
        << c.value << "/" << c.maximum << " of " << c.width;
  }
}

// The colour of one pixel of the window's icon.
std::string Pixel(GtkWindow* window, int x, int y) {
  GdkPixbuf* icon = gtk_window_get_icon(window);
  if (icon == nullptr) return "none";
  const guchar* p = gdk_pixbuf_get_pixels(icon) + y * gdk_pixbuf_get_rowstride(icon) + x * gdk_pixbuf_get_n_channels(icon);
  // Six hex digits and the terminating null need seven bytes.
  char text[8];
  snprintf(text, sizeof text, "%02x%02x%02x", p[0], p[1], p[2]);
  return text;
}

// How many pixels of a row, from the left, have the colour.
int RunOf(GtkWindow* window, int y, const std::string& colour) {
  // Counting stops at the first pixel of another colour, so a match further right is not included.
  // The window must already have an icon, since its width is read first.
  int n = 0;
  while (n < gdk_pixbuf_get_width(gtk_window_get_icon(window)) && Pixel(window, n, y) == colour) ++n;
  return n;
}

class OSBarProgressGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui_test::StartGtk()) GTEST_SKIP() << "no display";
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when no window was made.
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  }
  // A blue 128-pixel icon in the bundle.
  void AddIcon() {
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 128, 128);
    // The fill value is read as red, green, blue, alpha: opaque blue, distinct from the bar's
    // green and black.
    gdk_pixbuf_fill(icon, 0x0000ffff);
    std::string path = bundle_.resources() + "/AppIcon.png";
    ASSERT_TRUE(gdk_pixbuf_save(icon, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(icon);
  }
  // Runs the main loop for a moment; draws posted by setProgress do not reach the icon before
  // this.
  void Settle() {
    ui_test::RunFor(std::chrono::milliseconds(50));
  }

  TempRoot root_;
  // Built from root_, so it has to be declared after it.
  TestBundle bundle_{root_};
  GtkWindow* window_ = nullptr;
};

TEST_F(OSBarProgressGui, BarAlongTheBottomOfTheIcon) {
  AddIcon();
  OSBarProgressControl control(100);
  // Kept until the window exists.
  control.setProgress(50);
  // The posted draw runs here and returns early, as there is no window yet; setWindow then draws
  // the kept 50 without another Settle.
  Settle();
  control.setWindow(window_);
  EXPECT_EQ(RunOf(window_, 127, "00ff00"), 64);
  EXPECT_EQ(Pixel(window_, 64, 127), "000000");
  // The bar covers rows 118 to 127 of 128, so row 118 is its top and row 117 still shows the icon.
  EXPECT_EQ(RunOf(window_, 118, "00ff00"), 64) << "10 pixels high";
  EXPECT_EQ(RunOf(window_, 117, "0000ff"), 128) << "the icon above the bar";

  struct Case {
    uint64_t value;
    int green;
  } cases[] = {{1, 1}, {100, 128}, {50, 64}};
  for (const auto& c : cases) {
    control.setProgress(c.value);
    Settle();
    EXPECT_EQ(RunOf(window_, 127, "00ff00"), c.green) << c.value;
    if (c.green < 128) {
      EXPECT_EQ(Pixel(window_, 127, 127), "000000") << c.value;
    }
  }

  // 0 hides the bar; updates from other threads arrive in order.
  std::thread([&] {
    control.setProgress(30);
    control.setProgress(0);
  }).join();
  Settle();
  EXPECT_EQ(RunOf(window_, 127, "0000ff"), 128);
}

TEST_F(OSBarProgressGui, APlainSquareWithoutTheIconResource) {
  OSBarProgressControl control(100);
  control.setWindow(window_);
  control.setProgress(25);
  Settle();
  GdkPixbuf* icon = gtk_window_get_icon(window_);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 128);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 128);
  EXPECT_EQ(RunOf(window_, 127, "00ff00"), 32);
  // The top row is compared with its own first pixel, which proves one even colour without fixing
  // which.
  EXPECT_EQ(RunOf(window_, 0, Pixel(window_, 0, 0)), 128);
}

}  // namespace
