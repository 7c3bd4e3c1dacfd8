/*
 * Changes the state of a job without a lock and keeps waiting jobs in two queues, each behind its
 * own mutex. Pausing, resuming and stopping only swap the atomic state; they never move a job
 * between queues. The container owns the raw pointers from the time a queue takes them until
 * popNextJob hands them out, and deletes the ones still waiting.
 */
#include "download/job_pool.h"

#include "download/engine_logger.h"

namespace {
bool Stopped(int32_t s) { return s == JOB_STOPPING || s == JOB_STOPPED || s == JOB_DONE; }
}  // namespace

bool BaseJob::pauseJob() {
  // A job that ends or starts meanwhile is judged again.
  int32_t s = state;
  do {
    if (Stopped(s)) {
      wux::Trace("BaseJob::pauseJob: job is either stopped or getting stopped");
      return false;
    }
  } while (!state.compare_exchange_weak(s, s == JOB_RUNNING ? JOB_PAUSING : JOB_PAUSED));
  return true;
}

bool BaseJob::resumeJob() {
  int32_t s = state;
  do {
    if (Stopped(s)) {
      wux::Trace("BaseJob::resumeJob : job is either stopped or getting stopped");
      return false;
    }
  } while (!state.compare_exchange_weak(s, JOB_RUNNING));
  return true;
}

bool BaseJob::stopJob() {
  int32_t s = state;
  // The target depends on s, which a failed exchange refreshes: JOB_RUNNING turns into
  // JOB_STOPPING, but JOB_DONE into JOB_STOPPED, as such a job has nothing left to wind down.
  while (!state.compare_exchange_weak(s, s == JOB_STOPPED || s == JOB_DONE ? JOB_STOPPED
                                                                          : JOB_STOPPING)) {
  }
  return true;
}

JobQueue::JobQueue() { lock_.init(); }
JobQueue::~JobQueue() { lock_.destroy(); }

void JobQueue::pushBack(BaseJob* job) {
  MutexLockGuard guard(lock_);
  jobs_.push_back(job);
}

void JobQueue::pushFront(BaseJob* job) {
  MutexLockGuard guard(lock_);
  jobs_.push_front(job);
}

bool JobQueue::popFront(BaseJob** out) {
  MutexLockGuard guard(lock_);
  // An empty queue leaves *out untouched, so the caller may read it only after true.
  if (jobs_.empty()) return false;
  *out = jobs_.front();
  jobs_.pop_front();
  return true;
}

uint32_t JobQueue::size() {
  MutexLockGuard guard(lock_);
  return static_cast<uint32_t>(jobs_.size());
}

// The body runs before the members are destroyed, so clear() can still take the queues' locks.
JobPoolContainer::~JobPoolContainer() { clear(); }

JobQueue* JobPoolContainer::Queue(int index) {
  return index == kDownloadQueue || index == kSerializationQueue ? &queues_[index] : nullptr;
}

bool JobPoolContainer::enqueueJob(BaseJob* job, int index) {
  if (!job) {
    wux::Error("JobPoolContainer::enqueueJob : invalid parameters. ");
    return false;
  }
  if (JobQueue* q = Queue(index)) q->pushBack(job);
  return true;
}

bool JobPoolContainer::enqueueJobAtFront(BaseJob* job, int index) {
  if (!job) {
    wux::Error("JobPoolContainer::enqueueJobAtFront : invalid parameters. ");
    return false;
  }
  if (JobQueue* q = Queue(index)) q->pushFront(job);
  return true;
}

bool JobPoolContainer::popNextJob(BaseJob** out, int index) {
  if (!out) {
    wux::Error("JobPoolContainer::popNextJob : invalid parameters. ");
    return false;
  }
  JobQueue* q = Queue(index);
  // An unknown queue hands out no job (reporting success would leave *out unset).
  return q ? q->popFront(out) : false;
}

uint32_t JobPoolContainer::size(int index) {
  return queues_[index == kDownloadQueue ? kDownloadQueue : kSerializationQueue].size();
}

// Jobs popped earlier belong to whoever took them and are not touched here.
void JobPoolContainer::clear() {
  for (JobQueue& q : queues_) {
    BaseJob* job = nullptr;
    while (q.popFront(&job)) delete job;
  }
}
