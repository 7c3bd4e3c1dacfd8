// How the program's entry gets the UI process's user interface: the UI
// mediator in the context's table (the silent one in the elevated child),
// the main loop among the program's hooks, and the main window's raising
// as the helper tool's bring-to-front function.
#pragma once

struct ContextFactories;
struct ProgramHooks;

void registerUserInterface(ContextFactories& factories, ProgramHooks& hooks);
