/*
 * Runs one download through the transfer library and keeps its progress in a state that callers
 * can read. configure() comes first, since it sets up the library; prepare() then creates and
 * initialises the handle, and start() works only after it succeeded. From there the library
 * reports through intercept(), which checks segments and updates the state, byte count and error
 * details. release() stops the transfer and returns to idle. All downloaders share one library
 * reference, counted under a lock.
 */
#include "package/file_downloader.h"

#include "package/pdm_logger.h"
#include "package/validator.h"
#include "util/mutex.h"

namespace {

constexpr const char* kModule = "PDMWorkflowManager";

// `count` is the number of downloaders holding the library, not the number of configure() calls;
// `ref` is freed when it falls to zero.
struct SharedLibrary {
  Mutex lock{"PDMWorkflowManager::FileDownloader::wuxLibRef"};
  FETLibRef* ref = nullptr;
  int count = 0;
};

SharedLibrary& Library() {
  static SharedLibrary library;
  return library;
}

}  // namespace

FileDownloader::~FileDownloader() {
  // Closes the handle while the library is still referenced; the reference may be freed just
  // below.
  release();
  if (holdsLibrary_) {
    SharedLibrary& lib = Library();
    ScopedObjectLock hold(&lib.lock);
    // With two holders the first destructor goes from 2 to 1 and keeps the library, the second
    // reaches 0 and frees it.
    if (--lib.count == 0) {
      freeLibRef(&lib.ref);
      lib.ref = nullptr;
    }
  }
}

int FileDownloader::libraryReferences() {
  SharedLibrary& lib = Library();
  ScopedObjectLock hold(&lib.lock);
  return lib.count;
}

bool FileDownloader::configure(const std::string& url, const std::string& folder,
                               const std::string& fileName) {
  request_.serverfullpath = url;
  request_.targetFolder = folder;
  request_.targetFileName = fileName;
  SharedLibrary& lib = Library();
  ScopedObjectLock hold(&lib.lock);
  if (lib.ref == nullptr) {
    int r = initLibRef(&lib.ref);
    // A library that is already initialised counts as success.
    if (r != FET_SUCCESS && r != FET_ALREADY) return false;
  }
  // Configuring again replaces the request's strings but counts this object once, matching the
  // single decrement in the destructor.
  if (!holdsLibrary_) {
    holdsLibrary_ = true;
    ++lib.count;
  }
  return true;
}

void FileDownloader::setPreference(const FETPrefStruct& preferences) { preferences_ = preferences; }

// Hands back the validator it replaces and deletes neither; null also means that the same one was
// already set. Call it before prepare(), which copies the preferences with their segment size into
// the request. A later setPreference() overwrites that size.
ValidatorBase* FileDownloader::setValidator(ValidatorBase* validator) {
  if (validator == validator_) return nullptr;
  ValidatorBase* previous = validator_;
  validator_ = validator;
  if (validator_ != nullptr) preferences_.segmentSize = validator_->getSegmentSize();
  return previous;
}

void FileDownloader::recordError() {
  // Without a handle there is nothing to ask, and the earlier error values stay.
  if (handle_ == nullptr) return;
  FETErrorInfo info;
  FileDownloaderHandle_getErrorInfo(handle_, &info);
  errorType_.store(info.errorType, std::memory_order_relaxed);
  extendedErrorCode_.store(info.extendedErrorCode, std::memory_order_relaxed);
  retryable_.store(info.isRetryable, std::memory_order_relaxed);
}

