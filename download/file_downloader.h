// The download engine's C interface: a library reference that says the engine
// is started, and download handles, each driving one download. The records
// passed are those of download/fet.h.
//
// Calling order: initLibRef once per process, createFileDownloader,
// FileDownloaderHandle_addIntercept, FileDownloaderHandle_init, optionally
// FileDownloaderHandle_getFileSize and FileDownloaderHandle_setPreference,
// FileDownloaderHandle_start, then FileDownloaderHandle_getStatus or events,
// pause and resume as needed, FileDownloaderHandle_stop,
// closeFileDownloader, and freeLibRef at the end. After stop a new run needs
// init again.
#pragma once

#include <stdint.h>

#include "download/fet.h"

extern "C" {

typedef struct FETLibRef FETLibRef;
typedef struct FileDownloaderHandle FileDownloaderHandle;

// 0, or 30 when *ref is set already (it is kept).
int initLibRef(FETLibRef** ref);
// 0; 30 when *out is set already; -3 without a library reference; -1 when
// no downloader could be made (*out stays null).
int createFileDownloader(FETLibRef** ref, FileDownloaderHandle** out);
// Stops and deletes the downloader, *handle becomes null; -3 for none.
int closeFileDownloader(FileDownloaderHandle** handle);
// -3 when *ref is null, else 0 and *ref becomes null.
int freeLibRef(FETLibRef** ref);

// 0; 30 already initialised or not idle; -1 set-up failed.
int FileDownloaderHandle_init(FileDownloaderHandle* h, const FETInputStruct* in);
// 0; -4 not initialised; 30 not idle; -1 preparation failed; -2 planning failed.
int FileDownloaderHandle_start(FileDownloaderHandle* h);
// 0; -4; 10 not running.
int FileDownloaderHandle_pause(FileDownloaderHandle* h);
// 0 (also when not paused); -4; -2 the file's ETag could not be fetched;
// -999 the file changed on the server (it stays paused).
int FileDownloaderHandle_resume(FileDownloaderHandle* h);
int FileDownloaderHandle_stop(FileDownloaderHandle* h);
// 0; -4; 20 while running.
int FileDownloaderHandle_setPreference(FileDownloaderHandle* h, const FETPrefStruct* p);
// 0 with the remote size and whether segments are used; -4; -2 probe failed.
int FileDownloaderHandle_getFileSize(FileDownloaderHandle* h, uint64_t* size, uint8_t* multiStream);
// 0 with a copy of the status; 10 before init.
int FileDownloaderHandle_getStatus(FileDownloaderHandle* h, FETDownloadStatus* out);
// Copies the last error; 0.
int FileDownloaderHandle_getErrorInfo(FileDownloaderHandle* h, FETErrorInfo* out);
// Registers the callback for the event; 0.
int FileDownloaderHandle_addIntercept(FileDownloaderHandle* h, int32_t event,
                                      IFetIntercept* intercept);
}
