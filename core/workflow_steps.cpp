// The per-state steps of the workflow. Each runs on the workflow thread,
// takes the state lock only for its reads and field updates, and calls the
// mediator, the services and the other operations without it.
//
// A step that enters a wait state sets the state before it shows the page
// that leaves it, so an answer that comes back at once is not overwritten.
#include <chrono>
#include <string>
#include <thread>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/gateway_send.h"
#include "core/view_mediator_base.h"
#include "core/workflow_manager.h"
#include "platform/settings.h"
#include "services/survey_manager.h"
#include "services/tlm_wrapper.h"
#include "services/uma_user_profile.h"
#include "util/logger.h"

namespace {

constexpr const char* kModule = "WorkflowManager";

void sendServiceEvent(const char* name) { TLMWrapper::getInstance()->sendServiceEvent(name); }

// Does nothing without a profile. It is called before the sign-in decision and again after the
// helpers are launched, so a pair entered in between also reaches the profile.
void copyProxyCredentialsToProfile(ApplicationContext* context) {
  if (context->userProfile == nullptr) return;
  std::string user, password;
  context->getProxyCredentials(user, password);
  context->userProfile->setProxyCredentials(user, password);
}

}  // namespace

// Leaves for WFState_CheckOSVersion only when the network is usable. On the other two outcomes the
// state stays here, so a retry runs the whole step again, requests included.
void WorkflowManager::stepCheckNetwork() {
  ApplicationContext* context = ApplicationContext::getInstance();
  if (ViewMediatorBase* view = mediator()) view->showSpinnerScreen();
  setScreen(WorkflowScreen_SpinnerBeforeWelcome);
  UMAUserProfile* profile = context->userProfile;
  if (profile != nullptr) profile->getSocialProvidersList(true);
  operations_.getProductsData(context->config.getSapCode());
  // Read after the two requests above. Without a profile there is no status to ask for, and the
  // network counts as reachable.
  int32_t status = profile != nullptr ? profile->getNetworkStatus() : UMAUserProfile::kNetworkReachable;
  if (status == UMAUserProfile::kNetworkUnavailable) {
    setWorkflowError(VEK_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE, true);
  } else if (status == UMAUserProfile::kNetworkProxyAuthRequired) {
    // The pending action is set before the alert appears, so an answer the user gives at once is
    // not overwritten by it.
    setCurrentUIAction(UIAction_AlertPending);
    if (ViewMediatorBase* view = mediator()) view->showProxyAlert();
  } else {
    setState(WFState_CheckOSVersion);
  }
}

// Only the default branch moves the state on; results 1, 2 and 3 all leave it here with an alert
// or an error raised.
void WorkflowManager::stepCheckOSVersion() {
  switch (operations_.selectInstallableVersion()) {
    case 3:  // only an older version fits
      raiseErrorAlert("InitErrorIncompatibleInstallOlderVersion", 3, "P21", "", "", "", false);
      break;
    case 2:
      setWorkflowError(VEK_STATUS_INCOMPATIBLE_OS, false);
      raiseErrorAlert("InitErrorIncompatibleOSCase2", 0, "P21", "", "", "", false);
      break;
    case 1:
      setWorkflowError(VEK_STATUS_INCOMPATIBLE_OS, false);
      break;
    default:
      setState(WFState_RunCompatibilityScript);
      break;
  }
}

void WorkflowManager::stepRunCompatibilityScript() {
  std::string result;
  bool isWarning = false;
  // Both outputs are filled by the check and matter only on failure, when they decide the text and
  // the kind of alert.
  if (operations_.runCompatibilityCheck(result, isWarning)) {
    setState(WFState_DecideSignIn);
  } else {
    raiseCompatibilityErrorAlert(result, isWarning);
  }
}

// The order of the branches is the order of precedence. A test run gets the welcome page even if
// sign-in is switched off, and a user already signed in goes to the survey even if a user GUID is
// configured.
void WorkflowManager::stepDecideSignIn() {
  if (!checkGateway()) return;
  ApplicationContext* context = ApplicationContext::getInstance();
  // Done before the branches because getDefaultUserForClientId() is called on this profile, which
  // should know the proxy pair by then.
  copyProxyCredentialsToProfile(context);
  ViewMediatorBase* view = mediator();
  if (context->isTestWorkflow) {
    setState(WFState_WaitWelcome);
    if (view != nullptr) view->showWelcomeScreen("");
  } else if (!context->config.getShowAuth()) {
    sendServiceEvent("nev-auth-skipped");
    setState(WFState_Survey);
  } else if (context->userProfile != nullptr && context->userProfile->getDefaultUserForClientId()) {
    sendServiceEvent("nev-already-signed-in");
    setState(WFState_Survey);
  } else if (!context->config.getUserGuid().empty()) {
    sendServiceEvent("nev-welcome-skipped");
    setState(WFState_ShowSignIn);
  } else {
    std::string reply =
        context->userProfile != nullptr ? context->userProfile->getSocialProvidersReply() : "";
    // The welcome page gets the reply of the providers request that stepCheckNetwork() started, or
    // an empty text when there is no profile.
    setState(WFState_WaitWelcome);
    if (view != nullptr) view->showWelcomeScreen(reply);
  }
}

