// The preparation of a download at each start: the size probe, the requested
// part, the resume check and the files of a fresh download.
#include <chrono>
#include <thread>

#include "download/download_preparation.h"
#include "download/engine_logger.h"
#include "download/file_part.h"
#include "download/resume_file.h"
#include "platform/settings.h"

namespace {

// A negative setting gives the fallback, while 0 is accepted and means no wait or no time
// allowance.
int64_t SettingMs(const char* key, int64_t fallback) {
  int64_t v = platform::Settings::Get().Int(key, fallback);
  return v >= 0 ? v : fallback;
}

}  // namespace

// Gathers the values that identify a download for its resume file. The same function serves both
// the check of an old file and the start of a new one, so the two compare like with like. It reads
// downloadStart and bytesToDownload, so validateFilePart must have succeeded first. A missing ETag
// becomes an empty string, and find avoids inserting an entry.
ResumeParameters resumeParametersOf(DownloadGlobalData& data) {
  ResumeParameters run;
  auto it = data.responseHeaders.find("ETag");
  run.etag = it == data.responseHeaders.end() ? "" : it->second;
  run.serverPath = data.preferences().url;
  run.fileSize = data.remoteSize;
  run.segmentSize = data.preferences().prefs.segmentSize;
  run.bytesToDownload = data.bytesToDownload;
  run.startAddress = data.downloadStart;
  return run;
}

// Asks the server for the size, making up to five attempts, and also decides between segments and
// a single stream. While sizeKnown is set, a later call returns at once and leaves the stored
// results as they are.
bool DownloadGlobalData::retrieveRemoteFileSize() {
  if (sizeKnown) return true;
  using FETHTTPCommunicator::HttpCommunicator;
  // Classifies the probe's failures separately; in the loop only the last failure is passed on to
  // classifyError, after the attempts are over.
  DownloadErrorHandler local;
  HttpCommunicator http(&session, &preferences());
  DownloadError error;
  if (!http.init(&session, &preferences())) {
    http.getLastError(error);
    local.classifyDownloadError(error);
    local.getLastErrorInfo(lastError);
    wux::Error("failed to init the http downloader to get file Size");
    return false;
  }
  // The probe's patience; settings so that tests need not wait two minutes.
  const int64_t limitMs = SettingMs("download.size_probe_limit_ms", 121000);
  const int64_t waitMs = SettingMs("download.size_probe_retry_ms", 100);
  constexpr int kAttempts = 5;
  const auto begin = std::chrono::steady_clock::now();
  // The steady clock keeps the limit unaffected by changes to the system time.
  auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 begin)
        .count();
  };
  bool ok = false;
  for (int attempt = 1;; ++attempt) {
    uint64_t size = 0;
    if (http.getRemoteFileSize(size)) {
      std::string etag;
      http.getResponseHeader("ETag", etag);
      responseHeaders["ETag"] = etag;
      wux::Trace("The value of ETAG for the file is %s", etag.c_str());
      notifyIntercepts(FET_EVENT_ETAG, const_cast<char*>(etag.c_str()),
                       static_cast<int>(etag.size()));
      remoteSize = size;
      sizeKnown = 1;
      // A zero size leaves nothing to split, so the range check is skipped. Otherwise the server's
      // acceptance of byte ranges decides.
      if (size == 0) {
        wux::Trace("Zero file size obtained from server. Changing to single stream");
        preferences().singleStream = 1;
      } else {
        preferences().singleStream = http.checkByteRangeAcceptanceByServer(size, false) ? 0 : 1;
        wux::Trace("Inside retrieveRemoteFileSize. checkByteRangeAcceptanceByServer is completed . Setting isSingleStreamFileDownload preference to %d",
                   static_cast<int>(preferences().singleStream));
      }
      ok = true;
      break;
    }
    http.getLastError(error);
    ErrorAction action = local.classifyDownloadError(error);
    FETErrorInfo info;
    local.getLastErrorInfo(info);
    if (action != ACTION_RETRY) break;
    wux::Info("some intermittent error while fetching remote file size. Retrying now. Error code is %d and error type is %d",
              info.extendedErrorCode, info.errorType);
    // Tested after a failure and before the sleep, so the last attempt is not followed by a wait,
    // and a request already running is not cut short. Four default waits add up to only 400 ms, so
    // the time limit matters only when the requests themselves are slow.
    if (attempt >= kAttempts || elapsedMs() >= limitMs) {
      wux::Info("Retry Count: %d reached for retriving file size and total time taken in seconds is %d",
                attempt, static_cast<int>(elapsedMs() / 1000));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  }
  if (ok) return true;
  wux::Trace("failed to retrieve the server file Size");
  classifyError(error, lastError);
  return false;
}

