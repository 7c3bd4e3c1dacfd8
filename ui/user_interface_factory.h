// How the program's entry gets the UI process's user interface: the UI
// mediator in the context's table (the silent one in the elevated child)
// and the main loop among the program's hooks.
#pragma once

struct ContextFactories;
struct ProgramHooks;

void registerUserInterface(ContextFactories& factories, ProgramHooks& hooks);
