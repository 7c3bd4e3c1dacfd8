// The view mediator of the elevated child, which has no user interface:
// every message for the page goes to the UI process as gateway packet 3, and
// page messages the UI process forwarded (packet 2) run the shared
// dispatcher here. Slots 4 to 9 keep the base's defaults: nothing is shown
// and every localised string is "".
//
// It sends through the gateway the context's wiring handed the workflow
// manager (the message gateway); without a workflow manager or a gateway
// the message is lost, as a send that fails is. It has no state of its own;
// the gateway's channel orders the sends of several threads.
#pragma once

#include <functional>
#include <string>

#include "core/view_mediator_base.h"

struct ContextFactories;

class ViewMediatorSilent : public ViewMediatorBase {
 public:
  void sendMessageToView(const std::string& message, const std::string& data) override;
  void processMessageFromView(const std::string& message, const std::string& data) override;
};

// The context's mediator entries: the silent mediator in the elevated child;
// otherwise `makeUi` with the command line (none: no mediator). The context
// deletes either through the virtual destructor.
void registerViewMediators(
    ContextFactories& factories,
    std::function<ViewMediatorBase*(int argc, const char* const* argv)> makeUi = {});
