/*
 * Decides whether an earlier download can go on and prepares its files when it cannot. The
 * parameters of a run are stored as text headers, and a later run compares them with its own
 * before it trusts the recorded progress. A refused resume file is deleted at once, after which
 * the temporary file is made or extended and a new resume file is written. Trouble with the
 * temporary file is reported to the caller, whereas trouble with a new resume file is only logged.
 */
#include "download/resume_file.h"

#include <cerrno>

#include "download/download_error.h"
#include "download/download_file.h"
#include "download/engine_logger.h"

namespace {

// A missing key gives 0, just like a stored "0", so the two cannot be told apart by the caller.
uint64_t Number(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  uint64_t v = 0;
  if (it != m.end()) parseDecimalU64(it->second.data(), static_cast<uint32_t>(it->second.size()), v);
  return v;
}

std::string Text(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

}  // namespace

// The key spellings, mixed case included, are part of the file format and have to match those
// looked up in compareResumeHeaders.
std::map<std::string, std::string> buildResumeHeaders(const ResumeParameters& run) {
  std::map<std::string, std::string> h;
  u64ToString(run.startAddress, h["DOWNLOAD_START_ADDRESS"]);
  h["ETAG"] = run.etag;
  u64ToString(run.fileSize, h["FILE_SIZE"]);
  u64ToString(run.bytesToDownload, h["NO_Of_BYTES_TO_DOWNLOAD"]);
  u64ToString(run.segmentSize, h["SEGMENT_SIZE"]);
  h["SERVER_PATH"] = run.serverPath;
  return h;
}

bool compareResumeHeaders(const std::map<std::string, std::string>& stored,
                          const ResumeParameters& run) {
  // A missing key reads as empty text, so a server that sent no ETag either time still matches.
  if (Text(stored, "ETAG") != run.etag || Text(stored, "SERVER_PATH") != run.serverPath) {
    wux::Trace("Either ETAG value or server URL is changed from the last download. Hence download will resume from start again");
    return false;
  }
  if (Number(stored, "FILE_SIZE") != run.fileSize) {
    wux::Trace("File size has changed. Restarting the download");
    return false;
  }
  uint64_t segment = Number(stored, "SEGMENT_SIZE");
  // Segment lengths are handled as 32-bit values when records are read, so a larger size is
  // refused even if both sides agree on it.
  if (segment > UINT32_MAX || segment != run.segmentSize) {
    wux::Trace("segment size has changed. Restarting the download");
    return false;
  }
  if (Number(stored, "NO_Of_BYTES_TO_DOWNLOAD") != run.bytesToDownload) {
    wux::Trace("NoOfBytesToDownload has changed. Restarting the download");
    return false;
  }
  if (Number(stored, "DOWNLOAD_START_ADDRESS") != run.startAddress) {
    wux::Trace("start address of downloading has changed now. Restarting the download");
    return false;
  }
  return true;
}

// The manager should be closed on entry, since open() on an open one keeps the old file and
// ignores kordPath. Each step relies on the one before it, and the first failure skips the rest.
bool checkResumeFile(KORDFileManager& kord, const std::string& kordPath,
                     const ResumeParameters& run) {
  bool ok = false;
  std::map<std::string, std::string> stored;
  if (!kord.open(kordPath)) {
    wux::Warn("failed to init kord file in write mode.");
  } else if (!kord.isMetaInfoValid()) {
    wux::Warn("kord file is not valid. And download should begin from beginning.");
  } else if (!kord.readHeaders(stored)) {
    wux::Warn("Failed to get the headers from the kord file.");
  } else if (!compareResumeHeaders(stored, run)) {
    wux::Warn("Headers are invalid in KORD file. The download would resume from start now.");
  } else {
    ok = true;
  }
  if (!ok) {
    // Closed before the deletion; if open() was what failed, this does nothing.
    kord.close();
    int err = 0;
    deleteFile(kordPath.c_str(), err);
  }
  return ok;
}

// Works in two stages with their own retries: getting the file, then giving it its full size. In
// both, err keeps the code of the latest failed attempt, and that is the one mapped for the
// caller.
bool prepareTemporaryFile(const std::string& path, uint64_t size, FETErrorInfo& error,
                          bool& created) {
  int err = 0;
  bool ready = false;
  for (int attempt = 1; attempt <= 3 && !ready; ++attempt) {
    waitFileRetry(attempt - 1);  // 0, 0.5 and 1 s before the attempts
    bool reused = false;
    ready = openOrCreateOwnFile(path.c_str(), err, reused);
    if (ready) {
      // Set only on success, so created means nothing when the file could not be made.
      created = !reused;
    } else {
      wux::Warn("Failed to create a file on local disk at %s. Try count: %d.", path.c_str(), attempt);
    }
  }
  if (!ready) {
    DownloadErrorHandler::mapFileSystemError(static_cast<uint32_t>(err), error, path);
    wux::Error("failed to create a file on local disk at %s.", path.c_str());
    return false;
  }
  for (int attempt = 1; attempt <= 4; ++attempt) {
    if (extendFile(path.c_str(), err, size)) return true;
    waitFileRetry(attempt);  // 0.5, 1, 1.5 and 2 s after the failures
    // A failed extension deletes the file; the next attempt needs it back.
    if (attempt < 4 && !doesFileExist(path.c_str())) {
      int ignored = 0;
      createFile(path.c_str(), ignored);
    }
  }
  DownloadErrorHandler::mapFileSystemError(static_cast<uint32_t>(err), error, path);
  int ignored = 0;
  deleteFile(path.c_str(), ignored);
  wux::Error("failed to extend the file size of %s upto %llu.", path.c_str(),
             static_cast<unsigned long long>(size));
  return false;
}

void startResumeFile(KORDFileManager& kord, const std::string& kordPath,
                     const ResumeParameters& run) {
  // Also closes the manager; otherwise open() below would return true at once and the writes would
  // go to the old file. It deletes the path the manager remembers, and does nothing on disk if
  // there is none.
  kord.deleteKORDFile();
  int err = 0;
  if (!createFile(kordPath.c_str(), err)) {
    wux::Error("failed to create a file (%s) on local disk.", kordPath.c_str());
    return;
  }
  if (!kord.open(kordPath)) {
    wux::Error("failed to init kord file in write mode.");
    return;
  }
  if (!kord.writeKORDMetaInfoString()) {
    wux::Error("Failed to write the meta information in the kord file");
    return;
  }
  // For 5 MiB in segments of 2 MiB this is 2, so the headers follow slots 0 to 2, at offset 81. An
  // exact multiple leaves one spare slot: 8 MiB gives 4 though the last index is 3. A segment size
  // of 0 must not reach the division.
  uint64_t last = run.segmentSize ? run.bytesToDownload / run.segmentSize : 0;
  if (!kord.writeHeaders(buildResumeHeaders(run), static_cast<uint32_t>(last)))
    wux::Error("Failed to write the kord headers in the file");
}
