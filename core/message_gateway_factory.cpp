#include "core/message_gateway_factory.h"

#include "core/base/application_context.h"
#include "core/base/context_factories.h"
#include "core/message_gateway.h"
#include "core/program_hooks.h"
#include "core/workflow_manager.h"

void registerMessageGateway(ContextFactories& factories, ProgramHooks& hooks) {
  factories.messageGateway.make = [] { return new MessageGateway; };
  factories.messageGateway.destroy = [](MessageGateway* gateway) {
    // The context deletes the gateway before the workflow manager, whose
    // threads may still be about to send.
    WorkflowManager* workflow = ApplicationContext::getInstance()->workflowManager;
    if (workflow != nullptr && workflow->gateway() == gateway) workflow->setGateway(nullptr);
    delete gateway;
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
