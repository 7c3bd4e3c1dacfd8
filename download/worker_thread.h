// Threads that take jobs from one queue of a download and run them: the
// serializer on queue 1, and a pool of download workers on queue 0 that the
// adaptive control switches between active and paused.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>

#include "download/job_pool.h"
#include "download/mutex_lock.h"

class DownloadGlobalData;

class IThread {
 public:
  virtual ~IThread() = default;
  virtual bool run() = 0;
  virtual bool pause() = 0;
  virtual bool resume() = 0;
  virtual bool stop() = 0;
  virtual bool idle() { return true; }
};

enum WorkerState : int32_t {
  WORKER_PAUSING = 0,
  WORKER_PAUSED = 1,
  WORKER_STOPPING = 2,
  WORKER_STOPPED = 3,
  WORKER_RUNNING = 4,
};

class WorkerThread : public IThread {
 public:
  WorkerThread();
  ~WorkerThread() override;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  bool init(uint32_t queueIndex, JobPoolContainer* queues);
  bool run() override;  // starts the thread, paused
  bool pause() override;
  bool resume() override;
  bool stop() override;
  void terminateCurrentJob();
  // Stops the thread: the job it runs is asked to stop, told to terminate
  // after closeTerminateChecks() checks 10 ms apart, and left to the thread
  // after closeGiveUpChecks(); then the thread is joined.
  bool close();

  int32_t state() const { return state_.load(); }
  uint32_t index() const { return index_.load(); }
  void setIndex(uint32_t index) { index_ = index; }

  // "download.close_terminate_checks" (300) and "download.close_give_up_checks" (1000).
  static int64_t closeTerminateChecks();
  static int64_t closeGiveUpChecks();

 private:
  static void* ThreadProc(void* self);
  void Loop();
  bool createThread();
  void Join();

  uint8_t initialized_ = 0;
  MutexLock lock_;  // the current job pointer and calls on it
  pthread_t thread_{};
  bool hasThread_ = false;
  BaseJob* currentJob_ = nullptr;
  uint32_t queueIndex_ = 0;
  JobPoolContainer* queues_ = nullptr;
  std::atomic<int32_t> state_{WORKER_PAUSED};
  std::atomic<uint32_t> index_{0};
};

class WorkerThreadPool {
 public:
  explicit WorkerThreadPool(DownloadGlobalData* data);
  ~WorkerThreadPool();
  WorkerThreadPool(const WorkerThreadPool&) = delete;
  WorkerThreadPool& operator=(const WorkerThreadPool&) = delete;

  // n download workers, all paused and inactive.
  bool create(uint32_t n);
  void closeAll();
  // Pauses every worker and waits until all of them are paused.
  void pauseAll();
  void activateAll();
  void activateNext();
  void deactivateLast();
  void resumeActive();
  // Terminates the job that worker runs (hung-job cancelling).
  void cancelThread(uint32_t index);
  uint32_t activeCount() const { return activeCount_.load(); }
  uint32_t threadCount() const { return threadCount_; }
  // -1 for an index without a worker.
  int32_t workerState(uint32_t index);
  bool isActive(uint32_t index);

 private:
  struct Entry {
    WorkerThread* worker = nullptr;
    bool active = false;
  };
  void CloseAllLocked();

  uint32_t threadCount_ = 0;
  std::atomic<uint32_t> activeCount_{0};
  DownloadGlobalData* data_;
  MutexLock lock_;
  uint8_t created_ = 0;
  std::map<uint32_t, Entry> workers_;
};
