/*
 * Runs download jobs on a pool of threads that can be paused, resumed and stopped one by one or
 * together. Each worker loops over an atomic state, takes a job from the shared queue, executes
 * it, and then deletes it or puts it back at the front, depending on the result. Control calls
 * change the worker's state first and then pass the request to the running job, which they reach
 * through currentJob_ under the worker's lock. The pool has a lock of its own and marks which
 * workers are meant to be active, separately from the state each is in. A worker must be
 * initialized before it runs, and it starts paused.
 */
#include "download/worker_thread.h"

#include <unistd.h>

#include <cerrno>

#include "download/download_global_data.h"
#include "download/engine_logger.h"
#include "platform/settings.h"

namespace {

// Both sleeps are in microseconds: 100 ms between looks at an idle worker's state, 10 ms between
// checks while waiting for one.
constexpr useconds_t kIdleSleepUs = 100 * 1000;
constexpr useconds_t kCheckSleepUs = 10 * 1000;

}  // namespace

// Counted in 10 ms checks, so the default of 300 means about 3 seconds before a job is told to
// terminate.
int64_t WorkerThread::closeTerminateChecks() {
  return platform::Settings::Get().Int("download.close_terminate_checks", 300);
}

// The default of 1000 checks is about 10 seconds in all, counted from the same start as the
// terminate limit.
int64_t WorkerThread::closeGiveUpChecks() {
  return platform::Settings::Get().Int("download.close_give_up_checks", 1000);
}

WorkerThread::WorkerThread() { lock_.init(); }

WorkerThread::~WorkerThread() {
  if (hasThread_) {
    // A thread left running would never end the join.
    state_ = WORKER_STOPPING;
    Join();
  }
  lock_.destroy();
}

// Only queue indexes 0 and 1 are accepted. A failed call also clears an earlier initialization,
// after which run, pause and resume refuse.
bool WorkerThread::init(uint32_t queueIndex, JobPoolContainer* queues) {
  if (queueIndex >= 2 || !queues) {
    wux::Error("WorkerThread::init : invalid paramters");
    initialized_ = 0;
    return false;
  }
  queueIndex_ = queueIndex;
  queues_ = queues;
  initialized_ = 1;
  return true;
}

bool WorkerThread::run() {
  if (!initialized_) {
    wux::Error("Thread is not initialized, so it cannot run");
    return false;
  }
  // The thread takes no job until resume is called.
  state_ = WORKER_PAUSED;
  return createThread();
}

bool WorkerThread::createThread() {
  if (hasThread_) {
    wux::Trace("thread (%d) is already running. Closing it first", static_cast<int>(index_));
    close();
    state_ = WORKER_PAUSED;  // the new thread starts paused, not stopped
  }
  int rc = pthread_create(&thread_, nullptr, &WorkerThread::ThreadProc, this);
  if (rc != 0) {
    wux::Error("failed to create a new thread. Fatal Error. %d", rc);
    return false;
  }
  hasThread_ = true;
  // This overwrites the index, so setIndex has to be called after run, as the pool does.
  index_ = 0;
  return true;
}

// The exchange succeeds only if the state is still the one just checked; otherwise s is reloaded
// and checked again. A stop arriving in between is therefore not overwritten by the pause.
bool WorkerThread::pause() {
  int32_t s = state_;
  do {
    if (!initialized_ || s == WORKER_STOPPED || s == WORKER_STOPPING) {
      wux::Trace("thread is either stopped or not initialized");
      return false;
    }
  } while (!state_.compare_exchange_weak(s, WORKER_PAUSING));
  wux::Trace("pausing the thread (%d)", static_cast<int>(index_));
  MutexLockGuard guard(lock_);
  if (currentJob_) currentJob_->pauseJob();
  return true;
}

// Uses the same retry as pause, so a stopping worker cannot be set running again. A worker that is
// still pausing goes straight back to running.
bool WorkerThread::resume() {
  int32_t s = state_;
  do {
    if (!initialized_ || s == WORKER_STOPPED || s == WORKER_STOPPING) {
      wux::Info("thread is either stopped or not initialized");
      return false;
    }
  } while (!state_.compare_exchange_weak(s, WORKER_RUNNING));
  wux::Trace("running the thread (%d)", static_cast<int>(index_));
  MutexLockGuard guard(lock_);
  if (currentJob_) currentJob_->resumeJob();
  return true;
}

// Only asks for the stop and returns; close is what waits for the thread to end.
bool WorkerThread::stop() {
  if (!initialized_ || state_ == WORKER_STOPPED) return true;
  state_ = WORKER_STOPPING;
  MutexLockGuard guard(lock_);
  if (currentJob_) currentJob_->stopJob();
  return true;
}

