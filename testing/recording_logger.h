// A logger that keeps the lines it is handed, for tests of code that logs.
// Threads may log at once; read `lines` directly only once they are done,
// else through Messages() and Has().
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "util/logger.h"

namespace testing_support {

class RecordingLogger : public tesk::Logger {
 public:
  struct Line {
    int32_t level;
    std::string module, context, message;
    std::string component, moduleColumn;  // the fixed columns 3 and 4 at the time
  };

  RecordingLogger() : tesk::Logger("kiv.test.recording") {}

  void LogV(int32_t level, const char* module, const char* context, const char* format,
            va_list args) override {
    char buf[8192];
    vsnprintf(buf, sizeof buf, format, args);
    std::lock_guard<std::mutex> hold(lock_);
    lines.push_back({level, module ? module : "", context ? context : "", buf, column3_, column4_});
  }

  // Messages only, in order.
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.message);
    return out;
  }
  bool Has(int32_t level, const std::string& message) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& l : lines) {
      if (l.level == level && l.message == message) return true;
    }
    return false;
  }

  std::vector<Line> lines;

 private:
  mutable std::mutex lock_;
};

}  // namespace testing_support
