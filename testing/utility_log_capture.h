// Records what the library's utilities log through TeskUtils::gLogFunction
// while an instance lives (one at a time; tests run one per process). Its
// function() may be handed to other hooks of the same type too (the
// program-wide log function, a library's log callback); lines may come from
// any thread.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "util/logger.h"

namespace testing_support {

class UtilityLogCapture {
 public:
  struct Line {
    int level;
    std::string module;
    std::string message;
    std::string component;
    std::string context;
    std::string reserved;
  };

  UtilityLogCapture() {
    clear();
    TeskUtils::gLogFunction = &Record;
  }
  ~UtilityLogCapture() { TeskUtils::gLogFunction = nullptr; }
  UtilityLogCapture(const UtilityLogCapture&) = delete;
  UtilityLogCapture& operator=(const UtilityLogCapture&) = delete;

  static TeskUtils::LogFunction function() { return &Record; }

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> guard(lock_());
    return lines_();
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_());
    lines_().clear();
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Line& l : lines()) out.push_back(l.message);
    return out;
  }
  bool contains(const std::string& message) const {
    for (const Line& l : lines())
      if (l.message == message) return true;
    return false;
  }

 private:
  static std::vector<Line>& lines_() {
    static std::vector<Line> lines;
    return lines;
  }
  static std::mutex& lock_() {
    static std::mutex lock;
    return lock;
  }
  static int Record(int level, const char* component, const char* module, const char* reserved,
                    const char* context, const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(lock_());
    lines_().push_back({level, module ? module : "", text, component ? component : "",
                        context ? context : "", reserved ? reserved : ""});
    return 0;
  }
};

}  // namespace testing_support
