// install_helper_probe --handshake=<name> [--reinit=<name>] --log=<file>
// install_helper_probe --handshake=<name> --workflow=1 --log=<file>
//
// The UI process's half of the install helper road, for tests that run it as
// another user: handshakes with the helper on <name>, then moves it on with
// REINIT, and writes every line the program logged to <file>, one a line.
// With --workflow=1 the workflow does both: the step of
// WFState_ConnectInstallHelper with <name> as the context's second helper
// name, then the hub application's launch at the end of a run, which moves
// the helper to the name the hub is handed.
// Exit code: 0 all done, 1 the handshake failed, 2 the REINIT failed,
// 3 bad arguments.
#include <fstream>
#include <string>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/install_helper_interface.h"
#include "core/workflow_manager.h"
#include "testing/recording_logger.h"
#include "util/command_line_parser.h"
#include "util/logger.h"

int main(int argc, char** argv) {
  CommandLineParser args;
  args.parse(argc, argv);
  std::string handshake, reinit, logFile;
  args.getArgumentValue("handshake", handshake);
  args.getArgumentValue("reinit", reinit);
  args.getArgumentValue("log", logFile);
  if (handshake.empty() || logFile.empty()) return 3;

  ApplicationContext* context = ApplicationContext::getInstance();
  auto* log = new testing_support::RecordingLogger;
  {
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    delete context->logger;
    context->logger = log;
  }
  // The channel's own lines too.
  TeskUtils::gLogFunction = gBootstrapperLogFunction;
  int code = 0;
  std::string workflowMode;
  if (args.getArgumentValue("workflow", workflowMode) && workflowMode == "1") {
    context->installHelper2PipeName = handshake;
    WorkflowManager workflow;
    workflow.setState(WFState_ConnectInstallHelper);
    workflow.runWorkflowStep();
    if (workflow.getState() != WFState_StartProductInstall ||
        log->Has(tesk::kLogError, "Failed to handshake with second Install Helper")) {
      code = 1;
    } else {
      workflow.launchHubApp(true);
      if (log->Has(tesk::kLogError, "Failed to reinit second Install Helper")) code = 2;
    }
  } else {
    InstallHelperInterface helper;
    if (!helper.handshakeWithInstallHelper(handshake)) {
      code = 1;
    } else if (!reinit.empty() && !helper.sendReinit(reinit)) {
      code = 2;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    std::ofstream out(logFile);
    for (const auto& line : log->lines) out << line.moduleColumn << ": " << line.message << "\n";
  }
  TeskUtils::gLogFunction = nullptr;
  ApplicationContext::destroy();
  return code;
}
