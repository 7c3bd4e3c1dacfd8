// Runs one package operation through the package manager's C interface, with
// its progress on the terminal:
//   package_driver [--type 0|1|2] [--verify] [--prefix TEXT] [--name NAME]
//                  [--threads N] [--log] [--quiet] URL LOCATION [MANIFEST_FILE]
// Type 0 (the default) downloads the manifest at URL; type 1 the file at URL;
// type 2 reads the manifest from MANIFEST_FILE and resolves its relative
// paths against URL. Exit status: 0 complete, 1 failed, 2 bad arguments.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "package/pdm_interface.h"
#include "package/pdm_logger.h"

namespace {

// Prints progress and errors as they arrive. The type behind data depends on the event, so each
// cast belongs under its own event test. Quiet mode drops errors here as well, but main still
// prints the final failure.
class Terminal : public zentu::PackageDownloadManager::IPdmIntercept {
 public:
  explicit Terminal(bool quiet) : quiet_(quiet) {}
  int intercept(int* event, void* data, int) override {
    if (quiet_) return 0;
    if (*event == PdmEvent_Progress) {
      auto* s = static_cast<PdmStatus*>(data);
      std::fprintf(stderr, "\r%3d%% of %lld bytes   ", s->progress, static_cast<long long>(s->assetSize));
    } else if (*event == PdmEvent_Error) {
      std::fprintf(stderr, "\nerror %s\n", static_cast<PdmErrorInfo*>(data)->details.c_str());
    }
    return 0;
  }

 private:
  bool quiet_;
};

// The manager's log lines on the terminal.
class StderrLogger : public tesk::Logger {
 public:
  StderrLogger() : tesk::Logger("kiv.package_driver") {}
  void LogV(int32_t level, const char* module, const char*, const char* format, va_list args) override {
    std::fprintf(stderr, "\n[%d] %s: ", level, module ? module : "");
    std::vfprintf(stderr, format, args);
  }
};

// Returns the exit status for bad arguments, so main can print the text and leave in one
// statement.
int Usage() {
  std::fprintf(stderr,
               "usage: package_driver [--type 0|1|2] [--verify] [--prefix TEXT] [--name NAME]\n"
               "                      [--threads N] [--log] [--quiet] URL LOCATION [MANIFEST_FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  PdmInitData init;
  init.operationType = PdmOperation_ManifestUrl;
  init.verifySignature = 0;
  bool quiet = false, log = false;
  std::string positional[3];
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    // value() runs only when the name matches, so other arguments are not consumed. If "--type"
    // comes last, v stays null, the chain falls through to the test for a leading "--", and the
    // usage text is printed.
    if (a == "--type" && (v = value())) {
      init.operationType = std::atoi(v);
    } else if (a == "--verify") {
      init.verifySignature = 1;
    } else if (a == "--prefix" && (v = value())) {
      init.assetBasePrefix = v;
    } else if (a == "--name" && (v = value())) {
      init.fileNameOverride = v;
    } else if (a == "--threads" && (v = value())) {
      init.enginePreferences.threadCount = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (a == "--log") {
      log = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a.rfind("--", 0) == 0 || count == 3) {
      // The count test also keeps a fourth positional argument from being written past the end of
      // the array.
      return Usage();
    } else {
      positional[count++] = a;
    }
  }
  // A manifest file must be given exactly when the type calls for one: type 2 with two positional
  // arguments is refused, and so is type 0 with three.
  if (count < 2 || (init.operationType == PdmOperation_ManifestData) != (count == 3)) return Usage();
  init.initiatorUrl = positional[0];
  init.operationLocation = positional[1];
  if (count == 3) {
    std::ifstream in(positional[2], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Catches a file that could not be opened. An empty file passes and gives an empty manifest
    // text.
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", positional[2].c_str());
      return 2;
    }
    init.initiatorData = text.str();
  }
  Terminal terminal(quiet);
  // Set before init is handed to the manager. terminal is a local of main, so it is still alive
  // when the manager is destroyed.
  init.intercept = &terminal;
  StderrLogger logger;
  if (log) PDMLogger::getInstance().setLogger(&logger, "Bootstrapper");

  PdmHandle handle = nullptr;
  createPackageDownloadManager(&handle);
  // The order is create, init, start; a failed init skips the start. The handle is destroyed on
  // the failure path too.
  int rc = initPackageDownloadManager(&handle, init);
  if (rc == 0) rc = startPackageDownloadManager(&handle);
  if (rc != 0) {
    std::fprintf(stderr, "the operation could not start: %d\n", rc);
    destroyPackageDownloadManager(&handle);
    return 1;
  }
  PdmStatus status;
  // The states are tested as bits, so one mask covers the three ways to end. A retryable error
  // ends the wait as well, since this driver does not retry. The first status is read after 100
  // ms, so even a very short operation takes that long.
  do {
    usleep(100000);
    getPackageDownloadManagerStatus(&handle, &status);
  } while ((status.state & (PdmState_RetryableError | PdmState_FatalError | PdmState_Complete)) == 0);
  // The error is fetched while the handle still exists; status and error are locals, so they can
  // be read after it is destroyed.
  PdmErrorInfo error;
  getPackageDownloadManagerError(&handle, &error);
  destroyPackageDownloadManager(&handle);
  if (status.state == PdmState_Complete) {
    std::fprintf(stderr, "\ncomplete\n");
    return 0;
  }
  std::fprintf(stderr, "\nfailed: code %d, %s, details %s, url %s\n", error.code,
               error.retryable ? "retryable" : "not retryable", error.details.c_str(), error.url.c_str());
  return 1;
}
