// What the manager, the planning, the jobs and the workers of one download
// share: queues, preferences, callbacks, files, errors, status, segments and
// the activity of each download thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "download/download_error.h"
#include "download/download_file.h"
#include "download/download_preferences.h"
#include "download/fet.h"
#include "download/http_communicator.h"
#include "download/job_pool.h"
#include "download/kord_file_manager.h"
#include "download/mutex_lock.h"
#include "download/segment.h"

// One download thread's activity; times are time() seconds, 0 = none. The
// job on that thread writes it, the monitor reads it.
struct JobActivity {
  std::atomic<uint32_t> startTime{0};
  std::atomic<uint32_t> lastActivityTime{0};
  std::atomic<uint32_t> endTime{0};
  std::atomic<uint8_t> active{0};
  std::atomic<uint64_t> bytesSerialized{0};
};

class DownloadGlobalData {
 public:
  DownloadGlobalData();
  ~DownloadGlobalData();
  DownloadGlobalData(const DownloadGlobalData&) = delete;
  DownloadGlobalData& operator=(const DownloadGlobalData&) = delete;

  bool init(const FETInputStruct& input);
  // Closes the output file, deletes every queued job, frees the segments.
  bool close();
  bool isInitialized() const { return initialized_.load(); }

  // Preparation at each start (download_preparation.cpp): the size probe,
  // the requested part, the resume check, the files of a fresh download and
  // the output file. The probe does nothing once the size is known.
  bool initializeFileDownload();
  bool retrieveRemoteFileSize();
  bool validateFilePart();

  DownloadPreferences& preferences() { return preferences_; }
  JobPoolContainer& jobQueues() { return jobQueues_; }
  DownloadFile& outputFile() { return outputFile_; }
  void applyPreferences(const FETPrefStruct& p) { preferences_.apply(p); }
  bool renewProxyManager() { return session.renewProxyManager(); }

  // Callbacks.
  bool addFETIntercept(int32_t event, IFetIntercept* intercept);
  int notifyIntercepts(int32_t event, void* data, int size);

  // Job factories.
  bool createAndAddSerializationJob(Segment* segment, uint32_t jobId, uint32_t bufferOffset,
                                    uint32_t length, uint64_t fileOffset, uint8_t lastChunk);
  bool createAndAddDownloadingJob(Segment* segment, uint32_t jobId, uint32_t initialBytes,
                                  uint8_t atFront);

  // Errors waiting for the monitor, by kind.
  void pushError(const DownloadError& e);
  // Takes the records of the lowest kind queued; 7 when none.
  int32_t takeErrors(FETErrorInfo& out, int32_t& kind);
  void eraseErrors(int32_t kind);
  // A copy of what waits, lowest kind first.
  std::vector<DownloadError> queuedErrors();
  void setLastError(int32_t type, const std::string& message, int32_t extendedCode,
                    uint8_t retryable);
  // The handler's classification under the data lock.
  ErrorAction classifyError(const DownloadError& e, FETErrorInfo& out);
  void resetErrorCounts();

  // Job activity. The table gets its entries before the workers start;
  // the marks do nothing for an index without one.
  void resetJobActivity(uint32_t threadCount);
  const std::map<uint32_t, JobActivity>& jobActivity() const { return jobActivity_; }
  void markJobStarted(uint32_t index);
  void markJobActivity(uint32_t index);
  void markJobEnded(uint32_t index);
  void addSerializedBytes(uint32_t index, uint64_t n);

  // Status block: bytes the serializer wrote and no callback rejected.
  void getStatus(FETDownloadStatus& out) const;
  uint64_t statusBytes() const { return statusBytes_.load(); }
  void setStatusBytes(uint64_t n) { statusBytes_.store(n); }
  void addStatusBytes(uint64_t n) { statusBytes_.fetch_add(n); }
  uint32_t statusState() const { return statusState_.load(); }
  void setStatusState(uint32_t s) { statusState_.store(s); }
  // Single stream restarts from the first byte.
  void resetSingleStreamBytes() {
    if (preferences_.singleStream) statusBytes_.store(0);
  }

