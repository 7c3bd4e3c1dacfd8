// The hub-install thread and the install-manager library's progress
// callback. Both write the record under the state lock, only for their own
// field updates: the library, the analytics wrapper and the view mediator
// are called without it.
#include "core/hub_install.h"

#include <cmath>
#include <string>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/base/vek_interface.h"
#include "core/install_status_name.h"
#include "core/view_mediator_base.h"
#include "core/workflow_manager.h"
#include "services/tlm_wrapper.h"
#include "util/logger.h"

namespace {

constexpr const char* kModule = "WorkflowManager";

// Looks up a library function by name and logs a missing one. Callers must test for null, and
// `Function` must match the real signature because the cast cannot check it.
template <typename Function>
Function findExport(const NativeLibrary& library, const char* name) {
  auto function = reinterpret_cast<Function>(library.GetSymbol(name));
  if (function == nullptr) {
    bootstrapperLog(tesk::kLogError, kModule, "", "The VEK library has no function %s", name);
  }
  return function;
}

}  // namespace

// Maps the library's 0 to 100 onto 5 to 100 and drops the fraction: 0 gives 5, 50 gives 52 (from
// 52.5), 100 gives 100. Values outside are clamped first, so -10 gives 5 and 250 gives 100. NaN is
// tested before that because fmax would turn it into 0, which would show as 5.
std::optional<int32_t> hubProgressForPercent(float percent) {
  if (std::isnan(percent)) return std::nullopt;
  float p = std::fmin(std::fmax(percent, 0.0f), 100.0f);
  float shown = p * 95.0f / 100.0f + 5.0f;
  return static_cast<int32_t>(shown);
}

// The order of the tests decides. A requested cancel wins even over a success status. A "download
// canceled" status with a remembered error means the callback stopped the library because of that
// error, so the error replaces the status and the end is a failure; without one it is a plain
// cancel.
HubInstallOutcome decideHubInstallEnd(int32_t status, bool cancelRequested, int32_t abortedForError) {
  if (cancelRequested) return {HubInstallEnd::kCancelled, status, WFState_End};
  if (status == VEK_STATUS_DOWNLOAD_CANCELED && abortedForError != 0) {
    return {HubInstallEnd::kFailed, abortedForError, WFState_EndError};
  }
  if (status == VEK_STATUS_DOWNLOAD_CANCELED) return {HubInstallEnd::kCancelled, status, WFState_End};
  if (status == VEK_STATUS_SUCCESS || status == kVekStatusTreatedAsInstalled) {
    return {HubInstallEnd::kInstalled, status, WFState_LaunchInstallHelpers};
  }
  return {HubInstallEnd::kFailed, status, WFState_EndError};
}

// A call while a thread handle exists starts nothing: it records VEK_STATUS_ERROR and still
// returns true. False means that no thread could be made.
bool WorkflowManager::StartInstallWorkflow() {
  if (hubInstallThread.GetHandle() != 0) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "StartInstallWorkflow: thread (%d) is already running",
                    static_cast<int>(hubInstallThread.GetHandle()));
    setWorkflowError(VEK_STATUS_ERROR, false);
    return true;
  }
  // Before the thread exists: a library that finishes at once sets its
  // final state after this one, never under it.
  setState(WFState_WaitHubInstall);
  if (!hubInstallThread.Create(&WorkflowManager::installHubAppThread, this) ||
      hubInstallThread.GetHandle() == 0) {
    // The wait state was set ahead of the thread, so it has to be taken back when there is no
    // thread to end it.
    moveStateIf(WFState_WaitHubInstall, WFState_StartHubInstall);
    bootstrapperLog(tesk::kLogWarn, kModule, "", "failed to create a new install workflow thread.");
    setWorkflowError(VEK_STATUS_ERROR, false);
    return false;
  }
  return true;
}

// Plain entry point for the thread; the manager given to Create must outlive it.
uint32_t WorkflowManager::installHubAppThread(void* manager) {
  static_cast<WorkflowManager*>(manager)->runHubInstall();
  return 0;
}

// Returns a pointer that stays valid until runHubInstall clears the list after the library's call.
// The mutex is separate from the state lock, so texts can be added from a callback while the start
// call is still running.
const char* WorkflowManager::keepForInstallManager(const std::string& text) {
  std::lock_guard<std::mutex> lock(installManagerTextsLock_);
  // A list: earlier texts never move while later ones are added.
  return installManagerTexts_.emplace_back(text).c_str();
}

