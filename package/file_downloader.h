// The package manager's bridge to the download engine: one engine download at
// a time, driven a step per manager cycle, with each segment checked against
// the operation's validator.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "download/fet.h"
#include "download/file_downloader.h"

class ValidatorBase;

enum FileDownloaderState : int32_t {
  FDS_Idle = 0,
  FDS_Created = 1,
  FDS_Configured = 2,
  FDS_Ready = 3,
  FDS_Downloading = 4,
  FDS_RetryableError = 7,
  FDS_FatalError = 8,
  FDS_Complete = 9,
};

class FileDownloader : public IFetIntercept {
 public:
  FileDownloader() = default;
  ~FileDownloader() override;
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // Sets what to fetch and where; false only when the engine library cannot
  // be started.
  bool configure(const std::string& url, const std::string& folder, const std::string& fileName);
  void setPreference(const FETPrefStruct& preferences);
  // The previous validator; null and no change when it is the current one.
  ValidatorBase* setValidator(ValidatorBase* validator);
  // Create, initialise and size the engine download, from the current state.
  bool prepare();
  bool start();
  // Stops and closes the engine download; false when there was none.
  bool release();
  float getPercent() const;

  int intercept(int event, void* data, int size) override;

  int32_t getState() const { return state_.load(std::memory_order_acquire); }
  bool isReady() const { return ready_; }
  bool isRetryable() const { return retryable_.load(std::memory_order_relaxed) != 0; }
  int32_t getErrorType() const { return errorType_.load(std::memory_order_relaxed); }
  int32_t getExtendedErrorCode() const { return extendedErrorCode_.load(std::memory_order_relaxed); }
  const std::string& getUrl() const { return request_.serverfullpath; }
  uint64_t getFileSize() const { return fileSize_; }
  const FETPrefStruct& getPreferences() const { return preferences_; }

  // Processes' shared engine reference count (for tests).
  static int libraryReferences();

 private:
  void recordError();
  void setState(int32_t s) { state_.store(s, std::memory_order_release); }

  FileDownloaderHandle* handle_ = nullptr;
  FETInputStruct request_;
  uint64_t fileSize_ = 0;
  std::atomic<uint64_t> bytesDownloaded_{0};
  bool ready_ = false;
  uint8_t multiStream_ = 0;
  // Written by engine threads: the error fields before the state (release),
  // read by the manager thread after the state (acquire).
  std::atomic<int32_t> state_{FDS_Idle};
  FETPrefStruct preferences_;
  ValidatorBase* validator_ = nullptr;  // not owned
  std::atomic<int32_t> errorType_{0};
  std::atomic<int32_t> extendedErrorCode_{0};
  std::atomic<uint8_t> retryable_{1};
  bool holdsLibrary_ = false;
};