  // Segments not yet written and accepted; the download is finished at 0.
  uint32_t outstandingSegments() const { return outstanding_.load(); }
  void setOutstandingSegments(uint32_t n) { outstanding_.store(n); }
  void addOutstandingSegments(int32_t delta) { outstanding_.fetch_add(static_cast<uint32_t>(delta)); }

  uint64_t bytesReceived() const { return bytesReceived_.load(); }
  void addBytesReceived(uint64_t n) { bytesReceived_.fetch_add(n); }

  // Files.
  void cleanUp();
  bool renameToTarget(const std::string& newName);
  bool unzipToTarget(const std::string& newName);
  // Largest output of a gzip answer ("download.gunzip_limit_bytes").
  static uint64_t gunzipLimit();

  // The serializer's bookkeeping of a segment's chunks: the resume record
  // covers only the unbroken written start, and a segment is accepted only
  // when every chunk of it is written.
  struct ChunkWrite {
    enum Outcome { kStale, kFailed, kWritten, kSegmentComplete, kIncomplete };
  };
  ChunkWrite::Outcome writeChunk(Segment* segment, uint64_t generation, uint32_t bufferOffset,
                                 uint32_t length, uint64_t fileOffset, DownloadError& error);
  // The segment is fetched again from its first byte: chunks queued so far
  // are dropped and its resume record goes back to 0.
  void restartSegmentWrites(uint32_t index);
  // The segment is accepted; its bookkeeping goes.
  void forgetSegmentWrites(uint32_t index);
  // A whole-file transfer's pieces never reuse a slot a queued piece holds.
  uint32_t nextPieceIndex() { return nextPiece_.fetch_add(1); }

  // Shared state that the preparation, the monitor and the jobs read and set.
  HttpSession session;
  DownloadErrorHandler errorHandler;  // counts guarded by the data lock
  FETErrorInfo lastError;
  KORDFileManager resumeFile;
  SegmentPool segments;
  uint8_t folderCreated = 0;
  uint8_t fileCreated = 0;
  uint8_t sizeKnown = 0;
  uint64_t remoteSize = 0;
  uint64_t downloadStart = 0;
  uint64_t bytesToDownload = 0;
  uint8_t singleStreamRequested = 0;
  std::map<std::string, std::string> responseHeaders;

 private:
  struct SegmentWrites {
    uint64_t generation = 0;
    uint32_t base = 0;                     // written without a gap from the segment's start
    std::map<uint32_t, uint32_t> written;  // chunks past a gap: offset -> end
    uint32_t queued = 0;                   // chunks queued, not yet written
    bool lastQueued = false;
  };
  SegmentWrites& WritesLocked(uint32_t index);
  void ResetWritesLocked(uint32_t index);
  bool ResumeRecords() const { return preferences_.resume && !preferences_.singleStream; }

  JobPoolContainer jobQueues_;
  DownloadPreferences preferences_;
  std::map<int32_t, std::list<IFetIntercept*>> intercepts_;
  DownloadFile outputFile_;
  std::atomic<bool> initialized_{false};
  std::atomic<uint64_t> statusBytes_{0};
  std::atomic<uint32_t> statusState_{FET_STATE_IDLE};
  std::map<int32_t, std::list<DownloadError>> errors_;
  MutexLock dataLock_;
  MutexLock registryLock_;
  std::atomic<uint32_t> outstanding_{0};
  std::map<uint32_t, JobActivity> jobActivity_;
  std::atomic<uint64_t> bytesReceived_{0};

  MutexLock writesLock_;  // also keeps a chunk's write and its record together
  std::map<uint32_t, SegmentWrites> writes_;
  uint64_t nextGeneration_ = 1;
  std::atomic<uint32_t> nextPiece_{1};
};
