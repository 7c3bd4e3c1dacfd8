// The one logger of the package manager: the client's, set before each
// manager is made. While none is set nothing of this subsystem is logged.
#pragma once

#include <string>

#include "util/logger.h"

class PDMLogger {
 public:
  static PDMLogger& getInstance();
  void setLogger(tesk::Logger* logger, const std::string& name);
  tesk::Logger* getLogger() const { return logger_; }
  const std::string& getName() const { return name_; }

 private:
  PDMLogger() = default;
  tesk::Logger* logger_ = nullptr;  // not owned
  std::string name_;
};

// The logger operations the manager's code uses, through the holder.
void PdmTrace(const char* format, ...) TESK_PRINTF(1, 2);
void PdmInfo(const char* format, ...) TESK_PRINTF(1, 2);
void PdmWarn(const char* module, const char* format, ...) TESK_PRINTF(2, 3);
void PdmError(const char* module, const char* format, ...) TESK_PRINTF(2, 3);
