/*
 * Drives the install workflow as a state machine: a thread wakes at intervals, deals with a
 * pending page action and then carries out the one step that belongs to the current state. The
 * steps change a shared record under a recursive state lock, which other threads also use to read
 * or move the workflow. Beside the record and the progress block lie shadows of what the peer
 * process was last given, and a sync sends a block only when it differs from its shadow. Data from
 * the peer takes the reverse path and overwrites block and shadow together. The gateway must be
 * set before anything can be sent.
 */
#include "core/workflow_manager.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "applets/pxim_message_manager.h"
#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/gateway_send.h"
#include "core/view_mediator_base.h"
#include "services/tlm_wrapper.h"
#include "util/logger.h"

namespace {

constexpr const char* kModule = "WorkflowManager";
constexpr useconds_t kTickMicroseconds = 50000;

// The install helpers of the newest workflow, whose connected flag the
// analytics wrapper reads from its callers' threads.
std::atomic<const InstallHelperInterface*> gInstallHelpers{nullptr};

// False until a workflow exists and again after the newest one is destroyed, so callers need no
// check of their own.
bool installHelperConnected() {
  const InstallHelperInterface* helpers = gInstallHelpers.load();
  return helpers != nullptr && helpers->isConnected();
}

}  // namespace

// The blocks and their shadows are cleared before anything can read them. Publishing the helpers
// replaces those of an earlier workflow, so the connected flag follows the newest object.
WorkflowManager::WorkflowManager() {
  std::memset(&uiState, 0, sizeof(uiState));
  uiState.recoverable = 1;
  std::memset(&progress, 0, sizeof(progress));
  std::memset(&uiStateShadow, 0, sizeof(uiStateShadow));
  std::memset(&progressShadow, 0, sizeof(progressShadow));
  installDefaultOperations();
  gInstallHelpers.store(&installHelper);
  TLMWrapper::setHelperConnectedFunction(&installHelperConnected);
}

// Threads end before the library is unloaded, because the hub installation runs inside its code.
// The workflow thread leaves its loop only after the context's quit flag is set, so that flag has
// to be set before destruction for the join to finish.
WorkflowManager::~WorkflowManager() {
  if (hubInstallThread.GetHandle() != 0) hubInstallThread.Stop();
  if (productInstallThread.GetHandle() != 0) {
    // Its progress steps would keep the join waiting for up to a minute.
    if (PXIMMessageManager* installer = ApplicationContext::getInstance()->productInstallManager)
      installer->stopProgressSteps();
    productInstallThread.Stop();
  }
  if (stepThread.GetHandle() != 0) stepThread.Stop();
  // The threads that report through them have ended.
  if (progressSource_ != nullptr) progressSource_->setProgressFunction(nullptr);
  // Cleared only while the pointer is still this object's; if a newer workflow has stored its own
  // helpers, the exchange fails and they stay in place.
  const InstallHelperInterface* mine = &installHelper;
  gInstallHelpers.compare_exchange_strong(mine, nullptr);
  if (installManagerLibrary.IsLoaded()) installManagerLibrary.Unload();
}

bool WorkflowManager::StartWorkflow() {
  if (stepThread.GetHandle() != 0) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "StartWorkflow: thread (%d) is already running",
                    static_cast<int>(stepThread.GetHandle()));
    return true;
  }
  // The start state is stored before the thread is created, so the first tick already finds it.
  setState(ApplicationContext::getInstance()->isTestWorkflow ? WFState_DecideSignIn
                                                             : WFState_AcquireLocks);
  if (!stepThread.Create(&WorkflowManager::workflowThread, this) || stepThread.GetHandle() == 0) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "failed to create a new worker thread.");
    return false;
  }
  return true;
}

// There is room for one action: a second one stored before the workflow thread takes the first
// replaces it.
void WorkflowManager::setCurrentUIAction(UIAction action) {
  bootstrapperLog(tesk::kLogTrace, kModule, "",
                  "WorkflowManager::setCurrentUIAction : Current UI action set to : %d",
                  static_cast<int>(action));
  ScopedObjectLock lock(&stateLock_);
  uiState.uiAction = action;
}

uint32_t WorkflowManager::workflowThread(void* manager) {
  auto* self = static_cast<WorkflowManager*>(manager);
  ApplicationContext* context = ApplicationContext::getInstance();
  // The flag is tested before the sleep, so a quit requested during those 50 ms still lets one
  // more step run before the loop ends.
  while (!context->quitRequested.load()) {
    usleep(kTickMicroseconds);
    self->runWorkflowStep();
  }
  return 0;
}

