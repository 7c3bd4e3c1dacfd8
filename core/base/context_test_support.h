// A context for one test, whose program-wide log lines land in a
// RecordingLogger; destroyed with the guard.
#pragma once

#include "core/base/application_context.h"
#include "testing/recording_logger.h"

namespace core_test {

class ContextWithLog {
 public:
  ContextWithLog() : context(ApplicationContext::getInstance()), log(new testing_support::RecordingLogger) {
    context->logger = log;
  }
  ~ContextWithLog() { ApplicationContext::destroy(); }
  ContextWithLog(const ContextWithLog&) = delete;
  ContextWithLog& operator=(const ContextWithLog&) = delete;

  // Messages logged at `level` under `module` (the logger's fourth column).
  std::vector<std::string> Messages(int32_t level, const std::string& module) const {
    std::vector<std::string> out;
    for (const auto& l : log->lines) {
      if (l.level == level && l.moduleColumn == module) out.push_back(l.message);
    }
    return out;
  }

  ApplicationContext* context;
  testing_support::RecordingLogger* log;  // owned by the context
};

}  // namespace core_test
