/*
 * Carries messages between the installer's page and the workflow, turning some into native window,
 * dock or progress changes on the way. The page's documentReady triggers initialize, which sends
 * texts and settings, starts the workflow and then shows the window. Outgoing messages pass
 * through sendMessageToView, where raw progress reports are held back and return as one combined
 * updateProgress. Incoming ones pass through processMessageFromView, which handles them here or
 * sends them to the elevated child. The lock_ mutex guards the clock, the progress estimate and
 * the alert times, while dictionaryLock_ guards the localized texts.
 */
#include "ui/view_mediator_ui.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/gateway_send.h"
#include "core/workflow_manager.h"
#include "platform/safe_fs.h"
#include "services/tlm_wrapper.h"
#include "ui/app_controller.h"
#include "ui/html_view_proxy_setter.h"
#include "ui/localized_dictionary.h"
#include "ui/screen_density.h"
#include "ui/window_helpers.h"
#include "util/json_string_map.h"
#include "util/json_utils.h"
#include "util/path_utils.h"
#include "util/string_utils.h"

namespace {

constexpr char kModule[] = "ViewMediatorUI";
constexpr char kPageLogModule[] = "MainJs";
constexpr int kTesterFolder = 18;  // the maker's folder of the local Application Support

// Handled in this process whatever the workflow's state: they open pages
// in the user's browser or ask a web service, which the elevated child must
// not do as root.
constexpr std::string_view kAlwaysHandledHere[] = {
    "sendSMS", "openUrlInBrowser", "searchFolioInBrowser", "openurl", "learnMoreClicked", "openFileURL",
};

// The answers that end the span of an alert on screen.
constexpr std::string_view kAlertAnswers[] = {
    "quitConfirmationNoClicked", "quitConfirmationYesClicked", "retryClicked", "proxyAlertLoginButtonClicked",
};

// These start the span that kAlertAnswers ends. showQuitConfirmation is absent because it starts
// one only in some workflow states, which sendMessageToView checks itself.
constexpr std::string_view kAlerts[] = {
    "showErrorAlert", "showProxyAlert", "showPathErrorAlert", "showCompatibilityErrorAlert",
};

// Matches the whole name, case included; the array's length is deduced, so a list can grow without
// other changes.
template <size_t N>
bool isOneOf(const std::string& name, const std::string_view (&names)[N]) {
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

std::string member(const std::string& data, const std::string& key) {
  JsonStringMap map;
  map.parse(data);
  return map.get(key);
}

// JsonStringMap::set is given text here, so flags travel as words; incoming flags are likewise
// compared with "true".
const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// The conditions run in order because each works on the path the previous one filled in. Without a
// tester file the mediator works as usual.
ViewMediatorUI::ViewMediatorUI(int argc, const char* const* argv) {
  std::string path;
  if (PathUtils::GetSpecialFolderPath(kTesterFolder, path) &&
      PathUtils::AppendPathComponent(path, kHtmlViewTesterFileName) && PathUtils::PathExists(path)) {
    loadTester(path, argc, argv);
  }
}

// The tester's finalize has to run while its code is still mapped. The register pointer is cleared
// because it points into the library about to be unloaded.
ViewMediatorUI::~ViewMediatorUI() {
  if (testerLibrary.IsLoaded()) {
    if (auto finalize = reinterpret_cast<FinalizeTesterFn>(testerLibrary.GetSymbol(kFinalizeTesterExport))) {
      finalize();
    }
    registerHTMLViewFn = nullptr;
    testerLibrary.Unload();
  }
}

void ViewMediatorUI::loadTester(const std::string& path, int argc, const char* const* argv) {
  // The library runs inside a process that holds the user's tokens: it is
  // loaded only from what the checked open accepted, through that very
  // descriptor.
  int fd = platform::OpenOwnedFileNoFollow(path, {0, geteuid()});
  // A refused file is only logged; construction goes on without a tester.
  if (fd < 0) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "Refused to load the tester library at path: %s", path.c_str());
    return;
  }
  // Loading by descriptor keeps the path from being looked up a second time, so a file swapped in
  // after the check is not picked up. Descriptor 7, for example, gives /proc/self/fd/7, which is
  // why it stays open until Load returns.
  bool loaded = testerLibrary.Load("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  if (!loaded) return;
  // Both exports are optional: a missing initializer is skipped, and without the register function
  // createHtmlViews registers nothing.
  auto initialize = reinterpret_cast<InitializeTesterFn>(testerLibrary.GetSymbol(kInitializeTesterExport));
  registerHTMLViewFn = reinterpret_cast<RegisterHtmlViewFn>(testerLibrary.GetSymbol(kRegisterHtmlViewExport));
  if (initialize != nullptr) initialize(argc, argv);
}

// Copies the clock under the lock and calls it after release, so a test's clock may itself use
// this mediator's getters. Callers must not hold lock_, since std::mutex cannot be taken twice by
// one thread.
int64_t ViewMediatorUI::now() const {
  std::function<int64_t()> clock;
  {
    std::lock_guard<std::mutex> hold(lock_);
    clock = clock_;
  }
  return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}

// An empty function brings back the system time.
void ViewMediatorUI::setClock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> hold(lock_);
  clock_ = std::move(clock);
}

