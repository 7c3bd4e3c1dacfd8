/*
 * Builds the application context, works down a fixed chain of mode checks and tears the context
 * down on the way out. The first check that matches wins, so the option pairs for the write-out
 * and the temporary copy are handled before an installed hub is looked for. Each return of
 * installerMain goes through endWith, which keeps the context alive until the work of the chosen
 * mode is done.
 */
#include "core/program_entry.h"

#include <cstdio>

#include "core/base/application_context.h"
#include "core/program_hooks.h"
#include "core/temporary_copy.h"
#include "util/file_utils.h"
#include "util/path_utils.h"

namespace {

// The argument is evaluated before the body runs, so in endWith(hooks.runApplicationMain()) the
// main loop has finished before the context is destroyed.
int endWith(int result) {
  ApplicationContext::destroy();
  return result;
}

// The embedded product description into the file of "outputPath".
void writeOutEmbeddedData(ApplicationContext& context) {
  std::string path, data;
  context.commandLine.getArgumentValue("outputPath", path);
  if (context.getEmbeddedData(data)) {
    FileUtils::CreateFileWithContentAtPath(path, data);
  } else {
    std::fputs("Embedded data not found.\n", stdout);
  }
}

}  // namespace

int installerMain(int argc, const char* const* argv) {
  ApplicationContext* context = ApplicationContext::getInstance();
  context->init(argc, argv);
  // A reference into the context, so it must not be used once endWith has run.
  const CommandLineParser& options = context->commandLine;
  const ProgramHooks& hooks = programHooks();

  if (options.hasArgument("extractEmbeddedData") && options.hasArgument("outputPath")) {
    writeOutEmbeddedData(*context);
    return endWith(0);
  }

  const bool copyWaitsForParent = options.hasArgument("parentPID") && options.hasArgument("volumeName");
  const bool copyWaitsForProduct = options.hasArgument("productPID") && options.hasArgument("kivExp");
  if (copyWaitsForParent || copyWaitsForProduct) {
    // Both pairs may be given together; then both waits finish before the folder is deleted.
    if (copyWaitsForParent) waitForParentAndUnmount(*context);
    if (copyWaitsForProduct) waitForProductAndNotify(*context);
    deleteTemporaryCopyFolder(*context);
    return endWith(0);
  }

  if (!context->isChild) sendProgramEvent("nev-launch");
  // The elevated child takes this shortcut as well.
  if (!context->isTestWorkflow && PathUtils::PathExists(installedHubPath())) {
    sendProgramEvent("nev-vasa-launch");
    if (hooks.launchHubApp) hooks.launchHubApp(*context, false);
    return endWith(0);
  }

  if (!context->isChild) sendProgramEvent("nev-workflow-start");
  if (!context->initMessageGateway(argc, argv)) {
    sendProgramEvent("nev-init-failure");
    return endWith(0);
  }
  if (context->isChild) {
    context->startWorkflow();
    if (hooks.waitForReader) hooks.waitForReader(*context);
    return endWith(0);
  }
  // The workflow thread starts when the first page reports its document ready.
  return endWith(hooks.runApplicationMain ? hooks.runApplicationMain() : 0);
}
