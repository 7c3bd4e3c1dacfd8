// The UI process's application: GTK, the main window and the second
// sign-in window with the menu bar from the bundle's "main.ui" (GtkBuilder
// ids "mainWindow", its content box "mainView", "mainMenu" with
// "quitMenuItem", "umaType3Window" with its content box "umaType3MainView",
// and "accelGroup", which gets Ctrl+Q), and the main loop.
//
// Only the workflow's end state ends the application. The Quit item, its
// Ctrl+Q, a termination request outside the end state and every close of
// the main window (its button and the window manager's) become the page
// message "cancelButtonClicked", and the window stays. Closing the second
// window hides it and sends the user back to a fresh sign-in page. SIGTERM
// is no quit request: it ends the process. Once the loop has ended the
// application context is destroyed (joining the workflow) and
// runApplicationMain returns.
//
// Threads: AppController and Type3WindowDelegate live on the main thread.
// getMainWindow, bringMainWindowToFront and withApplication may be called
// from any thread; before launch, after the loop and in a process without
// the application they do nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkBuilder GtkBuilder;
typedef struct _GtkMenuShell GtkMenuShell;

class ViewMediatorUI;

// GTK without the program's arguments, the windows, the launch, the main
// loop, the context's teardown. 1 (logged) without a display, without a
// usable "main.ui" or without the context's UI mediator; 0 after the loop.
// Call it on the thread that is to be the main thread.
int runApplicationMain();

// The main window, or null while the application does not run.
GtkWindow* getMainWindow();
// The main window shown, raised and focused; waits for the main thread.
void bringMainWindowToFront();

class AppController;

// Runs `call` with the running application on the main thread, waiting for
// it (inline on the main thread) or posted in order without waiting. False
// when no application runs (nothing is called).
bool withApplication(std::function<void(AppController&)> call, bool wait);

// The second sign-in window's delegate.
class Type3WindowDelegate {
 public:
  explicit Type3WindowDelegate(AppController& app) : app_(app) {}
  // Hides the window, shows the main view with the spinner and sets the
  // workflow to a fresh sign-in page. False: the window is not destroyed.
  bool windowShouldClose();

 private:
  AppController& app_;
};

class AppController {
 public:
  AppController();
  ~AppController();  // destroys the windows
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // The running application's controller (main thread), or null.
  static AppController* current();

  // Loads "main.ui" from the bundle's resources: false (logged) when it is
  // missing, broken or lacks one of the objects above.
  bool loadInterface();
  // The launch: the context's mediator, the second window's delegate, the
  // views with the bundle's "main.html", the icon's bar on the main window.
  // False (logged) without the context's UI mediator.
  bool applicationDidFinishLaunching();

  // True in the end state; otherwise "cancelButtonClicked" and false.
  bool applicationShouldTerminate();
  // Ends the main loop when applicationShouldTerminate allows it.
  void requestTermination();
  // Destroys the application context.
  void applicationWillTerminate();
  // The main window's close: "cancelButtonClicked"; false (it stays).
  bool windowShouldClose();
  // Every item of the menu and its submenus from the dictionary, "{0}"
  // being the product name.
  void localizeMenu(GtkMenuShell* menu);

  void showUmaType3Window();
  void hideUmaType3Window();
  // The mediator's showWindow and hideWindow.
  void showMainWindow(const std::string& title);
  void hideMainWindow();

  GtkWindow* window() const { return mainWindow; }
  GtkWidget* mainView = nullptr;          // the main window's content box
  GtkWindow* umaType3Window = nullptr;    // the second sign-in window
  GtkWidget* umaType3MainView = nullptr;  // its content box
  ViewMediatorUI* viewMediator = nullptr;
  std::unique_ptr<Type3WindowDelegate> type3WindowDelegate;

  // An object of the interface file by its id (tests); null when absent.
  void* interfaceObject(const char* id) const;

 private:
  GtkWindow* mainWindow = nullptr;
  GtkMenuShell* mainMenu = nullptr;
  GtkBuilder* builder = nullptr;
};
