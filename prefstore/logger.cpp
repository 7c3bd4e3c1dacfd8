/*
 * Writes log lines to the user's shared log file, one process at a time. A message passes its
 * level switch, is formatted in Write and goes to emit, which holds the shared lock around the
 * call into the logging core. The switches start off, so trace to fatal write nothing until
 * setLevel has been called. At process exit Shutdown takes the lock and the sink away, and later
 * messages are dropped.
 */
#include "prefstore/logger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/users.h"
#include "prefstore/native_utils.h"

namespace lun {

// Initialised statically, so it can be taken even before the constructors of static objects have
// run.
pthread_mutex_t keyGenerationMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {
Logger* gInstance = nullptr;
std::once_flag gOnce;
}  // namespace

// ---- SharedLogLock ----

bool SharedLogLock::open(const char* path, int projectId) {
  // The set is the user's: 0600, made exclusively, given to the console user
  // when root makes it, and not used when a stranger made it.
  tesk::LogFileLock::Access access;
  access.mode = 0600;
  access.restricted = true;
  platform::UserInfo user;
  if (platform::ConsoleUser(&user)) {
    access.user = user.uid;
    access.group = user.gid;
  }
  return lock_.Open(path, projectId, access);
}

bool SharedLogLock::close() {
  // A held lock is given back first, so that others are not left waiting; only the result of
  // Release is returned.
  if (held_) unlock();
  return lock_.Release();
}

bool SharedLogLock::lock() {
  if (!lock_.Lock()) return false;
  held_ = true;
  return true;
}

bool SharedLogLock::unlock() {
  if (!held_) return true;
  // Cleared before the release: once the lock is free, another thread may take it and set held_,
  // and clearing it afterwards would erase that. If the release fails, the flag is restored so
  // that a later unlock or close tries again.
  held_ = false;
  if (lock_.Unlock()) return true;
  held_ = true;
  return false;
}

// ---- Logger ----

Logger::Logger() : tesk::Logger("VRK") {
  std::string home;
  utilGetConsoleUserHomeFolder(&home);
  // Library and Library/Logs, made for the user without following links.
  std::string logs;
  tesk::GetDefaultLogDirectory(logs);
  lock_ = new SharedLogLock();
  // The result is dropped: the object is kept either way, and emit decides by lock() whether a
  // message is written.
  lock_->open(home.c_str(), SharedLogLock::kProjectId);
  sink_ = new tesk::LogTargetDefault("VRK");
  sink_->SetLevel(30);
  sink_->SetFile("LumoApp.log", "");
  tesk::LoggingCore::GetInstance()->AddTarget(sink_);
  column2_ = "VRK";
}

Logger* Logger::getInstance() {
  std::call_once(gOnce, [] {
    gInstance = new Logger();
    // Registered once, after construction. Exit handlers run in reverse order, so static objects
    // completed while the logger was built outlive Shutdown.
    atexit(&Logger::Shutdown);
  });
  return gInstance;
}

// The object stays (code running after exit handlers may still call it);
// its lock and sink go, so the last process removes the semaphore sets.
void Logger::Shutdown() {
  Logger* self = gInstance;
  if (!self) return;
  SharedLogLock* lock = self->lock_;
  tesk::LogTargetDefault* sink = self->sink_;
  // Cleared before anything is freed, so that a later emit or setLevel finds null and returns.
  self->lock_ = nullptr;
  self->sink_ = nullptr;
  if (lock) {
    lock->close();
    delete lock;
  }
  if (sink) {
    // Taken out of the core before deletion, so the core is not left with a pointer to freed
    // memory.
    tesk::LoggingCore::GetInstance()->RemoveTarget(sink);
    delete sink;
  }
}

void Logger::setLevel(int level, const char* component, const char* column1) {
  if (!sink_) return;
  // Higher numbers mean more output: 1 gives 60, 4 gives 30 and 6 gives 10. Other numbers leave
  // the sink's level alone, but the switches and columns below are still updated.
  if (level >= 1 && level <= 6) sink_->SetLevel(70 - 10 * level);
  int current = sink_->GetLevel();
  if (current <= 10) trace_ = debug_ = true;
  if (current <= 20) debug_ = true;
  if (current <= 30) info_ = true;
  if (current <= 40) warn_ = true;
  if (current <= 50) error_ = true;
  if (current <= 60) fatal_ = true;
  if (component) column3_ = component;
  if (column1) column1_ = column1;
  if (component) {
    char line[1024];
    snprintf(line, sizeof line, "Build Version - %s", kVersion);
    // Goes straight to emit, so this line does not depend on the switches and reaches the core
    // even at level 1.
    emit(30, column1_.c_str(), column2_.c_str(), column3_.c_str(), component, "", "", line);
    snprintf(line, sizeof line, "Logging Level verbosity Set  to %d", level);
    emit(30, column1_.c_str(), column2_.c_str(), column3_.c_str(), component, "", "", line);
  }
}

void Logger::Write(bool on, int level, const char* module, const char* format, va_list args) {
  if (!on || !format) return;
  char message[1024];
  // Longer text is cut to 1022 characters and a zero.
  vsnprintf(message, 1023, format, args);
  emit(level, column1_.c_str(), column2_.c_str(), column3_.c_str(), module ? module : "", "", "",
       message);
}

// A variadic function can't hand on its arguments directly, hence the va_list. The flag is a
// member, read again at each call.
#define LUN_LEVEL(name, flag, level)                              \
  void Logger::name(const char* module, const char* format, ...) { \
    va_list args;                                                 \
    va_start(args, format);                                       \
    Write(flag, level, module, format, args);                     \
    va_end(args);                                                 \
  }
LUN_LEVEL(trace, trace_, 10)
LUN_LEVEL(debug, debug_, 20)
LUN_LEVEL(info, info_, 30)
LUN_LEVEL(warn, warn_, 40)
LUN_LEVEL(error, error_, 50)
LUN_LEVEL(fatal, fatal_, 60)
#undef LUN_LEVEL

bool Logger::emit(int level, const char* column1, const char* column2, const char* column3,
                  const char* column4, const char* column5, const char* column6,
                  const char* message) {
  if (!lock_ || !lock_->lock()) return false;
  core_->LogMessage(channel_.c_str(), level, column1, column2, column3, column4, column5,
                    column6, message, 0);
  // False can also mean that the message was logged and only the release failed.
  return lock_->unlock();
}

}  // namespace lun
