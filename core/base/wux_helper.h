// One HTTP(S) fetch through the download engine, handed back as a string,
// blocking the calling thread until the download has ended.
//
// Calling order: construct, init with a request (the caller's URL and
// request headers; the record is copied), download once, getErrorCodes
// after a failure, destroy. init may be called again for a further
// download on a fresh downloader.
//
// The engine writes into a private folder (a fresh GUID folder, mode 0700)
// in the temporary folder, under a new GUID file name; the folder goes, with
// whatever the engine left in it, when the download ends, failures
// included. Every instance shares one engine library reference, made by the
// first init under a process-wide lock and never freed; a failed creation
// is tried again by the next init.
//
// One instance is used by one thread at a time; instances on different
// threads share only the library reference. Lines go through the
// program-wide log function, module "WUXHelper".
#pragma once

#include <cstdint>
#include <string>

#include "download/fet.h"
#include "download/file_downloader.h"

class WUXHelper : public FETInputStruct {
 public:
  // download's result when the engine did not complete or the file could
  // not be read.
  static constexpr int kDownloadFailed = -999;

  WUXHelper() = default;
  // Stops and closes the downloader when there is one.
  ~WUXHelper();
  WUXHelper(const WUXHelper&) = delete;
  WUXHelper& operator=(const WUXHelper&) = delete;

  // 0; else the engine's code from creating the library reference or the
  // downloader (30, -3, -1), and the instance is not initialised.
  int init(const FETInputStruct& request);
  // 0 with the whole body; -4 when not initialised; -999 when the download
  // did not complete or its file could not be read; else the engine's code
  // from initialising or starting the download.
  int download(std::string& body);
  // The engine's error type and extended code of the last failed run
  // (0 and 0 while none failed).
  void getErrorCodes(int* errorType, int* extendedCode) const;

 private:
  int run();

  FileDownloaderHandle* downloader = nullptr;  // owned
  uint8_t initialised = 0;
  FETErrorInfo lastError;
};
