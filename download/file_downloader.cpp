/*
 * Exposes the download engine as plain C functions, each handle owning one FileDownloadManager.
 * The library reference and the handles are created through the address of a caller's pointer,
 * which must be null beforehand and is set back to null on release. Creating a handle needs a live
 * reference, but the handle keeps no link to it. Calls on a handle pass through FET_MANAGER and
 * then return the manager's own result code.
 */
#include "download/file_downloader.h"

#include <new>

#include "download/engine_logger.h"
#include "download/file_download_manager.h"

struct FETLibRef {
  uint32_t words[2] = {0, 0};
};

struct FileDownloaderHandle {
  FileDownloadManager* manager = nullptr;
  uint8_t owned = 1;
};

namespace {
constexpr char kVersion[] = "4.0.0.64";
}

extern "C" {

int initLibRef(FETLibRef** ref) {
  EngineLogger::getInstance();
  wux::Info("*******************start of Download****************");
  wux::Info("WUX Version is %s", kVersion);
  if (!ref) return FET_INVALID_PARAMETER;
  // A reference that is already set is kept, so a second call with the same variable does not leak
  // the first one.
  if (*ref) {
    wux::Trace("lib ref already initialized");
    return FET_ALREADY;
  }
  *ref = new (std::nothrow) FETLibRef;
  return *ref ? FET_SUCCESS : FET_FAILED;
}

int createFileDownloader(FETLibRef** ref, FileDownloaderHandle** out) {
  if (!ref || !*ref || !out) {
    wux::Warn("createFileDownloader: invalid param");
    return FET_INVALID_PARAMETER;
  }
  if (*out) return FET_ALREADY;
  auto* handle = new (std::nothrow) FileDownloaderHandle;
  // The manager is tried only once the handle exists, so the single null check below covers both
  // failed allocations; deleting a null handle does nothing.
  FileDownloadManager* manager = handle ? new (std::nothrow) FileDownloadManager : nullptr;
  if (!manager) {
    delete handle;
    *out = nullptr;
    wux::Warn("failed to create file downloader");
    return FET_FAILED;
  }
  handle->manager = manager;
  *out = handle;
  return FET_SUCCESS;
}

int closeFileDownloader(FileDownloaderHandle** handle) {
  if (!handle || !*handle) {
    wux::Warn("closeFileDownloader: invalid param");
    return FET_INVALID_PARAMETER;
  }
  FileDownloaderHandle* h = *handle;
  // The result of stop is saved because the manager is deleted before the return. A failing stop
  // still releases everything, so the caller must not retry with the handle.
  int result = h->manager ? h->manager->stop() : FET_SUCCESS;
  if (h->owned) delete h->manager;
  delete h;
  *handle = nullptr;
  return result;
}

// The reference does not track handles, so freeing it closes none of them; each needs its own
// closeFileDownloader.
int freeLibRef(FETLibRef** ref) {
  wux::Info("*******************End****************\n\n");
  EngineLogger::close();
  if (!ref || !*ref) return FET_INVALID_PARAMETER;
  delete *ref;
  *ref = nullptr;
  return FET_SUCCESS;
}

// Returns from the enclosing function when there is no manager, and otherwise declares m for the
// lines after it. It expands to two statements, so it cannot be the body of an if without braces.
#define FET_MANAGER(h) \
  if (!(h) || !(h)->manager) return FET_INVALID_PARAMETER; \
  FileDownloadManager& m = *(h)->manager

int FileDownloaderHandle_init(FileDownloaderHandle* h, const FETInputStruct* in) {
  FET_MANAGER(h);
  // Checked here because the manager takes the struct by reference.
  if (!in) return FET_INVALID_PARAMETER;
  return m.init(*in);
}

int FileDownloaderHandle_start(FileDownloaderHandle* h) {
  FET_MANAGER(h);
  return m.runThisThread();
}

int FileDownloaderHandle_pause(FileDownloaderHandle* h) {
  FET_MANAGER(h);
  return m.pause();
}

int FileDownloaderHandle_resume(FileDownloaderHandle* h) {
  FET_MANAGER(h);
  return m.resume();
}

int FileDownloaderHandle_stop(FileDownloaderHandle* h) {
  FET_MANAGER(h);
  return m.stop();
}

int FileDownloaderHandle_setPreference(FileDownloaderHandle* h, const FETPrefStruct* p) {
  FET_MANAGER(h);
  if (!p) return FET_INVALID_PARAMETER;
  return m.setPreference(*p);
}

int FileDownloaderHandle_getFileSize(FileDownloaderHandle* h, uint64_t* size, uint8_t* multiStream) {
  FET_MANAGER(h);
  return m.getFileSize(size, multiStream);
}

int FileDownloaderHandle_getStatus(FileDownloaderHandle* h, FETDownloadStatus* out) {
  FET_MANAGER(h);
  return m.getStatus(out);
}

int FileDownloaderHandle_getErrorInfo(FileDownloaderHandle* h, FETErrorInfo* out) {
  FET_MANAGER(h);
  return m.getErrorInfo(out);
}

int FileDownloaderHandle_addIntercept(FileDownloaderHandle* h, int32_t event,
                                      IFetIntercept* intercept) {
  FET_MANAGER(h);
  return m.addIntercept(event, intercept);
}

}  // extern "C"
