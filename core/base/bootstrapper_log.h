// The program-wide log function. The code of the core, the UI, the services
// and the applets logs through gBootstrapperLogFunction (when it is not null)
// with the component gBootstrapperLogComponent, its own module name, an empty
// reserved text, a context tag ("" in most calls; "InitError", "StartWFError",
// "IPCCommunications") and a printf format. The hardware summary of the
// utility library reaches it through HardwareUtils::gProgramLogFunction,
// which the application context sets to it when it is made.
#pragma once

#include <mutex>

#include "util/logger.h"

// Writes one line on the application context's logger: the logger's third
// and fourth columns become `component` and `module`, then the line goes out
// with `context` in the module column and `component` in the context column,
// all under bootstrapperLogLock(). Nothing is written, and 0 is returned,
// while there is no context or it has no logger. Always 0.
int logSink(int level, const char* component, const char* module, const char* reserved,
            const char* context, const char* format, ...) TESK_PRINTF(6, 7);

extern TeskUtils::LogFunction gBootstrapperLogFunction;  // logSink
extern const char* const gBootstrapperLogComponent;      // "Bootstrapper"

// One call of gBootstrapperLogFunction with the component and the empty
// reserved text filled in; the message is formatted here, so the compiler
// checks the arguments.
void bootstrapperLog(int level, const char* module, const char* context, const char* format, ...)
    TESK_PRINTF(4, 5);

// The lock of the log function's column setting and line write
// (ApplicationContext::logLock); it outlives every context.
std::recursive_mutex& bootstrapperLogLock();
// Where the log function finds its logger: the context's `logger` field,
// set by the context while it lives (null: no context). Under the lock.
void setBootstrapperLoggerSlot(tesk::Logger* const* slot);
