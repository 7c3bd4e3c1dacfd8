// The main screen's DPI ratio (72 dpi is 1.0, a doubled screen 2.0), kept by
// the UI on the GTK main thread and read from any thread.
#pragma once

namespace ui {

// Call on the GTK main thread once GTK is set up: reads the primary
// monitor's scale factor, follows its changes and monitors coming and going,
// and hands the hardware summary the kept value. Without a display the ratio
// stays 0.
void TrackMainScreenDpiRatio();

}  // namespace ui

// Any thread; never calls GDK, never waits for the main thread. 0 without a
// main screen.
float getMainScreenDpiRatio();
