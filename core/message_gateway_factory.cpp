#include "core/message_gateway_factory.h"

#include <memory>

#include "core/base/application_context.h"
#include "core/base/context_factories.h"
#include "core/message_gateway.h"
#include "core/program_hooks.h"
#include "core/workflow_manager.h"

namespace {

// The last gateway shut down; the one before it is freed then, since by now
// the threads of its context are gone.
std::unique_ptr<MessageGateway>& retiredGateway() {
  static std::unique_ptr<MessageGateway> retired;
  return retired;
}

}  // namespace

void registerMessageGateway(ContextFactories& factories, ProgramHooks& hooks) {
  factories.messageGateway.make = [] { return new MessageGateway; };
  factories.messageGateway.destroy = [](MessageGateway* gateway) {
    // The context deletes the gateway before the workflow manager, whose
    // threads may still be about to send.
    WorkflowManager* workflow = ApplicationContext::getInstance()->workflowManager;
    if (workflow != nullptr && workflow->gateway() == gateway) workflow->setGateway(nullptr);
    gateway->shutDown();
    retiredGateway().reset(gateway);
  };
  factories.initMessageGateway = [](ApplicationContext& context) {
    MessageGateway* gateway = context.messageGateway;
    if (gateway == nullptr) return false;
    if (context.workflowManager != nullptr) context.workflowManager->setGateway(gateway);
    return gateway->InitMessageGateway(context.commandLine);
  };
  hooks.waitForReader = [](ApplicationContext& context) {
    return context.messageGateway != nullptr && context.messageGateway->waitForReader();
  };
}
