// The view mediator: the only road between the workflow and the screens.
// Each process holds one, owned by the application context: the UI
// mediator in the UI process (it owns the web views), the silent one in the
// elevated child (it sends whatever the child wants shown to the UI process
// over the gateway).
//
// Virtual slots, in this order in every derived class:
//   0, 1  destructors
//   2     sendMessageToView(message, data)       pure
//   3     processMessageFromView(message, data)  pure; its base body is the
//                                                shared page-message dispatcher
//   4     terminate()                            base: nothing
//   5     showSignInPage()                       base: nothing
//   6     getLocalizedString(key)                base: "" for every key
//   7     showWindow(title)                      base: nothing
//   8     hideWindow()                           base: nothing
//   9     setProxyCredentials(user, password)    base: nothing
// The base defaults are what the elevated child runs.
//
// The builders below are the only writers of native-to-page messages. Each
// stores its screen in the workflow's UI-state record (under the workflow's
// state lock, released before anything else), sends its analytics event,
// builds its data and makes one sendMessageToView call on this object. Data
// is empty, the caller's text, compact JSON (Json::FastWriter: string
// members, a newline at the end) or a flat map (JsonStringMap::toString: no
// newline, "" when empty). Builders keep no state and run on the calling
// thread: the workflow thread, the install threads, the gateway's reader or
// the main thread. None of them may be called with the workflow's state lock
// held by a thread that waits for the main thread.
//
// The shared page-message dispatcher (processMessageFromView's base body)
// turns each page message into its workflow state, UI action, stored value,
// browser page or analytics event; see view_mediator_dispatch.cpp for its
// rows. It runs on the main thread (UI process) or the gateway's reader
// (child), takes the workflow's state lock for each single write and the
// context's proxy lock for the proxy fields, and holds no lock while it
// calls the chooser, a mediator, the analytics wrapper, the survey or
// identity client or the browser. In the elevated child it opens no browser,
// shows no chooser and sends no SMS request.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class ViewMediatorBase {
 public:
  ViewMediatorBase();
  virtual ~ViewMediatorBase();
  ViewMediatorBase(const ViewMediatorBase&) = delete;
  ViewMediatorBase& operator=(const ViewMediatorBase&) = delete;

  virtual void sendMessageToView(const std::string& message, const std::string& data) = 0;
  virtual void processMessageFromView(const std::string& message, const std::string& data) = 0;
  virtual void terminate();
  virtual void showSignInPage();
  virtual std::string getLocalizedString(const std::string& key);
  virtual void showWindow(const std::string& title);
  virtual void hideWindow();
  virtual void setProxyCredentials(const std::string& userName, const std::string& password);

  // Native-to-page messages ("showSpinnerScreen" and so on, one each).
  void showSpinnerScreen();
  void showWelcomeScreen(const std::string& data);  // screen 2, "nev-welcome"
  void showSurveyScreen(int32_t surveyResult);       // screen 6, "nev-survey"
  void showPiiScreen();                              // screen 8, "nev-pii-notice"
  void showMainScreen();                             // screen 9, "nev-window-load"
  void showErrorAlert(const std::string& errorType, int32_t buttons, const std::string& errorCode,
                      const std::string& errorParam, const std::string& errorTitle,
                      const std::string& moreInfoLink, bool appendParamsAtEnd);
  void showPathErrorAlert(const std::string& alertTitle, const std::string& alertText,
                          const std::string& installLocation, bool incorrectLocation,
                          const std::string& errorParam);
  void showCompatibilityErrorAlert(const std::string& data);
  void showProxyAlert();  // "nev-proxy-mode", at most once per process
  void updateZPXProgress(int32_t percentage, bool isCancelEnabled);
  void updateProductProgress(int32_t percentage);
  void updateZPXInstallWeightage(const std::string& size);
  void updateCancelButtonState(bool enabled);
  void showQuitConfirmation();
  void showQuittingScreen();
  void showLaunchingProductScreen();  // screen 10
  void showDefaultContent(const std::string& url);

  // "sendSMS" (JSON phoneNumber, mobileApp): POSTs the SMS request to the
  // notification service ("/nfy/v1/sms", XML body, the access token as
  // bearer when there is one, the proxy pair) on the calling thread and
  // answers "sendSMSResponse" {status "success" | "error", responseCode the
  // HTTP status, "0" without an answer}. Data that is no JSON: nothing. A
  // value XML cannot carry: nothing sent, "error" with "0".
  void sendSmsRequest(const std::string& data);
  // "openUrlInBrowser"/"searchFolioInBrowser" (JSON url, index, cardID,
  // isAuthenticationRequired, type, searchQuery): a search opens the web
  // site's search URL (the query as the page encoded it) instead of url;
  // with isAuthenticationRequired exactly "true" the identity service's jump
  // URL opens without tracking, else (or when there is none) the URL with
  // it; then the event "open-url-in-browser". Data that is no JSON: nothing.
  void openCarouselUrl(const std::string& data);

  // Sign-in state that page messages leave for the sign-in views. A page may
  // post the welcome messages in any state, so the thread that delivers page
  // messages writes these while the workflow thread's sign-in page reads
  // them: the flag is atomic, the provider id is copied under a lock.
  std::atomic<bool> createAccount{false};  // the user chose sign-up on the welcome screen
  std::string getSocialProviderId() const;  // the provider a social sign-in click named
  void setSocialProviderId(const std::string& providerId);

 private:
  mutable std::mutex socialProviderLock_;  // socialProviderId
  std::string socialProviderId;
};
