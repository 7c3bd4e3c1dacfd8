/*
 * Formats a log message and writes it on whatever logger the slot leads to at that moment.
 * bootstrapperLog turns its printf arguments into one finished text and hands it to
 * gBootstrapperLogFunction, which starts out as logSink; logSink takes the lock, follows the slot
 * and writes. Changing the slot takes the same lock, so a context that clears it waits for a line
 * still being written.
 */
#include "core/base/bootstrapper_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// The context's logger field; read and changed under the log lock only.
tesk::Logger* const* gLoggerSlot = nullptr;

}  // namespace

TeskUtils::LogFunction gBootstrapperLogFunction = logSink;
const char* const gBootstrapperLogComponent = "Bootstrapper";

std::recursive_mutex& bootstrapperLogLock() {
  // Never destroyed: a thread may still log while the process exits.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

void setBootstrapperLoggerSlot(tesk::Logger* const* slot) {
  std::lock_guard<std::recursive_mutex> lock(bootstrapperLogLock());
  gLoggerSlot = slot;
}

int logSink(int level, const char* component, const char* module, const char* reserved,
            const char* context, const char* format, ...) {
  (void)reserved;
  std::lock_guard<std::recursive_mutex> lock(bootstrapperLogLock());
  tesk::Logger* logger = gLoggerSlot != nullptr ? *gLoggerSlot : nullptr;
  if (logger == nullptr || format == nullptr) return 0;
  logger->SetComponent(component);
  logger->SetModule(module);
  va_list args;
  va_start(args, format);
  logger->LogV(level, context, component, format, args);
  va_end(args);
  return 0;
}

void bootstrapperLog(int level, const char* module, const char* context, const char* format, ...) {
  TeskUtils::LogFunction function = gBootstrapperLogFunction;
  if (function == nullptr || format == nullptr) return;
  va_list args;
  va_start(args, format);
  va_list again;
  // Measuring the length uses up args, so the second pass needs its own copy.
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A format error (negative length) leaves one zero byte, so an empty message still goes out.
  std::vector<char> message(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
  if (length > 0) vsnprintf(message.data(), message.size(), format, again);
  va_end(again);
  // Passed through "%s" so that a percent sign in the finished text is not read as a format again.
  function(level, gBootstrapperLogComponent, module, "", context, "%s", message.data());
}
