/*
 * Runs one download from request to finished file. init takes the request; runThisThread turns it
 * into queued segment jobs, starts a serializer, a pool of download threads and a monitor thread,
 * and returns while they work. The monitor wakes every 10 ms to report progress, act on queued
 * errors, cancel silent jobs, adapt the thread count and, when no segment is outstanding, put the
 * file in place. Starting, pausing, stopping, finishing and fatal errors are serialised by lock_;
 * methods ending in Locked expect it held. After a stop, init has to come again.
 */
#include "download/file_download_manager.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "download/download_preparation.h"
#include "download/engine_logger.h"
#include "download/http_communicator.h"
#include "download/segment_planner.h"
#include "platform/settings.h"

namespace {

// The monitor counts 100 of these cycles as one round, about a second. Changing the length shifts
// each task timed by that counter.
constexpr int kMonitorCycleMs = 10;
constexpr int kPausedExtraMs = 100;
constexpr int32_t kDeadConnectionLimit = 100;

bool IsSuccess(int32_t status) { return status >= 200 && status <= 299; }

SegmentPlan PlanOf(DownloadGlobalData& data) {
  SegmentPlan plan;
  plan.downloadStart = data.downloadStart;
  plan.bytesToDownload = data.bytesToDownload;
  plan.segmentSize = data.preferences().prefs.segmentSize;
  plan.singleStream = data.preferences().singleStream != 0;
  return plan;
}

// The returned function refers to data and does not copy it, so it must not outlive it. Here it
// lives only for one planning call.
QueueDownloadJob QueueInto(DownloadGlobalData& data) {
  return [&data](Segment* segment, uint32_t jobId, uint32_t held) {
    return data.createAndAddDownloadingJob(segment, jobId, held, 0);
  };
}

}  // namespace

int64_t FileDownloadManager::hungJobSeconds() {
  // A setting of 0 or less falls back to 101; with a limit of 0 a job active this very second
  // would already count as hung.
  int64_t v = platform::Settings::Get().Int("download.hung_job_seconds", 101);
  return v > 0 ? v : 101;
}

FileDownloadManager::FileDownloadManager() {
  lock_.init();
  errorLock_.init();
}

// Stopping joins the monitor, so no thread can still use the locks when they are destroyed. lock_
// has to be held for StopLocked and released again before its own destruction.
FileDownloadManager::~FileDownloadManager() {
  lock_.lock();
  StopLocked();
  lock_.unlock();
  lock_.destroy();
  errorLock_.destroy();
}

// Two copies are kept: data_ writes lastError during its own work, while clients read published_.
// errorLock_ is separate from lock_, so getErrorInfo need not wait for a long start or stop.
void FileDownloadManager::SetLastError(const FETErrorInfo& info) {
  MutexLockGuard guard(errorLock_);
  data_.lastError = info;
  published_ = info;
}

void FileDownloadManager::SetLastError(int32_t type, const std::string& message, int32_t action) {
  FETErrorInfo info;
  info.errorType = type;
  info.errorMessage = message;
  info.extendedErrorCode = 0;
  info.isRetryable = 1;
  info.errorAction = action;
  SetLastError(info);
}

void FileDownloadManager::PublishLastError() {
  MutexLockGuard guard(errorLock_);
  published_ = data_.lastError;
}

// state_ steers the engine, the status state is what getStatus shows to clients. Callers pass
// false when the client should see the change later or not at all.
void FileDownloadManager::SetState(uint32_t state, bool alsoStatus) {
  state_ = state;
  if (alsoStatus) data_.setStatusState(state);
}

void FileDownloadManager::NotifyStatus() {
  FETDownloadStatus status;
  data_.getStatus(status);
  data_.notifyIntercepts(FET_EVENT_PROGRESS, &status, sizeof status);
}

