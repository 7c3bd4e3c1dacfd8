// The engine's file layer: a file shared by threads that read and write at
// offsets under one lock, and the file and folder helpers of the download
// preparation, clean-up and final rename. Files are opened without following
// links; new files are 0600.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "download/download_error.h"
#include "download/mutex_lock.h"

class DownloadFile {
 public:
  DownloadFile();
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Opens an existing regular file of the effective user for update; two
  // attempts, fileRetryWaitMs() apart.
  bool open(const std::string& path);
  bool close();
  bool isOpen();
  // A write past the end grows the file; the gap reads as zeros.
  bool writeAt(uint64_t offset, const void* bytes, uint32_t length);
  // Bytes beyond the end are delivered as zeros.
  bool readAt(uint64_t offset, void* buffer, uint32_t length);
  // A new[] buffer of length + 1 bytes: the bytes from offset to the end and a NUL.
  bool readToEnd(char*& data, uint64_t& length, uint64_t offset);
  void getLastError(DownloadError& out);
  const std::string& path() const { return path_; }

 private:
  void Fail(const std::string& message);

  int fd_ = -1;
  MutexLock lock_;
  DownloadError lastError_;
  std::string path_;
};

// The wait between attempts of the file operations (the "download.file_retry_ms"
// setting, 500 by default); the preparation waits in multiples of it.
int64_t fileRetryWaitMs();
void waitFileRetry(int64_t units);

// Creates an empty file (an existing entry is removed first), 0600, O_EXCL.
bool createFile(const char* path, int& err);
// Keeps an existing regular file of the effective user (reused = true); any
// other entry at the path is removed and an empty 0600 file made with O_EXCL.
bool openOrCreateOwnFile(const char* path, int& err, bool& reused);
// Sets the file's length (a longer file reads as zeros); on failure the file
// is deleted and err is 10020 or 10030.
bool extendFile(const char* path, int& err, uint64_t size);
// True also when nothing is there; a link is removed, not followed.
bool deleteFile(const char* path, int& err);
// 1: a quota applies and available is set; 0: none applies; -1: unreadable.
int32_t util_GetQuotaSize(const std::string& path, uint64_t& available);
bool hasEnoughSpace(const char* path, uint64_t needed);
// 10020 when there is no room for `needed` bytes, else 10030.
uint32_t classifyFileException(const std::string& path, uint64_t needed);
bool doesFileExist(const char* path);
bool doesDirectoryExist(const char* path);
bool createDirectory(const char* path, int& err);
bool removeDirectory(const char* path, int& err);
// Destination first; fails when newPath exists.
bool renameFile(const char* newPath, const char* oldPath, int& err);
// Whole contents, written to a new file beside the target and moved over it.
bool writeDataToFile(const std::string& path, const std::string& data);
// The console user's macOS home below the platform root (never switches the
// effective user).
bool getConsoleUserHomeFolder(std::string& out);
// Every one of `length` characters must be a digit.
bool parseDecimalU64(const char* text, uint32_t length, uint64_t& value);
bool u64ToString(uint64_t value, std::string& out);
