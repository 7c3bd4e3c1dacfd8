/*
 * Gives the download engine its own log file and the printf-style functions that write to it. Each
 * line goes through Emit to the logger that getInstance returns: the one a test has put in place,
 * or else the file logger, which Start builds on first use. Start prepares the log folder before
 * it attaches the file sink, so a folder that is refused leaves a logger without a file.
 */
#include "download/engine_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "download/download_file.h"
#include "platform/safe_fs.h"
#include "platform/users.h"
#include "util/log_target_default.h"

namespace {

// Atomic because a test may swap it while engine threads are logging. Null selects the file log.
std::atomic<tesk::Logger*> gTestLogger{nullptr};

// Sets mode and owner on the folder's own descriptor; the walk to it follows
// no link of a user.
bool FixFolder(const std::string& path, uid_t owner, gid_t group) {
  int fd = platform::OpenFolderNoFollow(path);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0755) == 0;
  // Only root can give a folder away; for other users this step is skipped and counts as done.
  if (ok && owner != static_cast<uid_t>(-1) && geteuid() == 0) ok = fchown(fd, owner, group) == 0;
  close(fd);
  return ok;
}

tesk::Logger* Start() {
  auto* logger = new tesk::Logger("WUX");
  std::string home, folder;
  getConsoleUserHomeFolder(home);
  platform::UserInfo user;
  bool haveUser = platform::ConsoleUser(&user);
  if (!prepareEngineLogFolder(home, haveUser ? user.uid : static_cast<uid_t>(-1),
                              haveUser ? user.gid : static_cast<gid_t>(-1), folder)) {
    // Without its folder the engine logs nowhere; downloads go on.
    return logger;
  }
  auto* sink = new tesk::LogTargetDefault("WUX");
  sink->SetFile("DLM.log", folder.c_str());
  sink->SetLevel(tesk::kLogInfo);
  tesk::LoggingCore::GetInstance()->AddTarget(sink);
  return logger;
}

void Emit(int32_t level, const char* format, va_list args) {
  tesk::Logger* logger = EngineLogger::getInstance();
  if (logger) logger->LogV(level, "", "", format, args);
}

}  // namespace

// folder is set only on success. Library and Logs above Pexora keep the mode and owner they had.
bool prepareEngineLogFolder(const std::string& home, uid_t owner, gid_t group,
                            std::string& folder) {
  const std::string pexora = home + "/Library/Logs/Pexora";
  const std::string zpx = pexora + "/ZPX";
  const std::string logs = zpx + "/ZentuDownload";
  if (!platform::MakeFoldersNoFollow(logs, 0755, owner, group)) return false;
  for (const std::string& p : {pexora, zpx, logs})
    if (!FixFolder(p, owner, group)) return false;
  folder = logs;
  return true;
}

tesk::Logger* EngineLogger::getInstance() {
  if (tesk::Logger* t = gTestLogger.load()) return t;
  // A function static is built once, even when threads race for it. The log therefore stays in the
  // home of whoever was the console user at the first line.
  static tesk::Logger* const logger = Start();
  return logger;
}

void EngineLogger::close() {}

void EngineLogger::replaceForTesting(tesk::Logger* logger) { gTestLogger.store(logger); }

namespace wux {

void Trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(tesk::kLogTrace, format, args);
  va_end(args);
}

void Info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(tesk::kLogInfo, format, args);
  va_end(args);
}

void Warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(tesk::kLogWarn, format, args);
  va_end(args);
}

void Error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit(tesk::kLogError, format, args);
  va_end(args);
}

}  // namespace wux
