/*
 * Forwards each line to whichever logger the application context holds at that moment, looking it
 * up anew for every line instead of keeping a pointer.
 */
#include "core/base/context_logger.h"

#include <mutex>

#include "core/base/application_context.h"

ContextLogger::ContextLogger() : tesk::Logger("") {}

ContextLogger* ContextLogger::getInstance() {
  static auto* logger = new ContextLogger;
  return logger;
}

void ContextLogger::LogV(int32_t level, const char* module, const char* context, const char* format,
                         va_list args) {
  // Held over both the lookup and the write, so code that swaps or deletes the logger under this
  // lock cannot do so in between.
  std::lock_guard<std::recursive_mutex> hold(ApplicationContext::logLock());
  if (tesk::Logger* logger = ApplicationContext::currentLoggerLocked()) {
    logger->LogV(level, module, context, format, args);
  }
}
