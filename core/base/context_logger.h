// The logger to hand to components that keep one for long (the package
// download manager, the event-tracking client). Each line goes to the logger
// of the application context that exists at the time, under the context's
// log lock, so it neither races the program-wide log function's column
// changes nor outlives the context's logger; while there is no context, or
// it has no logger, nothing is written. Its own columns are never used: a
// line carries the context logger's columns as the log function last left
// them.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "util/logger.h"

class ContextLogger : public tesk::Logger {
 public:
  // The one instance; never destroyed, since its holders may log until the
  // process ends.
  static ContextLogger* getInstance();

  void LogV(int32_t level, const char* module, const char* context, const char* format,
            va_list args) override;

 private:
  ContextLogger();
};
