// Records what the library's utilities log through TeskUtils::gLogFunction
// while an instance lives (one at a time; tests run one per process).
#pragma once

#include <cstdarg>
#include <cstdio>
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
  };

  UtilityLogCapture() {
    lines_().clear();
    TeskUtils::gLogFunction = &Record;
  }
  ~UtilityLogCapture() { TeskUtils::gLogFunction = nullptr; }
  UtilityLogCapture(const UtilityLogCapture&) = delete;
  UtilityLogCapture& operator=(const UtilityLogCapture&) = delete;

  const std::vector<Line>& lines() const { return lines_(); }
  void clear() { lines_().clear(); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Line& l : lines_()) out.push_back(l.message);
    return out;
  }
  bool contains(const std::string& message) const {
    for (const Line& l : lines_())
      if (l.message == message) return true;
    return false;
  }

 private:
  static std::vector<Line>& lines_() {
    static std::vector<Line> lines;
    return lines;
  }
  static int Record(int level, const char*, const char* module, const char*, const char*,
                    const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    lines_().push_back({level, module ? module : "", text});
    return 0;
  }
};

}  // namespace testing_support
