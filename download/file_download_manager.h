// The object behind one download handle: the manager lock, the shared state
// of the download, its workers and the monitor thread that reports progress,
// acts on queued errors, cancels hung jobs and finishes the download.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <map>

#include "download/adaptive_thread_controller.h"
#include "download/download_global_data.h"
#include "download/fet.h"
#include "download/mutex_lock.h"
#include "download/worker_thread.h"

class FileDownloadManager {
 public:
  FileDownloadManager();
  ~FileDownloadManager();
  FileDownloadManager(const FileDownloadManager&) = delete;
  FileDownloadManager& operator=(const FileDownloadManager&) = delete;

  int init(const FETInputStruct& in);
  int runThisThread();
  int pause();
  int resume();
  int stop();
  int setPreference(const FETPrefStruct& p);
  int getFileSize(uint64_t* size, uint8_t* multiStream);
  int getStatus(FETDownloadStatus* out);
  int getErrorInfo(FETErrorInfo* out);
  int addIntercept(int32_t event, IFetIntercept* intercept);

  // Planning, with the manager lock held: 0 or -2.
  int planSegments();
  int planFromResumeFile();

  // Seconds of silence after which a download job counts as hung
  // ("download.hung_job_seconds", 101).
  static int64_t hungJobSeconds();
  // The thread indices whose active job has been silent for `limit` seconds
  // or more (counted from its start when it never showed activity). Each one
  // found adds to `deadConnections`; a job that showed activity within the
  // limit sets it back to 0.
  static std::vector<uint32_t> findHungJobs(const std::map<uint32_t, JobActivity>& activity,
                                            int64_t now, int64_t limit, int32_t& deadConnections);
  // The adaptive control may decide only after more than active/4 + 4 steps.
  static bool adaptiveDecisionDue(uint32_t steps, uint32_t active) { return steps > active / 4 + 4; }
  // The change in active workers a decision makes (-1, 0, +1). A removal at
  // one worker or an addition at `maxThreads` cannot be made: the controller
  // rests instead.
  static int adaptiveChange(AdaptiveThreadController& controller, int32_t decision,
                            uint32_t active, uint32_t maxThreads);

 private:
  int StopLocked();
  int StopDownloadingLocked();
  void CleanUpAndEndLocked();
  // Joins the monitor with the manager lock released (the monitor takes it).
  void JoinMonitorLocked();
  bool StartMonitorLocked();
  static void* Monitor(void* self);
  void MonitorLoop();
  // Sleeps unless a stop is asked for; false when one is.
  bool Nap(int64_t ms);
  // Takes the manager lock for a monitor step; false (not held) once a stop began.
  bool LockForMonitor();
  void Finish();
  // True when the download is over.
  bool DispatchErrors();
  void CancelHungJobs();
  void ReportStatistics();
  void AdaptThreadCount(AdaptiveThreadController& controller);
  // False when the HEAD failed or was not answered with success.
  bool FetchETagValueFromServer(std::string& etag);
  bool IsETagChanged();

  void SetLastError(const FETErrorInfo& info);
  void SetLastError(int32_t type, const std::string& message, int32_t action);
  // The data's last error becomes what getErrorInfo returns.
  void PublishLastError();
  void SetState(uint32_t state, bool alsoStatus);
  void NotifyStatus();

  pthread_t monitor_{};
  bool hasMonitor_ = false;
  std::atomic<uint8_t> initialised_{0};
  MutexLock lock_;
  int32_t deadConnections_ = 0;
  uint32_t adaptiveSteps_ = 0;
  DownloadGlobalData data_;
  WorkerThreadPool pool_{&data_};
  WorkerThread* serializer_ = nullptr;
  struct timeval startTime_ {};
  std::atomic<uint32_t> state_{FET_STATE_IDLE};

  // Wakes the monitor's waits when a stop begins.
  std::mutex wakeLock_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};

  MutexLock errorLock_;  // the published last error
  FETErrorInfo published_;
};
