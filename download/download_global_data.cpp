/*
 * Holds the state that the threads of one download share and keeps its written bytes accounted
 * for. A download job is queued for a segment; each received chunk then becomes a serialization
 * job stamped with the segment's current generation, and writeChunk uses that stamp to drop chunks
 * of an abandoned fetch, write the others and decide when the segment is complete. The data lock
 * guards the queued errors and retry counts, the registry lock the callbacks, and the writes lock
 * the chunk bookkeeping. At the end the temporary file is renamed or unzipped to its target, or
 * cleanUp removes what the download created.
 */
#include "download/download_global_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "download/download_job.h"
#include "download/engine_logger.h"
#include "download/file_serializer_job.h"
#include "platform/settings.h"
#include "util/file_utils.h"
#include "platform/fd_io.h"

namespace {

uint32_t Now() { return static_cast<uint32_t>(std::time(nullptr)); }

// Inflates a gzip file into a new file beside the destination and moves it
// into place. The output is bounded, so a small bomb from a server cannot
// fill the disk; a corrupt or truncated stream fails.
bool GunzipFile(const std::string& source, const std::string& destination, uint64_t limit) {
  int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  // mkostemp replaces the X characters in place, so it needs a writable, NUL-terminated copy of
  // the name. Staying in the destination's folder keeps the final rename within one file system.
  std::vector<char> name(destination.begin(), destination.end());
  const char suffix[] = ".XXXXXX";
  name.insert(name.end(), suffix, suffix + sizeof suffix);  // with its NUL
  int out = mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, 0600
  if (out < 0) {
    ::close(in);
    return false;
  }
  z_stream zs{};
  // A window of 15 bits is the largest, and adding 16 makes zlib accept only the gzip wrapper and
  // check its trailer.
  bool ok = inflateInit2(&zs, 15 + 16) == Z_OK;
  bool ended = false;
  bool any = false;
  std::vector<unsigned char> inBuf(64 * 1024), outBuf(256 * 1024);
  uint64_t total = 0;
  while (ok && !ended) {
    ssize_t n = read(in, inBuf.data(), inBuf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    any = true;
    zs.next_in = inBuf.data();
    zs.avail_in = static_cast<uInt>(n);
    // One input block can inflate to many output blocks, so the inner loop runs until the input is
    // used up, the stream ends or something fails.
    while (ok && zs.avail_in > 0 && !ended) {
      zs.next_out = outBuf.data();
      zs.avail_out = static_cast<uInt>(outBuf.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) ok = false;
      size_t produced = outBuf.size() - zs.avail_out;
      total += produced;
      // Checked before the write, so bytes over the limit never reach the disk. With a limit of
      // 1000000 and full 262144-byte blocks, three blocks (786432) are written and the fourth, at
      // 1048576, fails.
      if (total > limit) {
        wux::Error("the gzip response inflates beyond %llu bytes",
                   static_cast<unsigned long long>(limit));
        ok = false;
      }
      if (ok && produced > 0) ok = platform::WriteFully(out, outBuf.data(), produced);
      if (rc == Z_STREAM_END) ended = true;
      if (rc == Z_BUF_ERROR && produced == 0) break;  // needs more input
    }
  }
  inflateEnd(&zs);
  ::close(in);
  // An empty answer inflates to an empty file, as the whole-buffer routine does.
  if (any && !ended) ok = false;
  // The close stands first so that it also runs after a failure, and a write error reported only
  // at close still fails the whole operation.
  ok = ::close(out) == 0 && ok;
  // The flag makes the move fail if the destination has appeared since the caller looked; the
  // temporary is then removed below.
  if (ok) ok = renameat2(AT_FDCWD, name.data(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0;
  if (!ok) unlink(name.data());
  return ok;
}

}  // namespace

DownloadGlobalData::DownloadGlobalData() {
  dataLock_.init();
  registryLock_.init();
  writesLock_.init();
}

// close takes the writes lock, so it has to run before the locks are destroyed.
DownloadGlobalData::~DownloadGlobalData() {
  close();
  writesLock_.destroy();
  registryLock_.destroy();
  dataLock_.destroy();
}

// The preferences come first because the session is given a pointer to them. The initialised flag
// is set only when both steps succeed, and each failure leaves its reason in lastError.
bool DownloadGlobalData::init(const FETInputStruct& input) {
  if (!preferences_.init(input)) {
    setLastError(ERROR_INVALID_CONFIGURATION,
                 "Input parameter structure contains invalid values as preference", 0, 1);
    wux::Error("failed to init the pref of WUX");
    return false;
  }
  if (!session.init(&preferences_, lastError)) {
    wux::Error("failed to init the http session");
    return false;
  }
  initialized_ = true;
  return true;
}

// Queued jobs hold pointers to segments, so the queues are emptied before the segments are freed.
// The destructor calls this again, so it has to tolerate a second run.
bool DownloadGlobalData::close() {
  outputFile_.close();
  jobQueues_.clear();
  segments.clear();
  {
    MutexLockGuard guard(writesLock_);
    writes_.clear();
  }
  initialized_ = false;
  return true;
}

// The pointer is stored without taking ownership, so the callback has to outlive its use here.
// Callbacks run in the order they were added, and one added twice for an event is called twice.
bool DownloadGlobalData::addFETIntercept(int32_t event, IFetIntercept* intercept) {
  if (!intercept) {
    setLastError(ERROR_INVALID_CONFIGURATION, "target object is null", 0, 1);
    wux::Warn("DownloadGlobalData::addFETIntercept : invalid param. intercept is null");
    return false;
  }
  MutexLockGuard guard(registryLock_);
  intercepts_[event].push_back(intercept);
  return true;
}

// Returns the result of the last callback that ran, or 0 when the event has none. A stop result
// ends the chain and is itself returned. The registry lock is held during the calls, so a slow
// callback delays other threads that notify or register.
int DownloadGlobalData::notifyIntercepts(int32_t event, void* data, int size) {
  MutexLockGuard guard(registryLock_);
  auto it = intercepts_.find(event);
  if (it == intercepts_.end()) return 0;
  int result = 0;
  for (IFetIntercept* intercept : it->second) {
    result = intercept->intercept(event, data, size);
    if (result == kFetInterceptStopChain) break;
  }
  return result;
}

bool DownloadGlobalData::createAndAddSerializationJob(Segment* segment, uint32_t jobId,
                                                      uint32_t bufferOffset, uint32_t length,
                                                      uint64_t fileOffset, uint8_t lastChunk) {
  if (!segment) {
    wux::Trace("JobPoolContainer::createAndAddSerializationJob : invalid param");
    return false;
  }
  auto* job = new FileSerializerJob;
  job->jobId = jobId;
  if (!job->initialize(this, segment, fileOffset, length, bufferOffset, lastChunk)) {
    delete job;
    return false;
  }
  {
    // The chunk is counted before it is queued, because a worker may write it as soon as it is in
    // the queue. If the count came later, writeChunk could find nothing queued and judge the
    // segment too early.
    MutexLockGuard guard(writesLock_);
    SegmentWrites& w = WritesLocked(segment->index);
    job->generation = w.generation;
    ++w.queued;
    if (lastChunk) w.lastQueued = true;
  }
  return jobQueues_.enqueueJob(job, JobPoolContainer::kSerializationQueue);
}

bool DownloadGlobalData::createAndAddDownloadingJob(Segment* segment, uint32_t jobId,
                                                    uint32_t initialBytes, uint8_t atFront) {
  if (!segment) {
    wux::Trace("JobPoolContainer::createAndAddDownloadingJob : invalid param");
    return false;
  }
  auto* job = new DownloadJob;
  job->jobId = jobId;
  if (!job->initialize(this, segment, initialBytes)) {
    delete job;
    return false;
  }
  if (initialBytes) {
    // Restored from an earlier run: that much is on disk already.
    MutexLockGuard guard(writesLock_);
    // The written start moves up to the restored length, so a first new chunk at that offset joins
    // it without a gap. With 4096 restored bytes, a chunk from 4096 to 8192 takes the base to
    // 8192. The maximum keeps a smaller value from moving it back.
    SegmentWrites& w = WritesLocked(segment->index);
    w.base = std::max(w.base, initialBytes);
  }
  return atFront ? jobQueues_.enqueueJobAtFront(job, JobPoolContainer::kDownloadQueue)
                 : jobQueues_.enqueueJob(job, JobPoolContainer::kDownloadQueue);
}

void DownloadGlobalData::pushError(const DownloadError& e) {
  MutexLockGuard guard(dataLock_);
  errors_[e.kind].push_back(e);
}

// Goes through the records of the lowest kind in arrival order, and the last one that asks for an
// action decides the result. A user-retryable or fatal action ends the search at once. The whole
// kind is then erased, including records behind that one, while higher kinds wait for the next
// call.
int32_t DownloadGlobalData::takeErrors(FETErrorInfo& out, int32_t& kind) {
  MutexLockGuard guard(dataLock_);
  if (errors_.empty()) return ACTION_NONE;
  auto lowest = errors_.begin();
  int32_t result = ACTION_NONE;
  for (const DownloadError& e : lowest->second) {
    int32_t action = errorHandler.classifyDownloadError(e);
    // Filled before the check below, so out may describe a record that needs no action, while kind
    // is set only for one that does.
    errorHandler.getLastErrorInfo(out);
    if (action == ACTION_NONE) continue;
    result = action;
    kind = lowest->first;
    if (action == ACTION_USER_RETRYABLE || action == ACTION_FATAL) break;
  }
  errors_.erase(lowest);
  return result;
}

void DownloadGlobalData::eraseErrors(int32_t kind) {
  MutexLockGuard guard(dataLock_);
  errors_.erase(kind);
}

std::vector<DownloadError> DownloadGlobalData::queuedErrors() {
  MutexLockGuard guard(dataLock_);
  std::vector<DownloadError> out;
  for (const auto& [kind, list] : errors_) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// Leaves errorAction as it was, which is why the rename and unzip paths set it themselves
// afterwards. No lock is taken here.
void DownloadGlobalData::setLastError(int32_t type, const std::string& message,
                                      int32_t extendedCode, uint8_t retryable) {
  lastError.errorType = type;
  lastError.errorMessage = message;
  lastError.extendedErrorCode = extendedCode;
  lastError.isRetryable = retryable;
}

// Both handler calls happen under one lock, so the details returned belong to this error and not
// to one classified by another thread in between.
ErrorAction DownloadGlobalData::classifyError(const DownloadError& e, FETErrorInfo& out) {
  MutexLockGuard guard(dataLock_);
  ErrorAction action = errorHandler.classifyDownloadError(e);
  errorHandler.getLastErrorInfo(out);
  return action;
}

void DownloadGlobalData::resetErrorCounts() {
  MutexLockGuard guard(dataLock_);
  errorHandler.resetRetryCounts();
}

// Indexing creates each entry in place, which the atomic members require since they cannot be
// copied. The map has no lock: the marks only look entries up, so its shape must not change while
// workers run.
void DownloadGlobalData::resetJobActivity(uint32_t threadCount) {
  jobActivity_.clear();
  for (uint32_t i = 0; i < threadCount; ++i) jobActivity_[i];
}

void DownloadGlobalData::markJobStarted(uint32_t index) {
  auto it = jobActivity_.find(index);
  if (it == jobActivity_.end()) return;
  it->second.startTime = Now();
  it->second.lastActivityTime = 0;
  // Set last, so a reader that sees the job active also sees its new start time and the cleared
  // activity time.
  it->second.active = 1;
}

void DownloadGlobalData::markJobActivity(uint32_t index) {
  auto it = jobActivity_.find(index);
  if (it != jobActivity_.end()) it->second.lastActivityTime = Now();
}

void DownloadGlobalData::markJobEnded(uint32_t index) {
  auto it = jobActivity_.find(index);
  if (it == jobActivity_.end()) return;
  it->second.endTime = Now();
  it->second.active = 0;
}

void DownloadGlobalData::addSerializedBytes(uint32_t index, uint64_t n) {
  auto it = jobActivity_.find(index);
  if (it != jobActivity_.end()) it->second.bytesSerialized.fetch_add(n);
  // A requested single stream keeps its intermittent error count, so progress there does not win
  // it further retries.
  if (singleStreamRequested) return;
  // Progress proves the connection works.
  MutexLockGuard guard(dataLock_);
  errorHandler.resetIntermittentErrors();
}

// The two values are loaded one after the other, so a change between them can pair an older byte
// count with a newer state.
void DownloadGlobalData::getStatus(FETDownloadStatus& out) const {
  out.bytesDownloaded = statusBytes_.load();
  out.reserved = 0;
  out.state = statusState_.load();
}

// The default is 4 GiB. A setting of zero or less gives 0, with which only an empty output passes.
uint64_t DownloadGlobalData::gunzipLimit() {
  int64_t v = platform::Settings::Get().Int("download.gunzip_limit_bytes", int64_t{1} << 32);
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

void DownloadGlobalData::cleanUp() {
  const std::string& folder = preferences_.folder;
  int err = 0;
  // The engine's own files only; anything else in the folder stays.
  wux::Trace("cleaning the output file");
  // A file that was there before this download is left alone, since the flag is set only for one
  // the download made.
  if (fileCreated) {
    std::string temp = preferences_.tempFilePath();
    if (!deleteFile(temp.c_str(), err)) wux::Error("failed to delete the output file - %s", temp.c_str());
  }
  std::string kord = preferences_.tempFilePath() + ".kord";
  if (!resumeFile.deleteKORDFile() || !deleteFile(kord.c_str(), err)) {
    wux::Warn("[WARN] failed to delete the kord file");
  }
  if (folderCreated && !folder.empty()) {
    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // rmdir removes only an empty folder, so one that holds foreign files survives and is logged.
    // A folder that is already gone counts as done.
    if (rmdir(dir.c_str()) != 0 && errno != ENOENT) {
      wux::Error("failed to clean up the created output directory - %s", dir.c_str());
    }
  }
}

bool DownloadGlobalData::renameToTarget(const std::string& newName) {
  const std::string& folder = preferences_.folder;
  // The names are appended directly, so the folder has to bring its own trailing slash. A
  // completed download already bears its target name; in other states the data is still under the
  // temporary one.
  std::string source = folder + (statusState() == FET_STATE_COMPLETE ? preferences_.targetFileName
                                                                      : preferences_.tempFileName);
  std::string destination = folder + (newName.empty() ? preferences_.targetFileName : newName);
  if (doesFileExist(destination.c_str()) || doesDirectoryExist(destination.c_str())) {
    setLastError(ERROR_RENAME_FAILED,
                 "Failed to rename the file as there is already another file with that name present",
                 0, 1);
    lastError.errorAction = ACTION_USER_RETRYABLE;
    return false;
  }
  int err = 0;
  if (renameFile(destination.c_str(), source.c_str(), err)) return true;
  // A destination that appeared meanwhile is never replaced.
  if (err != EEXIST && FileUtils::RenameDirectory(source, destination, EngineLogger::getInstance())) {
    return true;
  }
  wux::Error("Failed to rename file %s to %s with error code %lu.", source.c_str(),
             destination.c_str(), static_cast<unsigned long>(err));
  // Mapping starts from a copy of the current error, so fields the mapper does not set keep their
  // values.
  FETErrorInfo info = lastError;
  DownloadErrorHandler::mapFileSystemError(static_cast<uint32_t>(err), info, destination);
  lastError = info;
  return false;
}

bool DownloadGlobalData::unzipToTarget(const std::string& newName) {
  const std::string& folder = preferences_.folder;
  std::string source = folder + (statusState() == FET_STATE_COMPLETE ? preferences_.targetFileName
                                                                      : preferences_.tempFileName);
  std::string destination = folder + (newName.empty() ? preferences_.targetFileName : newName);
  int err = 0;
  if (doesFileExist(destination.c_str()) || doesDirectoryExist(destination.c_str())) {
    setLastError(ERROR_RENAME_FAILED,
                 "Failed to unzip the file as there is already another file with that name present",
                 0, 1);
    lastError.errorAction = ACTION_USER_RETRYABLE;
    // The compressed source is given up even when the name is taken, as it is after both a
    // successful and a failed unzip, so a retry needs the data again.
    deleteFile(source.c_str(), err);
    return false;
  }
  bool ok = GunzipFile(source, destination, gunzipLimit());
  if (ok) {
    wux::Info("successfully unzipped the gzip response");
  } else {
    wux::Error("Failed in Unzipping the gzipped http response");
  }
  deleteFile(source.c_str(), err);
  return ok;
}

// The caller holds the writes lock. A new entry gets a generation from a counter shared by all
// segments, so a chunk stamped before an entry was erased cannot match the one created later.
DownloadGlobalData::SegmentWrites& DownloadGlobalData::WritesLocked(uint32_t index) {
  auto it = writes_.find(index);
  if (it != writes_.end()) return it->second;
  SegmentWrites& w = writes_[index];
  w.generation = nextGeneration_++;
  return w;
}

void DownloadGlobalData::ResetWritesLocked(uint32_t index) {
  SegmentWrites& w = writes_[index];
  // Clears the base, the chunks past a gap and the queue count together; the new generation then
  // turns the chunks still queued into stale ones.
  w = SegmentWrites{};
  w.generation = nextGeneration_++;
}

// Writes one chunk and reports what that means for its segment. The writes lock is held
// throughout, so a restart cannot slip in between the generation check, the write and the resume
// record. Chunks may arrive in any order, and whichever is written last settles the outcome, even
// if it is not the final part of the segment.
DownloadGlobalData::ChunkWrite::Outcome DownloadGlobalData::writeChunk(
    Segment* segment, uint64_t generation, uint32_t bufferOffset, uint32_t length,
    uint64_t fileOffset, DownloadError& error) {
  MutexLockGuard guard(writesLock_);
  auto it = writes_.find(segment->index);
  // A chunk of a fetch that was rejected since: its bytes are no good.
  if (it == writes_.end() || it->second.generation != generation) return ChunkWrite::kStale;
  // An empty chunk skips the write but still goes through the bookkeeping, so it can be the one
  // that completes the segment.
  if (length && !outputFile_.writeAt(fileOffset, segment->buffer + bufferOffset, length)) {
    outputFile_.getLastError(error);
    return ChunkWrite::kFailed;
  }
  SegmentWrites& w = it->second;
  if (w.queued) --w.queued;
  uint32_t end = bufferOffset + length;
  // A chunk that touches or overlaps the written start extends it; one past a gap is set aside. If
  // 100 to 200 comes first, the base stays 0 and 100 -> 200 is kept; when 0 to 100 follows, the
  // base becomes 100 and the loop below takes it to 200.
  if (bufferOffset <= w.base) {
    w.base = std::max(w.base, end);
  } else {
    uint32_t& e = w.written[bufferOffset];
    // Two chunks from the same offset keep the longer reach.
    e = std::max(e, end);
  }
  while (!w.written.empty() && w.written.begin()->first <= w.base) {
    w.base = std::max(w.base, w.written.begin()->second);
    w.written.erase(w.written.begin());
  }
  // Recorded only after the write succeeded, and only up to the first gap, so a later run does not
  // skip bytes that were never written.
  if (ResumeRecords()) resumeFile.writeSegmentRecord(segment->index, w.base);
  // No verdict is possible while the final chunk has yet to be queued or others are still waiting.
  if (!w.lastQueued || w.queued) return ChunkWrite::kWritten;
  // Nothing is left to arrive, so a base short of the segment's size means a hole that no queued
  // chunk will fill.
  if (w.base < segment->size) {
    wux::Error("segment (%d) ends with unwritten bytes from %u", static_cast<int>(segment->index),
               w.base);
    return ChunkWrite::kIncomplete;
  }
  return ChunkWrite::kSegmentComplete;
}

// The reset and the record change under one lock, so no chunk of the old fetch can raise the
// record again after it went back to 0.
void DownloadGlobalData::restartSegmentWrites(uint32_t index) {
  MutexLockGuard guard(writesLock_);
  ResetWritesLocked(index);
  if (ResumeRecords()) resumeFile.writeSegmentRecord(index, 0);
}

void DownloadGlobalData::forgetSegmentWrites(uint32_t index) {
  MutexLockGuard guard(writesLock_);
  // A chunk that still turns up for this segment finds no entry and is dropped as stale.
  writes_.erase(index);
}