// Replaces the real page as the receiver in forwardToPage. No lock is taken, so set it before
// other threads send messages.
void ViewMediatorUI::setPageForTesting(PageSink page) { page_ = std::move(page); }

float ViewMediatorUI::getZpxWeight() const {
  std::lock_guard<std::mutex> hold(lock_);
  return progressEstimate.zpxWeight;
}

int64_t ViewMediatorUI::getAlertShownAt() const {
  std::lock_guard<std::mutex> hold(lock_);
  return alertShownAt;
}

int64_t ViewMediatorUI::getAlertWaitSeconds() const {
  std::lock_guard<std::mutex> hold(lock_);
  return alertWaitSeconds;
}

void ViewMediatorUI::forwardToPage(const std::string& message, const std::string& data) {
  bootstrapperLog(tesk::kLogTrace, kModule, "", "Sending message to UI: %s", message.c_str());
  if (page_) {
    page_(message, data);
  } else {
    mainView.sendMessageToView(message, data);
  }
}

// Applies a message's native side effects first, then forwards it to the page. The
// updateCancelButtonState and updateProgress branches must stay free of lock_, because
// updateProgress sends while holding it.
void ViewMediatorUI::sendMessageToView(const std::string& message, const std::string& data) {
  if (message == "updateCancelButtonState") {
    setWindowCloseButtonEnabled(getMainWindow(), member(data, "enabled") == "true");
  } else if (message == "updateProgress") {
    dockProgress.setProgress(static_cast<uint64_t>(StringUtils::utilStringToInt64(member(data, "progress"))));
  } else if (message == "updateZPXProgress") {
    // This message carries the hub's figure only, so -1 fills the product's place;
    // updateProductProgress does the reverse and always enables cancelling. Both return early, as
    // the page gets the combined figures instead.
    updateProgress(-1, StringUtils::utilStringToInt(member(data, "progress")),
                   member(data, "isCancelEnabled") == "true");
    return;
  } else if (message == "updateProductProgress") {
    updateProgress(StringUtils::utilStringToInt(member(data, "progress")), -1, true);
    return;
  } else if (message == "updateZPXInstallWeightage") {
    updateZpxWeight(data);
    return;
  } else if (isOneOf(message, kAlerts)) {
    // The main view comes forward first, otherwise the alert could appear behind the sign-in view.
    showMainView();
    bootstrapperLog(tesk::kLogTrace, kModule, "", "Sending error message to UI message: %s data: %s",
                    message.c_str(), data.c_str());
    // Read before locking because now() takes the same mutex. A further alert before an answer
    // moves the start of the span to its own time.
    const int64_t shown = now();
    std::lock_guard<std::mutex> hold(lock_);
    alertShownAt = shown;
  } else if (message == "showQuitConfirmation") {
    bringMainWindowToFront();
    WorkflowManager* workflow = ApplicationContext::getInstance()->workflowManager;
    // While the product installs the quit question is no alert the user
    // waits on: the installation goes on behind it.
    if (workflow == nullptr || workflow->getState() != WFState_WaitProductInstall) {
      const int64_t shown = now();
      std::lock_guard<std::mutex> hold(lock_);
      alertShownAt = shown;
    }
  }
  forwardToPage(message, data);
}

