/*
 * Runs one engine download to its end by polling and returns the file's content as a string. init
 * obtains the shared library reference and a new downloader, then copies the request into the base
 * record; download adds the target folder and name to that record and calls run, which hands it to
 * the engine and waits for a final state. Engine error details are kept in lastError for
 * getErrorCodes.
 */
#include "core/base/wux_helper.h"

#include <unistd.h>

#include <atomic>

#include "core/base/bootstrapper_log.h"
#include "core/base/temp_folder.h"
#include "platform/safe_fs.h"
#include "util/file_utils.h"
#include "util/mutex.h"
#include "util/string_utils.h"

namespace {

constexpr char kModule[] = "WUXHelper";
constexpr useconds_t kPollMicroseconds = 10 * 1000;

// Made once for the process and never freed; read without the lock once set.
std::atomic<FETLibRef*> gLibraryReference{nullptr};
Mutex gLibraryReferenceLock;

// Accepts null, so init can call it before a first downloader exists, and the destructor when init
// never ran.
void CloseDownloader(FileDownloaderHandle*& downloader) {
  if (!downloader) return;
  FileDownloaderHandle_stop(downloader);
  closeFileDownloader(&downloader);
}

}  // namespace

WUXHelper::~WUXHelper() { CloseDownloader(downloader); }

int WUXHelper::init(const FETInputStruct& request) {
  CloseDownloader(downloader);
  // Cleared before anything can fail, so after a failed repeat of init download refuses instead of
  // using the closed downloader.
  initialised = 0;
  if (!gLibraryReference.load()) {
    ScopedObjectLock hold(&gLibraryReferenceLock);
    // Checked again under the lock: another thread may have stored a reference while this one
    // waited.
    if (!gLibraryReference.load()) {
      FETLibRef* made = nullptr;
      int rc = initLibRef(&made);
      if (rc == FET_SUCCESS) {
        gLibraryReference.store(made);
      } else {
        bootstrapperLog(tesk::kLogWarn, kModule, "", "Unable to create the fet lib ref. Error code - %d", rc);
      }
    }
  }
  FETLibRef* reference = gLibraryReference.load();
  // When the library reference could not be made, a null one is passed here, and init returns this
  // call's code, not the one logged above.
  int rc = createFileDownloader(&reference, &downloader);
  if (rc != FET_SUCCESS) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "Unable to create the file downloader object. Error code - %d", rc);
    CloseDownloader(downloader);
    return rc;
  }
  initialised = 1;
  static_cast<FETInputStruct&>(*this) = request;
  return FET_SUCCESS;
}

int WUXHelper::download(std::string& body) {
  if (!initialised) return FET_NOT_INITIALIZED;
  const std::string folder = makeFreshTempFolder();
  if (folder.empty()) {
    bootstrapperLog(tesk::kLogError, kModule, "", "Failed to create a private folder for the download");
    return kDownloadFailed;
  }
  std::string guid;
  StringUtils::utilGenerateUUID(guid);
  targetFolder = folder;
  targetFileName = guid;
  const std::string path = targetFolder + "/" + guid;

  int result = run();
  // The file must be read before its folder is removed below.
  if (result == FET_SUCCESS && !FileUtils::ReadFileContent(path, body)) result = kDownloadFailed;
  // The target, a partial file and the resume file go with the folder.
  platform::RemoveTreeNoFollow(targetFolder);
  return result;
}

int WUXHelper::run() {
  int rc = FileDownloaderHandle_init(downloader, this);
  if (rc != FET_SUCCESS) {
    bootstrapperLog(tesk::kLogError, kModule, "", "Failed to init the file downloader object. Error code - %d", rc);
    FileDownloaderHandle_stop(downloader);
    return rc;
  }
  rc = FileDownloaderHandle_start(downloader);
  if (rc != FET_SUCCESS) {
    bootstrapperLog(tesk::kLogError, kModule, "", "Failed to start the download operation. Error code - %d", rc);
    FileDownloaderHandle_getErrorInfo(downloader, &lastError);
    FileDownloaderHandle_stop(downloader);
    return rc;
  }
  int result = FET_SUCCESS;
  for (;;) {
    usleep(kPollMicroseconds);
    FETDownloadStatus status;
    FileDownloaderHandle_getStatus(downloader, &status);
    if (status.state == FET_STATE_COMPLETE) break;
    // Nothing here resumes a download, so a paused one counts as failed; otherwise the loop would
    // poll it forever.
    if (status.state == FET_STATE_FINISH_FAILED || status.state == FET_STATE_FATAL_ERROR ||
        status.state == FET_STATE_PAUSED) {
      FileDownloaderHandle_getErrorInfo(downloader, &lastError);
      result = kDownloadFailed;
      break;
    }
  }
  FileDownloaderHandle_stop(downloader);
  return result;
}

void WUXHelper::getErrorCodes(int* errorType, int* extendedCode) const {
  if (errorType) *errorType = lastError.errorType;
  if (extendedCode) *extendedCode = lastError.extendedErrorCode;
}
