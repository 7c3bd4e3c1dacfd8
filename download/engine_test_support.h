// Test support of the download folder: engine lines never reach a real log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "download/engine_logger.h"

namespace download_testing {

// Keeps the engine's lines for the length of a test, then puts the silent
// logger back.
class EngineLines : public tesk::Logger {
 public:
  EngineLines();
  ~EngineLines() override;
  void LogV(int32_t level, const char* module, const char* context, const char* format,
            va_list args) override;
  bool Has(const std::string& line) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Read it once the threads that log have ended.
  std::vector<std::string> lines;

 private:
  tesk::Logger* previous_;
  mutable std::mutex mutex_;  // engine threads log at the same time
};

// A logger of a channel without sinks: lines go nowhere.
tesk::Logger* SilentLogger();

}  // namespace download_testing