void WorkflowManager::stepSignedIn() {
  ApplicationContext* context = ApplicationContext::getInstance();
  // The pair goes to the store only now, after sign-in, and only if the user asked for it to be
  // remembered; the next run's loadStoredProxyCredentials() picks it up.
  if (context->getRememberProxyCredentials()) operations_.storeProxyCredentials();
  if (context->userProfile != nullptr) context->userProfile->initWithDeviceToken();
  sendServiceEvent("nev-login");
  setState(context->isTestWorkflow ? WFState_ShowMain : WFState_Survey);
}

void WorkflowManager::stepSurvey() {
  ApplicationContext* context = ApplicationContext::getInstance();
  if (!context->config.getShowSurvey()) {
    sendServiceEvent("nev-survey-skipped");
    setState(WFState_PiiNotice);
    return;
  }
  operations_.syncAudienceId();
  SurveyManager* survey = context->surveyManager;
  // A missing survey manager counts as already answered. That is why the calls on survey further
  // down need no null test: they are reached only with another result, which only a real manager
  // can give.
  int32_t result = survey != nullptr ? survey->fetchSurveyContext() : SurveyManager::kContextAnswered;
  if (result == SurveyManager::kContextAnswered) {
    sendServiceEvent("nev-survey-skipped");
    setState(WFState_PiiNotice);
    return;
  }
  setState(WFState_WaitSurvey);
  if (ViewMediatorBase* view = mediator()) view->showSurveyScreen(result);
  survey->sendSurveyBeacon(true);
}

void WorkflowManager::stepSubmitSurvey() {
  setScreen(WorkflowScreen_SpinnerAfterSurvey);
  if (ViewMediatorBase* view = mediator()) view->showSpinnerScreen();
  // The result of the submission is not looked at; a survey that can't be sent doesn't hold up the
  // installation.
  if (SurveyManager* survey = ApplicationContext::getInstance()->surveyManager) survey->submitSurvey();
  setState(WFState_PiiNotice);
}

// The notice is shown only if it is configured and was not shown before. The two skipping paths
// send different events, so they can be told apart.
void WorkflowManager::stepPiiNotice() {
  ApplicationContext* context = ApplicationContext::getInstance();
  if (!context->config.getShowPII()) {
    sendServiceEvent("nev-pii-skipped");
    setState(WFState_ShowMain);
  } else if (operations_.isPiiNoticeShown()) {
    sendServiceEvent("nev-pii-already-accepted");
    setState(WFState_ShowMain);
  } else {
    setState(WFState_WaitPii);
    if (ViewMediatorBase* view = mediator()) view->showPiiScreen();
  }
}

void WorkflowManager::stepShowMain() {
  ApplicationContext* context = ApplicationContext::getInstance();
  ViewMediatorBase* view = mediator();
  TLMWrapper::getInstance()->sendCarouselLoadEvent(true);
  if (view != nullptr) view->showMainScreen();
  // The main page is already visible when the gateway is checked. If the check fails, the page
  // stays and the state is not moved on.
  if (!checkGateway()) return;
  if (context->isTestWorkflow) {
    // The test run installs nothing: it parks at the privacy notice.
    setState(WFState_WaitPii);
    if (view != nullptr) view->updateProductProgress(100);
    return;
  }
  setState(WFState_DownloadApplicationsXml);
  // The pointer is loaded once and then used, so the null test and the call see the same gateway
  // even if it is replaced meanwhile. The init packet goes out before the first state update.
  if (IGatewaySend* peer = gateway_.load()) peer->sendInitPacket();
  syncUiStateToPeer();
}

void WorkflowManager::stepDownloadApplicationsXml() {
  std::string path;
  bool downloaded = operations_.downloadApplicationsXml(path);
  // Kept before the result is tested, because the failure message prints it too.
  applicationsXmlPath = path;
  if (!downloaded) {
    // The download has raised its own error; the user's retry runs this again.
    bootstrapperLog(tesk::kLogError, kModule, "", "Failed in  downloading application xml at path %s",
                    applicationsXmlPath.c_str());
    return;
  }
  bootstrapperLog(tesk::kLogInfo, kModule, "", "Successfully downloaded application xml at path %s",
                  applicationsXmlPath.c_str());
  showHubProgress(2);
  if (!operations_.parseApplicationsXml(applicationInfo, applicationsXmlPath)) {
    bootstrapperLog(tesk::kLogError, kModule, "", "Failed in reading applicationInfo xml");
    setState(WFState_LoadInstallManager);
    setWorkflowError(VEK_STATUS_FILE_CORRUPTED_APPLICATION_XML, false);
    return;
  }
  TLMWrapper::getInstance()->setDownloadingVersion(applicationInfo.hubVersion);
  if (ViewMediatorBase* view = mediator()) {
    // The size is passed to the page as decimal text, so a total of 1500 arrives as "1500".
    view->updateZPXInstallWeightage(std::to_string(applicationInfo.totalAssetSize));
  }
  setState(WFState_LoadInstallManager);
  syncUiStateToPeer();
}

