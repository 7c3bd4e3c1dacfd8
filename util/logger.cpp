#include "util/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "util/path_utils.h"

namespace TeskUtils {
LogFunction gLogFunction = nullptr;
tesk::Logger* gLogger = nullptr;
}  // namespace TeskUtils

namespace tesk {
namespace {

constexpr int kLogFolderId = 32;

// Path text of the last component's extension: empty when there is none.
size_t ExtensionDot(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= start) return std::string::npos;
  return dot;
}

std::string WithExtension(const std::string& path, const std::string& ext) {
  size_t dot = ExtensionDot(path);
  std::string base = dot == std::string::npos ? path : path.substr(0, dot);
  return base + "." + ext;
}

// A marker counts when something that is not a folder exists there.
bool MarkerExists(const std::string& folder, const std::string& name) {
  struct stat st;
  std::string path = folder + "/" + name;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

const char* OrEmpty(const char* s) { return s ? s : ""; }

}  // namespace

const char* LogLevelName(int32_t level) {
  switch (level) {
    case kLogTrace: return "TRACE";
    case kLogDebug: return "DEBUG";
    case kLogInfo: return "INFO";
    case kLogWarn: return "WARN";
    case kLogError: return "ERROR";
    case kLogFatal: return "FATAL";
    case kLogNone: return "NONE";
    default: return "ALL";
  }
}

bool GetDefaultLogDirectory(std::string& out) {
  return PathUtils::GetSpecialFolderPath(kLogFolderId, out);
}

// ---- LogTargetBase ----

LogTargetBase::LogTargetBase() {
  pthread_mutex_init(&refCountLock_, nullptr);
  SetLevel(kLogInfo);
}

LogTargetBase::~LogTargetBase() {
  if (stream_ >= 0) close(stream_);
  pthread_mutex_destroy(&refCountLock_);
}

bool LogTargetBase::SetName(const char* name) {
  if (!name) return false;
  name_ = name;
  return true;
}

void LogTargetBase::SetLevel(int32_t level) {
  level_ = level;
  std::string folder;
  if (!GetDefaultLogDirectory(folder)) return;
  if (MarkerExists(folder, WithExtension(fileName_, "trace"))) {
    level_ = kLogTrace;
    return;
  }
  if (MarkerExists(folder, WithExtension(fileName_, "debug"))) {
    if (level > kLogDebug) level_ = kLogDebug;
    return;
  }
  if (MarkerExists(folder, "vrk.trace")) {
    level_ = kLogTrace;
    return;
  }
  if (MarkerExists(folder, "vrk.debug") && level > kLogDebug) level_ = kLogDebug;
}

bool LogTargetBase::SetFile(const char* fileName, const char* folder) {
  bool given = fileName && *fileName;
  std::string name = given ? fileName : fileName_;
  std::string path;
  if (!folder || !*folder) {
    if (!GetDefaultLogDirectory(path)) {
      valid_ = false;
      return false;
    }
  } else {
    path = folder;
  }
  if (given && name.find('/') != std::string::npos) {
    valid_ = false;
    return false;
  }
  if (!PathUtils::AppendPathComponent(path, name)) {
    valid_ = false;
    return false;
  }
  filePath_ = path;
  PathUtils::GetLastPathComponent(filePath_, fileName_);
  if (open_) {
    valid_ = OpenStream(stream_);
  } else {
    int scratch = -1;
    valid_ = OpenStream(scratch);
    if (scratch >= 0) close(scratch);
  }
  return valid_;
}

void LogTargetBase::AddRef() {
  pthread_mutex_lock(&refCountLock_);
  ++refCount_;
  pthread_mutex_unlock(&refCountLock_);
}

void LogTargetBase::Release() {
  pthread_mutex_lock(&refCountLock_);
  --refCount_;
  pthread_mutex_unlock(&refCountLock_);
}

int32_t LogTargetBase::GetRefCount() {
  pthread_mutex_lock(&refCountLock_);
  int32_t n = refCount_;
  pthread_mutex_unlock(&refCountLock_);
  return n;
}

// ---- LoggingCore ----

LoggingCore* LoggingCore::GetInstance() {
  static LoggingCore* instance = new LoggingCore();  // lives to the end, sinks untouched
  return instance;
}

bool LoggingCore::AddTarget(LogTargetBase* target) {
  if (!target) return false;
  if (!target->Open()) return false;
  std::unique_lock<std::shared_mutex> guard(lock_);
  auto& list = channels_[target->GetName()];
  if (std::find(list.begin(), list.end(), target) != list.end()) return true;
  target->AddRef();
  list.push_back(target);
  return true;
}

bool LoggingCore::RemoveTarget(LogTargetBase* target) {
  if (!target) return false;
  std::unique_lock<std::shared_mutex> guard(lock_);
  auto it = channels_.find(target->GetName());
  if (it == channels_.end()) return true;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), target);
  if (pos == list.end()) return false;
  bool result = true;
  target->Release();
  if (target->GetRefCount() == 0) result = target->Close();
  list.erase(pos);
  return result;
}

