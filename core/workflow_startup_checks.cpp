// The first steps of the UI process: the cross-process locks and the older
// installers, the case-sensitivity of the boot volume and the user folder,
// and the proxy credentials remembered in an earlier run (with their store
// after sign-in).
#include <string>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/nev_lun_wrapper.h"
#include "core/volume_case_sensitivity.h"
#include "core/workflow_locks.h"
#include "core/workflow_manager.h"
#include "platform/settings.h"
#include "util/inter_process_lock.h"
#include "util/logger.h"
#include "util/path_utils.h"

namespace {

constexpr const char* kModule = "WorkflowManager";

void logError(const char* message) { bootstrapperLog(tesk::kLogError, kModule, "", "%s", message); }

}  // namespace

bool WorkflowManager::acquireWorkflowLocks() {
  // A failure deletes every lock object (deleting a held lock releases it),
  // so a retry starts afresh and nothing is left held.
  auto dropLocks = [this] {
    delete nevLock;
    nevLock = nullptr;
    delete bootstrapperLock;
    bootstrapperLock = nullptr;
  };
  bootstrapperLock = new SimpleInterProcessLock(kBootstrapperLockId);
  if (!bootstrapperLock->TryAcquire()) {
    logError("Failed to acquire Bootstrapper Lock");
    setWorkflowError(VEK_STATUS_ZENTU_INSTALLER_RUNNING, false);
    dropLocks();
    return false;
  }
  bootstrapperLog(tesk::kLogInfo, kModule, "", "Bootstrapper Lock acquired");
  nevLock = new InterProcessLock(kNevLockId, 1, 0, "", false);
  if (!nevLock->TryAcquire()) {
    logError("Failed to acquire NEV Lock");
    setWorkflowError(VEK_STATUS_ZENTU_INSTALLER_RUNNING, false);
    dropLocks();
    return false;
  }
  bootstrapperLog(tesk::kLogInfo, kModule, "", "NEV Lock acquired");
  // Both probes run before either answer is looked at.
  bool frameworkWorking = isSimpleLockHeld(kMossWorkflowLockId);
  bool managerWorking = isInterProcessLockBusy(kKorWorkflowLockId, kKorWorkflowLockInitialValue, 0, "", false);
  if (frameworkWorking) {
    logError("MOSS workflow is going on");
    setWorkflowError(VEK_STATUS_ZENTU_INSTALLER_RUNNING, false);
    dropLocks();
    return false;
  }
  if (managerWorking) {
    logError("KOR workflow is going on");
    setWorkflowError(VEK_STATUS_KOR_RUNNING, true);
    dropLocks();
    return false;
  }
  return true;
}

bool WorkflowManager::checkCaseSensitiveVolumes() {
  std::string userFolder;
  PathUtils::GetSpecialFolderPath(22, userFolder);
  const std::string bootRoot = platform::Root();
  bool rootSensitive = true;
  bool folderSensitive = true;
  bool rootKnown = getVolumeCaseSensitivity(bootRoot, rootSensitive);
  bool folderKnown = getVolumeCaseSensitivity(userFolder, folderSensitive);
  // A query that fails lets the check pass for both places.
  if (!rootKnown || !folderKnown || (!rootSensitive && !folderSensitive)) return true;
  logError(rootSensitive ? "Drive is Case sensitive. Cannot Install."
                         : "User folder is Case sensitive. Cannot Install.");
  setWorkflowError(VEK_STATUS_CASE_SENSITIVE_VOLUME, false);
  return false;
}

void WorkflowManager::loadStoredProxyCredentials() {
  ApplicationContext* context = ApplicationContext::getInstance();
  // What cannot be read keeps the context's value.
  std::string userName, password;
  context->getProxyCredentials(userName, password);
  {
    NEVLUNWRAPPER store;
    store.LUNCreateLibRef();
    store.getProxyCredentials(userName, password);
    store.LUNFreeLibRef();
  }
  context->setProxyCredentials(userName, password);
  handOnProxyCredentials(userName, password);
}

void WorkflowManager::storeProxyCredentials() {
  std::string userName, password;
  ApplicationContext::getInstance()->getProxyCredentials(userName, password);
  NEVLUNWRAPPER store;
  store.LUNCreateLibRef();
  store.setProxyCredentials(userName, password);
  store.LUNFreeLibRef();
}
