// How the application context comes to own the message gateway and how the
// program's entry reaches it: the program's main enters these in the
// context's factory table and the program's hooks before the context is
// made (core/base/context_factories.h, core/program_hooks.h).
#pragma once

struct ContextFactories;
struct ProgramHooks;

// factories.messageGateway: a new MessageGateway. At the teardown the
//   workflow manager lets go of it and it is shut down; its memory goes only
//   when the next gateway is retired or at exit, since the workflow's
//   threads, deleted after it, may still hold it for a send.
// factories.initMessageGateway: hands the gateway to the workflow manager
//   (WorkflowManager::setGateway), then MessageGateway::InitMessageGateway
//   with the context's command line; false without a gateway.
// hooks.waitForReader: MessageGateway::waitForReader.
void registerMessageGateway(ContextFactories& factories, ProgramHooks& hooks);
