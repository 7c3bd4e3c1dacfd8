/*
 * Passes printf-style messages to one process-wide logger pointer, which is read afresh for each
 * message, so a message sent while it is null is dropped.
 */
#include "package/pdm_logger.h"

#include <cstdarg>

PDMLogger& PDMLogger::getInstance() {
  static PDMLogger instance;
  return instance;
}

void PDMLogger::setLogger(tesk::Logger* logger, const std::string& name) {
  logger_ = logger;
  name_ = name;
}

namespace {

void Forward(int32_t level, const char* module, const char* format, va_list args) {
  if (tesk::Logger* logger = PDMLogger::getInstance().getLogger())
    logger->LogV(level, module ? module : "", "", format, args);
}

}  // namespace

// A macro, because va_start must run in the variadic function itself and name its last fixed
// parameter, here `format`.
#define PDM_FORWARD(level, module)   \
  va_list args;                      \
  va_start(args, format);            \
  Forward(level, module, format, args); \
  va_end(args)

void PdmTrace(const char* format, ...) { PDM_FORWARD(tesk::kLogTrace, ""); }
void PdmInfo(const char* format, ...) { PDM_FORWARD(tesk::kLogInfo, ""); }
void PdmWarn(const char* module, const char* format, ...) { PDM_FORWARD(tesk::kLogWarn, module); }
void PdmError(const char* module, const char* format, ...) { PDM_FORWARD(tesk::kLogError, module); }