void LoggingCore::Log(const char* channel, int32_t level, const char* column1,
                      const char* column2, const char* column3, const char* column4,
                      const char* column5, const char* column6, const char* format,
                      va_list* args, uint64_t timestamp) {
  if (!channel || !format) return;
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) return;
  for (LogTargetBase* target : it->second) {
    if (args) {
      va_list copy;
      va_copy(copy, *args);
      target->Write(level, column1, column2, column3, column4, column5, column6, format, &copy,
                    timestamp);
      va_end(copy);
    } else {
      target->Write(level, column1, column2, column3, column4, column5, column6, format,
                    nullptr, timestamp);
    }
  }
}

void LoggingCore::LogMessage(const char* channel, int32_t level, const char* column1,
                             const char* column2, const char* column3, const char* column4,
                             const char* column5, const char* column6, const char* message,
                             uint64_t timestamp) {
  Log(channel, level, column1, column2, column3, column4, column5, column6, message, nullptr,
      timestamp);
}

// ---- Logger ----

Logger::Logger(const char* channel, const char* column1, const char* column2,
               const char* column3, const char* column4)
    : core_(LoggingCore::GetInstance()),
      column1_(OrEmpty(column1)),
      column2_(OrEmpty(column2)),
      column3_(OrEmpty(column3)),
      column4_(OrEmpty(column4)),
      channel_(OrEmpty(channel)) {}

Logger::Logger(const char* channel) : Logger(channel, nullptr, nullptr, nullptr, nullptr) {}

bool Logger::SetComponent(const char* text) {
  if (!text) return false;
  column3_ = text;
  return true;
}

bool Logger::SetModule(const char* text) {
  if (!text) return false;
  column4_ = text;
  return true;
}

#define TESK_FORWARD(level, module)          \
  do {                                       \
    va_list args;                            \
    va_start(args, format);                  \
    LogV(level, module, "", format, args);   \
    va_end(args);                            \
  } while (0)

void Logger::Trace(const char* format, ...) { TESK_FORWARD(kLogTrace, ""); }
void Logger::Debug(const char* format, ...) { TESK_FORWARD(kLogDebug, ""); }
void Logger::Info(const char* format, ...) { TESK_FORWARD(kLogInfo, ""); }
void Logger::Warn(const char* module, const char* format, ...) {
  TESK_FORWARD(kLogWarn, OrEmpty(module));
}
void Logger::Error(const char* module, const char* format, ...) {
  TESK_FORWARD(kLogError, OrEmpty(module));
}
void Logger::Fatal(const char* module, const char* format, ...) {
  TESK_FORWARD(kLogFatal, OrEmpty(module));
}

#undef TESK_FORWARD

void Logger::Log(int32_t level, const char* module, const char* context, const char* format,
                 ...) {
  va_list args;
  va_start(args, format);
  LogV(level, OrEmpty(module), OrEmpty(context), format, args);
  va_end(args);
}

void Logger::LogV(int32_t level, const char* module, const char* context, const char* format,
                  va_list args) {
  if (!format) return;
  va_list copy;
  va_copy(copy, args);
  core_->Log(channel_.c_str(), level, column1_.c_str(), column2_.c_str(), column3_.c_str(),
             column4_.c_str(), OrEmpty(module), OrEmpty(context), format, &copy, 0);
  va_end(copy);
}

}  // namespace tesk

namespace TeskUtils {

void UtilityLogV(tesk::Logger* logger, int level, const char* module, const char* format,
                 va_list args) {
  if (!format) return;
  if (logger) {
    logger->LogV(level, "", module ? module : "", format, args);
  } else if (gLogFunction) {
    // The hook takes "...", not a va_list: hand it the expanded text.
    char message[4096];
    va_list copy;
    va_copy(copy, args);
    vsnprintf(message, sizeof message - 1, format, copy);
    va_end(copy);
    gLogFunction(level, "TeskUtils", module ? module : "", "", "", "%s", message);
  } else if (gLogger) {
    gLogger->LogV(level, "", module ? module : "", format, args);
  }
}

void UtilityLog(tesk::Logger* logger, int level, const char* module, const char* format, ...) {
  va_list args;
  va_start(args, format);
  UtilityLogV(logger, level, module, format, args);
  va_end(args);
}

}  // namespace TeskUtils
