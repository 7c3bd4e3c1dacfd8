// The view mediator of the UI process: the one object through which the
// workflow, the gateway and the pages talk while the window is shown. It
// owns the web views (the main page, the sign-in page beside it, the page
// of the second sign-in window), the progress bar on the window icon, the
// localisation dictionary and the optional tester library
// (ui/html_view_tester.h). The context makes it before the main loop runs,
// so the constructor touches no GTK; the application (ui/app_controller.h)
// then makes the views at launch.
//
// Messages for the page (sendMessageToView) first get their native action:
//   "updateCancelButtonState"  the main window's close button follows
//                              `enabled` ("true" enables)       forwarded
//   "updateProgress"           the icon's bar shows `progress`   forwarded
//   "updateZPXProgress", "updateProductProgress"
//                              the combined progress estimate    consumed
//   "updateZPXInstallWeightage" the hub's share of the progress   consumed
//   "showErrorAlert", "showProxyAlert", "showPathErrorAlert",
//   "showCompatibilityErrorAlert"
//                              the main view, the alert clock    forwarded
//   "showQuitConfirmation"     the main window to the front; the alert
//                              clock, except while the product
//                              installs                          forwarded
// every other message is forwarded to the main page as it is.
//
// Page messages (processMessageFromView): "documentReady" initialises the
// page and starts the workflow, "logMessage" is logged as data; both are
// consumed. "sendSMS", "openUrlInBrowser", "searchFolioInBrowser",
// "openurl", "learnMoreClicked" and "openFileURL" always run the shared
// dispatcher here. Any other message first settles the alert clock (an
// answer to an alert ends its span), then goes to the elevated child while
// the workflow's state runs only with administrator rights and this process
// has none, else to the shared dispatcher.
//
// Threads: sendMessageToView comes from the workflow thread, the gateway's
// reader, the install threads and the main thread; processMessageFromView,
// initialize, createHtmlViews and the view callbacks run on the main
// thread. One lock of the mediator guards the hub's weight, the alert clock
// and the progress estimate's fields; it is never taken while the workflow
// state lock is held, and nothing is called while it is held. The
// dictionary has a lock of its own, so a lookup never sees it half made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/view_mediator_base.h"
#include "ui/html_view.h"
#include "ui/html_view_tester.h"
#include "ui/os_bar_progress_control.h"
#include "util/json.h"
#include "util/native_library.h"

class ViewMediatorUI : public ViewMediatorBase {
 public:
  // Loads the tester library when one is in special folder 18 and passes
  // the checked open, and calls its initializeTester with the command line.
  ViewMediatorUI(int argc, const char* const* argv);
  // finalizeTester and the library's unload, then the views (main thread,
  // when views were made).
  ~ViewMediatorUI() override;

  void sendMessageToView(const std::string& message, const std::string& data) override;
  void processMessageFromView(const std::string& message, const std::string& data) override;
  // Asks the application to end; it does only in the workflow's end state.
  // Never waits.
  void terminate() override;
  // The "message" of the dictionary's member named by the key (member names
  // compare without regard to case); "" when there is no such member, or it
  // is not an object, or its message is no text. Any thread.
  std::string getLocalizedString(const std::string& key) override;
  // Title, localised menu bar, window in front; waits for the main thread.
  void showWindow(const std::string& title) override;
  // Takes the main window off the screen; waits for the main thread.
  void hideWindow() override;
  // Hands the pair to the three views for their proxy's challenges.
  void setProxyCredentials(const std::string& userName, const std::string& password) override;

  // The main page in front of the sign-in view; the second sign-in window
  // hidden when it was shown (without waiting). Any thread.
  void showMainView();
  // "initialize" to the page (title, platform, screen density, locale,
  // test flag, content URL, icon flag, dictionary), then the workflow
  // starts and the window shows. Main thread, once the page is ready.
  void initialize();
  // Folds the product's (productProgress) or the hub's (hubProgress)
  // percentage, -1 for the other, into the combined progress. Not yet
  // built: it does nothing until the progress estimate comes.
  void updateProgress(int32_t productProgress, int32_t hubProgress, bool cancelEnabled);
  // Main thread, at launch: the main view in `parentView` (a GtkContainer)
  // loading `mainPageUrl`, the sign-in view hidden beside it, and both
  // registered with the tester library.
  void createHtmlViews(void* parentView, const std::string& mainPageUrl);

  // The bar on the window icon; the application gives it the main window.
  OSBarProgressControl& dockProgressControl() { return dockProgress; }

  // The hub's share of the combined progress (0.3 until the sizes are known).
  float getZpxWeight() const;
  // When the alert now shown appeared (0: none), and the seconds alerts
  // were shown in all, in seconds since the epoch.
  int64_t getAlertShownAt() const;
  int64_t getAlertWaitSeconds() const;

  // The clock in whole seconds since the epoch (tests); set before use.
  void setClock(std::function<int64_t()> clock);
  // Where forwarded messages go instead of the main view (headless tests);
  // set before use.
  using PageSink = std::function<void(const std::string& message, const std::string& data)>;
  void setPageForTesting(PageSink page);

 private:
  int64_t now() const;
  void forwardToPage(const std::string& message, const std::string& data);
  void updateZpxWeight(const std::string& data);
  void loadTester(const std::string& path, int argc, const char* const* argv);
  static bool mainViewMessageCallback(const std::string& name, const std::string& data, void* self);

  // Which page the main window shows: 0 the main page, 1 the sign-in view,
  // 2 the second sign-in window.
  std::atomic<int32_t> signInSurface{0};
  HtmlView mainView;
  HtmlView umaView;
  HtmlView umaType3View;
  OSBarProgressControl dockProgress{100};

  mutable std::mutex dictionaryLock_;  // localizationDictionary
  Json::Value localizationDictionary;

  NativeLibrary testerLibrary;
  RegisterHtmlViewFn registerHTMLViewFn = nullptr;

  mutable std::mutex lock_;  // the fields below, up to clock_
  float zpxWeight = 0.3f;
  bool zpxWeightFresh = true;    // no hub progress between 6 and 99 seen yet
  int64_t progressStartTime = 0;  // 0: no progress yet
  int64_t alertShownAt = 0;      // 0: no alert shown
  int64_t alertWaitSeconds = 0;
  int32_t lastMinutesLeftMin = 10000;
  int32_t lastMinutesLeftMax = 10002;
  std::function<int64_t()> clock_;

  PageSink page_;
};
