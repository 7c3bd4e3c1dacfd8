// The user's actions as the workflow thread takes them: proxy log-in,
// retry, cancel, the quit confirmed or declined, the location retry. Field
// updates hold the state lock; the view, the analytics wrapper, the apps
// panel and the wait for the product-install thread run without it.
#include <cstring>
#include <map>
#include <string>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/gateway_send.h"
#include "core/install_status_name.h"
#include "core/view_mediator_base.h"
#include "core/workflow_manager.h"
#include "services/tlm_wrapper.h"
#include "util/logger.h"

namespace {

constexpr const char* kModule = "WorkflowManager";

// Takes the number just stored and is called after the state lock is released. The tests match
// this wording and read the action from the end of the line.
void logUIAction(int32_t action) {
  bootstrapperLog(tesk::kLogTrace, kModule, "",
                  "WorkflowManager::setCurrentUIAction : Current UI action set to : %d", static_cast<int>(action));
}

// The states in which a cancel quits without asking.
bool quitsAtOnce(int32_t state) {
  // A state not listed, such as WFState_WaitWelcome or WFState_WaitHubInstall, falls to the
  // default, so a new state gets the quit question unless it is added here.
  switch (state) {
    case WFState_CheckCaseSensitivity:
    case WFState_CheckNetwork:
    case WFState_CheckOSVersion:
    case WFState_RunCompatibilityScript:
    case WFState_ShowSignIn:
    case WFState_WaitSignIn:
    case WFState_WaitB:
    case WFState_SignedIn:
    case WFState_Survey:
    case WFState_WaitSurvey:
    case WFState_SubmitSurvey:
    case WFState_PiiNotice:
    case WFState_WaitPii:
    case WFState_SavePii:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Takes the pending action exactly once and acts on it. True lets the workflow step go on; false
// stops it, because a question is open, a quit is under way or the install response has changed.
bool WorkflowManager::handleCurrentUIAction() {
  int32_t action = UIAction_None;
  {
    ScopedObjectLock lock(&stateLock_);
    action = uiState.uiAction;
    // A pending alert stays in the record, so later calls keep returning false until the user's
    // answer overwrites it.
    if (action == UIAction_AlertPending) return false;
    if (action == UIAction_None) return true;
    // Cleared before the branches run: requestQuit stores a new action in this same call, and
    // clearing afterwards would wipe it.
    uiState.uiAction = UIAction_None;
  }
  logUIAction(UIAction_None);
  ViewMediatorBase* view = mediator();
  switch (action) {
    case UIAction_ProxyLogin: {
      std::string userName, password;
      ApplicationContext::getInstance()->getProxyCredentials(userName, password);
      handOnProxyCredentials(userName, password);
      resumeAfterAlert();
      return true;
    }
    case UIAction_Retry:
      updateUiState([](WorkflowUIState& r) { storeWorkflowErrorText(r, ""); });
      resumeAfterAlert();
      return true;
    case UIAction_Cancel:
      // Only stores the next action. A cancel that needs no question turns 4 into 5 here, and the
      // following call runs quitConfirmed.
      requestQuit();
      return false;
    case UIAction_QuitConfirmed:
      return quitConfirmed();
    case UIAction_QuitDeclined: {
      if (view != nullptr) view->updateCancelButtonState(true);
      ScopedObjectLock lock(&stateLock_);
      storeWorkflowErrorText(uiState, "");
      // The product installation was never paused for the question.
      if (uiState.state == WFState_WaitProductInstall) return true;
      // Replaces the PAUSE that requestQuit stored when it asked.
      uiState.installResponse = INSTALL_RESPONSE_RESUME;
      return false;
    }
    case UIAction_LocationRetry: {
      updateUiState([](WorkflowUIState& r) { storeWorkflowErrorText(r, ""); });
      std::string location = getInstallLocation();
      std::string errorNumber;
      // On refusal errorNumber selects the alert's strings; "6", for example, gives the
      // locked-path title and text.
      if (operations_.validateInstallLocation(location, errorNumber)) {
        if (view != nullptr) view->updateCancelButtonState(true);
        sendAppsPanelCommand("retry", true);
        return true;
      }
      std::string titleId, textId;
      getPathErrorStrings(errorNumber, titleId, textId);
      // Puts "PathError" back as the error text and leaves the action at AlertPending, so the
      // workflow waits for another answer.
      raisePathErrorAlert(titleId, textId, location, true, "");
      return false;
    }
    default:  // 2, and anything outside the known values: cleared, ignored
      return true;
  }
}

void WorkflowManager::handOnProxyCredentials(const std::string& userName, const std::string& password) {
  if (ViewMediatorBase* view = mediator()) view->setProxyCredentials(userName, password);
  TLMWrapper::getInstance()->setProxyCredentials(userName, password);
  if (IGatewaySend* peer = gateway_.load()) peer->sendProxyData();
}

bool WorkflowManager::quitConfirmed() {
  // Gathered first, while the record still shows what the user saw when quitting.
  std::map<std::string, std::string> params;
  buildQuitAnalytics(params);
  TLMWrapper::getInstance()->sendServiceEventWithParams("nev-quit-clicked", params);
  int32_t state = 0;
  {
    // The abort and the copy of the state share one lock, so the branch below fits the state in
    // which the abort was stored.
    ScopedObjectLock lock(&stateLock_);
    uiState.installResponse = INSTALL_RESPONSE_ABORT;
    state = uiState.state;
  }
  if (ViewMediatorBase* view = mediator()) {
    view->showQuittingScreen();
    view->updateCancelButtonState(false);
  }
  if (state == WFState_WaitProductInstall) {
    // The cancel must precede the wait, or the thread would be waited for without having been told
    // to stop.
    sendAppsPanelCommand("cancel", false);
    operations_.waitForProductInstallThread();
  } else if (state == WFState_WaitHubInstall) {
    // The hub-install callback hands the abort to the library; its thread
    // then ends the workflow.
    return true;
  }
  ScopedObjectLock lock(&stateLock_);
  // An earlier error is kept: 206 stays 206, while 0 becomes the cancelled status.
  if (uiState.errorCode == 0) uiState.errorCode = VEK_STATUS_DOWNLOAD_CANCELED;
  uiState.state = WFState_End;
  return false;
}

void WorkflowManager::requestQuit() {
  bool atOnce = false;
  {
    ScopedObjectLock lock(&stateLock_);
    // Any one of the three is enough to skip the question.
    atOnce = uiState.crossButtonOverride != 0 || quitsAtOnce(uiState.state) || uiState.recoverable == 0;
    if (atOnce) {
      uiState.uiAction = UIAction_QuitConfirmed;
    } else {
      // Stored before the question is shown, so a quick answer cannot be overwritten by this
      // value.
      uiState.uiAction = UIAction_AlertPending;
      uiState.installResponse = INSTALL_RESPONSE_PAUSE;
    }
  }
  logUIAction(atOnce ? UIAction_QuitConfirmed : UIAction_AlertPending);
  if (!atOnce) {
    if (ViewMediatorBase* view = mediator()) view->showQuitConfirmation();
  }
}

// Shared by retry and proxy log-in. A state without a case keeps its value, and since the caller
// returns true its own step can run again.
void WorkflowManager::resumeAfterAlert() {
  ViewMediatorBase* view = mediator();
  if (view != nullptr) view->updateCancelButtonState(true);
  switch (getState()) {
    case WFState_CheckOSVersion:
      // The older version was accepted.
      TLMWrapper::getInstance()->sendServiceEvent("nev-install-previous-version");
      // Moves past the version check; staying would raise the same question again.
      setState(WFState_RunCompatibilityScript);
      break;
    case WFState_WaitSignIn:
      if (view != nullptr) {
        view->showSpinnerScreen();
        view->showSignInPage();
      }
      break;
    case WFState_WaitHubInstall: {
      int32_t errorCode = 0;
      {
        ScopedObjectLock lock(&stateLock_);
        // Answers the waiting hub installation; the error code is copied under the same lock to
        // name the failure in the event.
        uiState.installResponse = INSTALL_RESPONSE_RETRY;
        errorCode = uiState.errorCode;
      }
      TLMWrapper::getInstance()->sendDownloadRetryEvent(getInstallStatusName(errorCode));
      break;
    }
    case WFState_WaitProductInstall:
      sendAppsPanelCommand("retry", false);
      break;
    default:
      break;
  }
}

// The arguments only borrow pointers into the local strings, which therefore have to outlive the
// sendUserResponse call.
void WorkflowManager::sendAppsPanelCommand(const std::string& command, bool withInstallLocation) {
  std::string userName, password;
  ApplicationContext::getInstance()->getProxyCredentials(userName, password);
  std::string location = getInstallLocation();
  AppsPanelCommandArgs args;
  args.command = command.c_str();
  // The user name decides for both: user "u" with no password sends an empty password, but a
  // password without a user sends neither.
  if (!userName.empty()) {
    args.proxyUser = userName.c_str();
    args.proxyPassword = password.c_str();
  }
  if (withInstallLocation && !location.empty()) args.installLocation = location.c_str();
  operations_.sendUserResponse(&args);
}

void WorkflowManager::buildQuitAnalytics(std::map<std::string, std::string>& params) const {
  WorkflowUIState record{};
  WorkflowProgress block{};
  {
    // Both records are copied under one lock, so the screen and the progress belong to the same
    // moment.
    ScopedObjectLock lock(&stateLock_);
    record = uiState;
    block = progress;
  }
  // A screen value outside the table, such as 11, adds no screen key; the error text is still
  // reported.
  if (const char* screen = workflowScreenAnalyticsText(record.screen)) {
    params["screen-while-quit"] = screen;
    if (record.screen == WorkflowScreen_Main) {
      params["minutes-left-min"] = std::to_string(block.minutesLeftMin);
      params["minutes-left-max"] = std::to_string(block.minutesLeftMax);
      params["progress-while-quit"] = std::to_string(block.progress);
    }
  }
  std::string errorText = workflowErrorText(record);
  if (!errorText.empty()) params["error-code-while-quit"] = errorText;
}