// Computes the ZPX package's share of the total size: 100 against a product of 300 gives 100 / 400
// = 0.25. If either size is zero or less, the earlier weight stays.
void ViewMediatorUI::updateZpxWeight(const std::string& data) {
  const std::string zpxText = member(data, "zpxSize");
  const std::string productText = ApplicationContext::getInstance()->config.findValue("productSize");
  const int64_t zpx = StringUtils::utilStringToInt64(zpxText);
  const int64_t product = StringUtils::utilStringToInt64(productText);
  bootstrapperLog(tesk::kLogDebug, kModule, "", "ZPX Size calculated %s", zpxText.c_str());
  bootstrapperLog(tesk::kLogDebug, kModule, "", "Product Size calculated %s", productText.c_str());
  float weight;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A size below zero is no size: as unsigned numbers its sum could wrap
    // to zero and the weight become infinite.
    if (zpx > 0 && product > 0) {
      // Two positive int64 values always fit in a uint64 sum, while a signed sum could overflow.
      const uint64_t zpxSize = static_cast<uint64_t>(zpx);
      const uint64_t productSize = static_cast<uint64_t>(product);
      progressEstimate.zpxWeight = static_cast<float>(zpxSize) / static_cast<float>(zpxSize + productSize);
    }
    weight = progressEstimate.zpxWeight;
  }
  bootstrapperLog(tesk::kLogDebug, kModule, "", "ZPX Install Weightage calculated %f", static_cast<double>(weight));
}

// Merges one side's new figure into the shared estimate, then gives the same result to the page,
// the dock and the peer. Without a workflow only the peer's part and the screen change are
// skipped.
void ViewMediatorUI::updateProgress(int32_t productProgress, int32_t hubProgress, bool cancelEnabled) {
  WorkflowManager* workflow = ApplicationContext::getInstance()->workflowManager;
  // Whole, so that updates from the install threads and the gateway's
  // reader reach the page and the peer in the order their figures were
  // made. The messages below take no lock of this mediator and never wait.
  std::lock_guard<std::mutex> hold(lock_);
  updateCancelButtonState(cancelEnabled);
  // Calls the clock directly since now() would lock again and hang. A clock set by a test must
  // therefore not call back into this mediator here.
  const int64_t at = clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr));
  const ProgressFigures figures = progressEstimate.update(productProgress, hubProgress, at, alertWaitSeconds);
  if (workflow != nullptr) workflow->setScreen(WorkflowScreen_Main);
  JsonStringMap map;
  map.set("progress", std::to_string(figures.progress));
  map.set("minutesLeftMin", std::to_string(figures.minutesLeftMin));
  map.set("minutesLeftMax", std::to_string(figures.minutesLeftMax));
  sendMessageToView("updateProgress", map.toString());
  if (workflow != nullptr) {
    // The lambda refers to the local figures, so it has to run before this method returns. The
    // block is filled before the sync so that the peer gets the new values.
    workflow->updateProgress([&](WorkflowProgress& block) {
      block.progress = figures.progress;
      block.minutesLeftMin = figures.minutesLeftMin;
      block.minutesLeftMax = figures.minutesLeftMax;
    });
    workflow->syncProgressToPeer();
  }
}

