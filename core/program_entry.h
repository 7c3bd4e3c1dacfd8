// The program's entry: one executable serves every mode. installerMain
// makes and initialises the application context, then runs exactly one
// mode, chosen from the command line and what the context found:
//   1. write-out ("--extractEmbeddedData=<any>" with "--outputPath=<file>"):
//      the embedded product description into the file;
//   2. the relaunched temporary copy ("--parentPID" with "--volumeName",
//      and/or "--productPID" with "--kivExp"; core/temporary_copy.h);
//   3. the hub application already installed (outside a test workflow):
//      launch it;
//   4. the workflow: the view mediator and the gateway, then the elevated
//      child ("--pipename") runs its workflow until the gateway's reader
//      ends, the UI process enters its main loop.
// Every mode destroys the context before it returns. Events and the calls
// into the higher layers go through core/program_hooks.h.
#pragma once

// 0 in every mode; the UI process returns what its main loop returns.
int installerMain(int argc, const char* const* argv);
