// The program "Install" of an installer bundle (<name>.app/Contents/MacOS/
// Install): the one place that links every layer. It registers the higher
// layers' factories and calls with the core, then runs the core's entry.
#include <cstdlib>
#include <string>

#include "core/base/application_context.h"
#include "core/base/context_factories.h"
#include "core/compatibility_check.h"
#include "core/products_data.h"
#include "core/program_entry.h"
#include "applets/product_install_factory.h"
#include "applets/pxim_message_manager.h"
#include "core/message_gateway_factory.h"
#include "core/program_hooks.h"
#include "core/workflow_manager.h"
#include "services/survey_manager.h"
#include "services/tlm_wrapper.h"
#include "services/uma_user_profile.h"
#include "ui/install_location_chooser.h"
#include "ui/localized_dictionary.h"
#include "ui/user_interface_factory.h"

// Fills two tables, factories and hooks, and hands both over before installerMain starts, so that
// the core finds every entry in place.
int main(int argc, char** argv) {
  ContextFactories factories;
  // The object is created and deleted in the same layer, where the full class is visible, so
  // delete runs its real destructor.
  factories.userProfile.make = [] { return new UMAUserProfile; };
  factories.userProfile.destroy = [](UMAUserProfile* profile) { delete profile; };
  factories.setUserProfileEnvironment = [](ApplicationContext& context, const std::string& name) {
    // Without a profile the name is dropped; nothing keeps it for a profile made later.
    if (context.userProfile != nullptr) context.userProfile->setEnvironment(name);
  };
  factories.workflowManager.make = [] { return new WorkflowManager; };
  factories.workflowManager.destroy = [](WorkflowManager* workflow) { delete workflow; };
  factories.startWorkflow = [](ApplicationContext& context) {
    // A missing workflow manager gives the same false as a workflow that did not start.
    return context.workflowManager != nullptr && context.workflowManager->StartWorkflow();
  };
  registerProductInstallManager(factories);
  factories.compatibilityCheck.make = [] { return new CompatibilityCheck; };
  factories.compatibilityCheck.destroy = [](CompatibilityCheck* check) { delete check; };
  factories.productsData.make = [] { return new ProductsData; };
  factories.productsData.destroy = [](ProductsData* catalogue) { delete catalogue; };
  factories.surveyManager.make = [] { return new SurveyManager; };
  factories.surveyManager.destroy = [](SurveyManager* survey) { delete survey; };
  factories.releaseAnalytics = [] { TLMWrapper::releaseInstance(); };

  ProgramHooks hooks;
  // This call and the next take both tables, so neither table may be moved away before them.
  registerMessageGateway(factories, hooks);
  registerUserInterface(factories, hooks);
  // The table is moved from here, so any further factory has to be set above this line.
  setContextFactories(std::move(factories));

  hooks.sendServiceEvent = [](const std::string& name) {
    TLMWrapper::getInstance()->sendServiceEvent(name);
  };
  hooks.launchHubApp = [](ApplicationContext& context, bool installedNow) {
    return context.workflowManager != nullptr && context.workflowManager->launchHubApp(installedNow);
  };
  hooks.browseInstallLocation = [](std::string& installPath, std::string& errorNumber, const std::string& title) {
    return browseInstallLocation(installPath, errorNumber, title);
  };
  hooks.loadLocalizedDictionary = [](std::string& dictionary, std::string& locale) {
    loadLocalizedDictionary(dictionary, locale);
  };
  hooks.getProductInfo = [](ApplicationContext& context, std::string& launchPath) {
    char* path = nullptr;
    // The null test comes first, so a context without the manager returns false and launchPath
    // keeps its old text.
    if (context.productInstallManager == nullptr || context.productInstallManager->getProductInfo(&path) != 0)
      return false;
    // The text is copied into the caller's string before the C buffer is freed; the buffer must
    // come from malloc to match std::free.
    launchPath = path;
    std::free(path);
    return true;
  };
  setProgramHooks(std::move(hooks));

  // The result becomes the exit status of the process.
  return installerMain(argc, argv);
}
