// The program's entry with the UI process's user interface and nothing else
// (no gateway, no workflow), so tests run the UI process as a process of
// its own: without a display, with a broken interface file, or ended by a
// signal.
#include "core/base/context_factories.h"
#include "core/program_entry.h"
#include "core/program_hooks.h"
#include "ui/user_interface_factory.h"

int main(int argc, char** argv) {
  ContextFactories factories;
  ProgramHooks hooks;
  registerUserInterface(factories, hooks);
  factories.initMessageGateway = [](ApplicationContext&) { return true; };
  setContextFactories(std::move(factories));
  setProgramHooks(std::move(hooks));
  return installerMain(argc, argv);
}