// Needs remoteSize and singleStream settled beforehand. The start and length are stored only on
// success; a failure leaves the earlier ones.
bool DownloadGlobalData::validateFilePart() {
  const FETPrefStruct& p = preferences().prefs;
  FilePart part;
  if (!resolveFilePart(p.startAddress, p.bytesToDownload, remoteSize,
                       preferences().singleStream != 0, part, lastError))
    return false;
  downloadStart = part.start;
  bytesToDownload = part.length;
  return true;
}

// Prepares one start in a fixed order: size, requested part, resume decision, files, then status.
// Each step uses results of those before it, and a failure returns at once.
bool DownloadGlobalData::initializeFileDownload() {
  if (!isInitialized()) {
    wux::Error("DownloadGlobalData::initializeFileDownload : not initialized");
    return false;
  }
  DownloadPreferences& pref = preferences();
  // No probe is made on this path, so the size is set to 0 and the ETag is blanked.
  if (pref.prefs.isSingleStreamFileDownload) {
    singleStreamRequested = 1;
    remoteSize = 0;
    pref.singleStream = 1;
    responseHeaders["ETag"] = "";
    // Only a client's own header list carries the compression request.
    if (pref.prefs.addCompressionHeader && pref.headers) {
      bool present = false;
      for (const auto& h : *pref.headers)
        present = present || (h->headerName() == "Accept-Encoding" && h->headerValue() == "gzip");
      if (!present) {
        // The array is shared and const, so a copy is extended and swapped in; requests holding
        // the old one are unaffected. The copy shares the existing header objects. On another
        // start with the same list, the entry is found and not added twice.
        auto array = std::make_shared<HTTPHeaderArray>(*pref.headers);
        auto h = std::make_shared<HTTPHeader>();
        h->setHeaderName("Accept-Encoding");
        h->setHeaderValue("gzip");
        array->push_back(std::move(h));
        pref.headers = std::move(array);
      }
      wux::Info("Preference: Preference is set for adding compression header");
    }
    wux::Info("Preference: Client has set the preference for single stream download");
  } else {
    singleStreamRequested = 0;
    if (!retrieveRemoteFileSize()) return false;
  }
  if (pref.prefs.noRetrialOnSpecificHttpErrors) {
    pref.noRetrial = 1;
    wux::Info("Preference: Client has set the preference for No Retrial on Specific HTTP Errors");
  }
  // 0 and 60 leave maxRetryAfter as it is; its initial value is 60.
  if (pref.prefs.maxRetryAfterSeconds != 0 && pref.prefs.maxRetryAfterSeconds != 60) {
    pref.maxRetryAfter = pref.prefs.maxRetryAfterSeconds;
    wux::Info("Preference: Client has set the preference for Max Retrial Value for Retry-After header handling. Val = %lu",
              static_cast<unsigned long>(pref.maxRetryAfter));
  }
  if (!validateFilePart()) return false;

  const std::string temp = pref.tempFilePath();
  const std::string kordPath = temp + ".kord";
  folderCreated = 0;
  // Resume files belong to segmented downloads only; a single stream starts fresh each time.
  const bool segmented = pref.resume && !pref.singleStream;
  // Fresh is assumed until both the temporary file and its ".kord" file exist and checkResumeFile
  // accepts the current parameters. One file alone is not enough.
  pref.freshDownload = 1;
  if (segmented && doesFileExist(kordPath.c_str()) && doesFileExist(temp.c_str()))
    pref.freshDownload = checkResumeFile(resumeFile, kordPath, resumeParametersOf(*this)) ? 0 : 1;

  if (pref.freshDownload) {
    int err = 0;
    // An empty folder means the file name is used as a relative path, so there is no directory to
    // create.
    if (!pref.folder.empty() && !doesDirectoryExist(pref.folder.c_str())) {
      if (!createDirectory(pref.folder.c_str(), err)) {
        DownloadErrorHandler::mapFileSystemError(static_cast<uint32_t>(err), lastError,
                                                 pref.folder);
        wux::Error("failed to create a dir - %s on local disk.", pref.folder.c_str());
        return false;
      }
      // Set only when this start made the directory, not when it already existed.
      folderCreated = 1;
    }
    bool created = false;
    if (!prepareTemporaryFile(temp, bytesToDownload, lastError, created)) return false;
    fileCreated = created ? 1 : 0;
    // Comes after the temporary file is ready, so a failure there returns before a new resume file
    // is started.
    if (segmented) startResumeFile(resumeFile, kordPath, resumeParametersOf(*this));
  }
  // Fresh and resumed downloads meet here, and both write to the temporary name, not the target.
  if (!outputFile().open(temp)) {
    DownloadError e;
    outputFile().getLastError(e);
    classifyError(e, lastError);
    wux::Error("failed to init the file handle for the output file");
    return false;
  }
  // Reached only when all steps above succeeded; the early returns skip these resets.
  setStatusBytes(0);
  setStatusState(FET_STATE_IDLE);
  resetErrorCounts();
  return true;
}
