// Logging: the logger that code holds, the process-wide core that routes its
// lines to the sinks of its channel, the abstract sink, and the hooks through
// which the library's own utilities log.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#define TESK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace tesk {

enum LogLevel : int32_t {
  kLogTrace = 10,
  kLogDebug = 20,
  kLogInfo = 30,
  kLogWarn = 40,
  kLogError = 50,
  kLogFatal = 60,
  kLogNone = 70,
};

// "TRACE" ... "NONE" for 10..70, "ALL" for any other value.
const char* LogLevelName(int32_t level);

// The console user's Library/Logs folder, made when missing.
bool GetDefaultLogDirectory(std::string& out);

// The abstract sink. A concrete sink writes lines of the channel named by
// GetName() to filePath.
class LogTargetBase {
 public:
  LogTargetBase();
  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

  // Opens `fd` (closing it first when open) on filePath for appending.
  virtual bool OpenStream(int& fd) = 0;
  virtual ~LogTargetBase();
  virtual bool Open() = 0;
  virtual bool Close() = 0;
  // Writes one line. `args` null: `format` is the finished message. Columns
  // 1-4 are the logger's, 5 the module, 6 the context. `timestamp` is
  // milliseconds since the epoch, 0 for now.
  virtual bool Write(int32_t level, const char* column1, const char* column2,
                     const char* column3, const char* column4, const char* column5,
                     const char* column6, const char* format, va_list* args,
                     uint64_t timestamp) = 0;

  bool SetName(const char* name);
  const std::string& GetName() const { return name_; }
  // Stores the level, then lets the marker files in the default log folder
  // lower it: <file>.trace, <file>.debug, vrk.trace, vrk.debug.
  void SetLevel(int32_t level);
  int32_t GetLevel() const { return level_; }
  // File name without folder part; folder null or empty: the default log
  // folder. Test-opens the file; the result is the sink's validity.
  bool SetFile(const char* fileName, const char* folder);
  const std::string& GetFileName() const { return fileName_; }
  const std::string& GetFilePath() const { return filePath_; }
  bool IsValid() const { return valid_; }
  bool IsOpen() const { return open_; }

  void AddRef();
  void Release();
  int32_t GetRefCount();

 protected:
  std::string name_;
  std::string separator_ = " | ";
  std::string fileName_ = "Tesk.log";
  std::string filePath_;
  int32_t level_ = kLogInfo;
  int stream_ = -1;  // descriptor of the open log file
  bool valid_ = true;
  bool open_ = false;

 private:
  int32_t refCount_ = 0;
  pthread_mutex_t refCountLock_;
};

// The process-wide router from channel names to sinks. It never owns a sink.
class LoggingCore {
 public:
  static LoggingCore* GetInstance();

  // Opens the sink and lists it under its name (once).
  bool AddTarget(LogTargetBase* target);
  // Unlists it; closes it when its last registration goes.
  bool RemoveTarget(LogTargetBase* target);

  // Delivers one line to every sink of `channel`, in registration order;
  // each gets its own copy of `args` (null: `format` is the message).
  void Log(const char* channel, int32_t level, const char* column1, const char* column2,
           const char* column3, const char* column4, const char* column5, const char* column6,
           const char* format, va_list* args, uint64_t timestamp);
  void LogMessage(const char* channel, int32_t level, const char* column1, const char* column2,
                  const char* column3, const char* column4, const char* column5,
                  const char* column6, const char* message, uint64_t timestamp);

 private:
  LoggingCore() = default;
  // Shared while lines are delivered, exclusive while sinks are listed or
  // unlisted, so no sink is closed under a writer.
  std::shared_mutex lock_;
  std::map<std::string, std::vector<LogTargetBase*>> channels_;
};

// The facade: a channel and four fixed columns.
class Logger {
 public:
  Logger(const char* channel, const char* column1, const char* column2, const char* column3,
         const char* column4);
  explicit Logger(const char* channel);
  virtual ~Logger() = default;

  bool SetComponent(const char* text);  // column 3
  bool SetModule(const char* text);     // column 4

  virtual void Trace(const char* format, ...) TESK_PRINTF(2, 3);
  virtual void Debug(const char* format, ...) TESK_PRINTF(2, 3);
  virtual void Info(const char* format, ...) TESK_PRINTF(2, 3);
  virtual void Warn(const char* module, const char* format, ...) TESK_PRINTF(3, 4);
  virtual void Error(const char* module, const char* format, ...) TESK_PRINTF(3, 4);
  virtual void Fatal(const char* module, const char* format, ...) TESK_PRINTF(3, 4);
  virtual void Log(int32_t level, const char* module, const char* context, const char* format,
                   ...) TESK_PRINTF(5, 6);
  // The only operation that reaches the core; the others come through it.
  virtual void LogV(int32_t level, const char* module, const char* context, const char* format,
                    va_list args);

  const std::string& channel() const { return channel_; }

 protected:
  LoggingCore* core_;
  std::string column1_, column2_, column3_, column4_;
  std::string channel_;
};

}  // namespace tesk

namespace TeskUtils {

using LogFunction = int (*)(int level, const char* component, const char* module,
                            const char* reserved, const char* context, const char* format, ...);

// Library-wide hooks, empty at start.
extern LogFunction gLogFunction;
extern tesk::Logger* gLogger;

// How the library's utilities log: to `logger` when handed one (module as the
// context column), else to gLogFunction, else to gLogger, else nowhere.
void UtilityLog(tesk::Logger* logger, int level, const char* module, const char* format, ...)
    TESK_PRINTF(4, 5);
void UtilityLogV(tesk::Logger* logger, int level, const char* module, const char* format,
                 va_list args);

}  // namespace TeskUtils
