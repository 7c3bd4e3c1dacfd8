/*
 * Carries messages for the page out of a process without a user interface, and decides which kind
 * of mediator a context gets. Each send looks up the workflow manager and its gateway afresh, so a
 * change to either takes effect with the next message. The registered factory and deleter belong
 * together: what one allocates, the other deletes.
 */
#include "core/view_mediator_silent.h"

#include "core/base/application_context.h"
#include "core/base/context_factories.h"
#include "core/gateway_send.h"
#include "core/workflow_manager.h"

void ViewMediatorSilent::sendMessageToView(const std::string& message, const std::string& data) {
  WorkflowManager* workflow = ApplicationContext::getInstance()->workflowManager;
  IGatewaySend* gateway = workflow != nullptr ? workflow->gateway() : nullptr;
  if (gateway != nullptr) gateway->sendViewMessage(message, data, false);
}

void ViewMediatorSilent::processMessageFromView(const std::string& message, const std::string& data) {
  ViewMediatorBase::processMessageFromView(message, data);
}

void registerViewMediators(ContextFactories& factories,
                           std::function<ViewMediatorBase*(int argc, const char* const* argv)> makeUi) {
  factories.makeViewMediator = [makeUi = std::move(makeUi)](bool child, int argc,
                                                             const char* const* argv) -> ViewMediatorBase* {
    // Tested first, so `makeUi` is not called in the child even when one was given.
    if (child) return new ViewMediatorSilent;
    return makeUi ? makeUi(argc, argv) : nullptr;
  };
  factories.destroyViewMediator = [](ViewMediatorBase* mediator) { delete mediator; };
}
