// Small helpers on the installer's windows.
#pragma once

typedef struct _GtkWindow GtkWindow;

// Enables or disables the window's close button. While it is disabled a
// close request (the button, the window manager's close, gtk_window_close)
// does nothing, before any "delete-event" handler runs, as a disabled button
// cannot be pressed. Any thread; done on the main thread without waiting.
void setWindowCloseButtonEnabled(GtkWindow* window, bool enabled);

// Main thread: whether the window's close button is enabled (true for a
// window never disabled).
bool isWindowCloseButtonEnabled(GtkWindow* window);
