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
// Sign-in (ui/sign_in_views.h has the rules): showSignInPage loads the
// identity service's page into the hidden sign-in view (plain, account
// creation, or a social provider's pages); every page that view loads or
// fails to load goes through handleLoadComplete, which follows the
// service's redirects on the sign-in redirect base, opens the second
// window for "type3", and takes the device token into the identity
// profile (WFState_SignedIn). A load failure that is no redirect raises
// 212 (host unreachable) or 206 and marks the view in error until the next
// sign-in page (second window: until the next one is made). The device
// token never reaches a log line.
//
// Threads: sendMessageToView comes from the workflow thread, the gateway's
// reader, the install threads and the main thread; processMessageFromView,
// initialize, createHtmlViews, the sign-in views' handlers and the view
// callbacks run on the main thread; showSignInPage on the workflow thread
// (and the main thread, back from a provider). One lock of the mediator
// guards the hub's weight, the alert clock and the progress estimate; it
// is never taken while the workflow state lock is held. A progress update
// runs whole under it (the figures, their messages, the progress block and
// its sync), so bounds sent from several threads never rise; what it calls
// there neither waits nor takes it again. Nothing else is called while it
// is held. The dictionary has a lock of its own, so a lookup never sees it
// half made.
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
#include "ui/progress_estimate.h"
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
  // Primes a domain user's pair (ui/html_view_proxy_setter.h; waits for its
  // request), then hands the pair to the three views for their proxy's
  // challenges.
  void setProxyCredentials(const std::string& userName, const std::string& password) override;

  // The main page in front of the sign-in view; the second sign-in window
  // hidden when it was shown (without waiting). Any thread.
  void showMainView();
  // "initialize" to the page (title, platform, screen density, locale,
  // test flag, content URL, icon flag, dictionary), then the workflow
  // starts and the window shows. Main thread, once the page is ready.
  void initialize();
  // Folds the product's (productProgress) or the hub's (hubProgress)
  // percentage, -1 for the other, into the combined progress: first
  // "updateCancelButtonState", then screen 9 and "updateProgress" with the
  // percentage and the minutes-left range, then the workflow's progress
  // block and its sync to the peer. Any thread.
  void updateProgress(int32_t productProgress, int32_t hubProgress, bool cancelEnabled);

  // The sign-in page: the spinner (screen 3), then the identity service's
  // page in the hidden sign-in view. Workflow or main thread.
  void showSignInPage() override;
  // A page of the sign-in view loaded (isError false) or failed; true when
  // one of the rules took it. Main thread.
  bool handleLoadComplete(const std::string& url, bool isError);
  // A page of the second window loaded. Main thread.
  void handleUmaType3LoadComplete(const std::string& url);
  // The second window's view (made again each time) loading `url`, the
  // window titled `title`; shown once its first page has loaded. Main thread.
  void createUmaType3View(const std::string& url, const std::string& title);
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
  // The views' callbacks (context: this mediator), on the main thread.
  static bool mainViewLoadErrorCallback(int type, const std::string& url, int code, void* self);
  static bool mainViewLoadWarningCallback(int type, const std::string& mainUrl, const std::string& failedUrl,
                                          int code, void* self);
  static bool umaViewLoadCompleteCallback(const std::string& url, void* self);
  static bool umaViewLoadErrorCallback(int type, const std::string& url, int code, void* self);
  static bool umaViewLoadWarningCallback(int type, const std::string& mainUrl, const std::string& failedUrl,
                                         int code, void* self);
  static bool umaType3ViewLoadCompleteCallback(const std::string& url, void* self);
  static bool umaType3ViewLoadErrorCallback(int type, const std::string& url, int code, void* self);
  static bool umaType3ViewLoadWarningCallback(int type, const std::string& mainUrl, const std::string& failedUrl,
                                              int code, void* self);
  // The device token arrived: into the identity profile, the spinner
  // (screen 5 when `storeScreen`), and the workflow on to WFState_SignedIn.
  void takeDeviceToken(const std::string& token, const std::string& url, bool storeScreen);
  void raiseLoadFailure(int type);

  // Which page the main window shows: 0 the main page, 1 the sign-in view,
  // 2 the second sign-in window.
  std::atomic<int32_t> signInSurface{0};
  HtmlView mainView;
  HtmlView umaView;
  HtmlView umaType3View;
  OSBarProgressControl dockProgress{100};
  // A sign-in view's load failed that was no redirect: its loads are
  // ignored until it is reset (main thread; showSignInPage resets it too).
  std::atomic<bool> umaViewInError{false};
  std::atomic<bool> umaType3ViewInError{false};

  mutable std::mutex dictionaryLock_;  // localizationDictionary
  Json::Value localizationDictionary;

  NativeLibrary testerLibrary;
  RegisterHtmlViewFn registerHTMLViewFn = nullptr;

  mutable std::mutex lock_;  // the fields below, up to clock_
  ProgressEstimate progressEstimate;  // the hub's weight and the estimate
  int64_t alertShownAt = 0;      // 0: no alert shown
  int64_t alertWaitSeconds = 0;
  std::function<int64_t()> clock_;

  PageSink page_;
};
