// Test helpers around the application context: a context whose
// program-wide log lines land in a RecordingLogger, and a factory table set
// for the length of a scope.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/base/application_context.h"
#include "core/base/context_factories.h"
#include "testing/recording_logger.h"

namespace core_test {

// Make the TempRoot first: the context sets up its log file in the home
// below the platform root.
class ContextWithLog {
 public:
  ContextWithLog() {
    if (std::getenv("KIV_PLATFORM") == nullptr) {
      ADD_FAILURE() << "a context outside a TempRoot would log into the machine's own home";
    }
    context = ApplicationContext::getInstance();
    log = new testing_support::RecordingLogger;
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    delete context->logger;
    context->logger = log;
  }
  ~ContextWithLog() { ApplicationContext::destroy(); }
  ContextWithLog(const ContextWithLog&) = delete;
  ContextWithLog& operator=(const ContextWithLog&) = delete;

  // Messages logged at `level` under `module` (the logger's fourth column).
  std::vector<std::string> Messages(int32_t level, const std::string& module) const {
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    std::vector<std::string> out;
    for (const auto& l : log->lines) {
      if (l.level == level && l.moduleColumn == module) out.push_back(l.message);
    }
    return out;
  }

  ApplicationContext* context;
  testing_support::RecordingLogger* log;  // owned by the context
};

// The factory table for one test; the empty table again afterwards.
class ScopedContextFactories {
 public:
  explicit ScopedContextFactories(ContextFactories factories) {
    setContextFactories(std::move(factories));
  }
  ~ScopedContextFactories() { setContextFactories({}); }
  ScopedContextFactories(const ScopedContextFactories&) = delete;
  ScopedContextFactories& operator=(const ScopedContextFactories&) = delete;
};

}  // namespace core_test