void WorkerThread::terminateCurrentJob() {
  MutexLockGuard guard(lock_);
  if (currentJob_) currentJob_->terminate();
}

void WorkerThread::Join() {
  wux::Trace("trying to close the thread handle (%d)", static_cast<int>(index_));
  if (pthread_join(thread_, nullptr) != 0) {
    wux::Warn("failed to join with the current worker thread (%d)", static_cast<int>(index_));
  }
  hasThread_ = false;
}

// Stops the job, waits for it within limits, then joins the thread. The lock is held during the
// wait, and since the loop needs it to clear currentJob_ before deleting or requeuing, the job
// stays alive while its state is polled here.
bool WorkerThread::close() {
  if (!initialized_) return true;
  state_ = WORKER_STOPPING;
  {
    MutexLockGuard guard(lock_);
    if (currentJob_) {
      currentJob_->stopJob();
      const int64_t terminateAt = closeTerminateChecks();
      const int64_t giveUpAt = closeGiveUpChecks();
      for (int64_t check = 1;; ++check) {
        int32_t s = currentJob_->state;
        if (s == JOB_STOPPED || s == JOB_DONE) break;
        usleep(kCheckSleepUs);
        // Equality makes this happen once; the polling then goes on until the job ends or the
        // second limit is reached.
        if (check == terminateAt) {
          wux::Info("forcing the job (%d) to terminate.", static_cast<int>(currentJob_->jobId));
          currentJob_->terminate();
        }
        if (check >= giveUpAt) {
          wux::Info("job (%d) is still not terminated. Closing the thread handle now",
                    static_cast<int>(currentJob_->jobId));
          break;
        }
      }
    }
  }
  // Giving up above ends only the polling. The join still waits until the thread has left its
  // loop.
  if (hasThread_) Join();
  state_ = WORKER_STOPPED;
  return true;
}

void* WorkerThread::ThreadProc(void* self) {
  static_cast<WorkerThread*>(self)->Loop();
  return nullptr;
}

void WorkerThread::Loop() {
  if (state_ == WORKER_STOPPED) return;
  BaseJob* held = nullptr;
  for (;;) {
    int32_t s = state_;
    if (s == WORKER_STOPPING) break;
    if (s == WORKER_PAUSING) {
      // A resume that came meanwhile wins.
      state_.compare_exchange_strong(s, WORKER_PAUSED);
      // A successful exchange leaves s at the old pausing value, so it is read again; otherwise
      // this round would match neither branch below and skip the sleep.
      s = state_;
    }
    if (s == WORKER_PAUSED) {
      usleep(kIdleSleepUs);
    } else if (s == WORKER_RUNNING) {
      if (!held) {
        MutexLockGuard guard(lock_);
        if (!currentJob_ || currentJob_->state == JOB_DONE) queues_->popNextJob(&held, queueIndex_);
      }
      if (!held) {
        // The state is checked again because a pause or stop may have come during the pop. The job
        // then stays in held, to be run in a later round or handed back after the loop.
        usleep(kIdleSleepUs);
      } else if (state_ == WORKER_RUNNING) {
        BaseJob* job = held;
        held = nullptr;
        {
          MutexLockGuard guard(lock_);
          currentJob_ = job;
        }
        uint32_t result = job->execute(index_);
        {
          MutexLockGuard guard(lock_);
          // Cleared before the result is handled, so no control call can reach the job once it is
          // deleted or back in the queue.
          currentJob_ = nullptr;
        }
        switch (result) {
          case JOB_RESULT_DONE:
            delete job;
            break;
          case JOB_RESULT_ERROR:
            // The reset decides whether the job can be retried: if its state is still JOB_ERROR
            // afterwards it is deleted, otherwise it goes back ahead of the waiting jobs.
            job->reset();
            if (job->state == JOB_ERROR) {
              wux::Info("WorkerThread::ThreadProc Current job is in Error State which is not recoverable");
              delete job;
            } else {
              queues_->enqueueJobAtFront(job, JobPoolContainer::kDownloadQueue);
            }
            break;
          case JOB_RESULT_PAUSED:
            if (job->state == JOB_BACKED_OFF) {
              // Waits for the monitor's resume; a stop that came meanwhile stays.
              int32_t running = WORKER_RUNNING;
              state_.compare_exchange_strong(running, WORKER_PAUSED);
            }
            queues_->enqueueJobAtFront(job, JobPoolContainer::kDownloadQueue);
            break;
          default:
            queues_->enqueueJobAtFront(job, JobPoolContainer::kDownloadQueue);
            break;
        }
      }
    }
    if (state_ == WORKER_STOPPED) break;
  }
  // Taken but never run: it goes back for another worker.
  if (held) queues_->enqueueJobAtFront(held, JobPoolContainer::kDownloadQueue);
}