// The order of the checks decides the routing: page start-up and logging first, then the messages
// that must stay in this process, and only then the test for an elevated step.
void ViewMediatorUI::processMessageFromView(const std::string& message, const std::string& data) {
  if (message == "documentReady") {
    initialize();
    TLMWrapper::getInstance()->sendServiceEvent("nev-ui-launch");
    return;
  }
  if (message == "logMessage") {
    // The page's text is data, never a format.
    bootstrapperLog(tesk::kLogTrace, kPageLogModule, "", "%s", data.c_str());
    return;
  }
  if (isOneOf(message, kAlwaysHandledHere)) {
    ViewMediatorBase::processMessageFromView(message, data);
    return;
  }
  if (isOneOf(message, kAlertAnswers)) {
    // Counted before routing, so the wait is recorded even when the elevated child handles the
    // answer.
    const int64_t answered = now();
    std::lock_guard<std::mutex> hold(lock_);
    // Zero means no alert is open. One shown at 1000 and answered at 1030 adds 30 seconds; a
    // second answer then finds zero and adds nothing.
    if (alertShownAt != 0) {
      alertWaitSeconds += answered - alertShownAt;
      alertShownAt = 0;
    }
  }
  ApplicationContext* context = ApplicationContext::getInstance();
  WorkflowManager* workflow = context->workflowManager;
  // Without a workflow the state is 0 and has no flags, so the message is handled here. It also
  // means workflow is not null inside the branch below.
  const int32_t state = workflow != nullptr ? workflow->getState() : 0;
  if ((state & WFFlag_AdminOnly) != 0 && !context->isAdmin) {
    // The step runs in the elevated child: its dispatcher takes the message.
    if (IGatewaySend* gateway = workflow->gateway()) gateway->sendViewMessage(message, data, true);
    return;
  }
  ViewMediatorBase::processMessageFromView(message, data);
}

// Each entry is an object holding its text under "message"; a missing or differently shaped entry
// gives an empty string. The lock is held until the text is copied, as the pointers lead into the
// dictionary.
std::string ViewMediatorUI::getLocalizedString(const std::string& key) {
  std::lock_guard<std::mutex> hold(dictionaryLock_);
  const Json::Value* entry = JsonUtils::Member(localizationDictionary, key);
  if (entry == nullptr || !entry->isObject()) return "";
  const Json::Value* message = JsonUtils::Member(*entry, "message");
  return message == nullptr ? "" : JsonUtils::Text(*message);
}

void ViewMediatorUI::showMainView() {
  umaView.hideView();
  mainView.showView();
  // The exchange resets the value while reading it, so a repeated call finds 0 and does not hide
  // the window again.
  if (signInSurface.exchange(0) == 2) {
    withApplication([](AppController& app) { app.hideUmaType3Window(); }, false);
  }
}

// Runs when the page reports documentReady, since the page must be able to receive its settings.
void ViewMediatorUI::initialize() {
  ApplicationContext* context = ApplicationContext::getInstance();
  const ConfigXml& config = context->config;
  const std::string productName = config.getProductName();
  const bool isHighDpi = getMainScreenDpiRatio() > 1.0f;

  std::string locale = context->locale;
  std::string dictionaryText;
  loadLocalizedDictionary(dictionaryText, locale);
  // Stores whatever locale the loader left in the variable, so the context and the page agree with
  // the dictionary in use.
  context->locale = locale;
  Json::Value dictionary;
  JsonUtils::Parse(dictionaryText, dictionary);
  {
    // Stored before the title is looked up, because getLocalizedString reads this member. The
    // block ends first, since that method takes the same lock.
    std::lock_guard<std::mutex> hold(dictionaryLock_);
    localizationDictionary = dictionary;
  }

  // "Install {0}" with the product name "Sample" becomes "Install Sample"; with no such text the
  // product name alone is the title.
  std::string title = getLocalizedString("WindowTitle");
  StringUtils::ReplaceAll(title, "{0}", productName);
  if (title.empty()) title = productName;

  JsonStringMap map;
  map.set("applicationName", title);
  map.set("platform", "mac");
  map.set("isHighDpi", boolText(isHighDpi));
  map.set("locale", locale);
  map.set("isTestWorkflow", boolText(context->isTestWorkflow));
  const std::string contentUrl = config.getContentUrl(config.getSapCode(), locale);
  map.set("contentURL", contentUrl);
  map.set("iconInProgressBar", boolText(config.getIconInProgressBar()));
  bootstrapperLog(tesk::kLogInfo, kModule, "", "ContentURL is : %s", contentUrl.c_str());
  // The dictionary as JSON the page can read: the reader takes comments and
  // text after the value, which would break the page's data; without a
  // dictionary object, an empty one.
  std::string dictionaryJson = "{}";
  if (dictionary.isObject()) {
    dictionaryJson = Json::FastWriter().write(dictionary);
    // FastWriter ends its output with a newline, which is removed before the text is embedded.
    if (!dictionaryJson.empty() && dictionaryJson.back() == '\n') dictionaryJson.pop_back();
  }
  // Set raw so that the page receives a nested object rather than a quoted string.
  map.setRaw("localizationStringMap", dictionaryJson);
  // Sent before the workflow starts, so the page has its texts before the workflow's first
  // messages.
  sendMessageToView("initialize", map.toString());

  if (context->workflowManager != nullptr) context->workflowManager->StartWorkflow();
  showMainView();
  showWindow(title);
}

