// The install-location chooser: GTK's folder chooser, modal to the main
// window, started at the current install location, whose choice is then
// checked (core/install_location.h).
//
// The chooser selects one folder and may make new ones; its title and its
// confirm button are the panel title given to browseInstallLocation. It
// lists only folders that are no file package, and a package or anything
// that is no folder cannot be confirmed (the dialog stays open). It starts
// in the start path when something is there, else in <root>/Applications.
//
// Threads: browseInstallLocation may be called from any thread and waits
// for the main thread (inline there, in the dialog's nested loop; the page
// messages that loop delivers may not open a second chooser, which the
// dispatcher sees to). BrowseObject and the parent belong to the main
// thread.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkWindow GtkWindow;

// One run of the chooser.
class BrowseObject {
 public:
  // Main thread: shows the chooser and waits until it is closed. A confirmed
  // folder becomes both paths (the display path in Unicode canonical
  // composition) and is checked; a cancel leaves the start path and "0".
  void browseCall(const std::string& startPath);

  // False only when the user chose a folder that the checks rejected.
  bool succeeded() const { return _succeeded; }
  std::string outInstallPath() const { return _outInstallPath; }
  std::string outDisplayPath() const { return _outDisplayPath; }
  std::string outErrNumStr() const { return _outErrNumStr; }

 private:
  bool _succeeded = true;
  std::string _outInstallPath;
  std::string _outDisplayPath;
  std::string _outErrNumStr = "0";
};

// The chooser with `panelTitle` as its title and confirm label, from the
// path in `installPath`: afterwards that holds the chosen folder (a rejected
// one too) or, after a cancel, the start path; `errNumStr` the error number
// ("0" unless rejected). False only for a rejected folder. When the main loop
// has ended nothing is shown and the outcome is a cancel's.
bool browseInstallLocation(std::string& installPath, std::string& errNumStr, const std::string& panelTitle);

// The window the chooser is modal to, asked on the main thread at each run:
// the application's main window (getMainWindow) unless a test names
// another; null: no parent.
void setInstallLocationChooserParent(std::function<GtkWindow*()> parent);
