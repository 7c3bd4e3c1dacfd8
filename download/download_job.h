// Fetches one segment with a ranged GET, or in single-stream mode the whole
// file with one GET, and hands what arrives to the serializer in chunks.
#pragma once

#include <atomic>
#include <cstdint>

#include "download/download_error.h"
#include "download/http_communicator.h"
#include "download/job_pool.h"
#include "download/segment.h"

class DownloadGlobalData;

class DownloadJob : public BaseJob {
 public:
  // Data goes to the serializer in chunks of at least this much.
  static constexpr uint32_t kChunkSize = 262144;

  DownloadJob();
  ~DownloadJob() override;

  bool initialize(DownloadGlobalData* data, Segment* segment, uint32_t bytesHeld);
  uint32_t execute(uint32_t workerIndex) override;
  bool terminate() override;
  bool reset() override;

  // Event 2; a rejection queues kind 18 and resets the segment's counters.
  bool validateSegment(Segment* segment);

  uint32_t bytesHeld() const { return bytesHeld_; }
  Segment* segment() const { return segment_; }

  // Seconds without data after which a single-stream transfer gives up
  // ("download.single_stream_silence_s", 60 by default).
  static int64_t singleStreamSilenceSeconds();

 private:
  bool downloadAllPendingBytesForOneSegment(bool& complete);
  bool downloadAllPendingBytesForWholeFile(bool& complete);
  // The ranged answer must be the range asked for; false queues kind 14.
  bool CheckRangeAnswer(uint64_t from, uint64_t to);
  bool NewPiece(uint32_t piece, uint64_t start, uint32_t size);
  void QueueCommunicatorError();
  void QueueError(int32_t kind, int32_t code, const char* message);
  // Hands the pending bytes to the serializer; the file offset of the buffer's start.
  bool QueueChunk(uint64_t fileOffset, uint8_t last);
  void StopCommunicator() { communicator_.stopDownload(); }

  std::atomic<uint8_t> terminated_{0};
  uint32_t workerIndex_ = 0;
  DownloadGlobalData* data_ = nullptr;
  Segment* segment_ = nullptr;
  uint32_t bytesHeld_ = 0;
  FETHTTPCommunicator::HttpCommunicator communicator_;
  uint32_t pendingChunk_ = 0;
  uint32_t serializedOffset_ = 0;
  DownloadError lastError_;  // what this run queued last
  bool wholeFile_ = false;
  bool usedPlannedSlot_ = false;
};
