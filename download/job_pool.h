// The abstract download job and the two locked job queues of a download.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "download/mutex_lock.h"

enum JobState : int32_t {
  JOB_PAUSING = 0,
  JOB_PAUSED = 1,  // new jobs start here
  JOB_STOPPING = 2,
  JOB_STOPPED = 3,
  JOB_RUNNING = 4,
  JOB_DONE = 5,
  JOB_ERROR = 7,
  JOB_BACKED_OFF = 8,
};

enum JobResult : uint32_t {
  JOB_RESULT_DONE = 0,  // the worker deletes the job
  JOB_RESULT_ERROR = 1,
  JOB_RESULT_PAUSED = 2,
  JOB_RESULT_REQUEUE = 3,
};

class BaseJob {
 public:
  virtual ~BaseJob() = default;
  virtual uint32_t execute(uint32_t workerIndex) = 0;
  virtual bool pauseJob();
  virtual bool resumeJob();
  virtual bool stopJob();
  virtual bool terminate() = 0;
  virtual bool reset() = 0;

  uint32_t jobId = 0;
  // Set by the controlling threads while the job's own thread reads it.
  std::atomic<int32_t> state{JOB_PAUSED};
};

class JobQueue {
 public:
  JobQueue();
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  void pushBack(BaseJob* job);
  void pushFront(BaseJob* job);
  bool popFront(BaseJob** out);
  uint32_t size();

 private:
  std::deque<BaseJob*> jobs_;
  MutexLock lock_;
};

class JobPoolContainer {
 public:
  static constexpr int kDownloadQueue = 0;
  static constexpr int kSerializationQueue = 1;

  ~JobPoolContainer();

  bool enqueueJob(BaseJob* job, int index);
  bool enqueueJobAtFront(BaseJob* job, int index);
  bool popNextJob(BaseJob** out, int index);
  // 0: the download queue; anything else: the serialization queue.
  uint32_t size(int index);
  // Deletes every waiting job (outside the queue's lock).
  void clear();

 private:
  JobQueue* Queue(int index);

  JobQueue queues_[2];
};