void ViewMediatorUI::setProxyCredentials(const std::string& userName, const std::string& password) {
  // A domain user's pair is primed first, as before the views get it.
  setHtmlViewProxyCredentials(userName, password);
  mainView.setAuthProxy(userName, password);
  umaView.setAuthProxy(userName, password);
  umaType3View.setAuthProxy(userName, password);
}

void ViewMediatorUI::terminate() {
  withApplication([](AppController& app) { app.requestTermination(); }, false);
}

void ViewMediatorUI::showWindow(const std::string& title) {
  // The title is captured by value, so the lambda does not depend on the caller's string still
  // existing when it runs.
  withApplication([title](AppController& app) { app.showMainWindow(title); }, true);
}

void ViewMediatorUI::hideWindow() {
  withApplication([](AppController& app) { app.hideMainWindow(); }, true);
}

// A plain function pointer carries no object, so self brings back the mediator that
// createHtmlViews set as callbackContext. It returns true whatever became of the message.
bool ViewMediatorUI::mainViewMessageCallback(const std::string& name, const std::string& data, void* self) {
  static_cast<ViewMediatorUI*>(self)->processMessageFromView(name, data);
  return true;
}

// Creates the main view visible and the uma view hidden. Both keep this object as callback
// context, so it must outlive their callbacks.
void ViewMediatorUI::createHtmlViews(void* parentView, const std::string& mainPageUrl) {
  HtmlViewInitData main;
  main.parentViewPtr = parentView;
  main.initUrl = mainPageUrl;
  main.showOnInit = true;
  main.callbackContext = this;
  main.messageCallbackFnPtr = &ViewMediatorUI::mainViewMessageCallback;
  main.loadErrorCallbackFnPtr = &ViewMediatorUI::mainViewLoadErrorCallback;
  main.loadWarningCallbackFnPtr = &ViewMediatorUI::mainViewLoadWarningCallback;
  mainView.create(main);

  // No message callback is set for this view; it reports load results instead.
  HtmlViewInitData uma;
  uma.parentViewPtr = parentView;
  uma.showOnInit = false;
  uma.callbackContext = this;
  uma.loadCompleteCallbackFnPtr = &ViewMediatorUI::umaViewLoadCompleteCallback;
  uma.loadErrorCallbackFnPtr = &ViewMediatorUI::umaViewLoadErrorCallback;
  uma.loadWarningCallbackFnPtr = &ViewMediatorUI::umaViewLoadWarningCallback;
  umaView.create(uma);

  // Done after both create calls, so the tester is not handed a view before its creation was
  // requested. The pointers refer to members of this mediator and are valid only as long as it
  // lives.
  if (registerHTMLViewFn != nullptr) {
    registerHTMLViewFn("main", &mainView);
    registerHTMLViewFn("uma", &umaView);
  }
}
