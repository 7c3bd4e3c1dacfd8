/*
 * Runs the installer's GTK interface from launch to teardown. runApplicationMain loads the
 * interface, publishes the controller and its window in globals, has the controller create the web
 * views and then runs the GTK loop; endApplication takes the globals back. Other threads reach the
 * controller through withApplication, which hands their call to the main thread. Closing the main
 * window, or quitting before the workflow's end state, is passed to the view mediator as a cancel
 * click, so the workflow decides; a quit stops the loop directly only in the end state.
 */
#include "ui/app_controller.h"

#include <gtk/gtk.h>

#include <atomic>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/workflow_manager.h"
#include "ui/localize_menu.h"
#include "ui/main_thread.h"
#include "ui/screen_density.h"
#include "ui/view_mediator_ui.h"
#include "util/path_utils.h"

namespace {

constexpr char kModule[] = "AppController";

// Main thread only.
AppController* gCurrent = nullptr;
// Read from any thread: set before the loop runs, cleared once it ended.
std::atomic<GtkWindow*> gMainWindow{nullptr};
// Gates withApplication from any thread. It turns true before the launch steps and the loop, so
// calls made during launch are accepted too.
std::atomic<bool> gRunning{false};

WorkflowManager* workflow() { return ApplicationContext::getInstance()->workflowManager; }

// GTK destroys the window when this handler returns FALSE, so the controller's answer is inverted.
gboolean onMainWindowDelete(GtkWidget*, GdkEvent*, gpointer app) {
  return static_cast<AppController*>(app)->windowShouldClose() ? FALSE : TRUE;
}

gboolean onType3WindowDelete(GtkWidget*, GdkEvent*, gpointer delegate) {
  return static_cast<Type3WindowDelegate*>(delegate)->windowShouldClose() ? FALSE : TRUE;
}

void onQuitActivate(GtkMenuItem*, gpointer app) { static_cast<AppController*>(app)->requestTermination(); }

void present(GtkWindow* window) {
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

// Ends the loop, undoes the launch's globals and destroys the context.
int endApplication(AppController& app, bool launched) {
  // New calls are refused first, then the main-thread queue is told that the loop has ended.
  // gCurrent stays set while the context is destroyed, so code run by that destruction can still
  // find the controller. After a failed launch the context is left alone and the exit code is 1.
  gRunning = false;
  gMainWindow = nullptr;
  ui::MainThread::LoopEnded();
  if (launched) app.applicationWillTerminate();
  gCurrent = nullptr;
  return launched ? 0 : 1;
}

}  // namespace

int runApplicationMain() {
  // No program arguments: GTK takes none of the installer's options.
  if (!gtk_init_check(nullptr, nullptr)) {
    bootstrapperLog(tesk::kLogError, kModule, "", "No display to show the installer's window on.");
    return 1;
  }
  ui::MainThread::Bind();
  // A local object, so its windows are destroyed only after endApplication has finished with the
  // context.
  AppController app;
  if (!app.loadInterface()) return endApplication(app, false);
  // Published before applicationDidFinishLaunching, because work started there may already ask for
  // the current controller or the main window.
  gCurrent = &app;
  gMainWindow = app.window();
  gRunning = true;
  ui::TrackMainScreenDpiRatio();
  if (!app.applicationDidFinishLaunching()) return endApplication(app, false);
  gtk_main();
  return endApplication(app, true);
}

GtkWindow* getMainWindow() { return gMainWindow.load(); }

void bringMainWindowToFront() {
  withApplication([](AppController& app) { present(app.window()); }, true);
}

bool withApplication(std::function<void(AppController&)> call, bool wait) {
  if (!gRunning.load()) return false;
  // The closure owns the call, since a posted one runs after this function has returned. The
  // controller is looked up again on the main thread because it may have gone since the gRunning
  // check.
  auto run = [call = std::move(call)] {
    if (AppController* app = AppController::current()) call(*app);
  };
  return wait ? ui::MainThread::Call(run) : ui::MainThread::Post(run);
}

bool Type3WindowDelegate::windowShouldClose() {
  // Closing this window sends the user back to the main view with a spinner and moves the workflow
  // to its sign-in state. The window is hidden, not destroyed, so showUmaType3Window can present
  // it again.
  app_.hideUmaType3Window();
  if (ViewMediatorUI* mediator = app_.viewMediator) {
    mediator->showMainView();
    mediator->showSpinnerScreen();
  }
  if (WorkflowManager* w = workflow()) w->setState(WFState_ShowSignIn);
  return false;
}

AppController::AppController() = default;

AppController::~AppController() {
  // Toplevel windows are not freed with the builder and have to be destroyed explicitly. The type
  // 3 delegate is a member, released after this body, so it outlives the window whose signal
  // points to it.
  if (mainWindow != nullptr) gtk_widget_destroy(GTK_WIDGET(mainWindow));
  if (umaType3Window != nullptr) gtk_widget_destroy(GTK_WIDGET(umaType3Window));
  if (builder != nullptr) g_object_unref(builder);
}

AppController* AppController::current() { return gCurrent; }

void* AppController::interfaceObject(const char* id) const {
  return builder == nullptr ? nullptr : gtk_builder_get_object(builder, id);
}

bool AppController::loadInterface() {
  std::string path;
  if (!PathUtils::GetBundleResourcePath("main", "ui", "", path)) {
    bootstrapperLog(tesk::kLogError, kModule, "", "The interface file main.ui is missing from the bundle.");
    return false;
  }
  GtkBuilder* loaded = gtk_builder_new();
  GError* error = nullptr;
  if (!gtk_builder_add_from_file(loaded, path.c_str(), &error)) {
    bootstrapperLog(tesk::kLogError, kModule, "", "Failed to load the interface file %s: %s", path.c_str(),
                    error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    // The builder member is still null here, so interfaceObject and the destructor treat the
    // interface as not loaded.
    g_object_unref(loaded);
    return false;
  }
  builder = loaded;
  // Checks the kind as well as the id, since the casts below rely on it. All six objects are
  // looked up before the result is judged, so one run logs everything that is wrong in the file.
  auto object = [&](const char* id, GType type) -> GObject* {
    GObject* found = gtk_builder_get_object(builder, id);
    if (found != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(found, type)) return found;
    bootstrapperLog(tesk::kLogError, kModule, "", "The interface file %s has no %s of the right kind.",
                    path.c_str(), id);
    return nullptr;
  };
  GObject* window = object("mainWindow", GTK_TYPE_WINDOW);
  GObject* view = object("mainView", GTK_TYPE_CONTAINER);
  GObject* menu = object("mainMenu", GTK_TYPE_MENU_SHELL);
  GObject* quit = object("quitMenuItem", GTK_TYPE_MENU_ITEM);
  GObject* type3Window = object("umaType3Window", GTK_TYPE_WINDOW);
  GObject* type3View = object("umaType3MainView", GTK_TYPE_CONTAINER);
  // The windows are the toplevels' own: the controller destroys them.
  if (window != nullptr) mainWindow = GTK_WINDOW(window);
  if (type3Window != nullptr) umaType3Window = GTK_WINDOW(type3Window);
  if (window == nullptr || view == nullptr || menu == nullptr || quit == nullptr || type3Window == nullptr ||
      type3View == nullptr) {
    return false;
  }
  mainView = GTK_WIDGET(view);
  mainMenu = GTK_MENU_SHELL(menu);
  umaType3MainView = GTK_WIDGET(type3View);

  // Ctrl+Q on the main window's group: declared on an item of a submenu it
  // would belong to the submenu's own popup window.
  GObject* declared = gtk_builder_get_object(builder, "accelGroup");
  GtkAccelGroup* group = declared != nullptr && GTK_IS_ACCEL_GROUP(declared) ? GTK_ACCEL_GROUP(declared) : nullptr;
  if (group == nullptr) {
    group = gtk_accel_group_new();
    gtk_window_add_accel_group(mainWindow, group);
    // The window holds its own reference to the new group, so ours is dropped.
    g_object_unref(group);
  } else if (g_slist_find(gtk_accel_groups_from_object(window), group) == nullptr) {
    gtk_window_add_accel_group(mainWindow, group);
  }
  gtk_widget_add_accelerator(GTK_WIDGET(quit), "activate", group, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  g_signal_connect(quit, "activate", G_CALLBACK(onQuitActivate), this);
  g_signal_connect(mainWindow, "delete-event", G_CALLBACK(onMainWindowDelete), this);
  return true;
}

bool AppController::applicationDidFinishLaunching() {
  // Cookies of every site are accepted by the views' shared web context.
  viewMediator = dynamic_cast<ViewMediatorUI*>(ApplicationContext::getInstance()->viewMediator);
  if (viewMediator == nullptr) {
    bootstrapperLog(tesk::kLogError, kModule, "", "The application context has no UI view mediator.");
    return false;
  }
  // Created before the connect below, which stores its address as the handler's data.
  type3WindowDelegate = std::make_unique<Type3WindowDelegate>(*this);
  g_signal_connect(umaType3Window, "delete-event", G_CALLBACK(onType3WindowDelete), type3WindowDelegate.get());

  std::string url;
  std::string page;
  if (PathUtils::GetBundleResourcePath("main", "html", "", page)) {
    // The conversion escapes special characters and returns null on failure. The address then
    // stays empty, as it does for a missing page, and the views are still created.
    if (gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr)) {
      url = uri;
      g_free(uri);
    }
  } else {
    bootstrapperLog(tesk::kLogError, kModule, "", "The main page main.html is missing from the bundle.");
  }
  viewMediator->dockProgressControl().setWindow(mainWindow);
  viewMediator->createHtmlViews(mainView, url);
  return true;
}

bool AppController::applicationShouldTerminate() {
  WorkflowManager* w = workflow();
  if (w != nullptr && w->getState() == WFState_End) return true;
  // Outside the end state a quit is the page's cancel: the workflow quits at
  // once or asks the user.
  if (viewMediator != nullptr) viewMediator->processMessageFromView("cancelButtonClicked", "");
  return false;
}

void AppController::requestTermination() {
  // The level check covers a quit that arrives before the loop runs, when there is nothing for
  // gtk_main_quit to stop.
  if (applicationShouldTerminate() && gtk_main_level() > 0) gtk_main_quit();
}

void AppController::applicationWillTerminate() { ApplicationContext::destroy(); }

// Unlike a quit, this ignores the workflow's state: closing is reported as a cancel and the window
// stays open.
bool AppController::windowShouldClose() {
  if (viewMediator != nullptr) viewMediator->processMessageFromView("cancelButtonClicked", "");
  return false;
}

void AppController::localizeMenu(GtkMenuShell* menu) {
  // Without a mediator each key is looked up as an empty string.
  ViewMediatorUI* mediator = viewMediator;
  ::localizeMenu(
      menu, [mediator](const std::string& key) { return mediator != nullptr ? mediator->getLocalizedString(key) : ""; },
      ApplicationContext::getInstance()->config.getProductName());
}

void AppController::showUmaType3Window() {
  // Showing one window hides the other, and hideUmaType3Window does the reverse, so the user sees
  // one at a time.
  gtk_widget_hide(GTK_WIDGET(mainWindow));
  present(umaType3Window);
}

void AppController::hideUmaType3Window() {
  gtk_widget_hide(GTK_WIDGET(umaType3Window));
  present(mainWindow);
}

void AppController::showMainWindow(const std::string& title) {
  gtk_window_set_title(mainWindow, title.c_str());
  // The menu is translated here because the texts come from the mediator, which is not yet set
  // when the interface is loaded.
  localizeMenu(mainMenu);
  present(mainWindow);
}

void AppController::hideMainWindow() { gtk_widget_hide(GTK_WIDGET(mainWindow)); }