// On failure the state, the progress and the peer are all left as they were; the move to the hub
// installation happens only once the library is loaded.
void WorkflowManager::stepLoadInstallManager() {
  if (!operations_.loadInstallManagerLibrary()) {
    bootstrapperLog(tesk::kLogError, kModule, "", "Failed in download or load VEK ");
    return;
  }
  showHubProgress(5);
  setState(WFState_StartHubInstall);
  syncUiStateToPeer();
}

void WorkflowManager::stepStartHubInstall() {
  if (operations_.StartInstallWorkflow()) {
    // The install thread may already have moved the state on; it keeps it.
    moveStateIf(WFState_StartHubInstall, WFState_WaitHubInstall);
  } else {
    // Without a started install thread nothing would ever end the wait state, so the run goes
    // straight to its end.
    setState(WFState_End);
  }
  syncUiStateToPeer();
}

// A helper that fails to start is only logged: the second launch is still tried and the state
// moves on whatever the two results are.
void WorkflowManager::stepLaunchInstallHelpers() {
  ApplicationContext* context = ApplicationContext::getInstance();
  if (!operations_.launchInstallHelper(context->installHelperPipeName)) {
    bootstrapperLog(tesk::kLogError, kModule, "", "Failed to launch Install Helper");
  }
  if (!operations_.launchInstallHelper(context->installHelper2PipeName)) {
    bootstrapperLog(tesk::kLogError, kModule, "", "Failed to launch second Install Helper");
  }
  showHubProgress(100);
  setState(WFState_ConnectInstallHelper);
  syncUiStateToPeer();
  // The child's part of the road ends here; the UI process goes on.
  if (context->isChild) setState(WFState_End);
}

void WorkflowManager::stepConnectInstallHelper() {
  ApplicationContext* context = ApplicationContext::getInstance();
  // A failed handshake is logged but doesn't stop the run; the product installation is still
  // started.
  if (!operations_.handshakeWithInstallHelper(context->installHelper2PipeName)) {
    bootstrapperLog(tesk::kLogError, kModule, "", "Failed to handshake with second Install Helper");
  }
  copyProxyCredentialsToProfile(context);
  if (context->userProfile != nullptr) context->userProfile->storeDeviceToken();
  if (ViewMediatorBase* view = mediator()) view->updateProductProgress(1);
  setState(WFState_StartProductInstall);
}

void WorkflowManager::stepStartProductInstall() {
  if (operations_.StartProductInstallWorkflow()) {
    // Moves only if the state is still WFState_StartProductInstall. An installation that has
    // already finished or failed on its own thread keeps the state it set.
    moveStateIf(WFState_StartProductInstall, WFState_WaitProductInstall);
    return;
  }
  // Without a word the run would end silently.
  setWorkflowError(VEK_STATUS_ERROR, false);
  setState(WFState_End);
}

void WorkflowManager::stepLaunchProduct() {
  ApplicationContext* context = ApplicationContext::getInstance();
  if (ViewMediatorBase* view = mediator()) view->showLaunchingProductScreen();
  // The locks are let go before the hub app is started, so it doesn't find them held by this
  // process.
  operations_.releaseWorkflowLocks(false);
  operations_.sendProductLaunchEvent();
  operations_.launchHubApp(true);
  const platform::Settings& settings = platform::Settings::Get();
  // The product code picks which setting and constant give the wait; a value of 0 or less skips
  // it.
  int64_t waitMs = context->config.getSapCode() == "DAWR"
                       ? settings.Int(kAfterLaunchWaitDawrSetting, kAfterLaunchWaitDawrMs)
                       : settings.Int(kAfterLaunchWaitSetting, kAfterLaunchWaitMs);
  if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  // Setting the end state here doesn't start stepEnd() yet, since the steps run on this same
  // thread; the two calls below finish first.
  setState(WFState_End);
  operations_.loadHubLaunchAgent();
  operations_.relaunchFromTempCopy();
}

void WorkflowManager::stepEnd() {
  ApplicationContext* context = ApplicationContext::getInstance();
  // Set before anything is torn down, so code that looks at the flag already sees that the process
  // is quitting.
  context->quitRequested = true;
  ViewMediatorBase* view = mediator();
  if (view != nullptr) view->hideWindow();
  bool productStarted = false;
  {
    ScopedObjectLock lock(&stateLock_);
    // Copied under the lock and used after it is released, because endPXIMWorkflow() must not be
    // called with the state lock held.
    productStarted = productInstallStarted != 0;
  }
  if (productStarted) {
    int32_t result = operations_.endPXIMWorkflow();
    bootstrapperLog(tesk::kLogInfo, kModule, "", "End PXIM workflow returned: %d", result);
  }
  // Needed here for the runs that never reach stepLaunchProduct(); after a launch this is the
  // second call. Terminating the view comes last, once the locks are free.
  operations_.releaseWorkflowLocks(false);
  if (view != nullptr) view->terminate();
}
