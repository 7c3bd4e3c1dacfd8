// The preference store's own logger: channel "VRK" into "LumoApp.log" in the
// console user's log folder, its writes serialised across every process of
// that user by a semaphore pair keyed on the user's home folder.
#pragma once

#include <pthread.h>

#include "util/log_target_default.h"
#include "util/logger.h"

#define LUN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace lun {

// The write lock shared by every process of one user that uses the store.
class SharedLogLock {
 public:
  static constexpr int kProjectId = 2147483547;

  bool open(const char* path, int projectId);
  bool close();
  bool lock();
  bool unlock();
  bool isOpen() const { return lock_.semid() != -1; }

 private:
  tesk::LogFileLock lock_;
  bool held_ = false;
};

class Logger : public tesk::Logger {
 public:
  static constexpr const char* kVersion = "10.0.0.99";

  // Built on first use; its sink and lock are released at process exit.
  static Logger* getInstance();

  // 1..6 set the sink's level to 70 - 10 * level (markers may lower it);
  // turns on the switches the resulting level allows and never turns any off.
  void setLevel(int level, const char* component, const char* column1);

  void trace(const char* module, const char* format, ...) LUN_PRINTF(3, 4);
  void debug(const char* module, const char* format, ...) LUN_PRINTF(3, 4);
  void info(const char* module, const char* format, ...) LUN_PRINTF(3, 4);
  void warn(const char* module, const char* format, ...) LUN_PRINTF(3, 4);
  void error(const char* module, const char* format, ...) LUN_PRINTF(3, 4);
  void fatal(const char* module, const char* format, ...) LUN_PRINTF(3, 4);

  bool emit(int level, const char* column1, const char* column2, const char* column3,
            const char* column4, const char* column5, const char* column6, const char* message);

  tesk::LogTargetDefault* sink() const { return sink_; }
  SharedLogLock* sharedLock() const { return lock_; }

 private:
  Logger();
  void Write(bool on, int level, const char* module, const char* format, va_list args);
  static void Shutdown();

  tesk::LogTargetDefault* sink_ = nullptr;
  SharedLogLock* lock_ = nullptr;
  bool trace_ = false, debug_ = false, info_ = false, warn_ = false, error_ = false,
       fatal_ = false;
};

// Held while the store's keys are made.
extern pthread_mutex_t keyGenerationMutex;

}  // namespace lun
