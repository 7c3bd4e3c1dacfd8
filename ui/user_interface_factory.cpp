/*
 * Wires the user interface into the program's factory table and hooks. Registration only stores
 * callables, so no mediator exists until the lambda below is called.
 */
#include "ui/user_interface_factory.h"

#include "core/base/context_factories.h"
#include "core/helper_tool_communicator.h"
#include "core/program_hooks.h"
#include "core/view_mediator_silent.h"
#include "ui/app_controller.h"
#include "ui/view_mediator_ui.h"

void registerUserInterface(ContextFactories& factories, ProgramHooks& hooks) {
  // Returns a raw pointer from new, so deleting the mediator falls to the receiving side.
  registerViewMediators(factories, [](int argc, const char* const* argv) -> ViewMediatorBase* {
    return new ViewMediatorUI(argc, argv);
  });
  hooks.runApplicationMain = [] { return runApplicationMain(); };
  // Before the authorization prompt; nothing while no window is shown.
  HelperToolCommunicator::setBringToFrontFunction(&bringMainWindowToFront);
}