// The workers use the queues inside data until their threads end, so it must outlive the pool.
WorkerThreadPool::WorkerThreadPool(DownloadGlobalData* data) : data_(data) { lock_.init(); }

WorkerThreadPool::~WorkerThreadPool() {
  closeAll();
  lock_.destroy();
}

bool WorkerThreadPool::create(uint32_t n) {
  MutexLockGuard guard(lock_);
  CloseAllLocked();
  for (uint32_t i = 0; i < n; ++i) {
    auto* worker = new WorkerThread;
    usleep(kCheckSleepUs);
    if (!worker->init(JobPoolContainer::kDownloadQueue, &data_->jobQueues()) || !worker->run()) {
      wux::Error("Failed to create a new worker thead .");
      // This worker is not in the map yet, so CloseAllLocked would miss it; the ones made before
      // it are closed there.
      delete worker;
      CloseAllLocked();
      return false;
    }
    workers_[i] = Entry{worker, false};
    worker->setIndex(i);
  }
  threadCount_ = n;
  created_ = 1;
  return true;
}

void WorkerThreadPool::CloseAllLocked() {
  if (!created_ && workers_.empty()) return;
  // All workers are told to stop before the first is waited for, so their jobs wind down side by
  // side. Four jobs needing 2 seconds each then take about 2 seconds, not 8.
  for (auto& [index, entry] : workers_) entry.worker->stop();
  for (auto& [index, entry] : workers_) {
    entry.worker->close();
    delete entry.worker;
  }
  workers_.clear();
  threadCount_ = 0;
  activeCount_ = 0;
  created_ = 0;
}

void WorkerThreadPool::closeAll() {
  MutexLockGuard guard(lock_);
  CloseAllLocked();
}

// Returns only when every worker has reached the paused state, which a busy one does after its job
// returns. The pool lock is held throughout. The active flags are left alone, so resumeActive can
// wake the same workers again.
void WorkerThreadPool::pauseAll() {
  MutexLockGuard guard(lock_);
  if (!created_) return;
  for (auto& [index, entry] : workers_) entry.worker->pause();
  if (workers_.empty()) return;
  for (;;) {
    bool allPaused = true;
    for (auto& [index, entry] : workers_) {
      if (entry.worker->state() != WORKER_PAUSED) allPaused = false;
    }
    if (allPaused) return;
    usleep(kCheckSleepUs);
  }
}

void WorkerThreadPool::activateAll() {
  MutexLockGuard guard(lock_);
  for (auto& [index, entry] : workers_) {
    entry.worker->resume();
    entry.active = true;
  }
  activeCount_ = static_cast<uint32_t>(workers_.size());
  wux::Info("thread count is %d and active thread count is %d", static_cast<int>(threadCount_),
            static_cast<int>(activeCount_));
}

// Wakes the first inactive worker in index order and does nothing when all are active.
void WorkerThreadPool::activateNext() {
  MutexLockGuard guard(lock_);
  wux::Trace("inside activate next thread api");
  for (auto& [index, entry] : workers_) {
    if (entry.active) continue;
    wux::Trace("activating a thread - %d", static_cast<int>(index));
    entry.worker->resume();
    entry.active = true;
    ++activeCount_;
    return;
  }
}

// Walks from the highest index down, so with workers 0 to 3 active, 3 is paused first and is also
// the one activateNext picks next. It does not wait for the job to return.
void WorkerThreadPool::deactivateLast() {
  MutexLockGuard guard(lock_);
  for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
    if (!it->second.active) continue;
    wux::Trace("deactivating a thread - %d", static_cast<int>(it->first));
    it->second.worker->pause();
    it->second.active = false;
    --activeCount_;
    return;
  }
}

void WorkerThreadPool::resumeActive() {
  MutexLockGuard guard(lock_);
  for (auto& [index, entry] : workers_) {
    if (entry.active) entry.worker->resume();
  }
}

// Leaves the pool lock alone, because pauseAll may hold it while waiting for the very job that is
// to be terminated.
void WorkerThreadPool::cancelThread(uint32_t index) {
  auto it = workers_.find(index);
  if (it != workers_.end()) it->second.worker->terminateCurrentJob();
}

int32_t WorkerThreadPool::workerState(uint32_t index) {
  // Like cancelThread: the monitor reads it while a pause may hold the lock.
  auto it = workers_.find(index);
  // An unknown index gives -1.
  return it == workers_.end() ? -1 : it->second.worker->state();
}

// Tells what the pool wants, not what the thread is doing: after pauseAll, or while its job is
// backed off, a worker can be paused and still count as active.
bool WorkerThreadPool::isActive(uint32_t index) {
  MutexLockGuard guard(lock_);
  auto it = workers_.find(index);
  return it != workers_.end() && it->second.active;
}