void WorkflowManager::runHubInstall() {
  ApplicationContext* context = ApplicationContext::getInstance();
  bootstrapperLog(tesk::kLogInfo, kModule, "", "Installing latest Zentu Pexora");
  {
    // Clears what an earlier run left, so an old answer is not given to this run's first callback
    // and an old error does not turn a cancel into a failure.
    ScopedObjectLock lock(&stateLock_);
    uiState.installResponse = INSTALL_RESPONSE_NONE;
    abortedForError_ = 0;
  }
  // The step that filled it ran before this thread was made.
  const std::string hubApplicationXml = applicationInfo.hubApplicationXml;
  std::string user, password;
  context->getProxyCredentials(user, password);

  VekStartInfo start{};
  start.reserved = 0;
  start.progressCallback = &WorkflowManager::installProgressCallback;
  // Points into the local copy above, which lives until this method returns and so outlasts the
  // library's call.
  start.hubApplicationXml = hubApplicationXml.c_str();
  start.proxyUserName = keepForInstallManager(user);
  start.proxyPassword = keepForInstallManager(password);
  VekStartOut out{0, 0};

  // Stays in place when the export is missing, so that case passes through the same end decision
  // as a status from the library.
  VekStatus status = VEK_STATUS_INVALID_LIBRARY_REF;
  if (auto startWorkflow = findExport<VekStartWorkflowFunction>(installManagerLibrary, "vek_startWorkflow")) {
    status = startWorkflow(&start, &out);
  }
  {
    // Cleared only after the call has returned: until then the library may still use the
    // credentials passed at the start or with a retry.
    std::lock_guard<std::mutex> lock(installManagerTextsLock_);
    installManagerTexts_.clear();
  }

  bool cancelRequested = false;
  int32_t abortedFor = 0;
  {
    // The cancel flag and the remembered error are read in one locked step, so the decision rests
    // on one moment's state and can then be made without the lock.
    ScopedObjectLock lock(&stateLock_);
    uiState.errorCode = status;
    cancelRequested = uiState.cancelRequested != 0;
    abortedFor = abortedForError_;
  }
  const HubInstallOutcome outcome = decideHubInstallEnd(status, cancelRequested, abortedFor);
  // Named from the outcome, not from the library's status, so an abort caused by an error is
  // reported under that error.
  const std::string statusName = getInstallStatusName(outcome.status);
  switch (outcome.end) {
    case HubInstallEnd::kCancelled:
      bootstrapperLog(tesk::kLogError, kModule, "", "Installation of ZPX is cancelled");
      setState(outcome.state);
      break;
    case HubInstallEnd::kInstalled:
      // The raw status was stored above and may be nonzero for a result that is only treated as
      // installed. The end event is kept for a true success.
      updateUiState([](WorkflowUIState& r) { r.errorCode = 0; });
      if (outcome.status == VEK_STATUS_SUCCESS) {
        TLMWrapper::getInstance()->sendInstallEndEvent();
        bootstrapperLog(tesk::kLogInfo, kModule, "", "ZPX installation is completed successfully");
      }
      setState(outcome.state);
      break;
    case HubInstallEnd::kFailed: {
      // Replaces the raw status stored above, which after an abort for an error would show a
      // cancel instead of the cause.
      updateUiState([&](WorkflowUIState& r) { r.errorCode = outcome.status; });
      auto getStatus = findExport<VekGetInstallStatusFunction>(installManagerLibrary, "vek_getInstallStatus");
      auto freeString = findExport<VekFreeStringFunction>(installManagerLibrary, "vek_freeString");
      // Starts null, so a missing or silent vek_getInstallStatus sets no result. The library
      // provides the text and takes it back through vek_freeString, so it is handed to the
      // analytics wrapper before that call.
      char* text = nullptr;
      if (getStatus != nullptr) getStatus(&text);
      if (text != nullptr) TLMWrapper::getInstance()->setInstallResult(text);
      if (freeString != nullptr) freeString(&text);
      TLMWrapper::getInstance()->sendInstallFatalErrorEvent(statusName);
      setState(outcome.state);
      setWorkflowError(outcome.status, false);
      break;
    }
  }
  syncUiStateToPeer();
}

// The callback gets no manager of its own, so it finds it through the context. A null info or a
// missing manager is answered with -1.
InstallResponse WorkflowManager::installProgressCallback(InstallProgressInfo* info) {
  if (info == nullptr) return -1;
  ApplicationContext* context = ApplicationContext::getInstance();
  WorkflowManager* self = context->workflowManager;
  if (self == nullptr) return -1;
  // The context is going and will join this thread: nobody is left to
  // answer a pause, so the library is stopped.
  if (context->quitRequested.load()) return INSTALL_RESPONSE_ABORT;
  return self->handleInstallProgress(*info);
}

