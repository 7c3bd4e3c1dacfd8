// The log file sink: one text line per call, written under a System V
// semaphore of the file so that the threads and processes sharing a log
// never interleave; token notice; rotation at 10 MiB, checked hourly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "util/logger.h"

namespace tesk {

// The semaphore pair of one log file, keyed by ftok(path, project):
// 0 counts the open sinks of every process, 1 is the write lock.
class LogFileLock {
 public:
  // Who may use the set. The default is open to every user, so that the
  // processes of a user and of root share a log. A restricted set is made
  // with `mode`, given to `user` when root makes it, and an existing one is
  // used only when `user` or root owns it.
  struct Access {
    int mode = 0666;
    bool restricted = false;
    uid_t user = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
  };

  LogFileLock() = default;
  ~LogFileLock();
  LogFileLock(const LogFileLock&) = delete;
  LogFileLock& operator=(const LogFileLock&) = delete;

  bool Open(const char* path, int projectNumber) { return Open(path, projectNumber, Access()); }
  bool Open(const char* path, int projectNumber, const Access& access);
  bool Lock();     // waits as long as needed
  bool Unlock();
  bool Release();  // the last user removes the set
  int semid() const { return semid_; }

 private:
  bool Attach(int key);
  bool GiveToUser(int id) const;
  bool OwnedByUserOrRoot(int id) const;
  std::atomic<int> semid_{-1};
  std::mutex reattach_;  // threads of one sink that find the set removed
  int locked_ = -1;      // the set whose write lock this process holds
  std::string path_;
  int project_ = 0;
  Access access_;
};

class LogTargetDefault : public LogTargetBase {
 public:
  static constexpr int kProjectNumber = 11;
  static constexpr uint64_t kRotateSize = 10485760;
  static constexpr int64_t kRotateCheckSeconds = 3600;
  static constexpr const char* kTokenNotice = "Found access/device token. Log skipped.";

  // Milliseconds since the epoch.
  using Clock = std::function<uint64_t()>;

  explicit LogTargetDefault(const char* name);
  ~LogTargetDefault() override;

  bool OpenStream(int& fd) override;
  bool Open() override;
  bool Close() override;
  bool Write(int32_t level, const char* column1, const char* column2, const char* column3,
             const char* column4, const char* column5, const char* column6, const char* format,
             va_list* args, uint64_t timestamp) override;

  // Replaces the time source of the line stamps, the hourly size check and
  // the rotated names (tests).
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  bool ShowsThreadId() const { return showThreadId_; }

 private:
  bool RotateIfNeeded();
  std::string FormatLine(int32_t level, const char* const columns[6], const char* message,
                         uint64_t timestamp);
  uint64_t NowMs() const;

  LogFileLock* lock_ = nullptr;
  bool showThreadId_ = true;
  int64_t lastRotateCheck_ = 0;
  int64_t lastLineTime_ = 0;
  Clock clock_;
};

}  // namespace tesk
