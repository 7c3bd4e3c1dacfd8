// The overall progress shown without the window: a bar drawn over the
// application's icon (the window icon stands in for the Dock tile).
//
// The icon is the bundle resource "AppIcon.png" (a plain square when it is
// missing); the bar runs along its bottom edge, 10 pixels high, green from
// the left over a black remainder, hidden at 0.
//
// Threads: made anywhere (no GTK is touched until a window is set);
// setProgress from any thread, drawn on the main thread in call order
// without waiting; setWindow on the main thread.
#pragma once

#include <cstdint>
#include <memory>

typedef struct _GtkWindow GtkWindow;

class OSBarProgressControl {
 public:
  explicit OSBarProgressControl(uint64_t maximum);
  ~OSBarProgressControl();
  OSBarProgressControl(const OSBarProgressControl&) = delete;
  OSBarProgressControl& operator=(const OSBarProgressControl&) = delete;

  // 0 hides the bar; any other value shows it filled value / maximum.
  // Until a window is set the last value is kept.
  void setProgress(uint64_t value);
  // The window whose icon shows the bar (null: none); draws the kept value.
  void setWindow(GtkWindow* window);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace ui::internal {
// The filled width of a bar `width` wide: floor(value / maximum * width) in
// double precision, kept within the bar.
int ProgressFillWidth(uint64_t value, uint64_t maximum, int width);
}  // namespace ui::internal