// Continues from the state reached so far. If initialising fails, the state stays FDS_Created and
// the next call does not create a second handle; if the size query fails, it stays FDS_Configured
// and only the query is repeated.
bool FileDownloader::prepare() {
  int32_t state = getState();
  if (state > FDS_Configured) {
    ready_ = true;
    return true;
  }
  if (state == FDS_Idle) {
    FETLibRef* ref;
    {
      SharedLibrary& lib = Library();
      ScopedObjectLock hold(&lib.lock);
      // Copied under the lock, so that the lock is not held while the library creates the handle.
      ref = lib.ref;
    }
    if (createFileDownloader(&ref, &handle_) != FET_SUCCESS) {
      recordError();
      return false;
    }
    setState(FDS_Created);
    state = FDS_Created;
  }
  if (state == FDS_Created) {
    request_.resumeEnabled = 1;
    request_.preferences = preferences_;
    FileDownloaderHandle_addIntercept(handle_, FET_EVENT_PROGRESS, this);
    FileDownloaderHandle_addIntercept(handle_, FET_EVENT_SEGMENT_RECEIVED, this);
    FileDownloaderHandle_addIntercept(handle_, FET_EVENT_ERROR, this);
    if (FileDownloaderHandle_init(handle_, &request_) != FET_SUCCESS) {
      recordError();
      return false;
    }
    setState(FDS_Configured);
  }
  if (!preferences_.isSingleStreamFileDownload) {
    if (FileDownloaderHandle_getFileSize(handle_, &fileSize_, &multiStream_) != FET_SUCCESS) {
      recordError();
      return false;
    }
  }
  setState(FDS_Ready);
  ready_ = true;
  return true;
}

bool FileDownloader::start() {
  if (!ready_) return false;
  if (FileDownloaderHandle_start(handle_) != FET_SUCCESS) {
    recordError();
    return false;
  }
  // An event may already have moved the state on.
  int32_t expected = FDS_Ready;
  // A short download may be complete by now, and a plain store would put it back to
  // FDS_Downloading for good.
  state_.compare_exchange_strong(expected, FDS_Downloading, std::memory_order_acq_rel);
  return true;
}

bool FileDownloader::release() {
  // False means there was nothing to release; a second call in a row ends here.
  if (!ready_ && getState() == FDS_Idle) return false;
  if (handle_ != nullptr) {
    FileDownloaderHandle_stop(handle_);
    closeFileDownloader(&handle_);
  }
  handle_ = nullptr;
  ready_ = false;
  setState(FDS_Idle);
  fileSize_ = 0;
  bytesDownloaded_ = 0;
  return true;
}

float FileDownloader::getPercent() const {
  // Avoids dividing by zero while the size is unknown. With 50 of 200 bytes the result is 25.
  if (!ready_ || fileSize_ == 0) return 0;
  return static_cast<float>(static_cast<double>(bytesDownloaded_.load()) * 100.0 /
                            static_cast<double>(fileSize_));
}

// The event decides what `data` points to, so each case casts to its own record type. Zero lets
// the library go on.
int FileDownloader::intercept(int event, void* data, int size) {
  if (data == nullptr || size == 0) return -7;
  switch (event) {
    case FET_EVENT_SEGMENT_RECEIVED: {
      auto* seg = static_cast<FETSegmentRecord*>(data);
      // Without a validator every segment is accepted.
      if (validator_ != nullptr && !validator_->validateSegment(seg->data, seg->size, seg->index)) {
        PdmError(kModule, "Segment %d of size %d is Invalid", static_cast<int>(seg->index),
                 static_cast<int>(seg->size));
        return kFetInterceptStopChain;
      }
      break;
    }
    case FET_EVENT_ERROR: {
      // The event brings its own details, so the handle is not asked as in recordError().
      auto* info = static_cast<FETErrorInfo*>(data);
      errorType_.store(info->errorType, std::memory_order_relaxed);
      extendedErrorCode_.store(info->extendedErrorCode, std::memory_order_relaxed);
      retryable_.store(info->isRetryable, std::memory_order_relaxed);
      if (info->isRetryable) {
        PdmWarn(kModule,
                "A user retryable error has occured while downloading the file. errotType = %d "
                "extendedErrorCode = %d",
                info->errorType, info->extendedErrorCode);
        setState(FDS_RetryableError);
      } else {
        PdmError(kModule, "Fatal error has occured. errotType = %d extendedErrorCode = %d",
                 info->errorType, info->extendedErrorCode);
        setState(FDS_FatalError);
      }
      break;
    }
    case FET_EVENT_PROGRESS: {
      auto* status = static_cast<FETDownloadStatus*>(data);
      bytesDownloaded_.store(status->bytesDownloaded);
      // The only place here that sets FDS_Complete; other progress reports change just the byte
      // count.
      if (status->state == FET_STATE_COMPLETE) setState(FDS_Complete);
      break;
    }
    default:
      break;
  }
  return 0;
}
