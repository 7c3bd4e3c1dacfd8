// The operations table's defaults, and the members that other parts of the
// core carry out. An operation whose object the context lacks logs that it
// is not available and answers as a failure would, so the road stops where
// it cannot go on.
#include <string>
#include <vector>

#include "applets/pxim_message_manager.h"
#include "core/asset_downloader.h"
#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/compatibility_check.h"
#include "core/install_location.h"
#include "core/products_data.h"
#include "core/relaunch.h"
#include "core/workflow_manager.h"
#include "util/logger.h"

namespace {

constexpr const char* kModule = "WorkflowManager";

// Logs under the manager's module name, so these messages appear beside those of the steps that
// made the call.
void logMissing(const char* operation) {
  bootstrapperLog(tesk::kLogError, kModule, "", "%s is not available", operation);
}

}  // namespace

// Fills the table through a reference, so the entries are written into the manager itself. The
// entries that forward to members hold this manager's address and must not be called after it is
// gone. Those that need another object read it from the context at each call, so it may be set or
// replaced after the table is filled.
void WorkflowManager::installDefaultOperations() {
  WorkflowOperations& ops = operations_;
  ops.handleCurrentUIAction = [this] { return handleCurrentUIAction(); };
  ops.acquireWorkflowLocks = [this] { return acquireWorkflowLocks(); };
  ops.checkCaseSensitiveVolumes = [this] { return checkCaseSensitiveVolumes(); };
  ops.loadStoredProxyCredentials = [this] { loadStoredProxyCredentials(); };
  ops.storeProxyCredentials = [this] { storeProxyCredentials(); };
  ops.syncAudienceId = [this] { syncAudienceId(); };
  ops.isPiiNoticeShown = [this] { return isPiiNoticeShown(); };
  ops.savePiiNoticeShown = [this] { savePiiNoticeShown(); };
  // The error number is passed by reference, so what the check writes reaches the step that called
  // the entry.
  ops.validateInstallLocation = [this](const std::string& location, std::string& errorNumber) {
    return validateInstallLocation(location, errorNumber);
  };
  // The context's product-install manager, as the apps panel's answers and
  // the end states find it.
  ops.sendUserResponse = [](const AppsPanelCommandArgs* args) {
    PXIMMessageManager* installer = ApplicationContext::getInstance()->productInstallManager;
    if (installer == nullptr) {
      logMissing("sendUserResponse");
      // Both returns need the same type for the lambda's result to be deduced, hence the explicit
      // int32_t.
      return int32_t{-1};
    }
    return int32_t{installer->sendUserResponse(args)};
  };
  ops.waitForProductInstallThread = [this] { waitForProductInstallThread(); };
  // The context's compatibility check and catalogue, as the steps find them.
  ops.startHardwareSummaryFetch = [] {
    CompatibilityCheck* check = ApplicationContext::getInstance()->compatibilityCheck;
    if (check == nullptr) {
      logMissing("startHardwareSummaryFetch");
      return false;
    }
    return check->startHardwareSummaryFetch();
  };
  ops.getProductsData = [](const std::string& productCode) {
    ProductsData* catalogue = ApplicationContext::getInstance()->productsData;
    if (catalogue == nullptr) {
      logMissing("getProductsData");
      return false;
    }
    return catalogue->getProductsData(productCode, true);
  };
  ops.selectInstallableVersion = [] {
    CompatibilityCheck* check = ApplicationContext::getInstance()->compatibilityCheck;
    if (check == nullptr) {
      logMissing("selectInstallableVersion");
      // Zero raises no alert in the version step, which goes on to the compatibility script. There
      // runCompatibilityCheck answers false for the same absent object, and the road stops at that
      // point.
      return int32_t{0};
    }
    return int32_t{check->selectInstallableVersion()};
  };
  // Without a check object, both output parameters keep what the caller put in them.
  ops.runCompatibilityCheck = [](std::string& resultJson, bool& isWarning) {
    CompatibilityCheck* check = ApplicationContext::getInstance()->compatibilityCheck;
    if (check == nullptr) {
      logMissing("runCompatibilityCheck");
      return false;
    }
    return check->runCompatibilityCheck(resultJson, isWarning);
  };
  // The downloader lives for this one call; the path it reports remains in the caller's string.
  ops.downloadApplicationsXml = [](std::string& path) { return AssetDownloader().downloadApplicationsXml(path); };
  ops.parseApplicationsXml = [](ZpxApplicationInfo& info, const std::string& path) {
    return ::parseApplicationsXml(info, path);
  };
  ops.loadInstallManagerLibrary = [this] { return loadInstallManagerLibrary(); };
  // The answer says whether the installation could be started, not how it ended; the result comes
  // later through the state.
  ops.StartInstallWorkflow = [this] { return StartInstallWorkflow(); };
  // The pipe name selects the helper: the child's road calls this once for each of its two pipes.
  ops.launchInstallHelper = [this](const std::string& pipeName) {
    return installHelper.launchInstallHelper(pipeName);
  };
  ops.handshakeWithInstallHelper = [this](const std::string& pipeName) {
    return installHelper.handshakeWithInstallHelper(pipeName);
  };
  // True also when the thread already runs. False means that no thread was created; the state is
  // then back at WFState_StartProductInstall, unless it changed meanwhile.
  ops.StartProductInstallWorkflow = [this] { return StartProductInstallWorkflow(); };
  // The product-install thread passes true before it takes the zpx installation lock, so that
  // other installers may start; the launch and end of the road pass false.
  ops.releaseWorkflowLocks = [this](bool keepInstallLocks) {
    return releaseWorkflowLocks(keepInstallLocks);
  };
  ops.sendProductLaunchEvent = [this] { return sendProductLaunchEvent(); };
  ops.launchHubApp = [this](bool installedNow) { return launchHubApp(installedNow); };
  ops.loadHubLaunchAgent = [this] { loadHubLaunchAgent(); };
  ops.relaunchFromTempCopy = [this] { relaunchFromTempCopy(); };
  // As with sendUserResponse, -1 tells the caller that there was no manager to end.
  ops.endPXIMWorkflow = [] {
    PXIMMessageManager* installer = ApplicationContext::getInstance()->productInstallManager;
    if (installer == nullptr) {
      logMissing("endPXIMWorkflow");
      return int32_t{-1};
    }
    return int32_t{installer->endPXIMWorkflow()};
  };
}

bool WorkflowManager::validateInstallLocation(const std::string& location, std::string& errorNumber) {
  // The leading colons are needed: without them the name would find this member and call itself
  // without end.
  return ::validateInstallLocation(location, errorNumber);
}

void WorkflowManager::waitForProductInstallThread() {
  // A zero handle means that no thread was created, the same test that StartProductInstallWorkflow
  // makes before it creates one.
  if (productInstallThread.GetHandle() != 0) productInstallThread.Stop();
}

// The relaunch works on the context (core/relaunch.h).
void WorkflowManager::relaunchFromTempCopy() { ::relaunchFromTempCopy(*ApplicationContext::getInstance()); }

// Passes the vector on by reference, so the caller receives the arguments in it and the success in
// the return value.
bool WorkflowManager::buildRelaunchArguments(std::vector<std::string>& arguments) {
  return ::buildRelaunchArguments(*ApplicationContext::getInstance(), arguments);
}

std::string WorkflowManager::copyAppToTempFolder() { return ::copyAppToTempFolder(); }

int32_t WorkflowManager::findRunningProductProcessId() {
  return ::findRunningProductProcessId(*ApplicationContext::getInstance());
}