// After a failure initialised_ stays 0, so init can be tried again. After a run that ended
// complete or failed, stop has to come first.
int FileDownloadManager::init(const FETInputStruct& in) {
  MutexLockGuard guard(lock_);
  if (state_ != FET_STATE_IDLE || initialised_) {
    wux::Trace("FileDownloadManager::init : already initialized");
    return FET_ALREADY;
  }
  // A new request may name another file: what the last one learnt goes.
  data_.sizeKnown = 0;
  data_.remoteSize = 0;
  data_.responseHeaders.clear();
  bool ok = data_.init(in);
  PublishLastError();
  if (!ok) return FET_FAILED;
  initialised_ = 1;
  SetState(FET_STATE_IDLE, false);
  wux::Info("The file to be downloaded is %s", in.serverfullpath.c_str());
  wux::Info("Going to download the file at %s/%s", in.targetFolder.c_str(),
            in.targetFileName.c_str());
  return FET_SUCCESS;
}

int FileDownloadManager::planSegments() {
  uint32_t outstanding = 0;
  int r = planFreshSegments(data_.segments, PlanOf(data_), QueueInto(data_), outstanding);
  data_.setOutstandingSegments(outstanding);
  return r;
}

// Restored bytes enter the status only once the whole plan is accepted, and are reported at once
// so that a client sees where the download resumes. On any other result the caller plans afresh.
int FileDownloadManager::planFromResumeFile() {
  uint32_t outstanding = 0;
  uint64_t restored = 0;
  int r = planResumedSegments(data_.segments, PlanOf(data_), data_.resumeFile, data_.outputFile(),
                              QueueInto(data_), restored, outstanding);
  if (r != 0) {
    // Nothing of a refused plan may stay queued or counted.
    data_.jobQueues().clear();
    data_.setOutstandingSegments(0);
    return r;
  }
  data_.addStatusBytes(restored);
  NotifyStatus();
  data_.setOutstandingSegments(outstanding);
  return 0;
}

// A failure up to the preparation leaves the request initialised, so the call can be repeated.
// From planning on, failures go through StopLocked, which ends the request and asks for a new
// init.
int FileDownloadManager::runThisThread() {
  MutexLockGuard guard(lock_);
  wux::Trace("Starting download.");
  gettimeofday(&startTime_, nullptr);
  if (!initialised_) {
    SetLastError(ERROR_INVALID_CONFIGURATION, "download yet not initialized", 0);
    return FET_NOT_INITIALIZED;
  }
  if (state_ != FET_STATE_IDLE && state_ != FET_STATE_COMPLETE) {
    SetLastError(ERROR_INVALID_CONFIGURATION,
                 "download is in running state. Should be paused before any preference can be set", 0);
    return FET_ALREADY;
  }
  bool prepared = data_.initializeFileDownload();
  PublishLastError();
  if (!prepared) {
    wux::Error("failed to init the global file data for downloading");
    return FET_FAILED;
  }
  DownloadPreferences& pref = data_.preferences();
  int planned = -2;
  if (!pref.freshDownload) {
    planned = planFromResumeFile();
    if (planned != 0) {
      // The records could not be trusted: every byte is fetched again.
      // A new resume file, so that this run can be resumed in turn.
      if (!data_.resumeFile.deleteKORDFile()) wux::Trace("Failed to reset the kord file");
      startResumeFile(data_.resumeFile, pref.tempFilePath() + ".kord", resumeParametersOf(data_));
      data_.setStatusBytes(0);
      planned = planSegments();
      // Marked fresh only after the second plan succeeded, since the run no longer builds on
      // earlier bytes.
      if (planned == 0) pref.freshDownload = 1;
    }
  } else {
    planned = planSegments();
  }
  if (planned != 0) {
    SetLastError(ERROR_UNKNOWN,
                 "Failed to create the download jobs for the current file. Some unknown error.", 2);
    StopLocked();
    return FET_REMOTE_FAILED;
  }

  serializer_ = new WorkerThread;
  if (!serializer_->init(JobPoolContainer::kSerializationQueue, &data_.jobQueues())) {
    wux::Error("failed to init file serializer thread");
    StopLocked();
    return FET_FAILED;
  }
  if (!serializer_->run()) {
    StopLocked();
    return FET_FAILED;
  }
  serializer_->resume();
  wux::Trace("file serializer thread id is %d", 0);

  uint32_t jobs = data_.outstandingSegments();
  // More threads than jobs would have nothing to do: 8 wanted with 3 segments outstanding gives 3.
  uint32_t threads = std::min(pref.prefs.threadCount, jobs);
  // Kept lowered for later starts, but never to none: a later start with
  // work to do would have no thread to do it.
  pref.prefs.threadCount = std::max<uint32_t>(threads, 1);
  data_.resetJobActivity(threads);
  wux::Trace("Number of downloader threads are %d", static_cast<int>(threads));
  data_.notifyIntercepts(FET_EVENT_STARTED, nullptr, 0);
  if (!pool_.create(threads)) {
    wux::Trace("failed to init thread pool");
    StopLocked();
    return FET_FAILED;
  }
  // A monitor that ended by itself after an earlier run still has to be joined, and its handle
  // would be overwritten by the new thread.
  if (hasMonitor_) {
    wux::Trace("FileDownloadManager::runThisThread thread is already running. Closing it first");
    JoinMonitorLocked();
  }
  // Set before the monitor starts, because its loop ends as soon as it sees the idle state.
  SetState(FET_STATE_RUNNING, true);
  if (!StartMonitorLocked()) {
    StopLocked();
    return FET_FAILED;
  }
  return FET_SUCCESS;
}

