// The product installation: the thread that hands it to the product-install
// manager, and the callback through which the manager and the apps panel
// report back while the workflow waits in WFState_WaitProductInstall.
//
// The callback runs on the manager's threads. Each of its tests and updates
// (the state, the progress comparison with its update, the map entry) is
// made under the state lock; the view, the apps panel and the alerts are
// called after it is released.
#include <cmath>
#include <string>

#include "applets/product_progress_info.h"
#include "applets/pxim_message_manager.h"
#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/product_install_error.h"
#include "core/view_mediator_base.h"
#include "core/workflow_locks.h"
#include "core/workflow_manager.h"
#include "util/inter_process_lock.h"
#include "util/logger.h"

namespace {

constexpr const char* kModule = "WorkflowManager";
// The apps panel's answer to this error is a cancel and the end of the run.
constexpr int32_t kErrorCancelAndLaunch = 205;
// The page gets the value truncated, at most 99: the launch screen shows the
// end. Compared before the cast, since a value far out of range has none.
constexpr float kPageProgressLimit = 100.0f;

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

bool WorkflowManager::StartProductInstallWorkflow() {
  if (productInstallThread.GetHandle() != 0) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "StartProductInstallWorkflow: thread (%d) is already running",
                    static_cast<int>(productInstallThread.GetHandle()));
    return true;
  }
  // The wait state comes first: the thread's first records may arrive before
  // the step that started it has moved on.
  setState(WFState_WaitProductInstall);
  if (!productInstallThread.Create(&WorkflowManager::productInstallThreadProc, this) ||
      productInstallThread.GetHandle() == 0) {
    moveStateIf(WFState_WaitProductInstall, WFState_StartProductInstall);
    bootstrapperLog(tesk::kLogWarn, kModule, "", "failed to create a new product install workflow thread.");
    return false;
  }
  return true;
}

uint32_t WorkflowManager::productInstallThreadProc(void* manager) {
  auto* self = static_cast<WorkflowManager*>(manager);
  bootstrapperLog(tesk::kLogInfo, kModule, "", "Installing product");
  // Other installers may start while the product installs.
  self->operations_.releaseWorkflowLocks(true);
  self->acquireZpxInstallationLock();

  PXIMMessageManager* installer = ApplicationContext::getInstance()->productInstallManager;
  int result = 1;  // no manager: as when Core cannot be initialised
  if (installer != nullptr) {
    self->progressSource_ = installer;
    installer->setProgressFunction(
        [self](ProductProgressInfo* record) { return self->updateProductProgressCallbackProc(record); });
    result = installer->startPXIMWorkflow();
  }
  bootstrapperLog(tesk::kLogInfo, kModule, "", "Start PXIM workflow returned: %d", result);
  if (result != 0) {
    // The state stays: the user can only quit.
    self->setWorkflowError(VEK_STATUS_ERROR, false);
  } else {
    ScopedObjectLock lock(&self->stateLock_);
    self->productInstallStarted = 1;
  }
  return 0;
}

int WorkflowManager::updateProductProgressCallbackProc(ProductProgressInfo* info) {
  if (info == nullptr) return 0;
  const ProductProgressInfo& record = *info;
  bootstrapperLog(tesk::kLogTrace, kModule, "",
                  "WorkflowManager::updateProductProgressCallbackProc : Received progress : type : %d, error code "
                  ": %d, progress : %f",
                  record.type, record.errorCode, static_cast<double>(record.progress));

  enum class Next { kIgnore, kNothing, kCancelAndLaunch, kShowError, kShowProgress, kLowerProgress };
  Next next = Next::kNothing;
  float lastAccepted = 0.0f;
  int32_t pageProgress = -1;
  {
    ScopedObjectLock lock(&stateLock_);
    if (uiState.state != WFState_WaitProductInstall) {
      next = Next::kIgnore;
    } else if (record.type == kProductProgressComplete) {
      uiState.state = WFState_LaunchProduct;
    } else if (record.type == kProductProgressError) {
      if (record.errorCode == kErrorCancelAndLaunch) {
        next = Next::kCancelAndLaunch;
      } else {
        lastProductProgress = 0.0f;
        next = Next::kShowError;
      }
    } else if (record.type == kProductProgressOtherContext) {
      // insert_or_assign: operator[] with a literal trips a false -Wrestrict.
      if (record.context != nullptr) {
        otherProductContexts.insert_or_assign(std::string(record.context), std::string("1"));
      }
    } else if (std::isfinite(record.progress) && !(record.progress < lastProductProgress)) {
      // A value that is not a number would never compare lower again; it
      // is refused like a lower one.
      lastProductProgress = record.progress;
      const float shown = record.progress * 98.0f / 100.0f + 2.0f;
      if (shown < kPageProgressLimit) pageProgress = static_cast<int32_t>(shown);
      next = Next::kShowProgress;
    } else {
      lastAccepted = lastProductProgress;
      next = Next::kLowerProgress;
    }
  }

  switch (next) {
    case Next::kIgnore:
      bootstrapperLog(tesk::kLogInfo, kModule, "",
                      "WorkflowManager::updateProductProgressCallbackProc : Ignoring Apps progress message as we are "
                      "not in Product Installing State!");
      break;
    case Next::kCancelAndLaunch:
      sendAppsPanelCommand("cancel", false);
      // A quit that came meanwhile keeps its end state.
      moveStateIf(WFState_WaitProductInstall, WFState_LaunchProduct);
      break;
    case Next::kShowError:
      bootstrapperLog(tesk::kLogWarn, kModule, "",
                      "WorkflowManager::updateProductProgressCallbackProc : Received ERROR : type : %d, error code : "
                      "%d, suberror code : %s, progress : %f, errorParamXML : %s, isErrorResumable : %s, "
                      "moreInfoLink : %s",
                      record.type, record.errorCode, orEmpty(record.subErrorCode),
                      static_cast<double>(record.progress), orEmpty(record.errorParamXML),
                      record.isErrorResumable != 0 ? "true" : "false", orEmpty(record.moreInfoLink));
      showProductInstallError(*this, info);
      break;
    case Next::kShowProgress:
      if (pageProgress >= 0) {
        if (ViewMediatorBase* view = mediator()) view->updateProductProgress(pageProgress);
      }
      break;
    case Next::kLowerProgress:
      bootstrapperLog(tesk::kLogDebug, kModule, "",
                      "Got incorrect progress value from apps panel. Ignoring. Current progress : %f, received "
                      "progress : %f",
                      static_cast<double>(lastAccepted), static_cast<double>(record.progress));
      break;
    case Next::kNothing:
      break;
  }
  return 0;
}

bool WorkflowManager::acquireZpxInstallationLock() {
  // The slot is empty on the road; an earlier object would only leak.
  delete zpxInstallationLock;
  zpxInstallationLock = new InterProcessLock(kZpxInstallationLockId, 1, 0, "");
  if (!zpxInstallationLock->TryAcquire()) {
    // The object stays: the next releaseWorkflowLocks deletes it.
    bootstrapperLog(tesk::kLogError, kModule, "", "Failed to Acquire zpx installation lock.");
    return false;
  }
  return true;
}
