// Runs one download through the engine's C interface, with its progress on
// the terminal:
//   download_driver [--threads N] [--segment BYTES] [--single] [--no-adaptive]
//                   [--no-resume] [--header NAME=VALUE]... [--quiet] URL FOLDER [NAME]
// Exit status: 0 complete, 1 the download failed, 2 bad arguments.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "download/file_downloader.h"

namespace {

// Receives the engine's events and keeps what main prints at the end. The lock covers intercept
// and target, so main can ask for the path while an event is being handled.
class Progress : public IFetIntercept {
 public:
  explicit Progress(bool quiet) : quiet_(quiet) {}
  int intercept(int event, void* data, int size) override {
    std::lock_guard<std::mutex> g(lock_);
    // The size is compared before the cast, so a block of another size is not read as a status.
    if (event == FET_EVENT_PROGRESS && size == sizeof(FETDownloadStatus)) {
      bytes_ = static_cast<FETDownloadStatus*>(data)->bytesDownloaded;
      if (!quiet_) {
        // A total of 0 means the size is unknown; this branch also keeps the percentage from
        // dividing by zero. With 50 of 200 bytes it prints 25%.
        if (total_)
          std::fprintf(stderr, "\r%llu of %llu bytes (%llu%%)   ", static_cast<unsigned long long>(bytes_),
                       static_cast<unsigned long long>(total_),
                       static_cast<unsigned long long>(bytes_ * 100 / total_));
        else
          std::fprintf(stderr, "\r%llu bytes   ", static_cast<unsigned long long>(bytes_));
      }
    } else if (event == FET_EVENT_FILE_IN_PLACE && data) {
      // The path's length comes from size, so the text need not end in a NUL.
      target_.assign(static_cast<const char*>(data), static_cast<size_t>(size));
    }
    return 0;
  }
  // Takes no lock, so it has to be called before the download starts; main does so right after
  // asking for the size.
  void setTotal(uint64_t t) { total_ = t; }
  std::string target() {
    std::lock_guard<std::mutex> g(lock_);
    return target_;
  }

 private:
  std::mutex lock_;
  bool quiet_;
  uint64_t bytes_ = 0, total_ = 0;
  std::string target_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: download_driver [--threads N] [--segment BYTES] [--single] [--no-adaptive]\n"
               "                       [--no-resume] [--header NAME=VALUE]... [--quiet] URL FOLDER [NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FETInputStruct in;
  bool quiet = false;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the option's value, so the loop does not see that argument again. Returns null
    // when the option is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--threads") {
      const char* v = value();
      if (!v) return Usage();
      in.preferences.threadCount = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (a == "--segment") {
      const char* v = value();
      if (!v) return Usage();
      in.preferences.segmentSize = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (a == "--single") {
      in.preferences.isSingleStreamFileDownload = 1;
    } else if (a == "--no-adaptive") {
      in.adaptiveThreadControl = 0;
    } else if (a == "--no-resume") {
      in.resumeEnabled = 0;
    } else if (a == "--header") {
      const char* v = value();
      // Splits at the first equals sign: "A=b=c" gives the name "A" and the value "b=c". A missing
      // value and a value without the sign both end in the usage text.
      const char* eq = v ? std::strchr(v, '=') : nullptr;
      if (!eq) return Usage();
      in.preferences.customHeaders[std::string(v, eq)] = eq + 1;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else if (positional == 0) {
      in.serverfullpath = a, ++positional;
    } else if (positional == 1) {
      in.targetFolder = a, ++positional;
    } else if (positional == 2) {
      in.targetFileName = a, ++positional;
    } else {
      return Usage();
    }
  }
  if (positional < 2) return Usage();

  FETLibRef* lib = nullptr;
  FileDownloaderHandle* h = nullptr;
  Progress progress(quiet);
  initLibRef(&lib);
  int rc = createFileDownloader(&lib, &h);
  if (rc == 0) {
    // The intercepts are added before init and start, so events from those calls can already reach
    // progress.
    FileDownloaderHandle_addIntercept(h, FET_EVENT_PROGRESS, &progress);
    FileDownloaderHandle_addIntercept(h, FET_EVENT_FILE_IN_PLACE, &progress);
    rc = FileDownloaderHandle_init(h, &in);
  }
  // In single-stream mode the size is not asked for, so the total stays 0 and progress shows bytes
  // without a percentage.
  if (rc == 0 && !in.preferences.isSingleStreamFileDownload) {
    uint64_t size = 0;
    uint8_t multi = 0;
    rc = FileDownloaderHandle_getFileSize(h, &size, &multi);
    progress.setTotal(size);
    if (rc == 0 && !quiet)
      std::fprintf(stderr, "%llu bytes, %s\n", static_cast<unsigned long long>(size),
                   multi ? "in segments" : "in one stream");
  }
  // Each engine step runs only while rc is 0, so the first failure skips the later steps and the
  // wait loop and goes straight to the report.
  if (rc == 0) rc = FileDownloaderHandle_start(h);
  FETDownloadStatus status;
  const auto begin = std::chrono::steady_clock::now();
  // Nothing in the loop changes rc, so it ends only through the break. A paused download ends it
  // too and is then reported as failed. The clock starts after the start call returns, and polling
  // can add about 10 ms to the measured time.
  while (rc == 0) {
    FileDownloaderHandle_getStatus(h, &status);
    if (status.state == FET_STATE_COMPLETE || status.state == FET_STATE_FINISH_FAILED ||
        status.state == FET_STATE_FATAL_ERROR || status.state == FET_STATE_PAUSED)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  int exitCode = 1;
  if (rc == 0 && status.state == FET_STATE_COMPLETE) {
    // Progress lines end without a newline, so a leading one is printed unless quiet mode kept
    // them away.
    std::printf("%scomplete %llu bytes in %.3f s: %s\n", quiet ? "" : "\n",
                static_cast<unsigned long long>(status.bytesDownloaded), seconds,
                progress.target().c_str());
    exitCode = 0;
  } else {
    FETErrorInfo error;
    // There is no handle to ask when creation failed; the report then prints error as it was
    // constructed.
    if (h) FileDownloaderHandle_getErrorInfo(h, &error);
    std::printf("%sfailed: result %d state %u error %d (%d) %s\n", quiet ? "" : "\n", rc,
                static_cast<unsigned>(status.state), error.errorType, error.extendedErrorCode,
                error.errorMessage.c_str());
  }
  // The handle is stopped and closed before the library reference is released. progress is a local
  // of main, so it outlives the handle that holds its address.
  if (h) {
    FileDownloaderHandle_stop(h);
    closeFileDownloader(&h);
  }
  freeLibRef(&lib);
  return exitCode;
}