void WorkflowManager::runWorkflowStep() {
  ApplicationContext* context = ApplicationContext::getInstance();
  int32_t state = getState();
  // Both processes hold the same record, and these two flags decide which of them acts on a state.
  // A UI process with administrator rights passes both tests and so does the work of either side.
  if ((state & WFFlag_UIProcessOnly) != 0 && context->isChild) return;
  if ((state & WFFlag_AdminOnly) != 0 && !context->isAdmin) return;

  // Actions are handled ahead of the wait test, so buttons still work while a state is waiting. A
  // false answer ends the tick, after a sync that passes on what the action changed.
  if (!operations_.handleCurrentUIAction()) {
    syncUiStateToPeer();
    return;
  }
  // Read again because the action may have moved the workflow on.
  state = getState();
  if ((state & WFFlag_Wait) != 0) return;

  switch (state) {
    case WFState_AcquireLocks:
      // On false the state is not advanced here: unless the operation itself moved it, the same
      // check runs again at the next tick.
      if (operations_.acquireWorkflowLocks()) setState(WFState_CheckCaseSensitivity);
      break;
    case WFState_CheckCaseSensitivity:
      if (operations_.checkCaseSensitiveVolumes()) setState(WFState_PrepareSystemInfo);
      break;
    case WFState_PrepareSystemInfo:
      // The result is not looked at, so start-up goes on to the network check even when the fetch
      // could not be started.
      operations_.startHardwareSummaryFetch();
      operations_.loadStoredProxyCredentials();
      setState(WFState_CheckNetwork);
      break;
    case WFState_CheckNetwork:
      stepCheckNetwork();
      break;
    case WFState_CheckOSVersion:
      stepCheckOSVersion();
      break;
    case WFState_RunCompatibilityScript:
      stepRunCompatibilityScript();
      break;
    case WFState_DecideSignIn:
      stepDecideSignIn();
      break;
    case WFState_ShowSignIn:
      // Waiting first: the sign-in views may move the state on before the
      // page has been asked for in full (a redirect that arrives at once).
      setState(WFState_WaitSignIn);
      if (ViewMediatorBase* view = mediator()) view->showSignInPage();
      break;
    case WFState_SignedIn:
      stepSignedIn();
      break;
    case WFState_Survey:
      stepSurvey();
      break;
    case WFState_SubmitSurvey:
      stepSubmitSurvey();
      break;
    case WFState_PiiNotice:
      stepPiiNotice();
      break;
    case WFState_SavePii:
      operations_.savePiiNoticeShown();
      setState(WFState_ShowMain);
      break;
    case WFState_ShowMain:
      stepShowMain();
      break;
    case WFState_DownloadApplicationsXml:
      stepDownloadApplicationsXml();
      break;
    case WFState_LoadInstallManager:
      stepLoadInstallManager();
      break;
    case WFState_StartHubInstall:
      stepStartHubInstall();
      break;
    case WFState_LaunchInstallHelpers:
      stepLaunchInstallHelpers();
      break;
    case WFState_ConnectInstallHelper:
      stepConnectInstallHelper();
      break;
    case WFState_StartProductInstall:
      stepStartProductInstall();
      break;
    case WFState_LaunchProduct:
      stepLaunchProduct();
      break;
    case WFState_EndError:
    case WFState_End:
      stepEnd();
      break;
    // A state without a step stays as it is until an action, a callback or the peer changes it.
    default:
      break;
  }
}

// The pointer is borrowed, not owned: it is not deleted here, so the gateway must outlive its use
// or be replaced by null first.
void WorkflowManager::setGateway(IGatewaySend* gateway) { gateway_.store(gateway); }

IGatewaySend* WorkflowManager::gateway() const { return gateway_.load(); }

ViewMediatorBase* WorkflowManager::mediator() const {
  return ApplicationContext::getInstance()->viewMediator;
}

int32_t WorkflowManager::getState() const {
  ScopedObjectLock lock(&stateLock_);
  return uiState.state;
}

void WorkflowManager::setState(int32_t state) {
  ScopedObjectLock lock(&stateLock_);
  uiState.state = state;
}

// Test and store happen under one lock. With a separate getState and setState, a move made by
// another thread in between would be overwritten.
bool WorkflowManager::moveStateIf(int32_t expected, int32_t next) {
  ScopedObjectLock lock(&stateLock_);
  if (uiState.state != expected) return false;
  uiState.state = next;
  return true;
}

void WorkflowManager::setScreen(int32_t screen) {
  ScopedObjectLock lock(&stateLock_);
  uiState.screen = screen;
}

