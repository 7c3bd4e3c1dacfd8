// The engine's own log: channel "WUX", file "DLM.log" in the console user's
// Library/Logs/Pexora/ZPX/ZentuDownload. Started on first use; it stays until
// the process ends, since other downloads may still log after one client
// lets go of the library.
#pragma once

#include <string>

#include "util/logger.h"

class EngineLogger {
 public:
  static tesk::Logger* getInstance();
  // Kept for the library's release path; the logger outlives it.
  static void close();
  // Tests: route every engine line to `logger` (null: back to the file log).
  static void replaceForTesting(tesk::Logger* logger);
};

// Makes home/Library/Logs/Pexora/ZPX/ZentuDownload without following links;
// Pexora, ZPX and ZentuDownload get mode 0755 and, as root, the owner given
// (uid -1: left as they are). False when a component is a link or not a folder.
bool prepareEngineLogFolder(const std::string& home, uid_t owner, gid_t group,
                            std::string& folder);

namespace wux {
// Engine log lines, empty module.
void Trace(const char* format, ...) TESK_PRINTF(1, 2);
void Info(const char* format, ...) TESK_PRINTF(1, 2);
void Warn(const char* format, ...) TESK_PRINTF(1, 2);
void Error(const char* format, ...) TESK_PRINTF(1, 2);
}  // namespace wux
