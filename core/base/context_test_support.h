// Test helpers around the application context: a context whose
// program-wide log lines land in a RecordingLogger, a logger that notes
// whether the log lock was held for each line, and a factory table set for
// the length of a scope.
#pragma once

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>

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

// A RecordingLogger that also counts the lines written while the context's
// log lock was free: another thread tries the lock at each line.
class LockNotingLogger : public testing_support::RecordingLogger {
 public:
  void LogV(int32_t level, const char* module, const char* context, const char* format,
            va_list args) override {
    const bool free = std::async(std::launch::async, [] {
                        std::recursive_mutex& lock = ApplicationContext::logLock();
                        if (!lock.try_lock()) return false;
                        lock.unlock();
                        return true;
                      }).get();
    if (free) ++unlocked_;
    RecordingLogger::LogV(level, module, context, format, args);
  }
  size_t linesWithoutTheLock() const { return unlocked_; }

 private:
  std::atomic<size_t> unlocked_{0};
};

// Puts `logger` (not owned) in the place of the context's logger for a
// scope, and the context's own back at its end, each under the log lock.
class ScopedContextLogger {
 public:
  ScopedContextLogger(ApplicationContext& context, tesk::Logger* logger) : context_(context) {
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    kept_ = context_.logger;
    context_.logger = logger;
  }
  ~ScopedContextLogger() {
    std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
    context_.logger = kept_;
  }
  ScopedContextLogger(const ScopedContextLogger&) = delete;
  ScopedContextLogger& operator=(const ScopedContextLogger&) = delete;

 private:
  ApplicationContext& context_;
  tesk::Logger* kept_ = nullptr;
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