// Works in two halves: a decision waiting in the record is answered first, and only without one is
// the event itself handled. The return value tells the library how to go on.
InstallResponse WorkflowManager::handleInstallProgress(InstallProgressInfo& info) {
  // The pending decision first.
  InstallResponse answer = INSTALL_RESPONSE_NONE;
  bool answered = false;
  bool attachProxy = false;
  {
    ScopedObjectLock lock(&stateLock_);
    switch (uiState.installResponse) {
      case INSTALL_RESPONSE_PAUSE:
        // A pause is not used up: further callbacks get it again until another decision replaces
        // it. An error event goes on to the handling below instead.
        if (info.event != VEK_EVENT_ERROR) return INSTALL_RESPONSE_PAUSE;
        break;
      case INSTALL_RESPONSE_RESUME:
        uiState.installResponse = INSTALL_RESPONSE_NONE;
        answer = INSTALL_RESPONSE_RESUME;
        answered = true;
        break;
      case INSTALL_RESPONSE_ABORT:
        if (info.event == VEK_EVENT_ERROR) break;
        uiState.installResponse = INSTALL_RESPONSE_NONE;
        // With no remembered error, decideHubInstallEnd takes the library's cancel status as the
        // user's cancel and not as a failure.
        abortedForError_ = 0;  // the user's abort
        answer = INSTALL_RESPONSE_ABORT;
        answered = true;
        break;
      case INSTALL_RESPONSE_RETRY:
        uiState.installResponse = INSTALL_RESPONSE_NONE;
        // Credentials are attached only when the proxy asked for them. They are fetched below,
        // after the state lock is released, and kept in the list because the library reads them
        // after this call returns.
        attachProxy = info.errorCode == VEK_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED;
        answer = INSTALL_RESPONSE_RETRY;
        answered = true;
        break;
      default:
        break;
    }
  }
  if (attachProxy) {
    std::string user, password;
    ApplicationContext::getInstance()->getProxyCredentials(user, password);
    info.proxyUser = keepForInstallManager(user);
    info.proxyPassword = keepForInstallManager(password);
  }
  if (answered) {
    syncUiStateToPeer();
    return answer;
  }

  // These markers share the field with the user's decisions, and each change is sent to the other
  // process at once.
  auto markResponse = [this](InstallResponse marker) {
    updateUiState([marker](WorkflowUIState& r) { r.installResponse = marker; });
    syncUiStateToPeer();
  };
  switch (info.event) {
    case VEK_EVENT_DOWNLOAD_STARTED:
      markResponse(INSTALL_RESPONSE_DOWNLOAD_STARTED);
      TLMWrapper::getInstance()->sendDownloadStartEvent();
      return INSTALL_RESPONSE_NONE;
    case VEK_EVENT_DOWNLOAD_ENDED:
      markResponse(INSTALL_RESPONSE_DOWNLOAD_OVER);
      TLMWrapper::getInstance()->sendDownloadEndEvent(&info);
      return INSTALL_RESPONSE_NONE;
    // Returns before the error handling below, so a failed download neither pauses nor aborts
    // here; the status that vek_startWorkflow returns decides the end.
    case VEK_EVENT_DOWNLOAD_FAILED:
      markResponse(INSTALL_RESPONSE_DOWNLOAD_OVER);
      TLMWrapper::getInstance()->sendDownloadFatalErrorEvent(
          getInstallStatusName(info.errorCode), getInstallStatusName(info.subErrorCode),
          info.errorCode == VEK_STATUS_DOWNLOAD_CANCELED, &info);
      return INSTALL_RESPONSE_NONE;
    // Does not return, so an error or a percent carried by this event is still handled below.
    case VEK_EVENT_INSTALL_STARTED:
      TLMWrapper::getInstance()->sendInstallStartEvent();
      break;
    default:
      break;
  }

  // A recoverable error stores a pause, which holds the library on later callbacks until a
  // decision arrives. Any other error is remembered and answered with an abort; if the library
  // then ends with "download canceled", decideHubInstallEnd restores the remembered code.
  // setWorkflowError runs after the lock is released.
  if (info.errorCode != 0) {
    const bool recoverable = info.recoverable != 0;
    {
      ScopedObjectLock lock(&stateLock_);
      if (recoverable) {
        uiState.installResponse = INSTALL_RESPONSE_PAUSE;
      } else {
        abortedForError_ = info.errorCode;
      }
    }
    setWorkflowError(info.errorCode, recoverable);
    return recoverable ? INSTALL_RESPONSE_PAUSE : INSTALL_RESPONSE_ABORT;
  }

  // Progress without an error: the error the record held is over.
  updateUiState([](WorkflowUIState& r) { r.errorCode = 0; });
  syncUiStateToPeer();
  // A NaN percent carries no progress: nothing is shown or stored.
  if (std::optional<int32_t> shown = hubProgressForPercent(info.percent)) showHubProgress(*shown);
  return INSTALL_RESPONSE_NONE;
}
