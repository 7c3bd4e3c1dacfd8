// The end of a run: the cross-process locks given back, the launch event,
// the hub application started with its arguments, and its launch agent
// loaded for the console user.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/base/context_logger.h"
#include "core/temporary_copy.h"
#include "core/workflow_manager.h"
#include "platform/child_process.h"
#include "platform/settings.h"
#include "platform/users.h"
#include "services/tlm_wrapper.h"
#include "services/workflow_id_file.h"
#include "util/inter_process_lock.h"
#include "util/logger.h"
#include "util/path_utils.h"
#include "util/process_utils.h"
#include "util/string_utils.h"

namespace {

constexpr const char* kModule = "WorkflowManager";
constexpr const char* kLaunchAgentName = "com.zentu.ZentuPexora.plist";

// Releases and deletes one lock of a slot; a failed release is logged.
template <class Lock>
void releaseSlot(Lock*& slot, const char* failure) {
  if (slot == nullptr) return;
  if (!slot->Release()) bootstrapperLog(tesk::kLogError, kModule, "", "%s", failure);
  delete slot;
  slot = nullptr;
}

// The workflow id of a kind: the command line's, else the stored one.
std::string workflowIdOrStored(const std::string& fromCommandLine, int kind) {
  if (!fromCommandLine.empty()) return fromCommandLine;
  std::string id;
  TLMWrapper::getWorkflowIdByKind(id, ContextLogger::getInstance(), kind);
  return id;
}

}  // namespace

bool WorkflowManager::releaseWorkflowLocks(bool keepInstallLocks) {
  releaseSlot(bootstrapperLock, "Failed to release bootstrapper lock");
  releaseSlot(nevLock, "Failed to release nev lock");
  if (!keepInstallLocks) releaseSlot(zpxInstallationLock, "Failed to release zpxInstallation lock");
  return true;
}

bool WorkflowManager::sendProductLaunchEvent() {
  TLMWrapper::getInstance()->sendServiceEvent("nev-product-launch");
  int64_t waitMs = platform::Settings::Get().Int(kLaunchEventWaitSetting, kLaunchEventWaitMs);
  if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  return true;
}

bool WorkflowManager::launchHubApp(bool installedNow) {
  ApplicationContext* context = ApplicationContext::getInstance();
  bootstrapperLog(tesk::kLogInfo, kModule, "", "Launching Zentu Pexora");
  const std::string path = installedHubPath();
  std::vector<std::string> arguments;
  bool appsPanelArguments = !installedNow;
  if (installedNow) {
    arguments.push_back("--showwindow=false");
    // The second install helper moves to a channel of the hub's own.
    std::string bridgeName;
    StringUtils::utilGenerateUUID(bridgeName);
    if (!installHelper.sendReinit(bridgeName)) {
      bootstrapperLog(tesk::kLogError, kModule, "", "Failed to reinit second Install Helper");
    }
    arguments.push_back("--helperBridgeName=" + bridgeName);
    ScopedObjectLock lock(&stateLock_);
    appsPanelArguments = !otherProductContexts.empty();
  }
  if (appsPanelArguments) {
    arguments.push_back("--appletID=AppsPanel_BL");
    arguments.push_back("--appletVersion=1.0");
    std::string productInfo;
    PathUtils::GetSpecialFolderPath(15, productInfo);
    PathUtils::AppendPathComponent(productInfo, "productInfo.xml");
    // The action list goes only to a hub that was there before this run.
    if (context->config.writeProductInfoXml(productInfo, !installedNow)) {
      arguments.push_back("--inputXmlPath=" + productInfo);
    }
  }
  arguments.push_back("--nevWorkflowID=" + workflowIdOrStored(context->workflowId, kNevWorkflowId));
  arguments.push_back("--nevInstallerWorkflowID=" +
                      workflowIdOrStored(context->nevInstallerWorkflowID, kInstallerWorkflowId));

  TeskUtils::ProcessUtils::LaunchProcess(path, arguments, nullptr, false, nullptr, !installedNow, nullptr,
                                         ContextLogger::getInstance());
  return true;
}

void WorkflowManager::loadHubLaunchAgent() {
  std::string agent;
  PathUtils::GetSpecialFolderPath(2, agent);
  agent += "/../LaunchAgents/";
  agent += kLaunchAgentName;
  if (!PathUtils::PathExists(agent)) {
    bootstrapperLog(tesk::kLogDebug, kModule, "", "LaunchdPlist file is not present at %s", agent.c_str());
    return;
  }
  // The agent is the logged-in user's: the console user, as the process's
  // own login name is often empty in a desktop process.
  platform::UserInfo user;
  if (!platform::ConsoleUser(&user) || user.name.empty()) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "No console user to load the launch agent for");
    return;
  }
  const std::vector<std::string> arguments = {"-u",  user.name, platform::ToolPath("launchctl"), "load", "-w",
                                              "-F", agent};
  std::string command = platform::ToolPath("sudo");
  for (const std::string& argument : arguments) command += " " + argument;
  bootstrapperLog(tesk::kLogDebug, kModule, "", "Running launchctl Command: %s", command.c_str());
  // Its output, error output included, is read and dropped; its status is
  // not looked at.
  std::string dropped;
  platform::RunTool(platform::ToolPath("sudo"), arguments, nullptr, &dropped, true);
}