WorkflowUIState WorkflowManager::uiStateSnapshot() const {
  ScopedObjectLock lock(&stateLock_);
  return uiState;
}

WorkflowProgress WorkflowManager::progressSnapshot() const {
  ScopedObjectLock lock(&stateLock_);
  return progress;
}

void WorkflowManager::updateUiState(const std::function<void(WorkflowUIState&)>& change) {
  ScopedObjectLock lock(&stateLock_);
  change(uiState);
}

void WorkflowManager::updateProgress(const std::function<void(WorkflowProgress&)>& change) {
  ScopedObjectLock lock(&stateLock_);
  change(progress);
}

std::string WorkflowManager::getInstallLocation() const {
  ScopedObjectLock lock(&stateLock_);
  return installLocation;
}

void WorkflowManager::setInstallLocation(const std::string& location) {
  ScopedObjectLock lock(&stateLock_);
  installLocation = location;
}

// False for the child and for a UI process without administrator rights, since each of those has
// the other to talk to.
bool WorkflowManager::hasNoPeerByRole() {
  ApplicationContext* context = ApplicationContext::getInstance();
  return context->isAdmin && !context->isChild;
}

// Compares with what the peer last had, not with the last change: a state that goes from A to B
// and back to A while disconnected leaves nothing to send. A send that returns nonzero leaves the
// shadow alone, so the next sync tries again.
template <class Block>
void WorkflowManager::syncBlockToPeer(int packetId, const Block& current, Block& shadow,
                                      bool (*differs)(const Block&, const Block&),
                                      std::string (*encode)(const Block&)) {
  if (!differs(current, shadow)) return;
  bool sent = hasNoPeerByRole();
  if (!sent) {
    IGatewaySend* peer = gateway_.load();
    if (peer == nullptr || !peer->isConnected()) return;
    sent = peer->sendPacket(packetId, encode(current)) == 0;
  }
  if (sent) shadow = current;
}

void WorkflowManager::syncUiStateToPeer() {
  // Held from the comparison to the shadow's update, so the shadow receives exactly the values
  // that were encoded.
  ScopedObjectLock lock(&stateLock_);
  syncBlockToPeer(CB_PktID_UIState, uiState, uiStateShadow, &workflowUIStateDiffers, &encodeWorkflowUIState);
}

void WorkflowManager::syncProgressToPeer() {
  ScopedObjectLock lock(&stateLock_);
  syncBlockToPeer(CB_PktID_Progress, progress, progressShadow, &workflowProgressDiffers, &encodeWorkflowProgress);
}

bool WorkflowManager::applyPeerUiState(const std::string& text) {
  WorkflowUIState received;
  if (!decodeWorkflowUIState(text, &received)) return true;
  ScopedObjectLock lock(&stateLock_);
  // The whole record is replaced, and the shadow gets the same values so that the next sync does
  // not echo them back to the sender.
  uiState = received;
  uiStateShadow = received;
  return true;
}

bool WorkflowManager::applyPeerProgress(const std::string& text) {
  WorkflowProgress received;
  if (!decodeWorkflowProgress(text, &received)) return true;
  ScopedObjectLock lock(&stateLock_);
  progress = received;
  progressShadow = received;
  return true;
}

// Only a process without administrator rights depends on the peer here. With a null or unconnected
// gateway it raises error 1 as not recoverable and the step must stop; an administrator process
// gets true either way.
bool WorkflowManager::checkGateway() {
  IGatewaySend* peer = gateway_.load();
  bool connected = peer != nullptr && peer->isConnected();
  if (connected || ApplicationContext::getInstance()->isAdmin) return true;
  bootstrapperLog(tesk::kLogError, kModule, "", "Error Case: In parent process and otherProcessNotActive");
  setWorkflowError(1, false);
  return false;
}

// The shadow's value serves as the last percentage reported. The comparison is with the previous
// call, not the highest value: after 40, a 30 is withheld but stored, and a following 35 is shown.
void WorkflowManager::showHubProgress(int32_t percent) {
  bool rising = false;
  {
    ScopedObjectLock lock(&stateLock_);
    uiState.overallProgress = static_cast<float>(percent);
    rising = uiState.overallProgress > uiStateShadow.overallProgress;
  }
  // The lock is released by now, because the view may wait for the main thread, which takes the
  // same lock.
  if (rising) {
    if (ViewMediatorBase* view = mediator()) view->updateZPXProgress(percent, true);
  }
  ScopedObjectLock lock(&stateLock_);
  // Stored even when nothing was shown. Record and shadow then agree on this field, so progress
  // alone gives the next sync nothing to send.
  uiStateShadow.overallProgress = static_cast<float>(percent);
}