bool FileDownloadManager::StartMonitorLocked() {
  wux::Trace("starting the mac thread");
  // Joining an earlier monitor leaves this true, and the new loop would end at its first check.
  stopping_ = false;
  int rc = pthread_create(&monitor_, nullptr, &FileDownloadManager::Monitor, this);
  if (rc != 0) {
    wux::Error("failed to create the file download thread. Fatal Error. %d", rc);
    return false;
  }
  hasMonitor_ = true;
  return true;
}

// The handle is copied and hasMonitor_ cleared before lock_ is released, so another caller that
// gets in meanwhile does not join the same thread twice.
void FileDownloadManager::JoinMonitorLocked() {
  if (!hasMonitor_) return;
  pthread_t thread = monitor_;
  hasMonitor_ = false;
  {
    // Changed under wakeLock_, so the monitor cannot miss the wake-up between testing the flag and
    // going to sleep.
    std::lock_guard<std::mutex> g(wakeLock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The monitor may be waiting for lock_, and joining it with the lock held would never return.
  // State can change in this gap, so callers read it again afterwards.
  lock_.unlock();
  if (pthread_join(thread, nullptr) != 0) wux::Error("failed to join with the current worker thread");
  lock_.lock();
}

int FileDownloadManager::pause() {
  MutexLockGuard guard(lock_);
  if (!initialised_) return FET_NOT_INITIALIZED;
  if (state_ != FET_STATE_RUNNING) {
    wux::Trace("FET is not running. so, cannot pause it now");
    return FET_NOT_RUNNING;
  }
  // The pausing state comes first and the client's status changes only after the pool and the
  // serializer were told to pause.
  SetState(FET_STATE_PAUSING, false);
  pool_.pauseAll();
  if (serializer_) serializer_->pause();
  SetState(FET_STATE_PAUSED, true);
  data_.resetSingleStreamBytes();
  return FET_SUCCESS;
}

// Nothing is woken until the file is known to be unchanged, so each early return leaves the
// download paused. Calling it when not paused is a success without effect.
int FileDownloadManager::resume() {
  if (!initialised_) return FET_NOT_INITIALIZED;
  MutexLockGuard guard(lock_);
  if (state_ != FET_STATE_PAUSED && state_ != FET_STATE_PAUSING) {
    wux::Trace("fet is not paused. So, no need to resume");
    return FET_SUCCESS;
  }
  // Proxy settings changed during the pause are picked up. Only now: running
  // jobs read the session's proxy manager, which this replaces.
  data_.renewProxyManager();
  const std::string old = data_.responseHeaders["ETag"];
  // A server that sent no ETag gives nothing to compare, and the download resumes without the
  // check.
  if (!old.empty()) {
    std::string now;
    // A HEAD that fails says nothing about the file: stay paused with its error.
    if (!FetchETagValueFromServer(now)) return FET_REMOTE_FAILED;
    if (now != old) {
      wux::Trace("The new ETAG (%s) is different from the previous ETAG value (%s). So, the current download is invalid.",
                 now.c_str(), old.c_str());
      FETErrorInfo info;
      info.errorType = ERROR_BITS_SWAPPED_ON_SERVER;
      info.errorAction = ACTION_FILE_CHANGED;
      info.errorMessage = "The file has changed on the server. Please close this workflow and try again.";
      SetLastError(info);
      return FET_FILE_CHANGED;
    }
  }
  // The engine state changes before the workers wake, the client's status only after they were
  // told to go on.
  SetState(FET_STATE_RUNNING, false);
  pool_.resumeActive();
  if (serializer_) serializer_->resume();
  data_.setStatusState(FET_STATE_RUNNING);
  return FET_SUCCESS;
}

int FileDownloadManager::stop() {
  MutexLockGuard guard(lock_);
  return StopLocked();
}

int FileDownloadManager::StopLocked() {
  if (!initialised_) {
    // An ended monitor of an earlier run is still joined.
    JoinMonitorLocked();
    return FET_SUCCESS;
  }
  // The monitor goes first: it must not act on workers being closed.
  JoinMonitorLocked();
  // Read after the join, since a monitor that was just finishing may have moved the state to
  // complete.
  uint32_t s = state_;
  if (s != FET_STATE_COMPLETE && s != FET_STATE_IDLE && s != FET_STATE_STOPPING &&
      s != FET_STATE_FINISH_FAILED) {
    wux::Trace("download is not complete and hence stopping the download now");
    StopDownloadingLocked();
  }
  // Needed even when the step above was skipped: a start that failed half way is still idle but
  // may already have a pool and a serializer.
  pool_.closeAll();
  if (serializer_) {
    serializer_->stop();
    serializer_->close();
    delete serializer_;
    // Null keeps a later pause, resume or stop away from the freed thread.
    serializer_ = nullptr;
  }
  // A run that ended with a fatal error keeps its files; they are closed here.
  data_.close();
  data_.resumeFile.close();
  SetState(FET_STATE_IDLE, true);
  initialised_ = 0;
  return FET_SUCCESS;
}

// Unlike StopLocked this keeps initialised_ and the serializer object, because Finish and the
// fatal path go on working with the request. The idle state it leaves is replaced by them with the
// final one.
int FileDownloadManager::StopDownloadingLocked() {
  if (!initialised_) return FET_NOT_INITIALIZED;
  SetState(FET_STATE_STOPPING, false);
  // Download threads are closed before the serializer, so none of them is left to hand it more
  // work.
  pool_.closeAll();
  if (serializer_) {
    if (!serializer_->stop()) wux::Trace("Failed to terminate the file serializer thread.");
    wux::Trace("waiting to terminate file serializer job");
    serializer_->close();
  }
  data_.close();
  SetState(FET_STATE_IDLE, true);
  return FET_SUCCESS;
}

void FileDownloadManager::CleanUpAndEndLocked() {
  data_.cleanUp();
  SetState(FET_STATE_IDLE, false);
}

// Refused only while running; a paused or idle download takes the new values.
int FileDownloadManager::setPreference(const FETPrefStruct& p) {
  MutexLockGuard guard(lock_);
  if (!initialised_) {
    SetLastError(ERROR_INVALID_CONFIGURATION, "download yet not initialized", 0);
    return FET_NOT_INITIALIZED;
  }
  if (state_ == FET_STATE_RUNNING) {
    SetLastError(ERROR_INVALID_CONFIGURATION,
                 "download is in running state. Should be paused before any preference can be set", 0);
    return FET_RUNNING;
  }
  data_.applyPreferences(p);
  return FET_SUCCESS;
}

int FileDownloadManager::getFileSize(uint64_t* size, uint8_t* multiStream) {
  MutexLockGuard guard(lock_);
  if (!initialised_) return FET_NOT_INITIALIZED;
  bool ok = data_.retrieveRemoteFileSize();
  PublishLastError();
  if (!ok) return FET_REMOTE_FAILED;
  if (size) *size = data_.remoteSize;
  if (multiStream) *multiStream = data_.preferences().singleStream ? 0 : 1;
  return FET_SUCCESS;
}

// Takes no lock_, so a client that polls is not held up by a start, a stop or the final rename.
int FileDownloadManager::getStatus(FETDownloadStatus* out) {
  if (!initialised_) return FET_NOT_RUNNING;
  if (out) data_.getStatus(*out);
  return FET_SUCCESS;
}

int FileDownloadManager::getErrorInfo(FETErrorInfo* out) {
  MutexLockGuard guard(errorLock_);
  if (out) *out = published_;
  return FET_SUCCESS;
}

int FileDownloadManager::addIntercept(int32_t event, IFetIntercept* intercept) {
  if (!data_.addFETIntercept(event, intercept)) PublishLastError();
  return FET_SUCCESS;
}

// Success means an answer from 200 to 299, not that the header was there. On failure the
// classified error is already published, so callers just return.
bool FileDownloadManager::FetchETagValueFromServer(std::string& etag) {
  using FETHTTPCommunicator::HttpCommunicator;
  DownloadPreferences& pref = data_.preferences();
  HttpCommunicator http(&data_.session, &pref);
  DownloadError error;
  bool ok = false;
  if (!http.init(&data_.session, &pref)) {
    wux::Trace("fetchETAGValueFromServer: failed to init the http downloader to get the ETAG value");
  } else if (!http.createAndSendRequest(pref.path)) {
    wux::Trace("fetchETAGValueFromServer: failed to create and send the new request to get the ETAG value");
  } else if (!IsSuccess(http.statusCode())) {
    // An error page carries no ETag of the file.
    wux::Trace("fetchETAGValueFromServer: the server answered %d", http.statusCode());
  } else {
    http.getResponseHeader("ETag", etag);
    ok = true;
  }
  if (!ok) {
    http.getLastError(error);
    FETErrorInfo info;
    data_.classifyError(error, info);
    SetLastError(info);
  }
  return ok;
}

bool FileDownloadManager::IsETagChanged() {
  std::string now;
  // Only a successful answer can tell that the file changed.
  if (!FetchETagValueFromServer(now)) return false;
  return now != data_.responseHeaders["ETag"];
}

// True when the full time passed, false when a stop was asked for. The flag is tested before
// sleeping, so a stop that came earlier ends the nap at once.
bool FileDownloadManager::Nap(int64_t ms) {
  std::unique_lock<std::mutex> g(wakeLock_);
  return !wake_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

// On true the caller owns lock_ and must release it. The flag is tested again under the lock
// because a stop sets it before letting the lock go for the join; a monitor that gets in then must
// change nothing.
bool FileDownloadManager::LockForMonitor() {
  lock_.lock();
  if (stopping_) {
    lock_.unlock();
    return false;
  }
  return true;
}

void* FileDownloadManager::Monitor(void* self) {
  static_cast<FileDownloadManager*>(self)->MonitorLoop();
  return nullptr;
}

void FileDownloadManager::MonitorLoop() {
  AdaptiveThreadController controller(&data_);
  adaptiveSteps_ = 0;
  deadConnections_ = 0;
  const uint32_t n = data_.preferences().prefs.threadCount;
  if (data_.preferences().adaptive) {
    // Starts with half of the threads, rounded up: 5 threads give k = 0, 2, 4, so three are
    // activated. The adaptive steps add or remove from there.
    for (uint32_t k = 0; k < n; k += 2) pool_.activateNext();
  } else {
    pool_.activateAll();
  }
  const bool newAlgorithm = data_.preferences().prefs.useNewAdaptiveAlgorithm != 0;
  int counter = 0;
  for (;;) {
    uint32_t s = state_;
    if (s == FET_STATE_IDLE || s == FET_STATE_STOPPING || stopping_) break;
    counter = (counter + 1) % 100;
    if (!Nap(kMonitorCycleMs)) break;
    // Comes at 0, 20, 40, 60 and 80 of a round, about five times a second. It stands before the
    // pause check, so a paused download still reports, only more slowly.
    if (counter % 20 == 0 && initialised_) NotifyStatus();
    if (counter == 10) ReportStatistics();
    if (state_ == FET_STATE_PAUSING) SetState(FET_STATE_PAUSED, true);
    if (state_ == FET_STATE_PAUSED) {
      if (!Nap(kPausedExtraMs)) break;
      continue;
    }
    // The count was set before this thread started, so zero means that the work is done and not
    // that planning is still to come.
    if (data_.outstandingSegments() == 0) {
      Finish();
      break;
    }
    if ((counter == 0 || counter == 50) && DispatchErrors()) break;
    if (counter == 20) CancelHungJobs();
    if (!data_.preferences().singleStream) {
      // The new algorithm samples three times a round, the other once. The steps avoid the cycles
      // used by the tasks above.
      bool step = newAlgorithm ? (counter == 33 || counter == 66 || counter == 99) : counter == 50;
      if (step) AdaptThreadCount(controller);
    }
  }
}

void FileDownloadManager::Finish() {
  if (!LockForMonitor()) return;
  if (initialised_) NotifyStatus();
  ReportStatistics();
  if (!data_.resumeFile.deleteKORDFile())
    wux::Trace("[WARN]: Failed to delete the kord file. May be due to some unclosed handle.");
  // Workers are stopped and the files closed before the temporary file is unzipped or renamed.
  StopDownloadingLocked();
  bool ok;
  auto enc = data_.responseHeaders.find("Content-Encoding");
  // Only a single stream that the server sent as gzip is unpacked; other encodings and segmented
  // downloads are just renamed.
  if (data_.preferences().singleStream && enc != data_.responseHeaders.end() &&
      enc->second == "gzip") {
    wux::Info("gzip encoding received in respose header. Going to unzip...");
    ok = data_.unzipToTarget("");
  } else {
    wux::Info("No encoding received in respose header. Going to rename...");
    ok = data_.renameToTarget("");
  }
  PublishLastError();
  if (!ok) {
    wux::Error("An error has occurred while renaming the temporary named downloaded file.");
    // The status changes before the event is sent, so a client that asks for it inside the
    // callback already sees the failure.
    data_.setStatusState(FET_STATE_FINISH_FAILED);
    FETErrorInfo info;
    getErrorInfo(&info);
    data_.notifyIntercepts(FET_EVENT_ERROR, &info, sizeof info);
    SetState(FET_STATE_FINISH_FAILED, false);
    if (initialised_) NotifyStatus();
  } else {
    std::string target = data_.preferences().targetFilePath();
    data_.notifyIntercepts(FET_EVENT_FILE_IN_PLACE, const_cast<char*>(target.c_str()),
                           static_cast<int>(target.size()));
    SetState(FET_STATE_COMPLETE, true);
    struct timeval now {};
    gettimeofday(&now, nullptr);
    // Microseconds may run backwards across a second: from 1 s 900000 to 2 s 100000 gives 1000 -
    // 800 = 200 ms.
    double ms = static_cast<double>(now.tv_sec - startTime_.tv_sec) * 1000.0 +
                static_cast<double>(now.tv_usec - startTime_.tv_usec) / 1000.0;
    wux::Info("File download complete: %s size: %llu Bytes, Time Taken:%lf milliseconds ",
              data_.preferences().url.c_str(),
              static_cast<unsigned long long>(data_.statusBytes()), ms);
    if (initialised_) NotifyStatus();
  }
  lock_.unlock();
}

// Returns true when the monitor has to end, after a fatal error or a stop, and false when its loop
// goes on.
bool FileDownloadManager::DispatchErrors() {
  FETErrorInfo info;
  int32_t kind = 0;
  int32_t action = data_.takeErrors(info, kind);
  if (action == ACTION_NONE) return false;
  data_.resetSingleStreamBytes();
  switch (action) {
    case ACTION_USER_RETRYABLE: {
      if (!LockForMonitor()) return true;
      // A client may have paused in the meantime; then the workers are left alone and the error is
      // still reported.
      if (state_ == FET_STATE_RUNNING) {
        SetState(FET_STATE_PAUSING, false);
        pool_.pauseAll();
        if (serializer_) serializer_->pause();
        SetState(FET_STATE_PAUSED, true);
        data_.resetSingleStreamBytes();
      }
      data_.eraseErrors(kind);
      SetLastError(info);
      // Released before the callback, so that a client can call resume from it.
      lock_.unlock();
      data_.notifyIntercepts(FET_EVENT_ERROR, &info, sizeof info);
      return false;
    }
    case ACTION_RETRY:
      wux::Info("some intermittent error. Retrying now. Error code is %d and error type is %d",
                info.extendedErrorCode, info.errorType);
      return false;
    case ACTION_FATAL: {
      if (!LockForMonitor()) return true;
      StopDownloadingLocked();
      // The check runs after the workers are closed. When the ETag differs, the data is cleaned up
      // and the error replaced; when it is the same or the request fails, the original error
      // stands.
      if (!data_.singleStreamRequested && IsETagChanged()) {
        CleanUpAndEndLocked();
        info = FETErrorInfo{};
        info.errorType = ERROR_BITS_SWAPPED_ON_SERVER;
        info.errorMessage = "Bits have changed on the server. All files should be downloaded again now";
        info.isRetryable = 0;
        info.errorAction = ACTION_FILE_CHANGED;
      }
      wux::Trace("Fatal error has occurred. Error code is %d and error type is %d",
                 info.extendedErrorCode, info.errorType);
      data_.setStatusState(FET_STATE_FATAL_ERROR);
      // Set after the ETag request, which publishes an error of its own when it fails; the fatal
      // one has to be what the client reads.
      SetLastError(info);
      data_.notifyIntercepts(FET_EVENT_ERROR, &info, sizeof info);
      SetState(FET_STATE_FATAL_ERROR, false);
      lock_.unlock();
      return true;
    }
    case ACTION_WAIT_AND_RESUME:
      // Widened before the product, so a long wait cannot overflow. The monitor sleeps here, so no
      // progress is sent and no hung job is looked for until it ends.
      if (!Nap(static_cast<int64_t>(info.retryAfterSeconds) * 1000)) return true;
      wux::Info("some intermittent error. Retrying now (after wait). Error code is %d and error type is %d",
                info.extendedErrorCode, info.errorType);
      // A client's pause during the wait stands: its resume wakes the workers.
      if (!LockForMonitor()) return true;
      if (state_ == FET_STATE_RUNNING) pool_.resumeActive();
      lock_.unlock();
      return false;
    default:
      return false;
  }
}

// A job that has shown no activity yet is measured from its start. With a limit of 101 and now at
// 1000, activity at 900 is idle for 100 and stays, activity at 899 is idle for 101 and is
// returned.
std::vector<uint32_t> FileDownloadManager::findHungJobs(
    const std::map<uint32_t, JobActivity>& activity, int64_t now, int64_t limit,
    int32_t& deadConnections) {
  std::vector<uint32_t> hung;
  for (const auto& [index, entry] : activity) {
    if (!entry.active) continue;
    const int64_t last = entry.lastActivityTime;
    const int64_t reference = last ? last : static_cast<int64_t>(entry.startTime);
    const int64_t idle = now - reference;
    if (idle < limit) {
      // Recent activity shows that the server still answers, so the count starts again, including
      // what this pass added for earlier entries. A job that has only just started proves nothing
      // and leaves it.
      if (last) deadConnections = 0;
      continue;
    }
    wux::Info("Canceling the job for thread %d. The thread seems to be hanged since no activity for the last %ld seconds. time reported is %ld",
              static_cast<int>(index), static_cast<long>(idle), static_cast<long>(last));
    hung.push_back(index);
    ++deadConnections;
  }
  return hung;
}

void FileDownloadManager::CancelHungJobs() {
  if (data_.preferences().singleStream) return;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (uint32_t index : findHungJobs(data_.jobActivity(), now, hungJobSeconds(), deadConnections_))
    pool_.cancelThread(index);
  // The count runs across rounds, so it takes 101 cancelled jobs without activity in between. The
  // error is only queued here; DispatchErrors takes it up at a later cycle.
  if (deadConnections_ > kDeadConnectionLimit) {
    wux::Info("dead connections count reached maximum limit of %d", kDeadConnectionLimit);
    DownloadError e;
    e.kind = kErrDeadConnections;
    e.code = 503;
    e.message =
        "Dead connections maximum limit reached. Either the server is not responding or the network bandwidth is too low. Try after some time.";
    data_.pushError(e);
    deadConnections_ = 0;
  }
}

// Sends one queue record, then one record for each thread in the activity table. They live on the
// stack, so a callback has to copy what it keeps.
void FileDownloadManager::ReportStatistics() {
  FETQueueStatus queues{data_.jobQueues().size(JobPoolContainer::kSerializationQueue),
                        pool_.activeCount(),
                        data_.jobQueues().size(JobPoolContainer::kDownloadQueue)};
  data_.notifyIntercepts(FET_EVENT_QUEUES, &queues, sizeof queues);
  for (const auto& [index, activity] : data_.jobActivity()) {
    FETThreadStatus t{index, static_cast<uint32_t>(pool_.workerState(index)),
                      activity.bytesSerialized.load()};
    data_.notifyIntercepts(FET_EVENT_THREAD, &t, sizeof t);
  }
}

// Samples and reports go out even when adapting is switched off; only the decision after them
// depends on it.
void FileDownloadManager::AdaptThreadCount(AdaptiveThreadController& controller) {
  const uint32_t active = pool_.activeCount();
  ++adaptiveSteps_;
  controller.advanceSample();
  controller.sendStatistics();
  if (!data_.preferences().adaptive || !adaptiveDecisionDue(adaptiveSteps_, active)) return;
  uint8_t act = 0;
  const int32_t decision = controller.decide(act);
  if (!act) return;  // not steady yet: ask again at the next step
  adaptiveSteps_ = 0;
  const int change = adaptiveChange(controller, decision, active, data_.preferences().prefs.threadCount);
  if (change < 0) {
    wux::Info("decrementing the thread count. now the active thread count is %d",
              static_cast<int>(active - 1));
    pool_.deactivateLast();
  } else if (change > 0) {
    wux::Info("incrementing the thread. now the active thread count is %d",
              static_cast<int>(active + 1));
    pool_.activateNext();
  }
}

// Keeps between one and maxThreads workers. Removing with 1 active or adding with 4 of 4 gives 0,
// and the controller is set to NOP because its decision was not carried out; adding with 3 of 4
// gives 1.
int FileDownloadManager::adaptiveChange(AdaptiveThreadController& controller, int32_t decision,
                                        uint32_t active, uint32_t maxThreads) {
  if (decision == DECISION_REMOVE_WORKER) {
    if (active >= 2) return -1;
    controller.setState(NOP);
  } else if (decision == DECISION_ADD_WORKER) {
    if (active < maxThreads) return 1;
    controller.setState(NOP);
  }
  return 0;
}
