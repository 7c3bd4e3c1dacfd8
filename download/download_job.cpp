/*
 * Runs one download job on a worker thread: it reads the answer to a GET into a segment's buffer
 * and passes the bytes to the serializer through DownloadGlobalData. initialize has to come before
 * execute, which picks the ranged or the whole-file path and turns its outcome into a job result.
 * Failures are queued on the shared data and kept in lastError_, from which execute tells fatal,
 * backed-off and ordinary ones apart. Other threads pause or terminate the job through state,
 * which the read loops look at between reads.
 */
#include "download/download_job.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <string>

#include "download/download_global_data.h"
#include "download/engine_logger.h"
#include "platform/settings.h"
#include "util/http_common.h"

namespace {

constexpr useconds_t kReadPauseUs = 10 * 1000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool StopOrPause(int32_t s) {
  return s == JOB_PAUSING || s == JOB_PAUSED || s == JOB_STOPPING || s == JOB_STOPPED;
}

}  // namespace

DownloadJob::DownloadJob() : communicator_(nullptr, nullptr) {}

DownloadJob::~DownloadJob() = default;

int64_t DownloadJob::singleStreamSilenceSeconds() {
  return platform::Settings::Get().Int("download.single_stream_silence_s", 60);
}

// bytesHeld is what the segment already has from an earlier run, and serializedOffset_ starts
// there too, so those bytes are not queued again. With 307200 held, a segment at 0 is asked for
// from byte 307200. The job keeps plain pointers and frees neither object. A segment end of 0
// selects the whole-file path even without the singleStream preference.
bool DownloadJob::initialize(DownloadGlobalData* data, Segment* segment, uint32_t bytesHeld) {
  if (!data || !segment) {
    wux::Error("DownloadJob::initialize : invalid parameters");
    return false;
  }
  data_ = data;
  segment_ = segment;
  bytesHeld_ = bytesHeld;
  serializedOffset_ = bytesHeld;
  pendingChunk_ = 0;
  terminated_ = 0;
  wholeFile_ = segment->end == 0 || data->preferences().singleStream;
  return true;
}

void DownloadJob::QueueError(int32_t kind, int32_t code, const char* message) {
  DownloadError e;
  e.kind = kind;
  e.code = code;
  e.message = message;
  data_->pushError(e);
  lastError_ = e;
}

// serializedOffset_ is the place in the buffer and, added to fileOffset, the place in the file:
// with fileOffset 2097152 and 262144 already queued, the next chunk goes to 2359296. The counters
// move only after the chunk is queued, so a failure leaves the pending bytes pending.
bool DownloadJob::QueueChunk(uint64_t fileOffset, uint8_t last) {
  if (!data_->createAndAddSerializationJob(segment_, segment_->index, serializedOffset_,
                                           pendingChunk_, fileOffset + serializedOffset_, last)) {
    wux::Error(last ? "failed to create the last chunk serialization job for download job(%d)"
                    : "failed to create a partial serialization job for download job(%d)",
               static_cast<int>(jobId));
    return false;
  }
  data_->addSerializedBytes(workerIndex_, pendingChunk_);
  serializedOffset_ += pendingChunk_;
  pendingChunk_ = 0;
  return true;
}

void DownloadJob::QueueCommunicatorError() {
  DownloadError e;
  communicator_.getLastError(e);
  data_->pushError(e);
  lastError_ = e;
}

// Any result other than 0 from the callbacks rejects the segment. Earlier chunks of a ranged
// segment may already be with the serializer, so its writes are restarted; a whole-file piece is
// checked before any of it is queued. The job's own counters stay as they are until reset().
bool DownloadJob::validateSegment(Segment* segment) {
  FETSegmentRecord record{segment->size, segment->index, segment->buffer};
  if (data_->notifyIntercepts(FET_EVENT_SEGMENT_RECEIVED, &record, sizeof record) == 0) return true;
  DownloadError e;
  e.kind = kErrSegmentValidation;
  e.code = 417;
  e.segmentIndex = segment->index;
  data_->pushError(e);
  lastError_ = e;
  wux::Error("download job: failed to validate the segment (%d)", static_cast<int>(segment->index));
  segment->resetCounters();
  // What was written of it is no good either.
  if (!wholeFile_) data_->restartSegmentWrites(segment->index);
  return false;
}

uint32_t DownloadJob::execute(uint32_t workerIndex) {
  state = JOB_RUNNING;
  terminated_ = 0;
  workerIndex_ = workerIndex;
  lastError_ = DownloadError{};
  if (!data_ || (!segment_ && !wholeFile_)) {
    state = JOB_ERROR;
    return JOB_RESULT_ERROR;
  }
  if (!communicator_.init(&data_->session, &data_->preferences())) QueueCommunicatorError();

  if (!wholeFile_) {
    // The offsets are unsigned: with a start of 500 and a downloadStart of 1000 the difference
    // would wrap to a huge file position.
    if (segment_->start < data_->downloadStart) {
      wux::Error(
          "segment's (start Download Address) is greater than file part download preference's "
          "(start Download Address that mean data will be written at wrong location.");
      state = JOB_ERROR;
      return JOB_RESULT_ERROR;
    }
    // end is the last byte of the segment, not one past it. For 0 to 65535 with 65536 bytes held
    // the sum is 65536, so nothing is left to fetch; with 65535 held one byte still is.
    if (segment_->start + bytesHeld_ > segment_->end) {
      wux::Trace("segment (%d)is already downloaded. marking it complete",
                 static_cast<int>(segment_->index));
      state = JOB_STOPPED;
      // Held bytes are checked like fetched ones before they are written.
      if (validateSegment(segment_) &&
          data_->createAndAddSerializationJob(segment_, segment_->index, 0, segment_->size,
                                              segment_->start - data_->downloadStart, 1)) {
        return JOB_RESULT_DONE;
      }
      if (lastError_.kind != kErrSegmentValidation) wux::Error("failed to create a serialization job");
      bytesHeld_ = 0;
      segment_->resetCounters();
      StopCommunicator();
      return JOB_RESULT_ERROR;
    }
  }

  data_->markJobStarted(workerIndex);
  // The return values are not used: both loops also return true when they were stopped halfway,
  // and only complete says that everything was handed over.
  bool complete = false;
  if (wholeFile_) {
    downloadAllPendingBytesForWholeFile(complete);
  } else {
    downloadAllPendingBytesForOneSegment(complete);
  }
  data_->markJobEnded(workerIndex);
  if (complete) {
    state = JOB_DONE;
    return JOB_RESULT_DONE;
  }
  // Read once, because another thread may change state between the comparisons. A paused ranged
  // job keeps bytesHeld_ and its segment, so the next execute goes on from there; a whole-file job
  // starts over.
  int32_t s = state;
  if (s == JOB_PAUSING || s == JOB_PAUSED) {
    wux::Trace("the download job (%d) is PAUSED", static_cast<int>(jobId));
    state = JOB_STOPPED;
    StopCommunicator();
    return JOB_RESULT_PAUSED;
  }
  if (s == JOB_STOPPING) {
    state = JOB_STOPPED;
    wux::Info("the download job (%d) is cancelled", static_cast<int>(jobId));
    StopCommunicator();
    return JOB_RESULT_REQUEUE;
  }
  state = JOB_STOPPED;
  wux::Error("the download job (%d) failed to execute. The job state is STOPPED_STATE ",
             static_cast<int>(jobId));
  if (DownloadErrorHandler::isFatalErrorKind(lastError_.kind)) {
    state = JOB_ERROR;
    wux::Error("the download job (%d) failed to execute. The job state is ERROR_STATE ",
               static_cast<int>(jobId));
  } else if (lastError_.kind == kErrBackoff) {
    state = JOB_BACKED_OFF;
    wux::Error("the download job (%d) failed to execute. The job state is PAUSED_STATE ",
               static_cast<int>(jobId));
    StopCommunicator();
    return JOB_RESULT_PAUSED;
  }
  StopCommunicator();
  return JOB_RESULT_ERROR;
}

// A server that ignores the Range header answers 200 with the file from byte 0, and those bytes
// would land at the segment's place. A missing Content-Length is accepted; one that is present is
// compared as text, so for 100-199 it must be 100.
bool DownloadJob::CheckRangeAnswer(uint64_t from, uint64_t to) {
  int32_t status = communicator_.statusCode();
  std::string range, length;
  communicator_.getResponseHeader("Content-Range", range);
  communicator_.getResponseHeader("Content-Length", length);
  uint64_t first = 0, last = 0;
  bool ok = status == 206 && TeskUtils::ParseContentRange(range, first, last) && first == from && last == to;
  // A length that disagrees with the range would run past the segment.
  if (ok && !length.empty()) ok = length == std::to_string(to - from + 1);
  if (ok) return true;
  wux::Error("the answer to the range %" PRIu64 "-%" PRIu64
             " of download job (%d) is not that range (status %d, Content-Range \"%s\")",
             from, to, static_cast<int>(jobId), static_cast<int>(status), range.c_str());
  QueueError(kErrUnparsable, status, "The server did not answer with the requested byte range.");
  return false;
}

bool DownloadJob::downloadAllPendingBytesForOneSegment(bool& complete) {
  complete = false;
  const uint64_t from = segment_->start + bytesHeld_;
  const uint64_t to = segment_->end;
  if (!communicator_.initHttpDownload(from, to)) {
    if (!terminated_) QueueCommunicatorError();
    wux::Trace("downloadAllPendingBytesForOneSegment: failed to init the http downloader for job(%d)",
               static_cast<int>(jobId));
    return false;
  }
  if (!segment_->allocateBuffer()) return false;
  // Positions in the output file count from downloadStart: a segment at 5000 in a download from
  // 1000 is written at 4000.
  const uint64_t fileBase = segment_->start - data_->downloadStart;
  uint32_t remaining = segment_->size - bytesHeld_;
  bool checked = false;
  while (!StopOrPause(state)) {
    usleep(kReadPauseUs);
    uint32_t n = 0;
    char* at = reinterpret_cast<char*>(segment_->buffer + bytesHeld_);
    // 0 means the transfer failed, 1 that more may follow, 2 that the answer has ended. n is what
    // this read brought, and remaining is the room left in the segment.
    int32_t r = communicator_.downloadRemainingData(at, n, remaining);
    // Nothing is counted before the answer proves to be the range asked for.
    if (!checked && (r == 1 || r == 2) && (n > 0 || r == 2)) {
      checked = true;
      if (!CheckRangeAnswer(from, to)) return false;
    }
    if (n > 0) {
      data_->markJobActivity(workerIndex_);
      data_->addBytesReceived(n);
    }
    if (r == 0) {
      // A read cut off by terminate() or a pause ends without an error; execute takes the result
      // from state.
      if (terminated_ || state == JOB_PAUSING) return true;
      wux::Trace("error in downloading by job (%d)", static_cast<int>(jobId));
      QueueCommunicatorError();
      return false;
    }
    if (r == 1) {
      bytesHeld_ += n;
      remaining -= n;
      pendingChunk_ += n;
      // With 250000 bytes pending, a read of 20000 sends all 270000 as one chunk, so chunks vary
      // in size.
      if (pendingChunk_ >= kChunkSize && !QueueChunk(fileBase, 0)) return false;
    } else if (r == 2) {
      bytesHeld_ += n;
      pendingChunk_ += n;
      remaining -= n;
      if (remaining > 0) {
        wux::Error("the answer for download job (%d) ended %u bytes short", static_cast<int>(jobId),
                   remaining);
        QueueError(kErrConnection, -4,
                   "The server closed the answer before the requested range was complete.");
        return false;
      }
      // The callbacks need the whole segment, so it is checked only now, after earlier chunks have
      // gone. A rejected segment never gets its last chunk queued.
      if (!validateSegment(segment_) || !QueueChunk(fileBase, 1)) return false;
      complete = true;
      return true;
    }
  }
  return true;
}

bool DownloadJob::NewPiece(uint32_t piece, uint64_t start, uint32_t size) {
  Segment* s = nullptr;
  if (!data_->segments.createNextSegmentInPool(piece, &s)) {
    wux::Trace("DownloadJob::getNewSegment : failed to create a new segment");
    return false;
  }
  s->set(start, size, piece);
  if (!s->allocateBuffer()) return false;
  segment_ = s;
  return true;
}

bool DownloadJob::downloadAllPendingBytesForWholeFile(bool& complete) {
  complete = false;
  wux::Trace("Inside downloadAllPendingBytesForWholeFile API");
  // This GET has no range and starts at byte 0, so whatever an earlier run counted is dropped.
  reset();
  if (!communicator_.initHttpDownload()) {
    QueueCommunicatorError();
    wux::Trace("failed to init the http downloader for download job(%d)", static_cast<int>(jobId));
    return false;
  }
  data_->markJobActivity(workerIndex_);
  const uint32_t pieceSize = data_->preferences().prefs.segmentSize;
  // The first run takes the planned slot 0; a later run never reuses a slot
  // that a piece still waiting for the serializer holds.
  uint32_t piece = 0;
  if (usedPlannedSlot_) piece = data_->nextPieceIndex();
  usedPlannedSlot_ = true;
  if (!NewPiece(piece, serializedOffset_, pieceSize)) return false;
  const int64_t silenceMs = singleStreamSilenceSeconds() * 1000;
  int64_t lastData = NowMs();
  uint32_t remaining = pieceSize;
  while (!StopOrPause(state)) {
    usleep(kReadPauseUs);
    uint32_t n = 0;
    char* at = reinterpret_cast<char*>(segment_->buffer + bytesHeld_);
    int32_t r = communicator_.downloadRemainingData(at, n, remaining);
    data_->markJobActivity(workerIndex_);
    if (n == 0 && NowMs() - lastData >= silenceMs) {
      wux::Error("Inside downloadAllPendingBytesForWholeFile. Single stream call timed-out.");
      QueueError(kErrTimeout, 60,
                 "Either the server is not responding or the network bandwidth is too low. Try "
                 "after some time.");
      return false;
    }
    if (n > 0) {
      lastData = NowMs();
      data_->addBytesReceived(n);
    }
    if (r == 0) {
      QueueCommunicatorError();
      wux::Trace("fatal error in downloading by job (%d)", static_cast<int>(jobId));
      return false;
    }
    if (r == 1 && n > 0) {
      pendingChunk_ += n;
      bytesHeld_ += n;
      remaining -= n;
      // Nothing is queued until the piece is full, so rejected bytes never reach the serializer.
      // For 5 MiB in 2 MiB pieces serializedOffset_ is 0, 2 and 4 MiB, the file position of each
      // piece.
      if (remaining > 0) continue;
      if (!validateSegment(segment_)) return false;
      // Counted before it is queued, so the finish never sees a partial file.
      data_->addOutstandingSegments(1);
      if (!data_->createAndAddSerializationJob(segment_, piece, 0, pendingChunk_, serializedOffset_,
                                               1)) {
        // The count is taken back, or the download would wait for a piece that nobody writes.
        data_->addOutstandingSegments(-1);
        wux::Error("failed to create a partial serialization job");
        return false;
      }
      data_->addSerializedBytes(workerIndex_, pendingChunk_);
      serializedOffset_ += pendingChunk_;
      pendingChunk_ = 0;
      bytesHeld_ = 0;
      segment_ = nullptr;  // the serializer frees it
      piece = data_->nextPieceIndex();
      if (!NewPiece(piece, serializedOffset_, pieceSize)) return false;
      remaining = pieceSize;
    } else if (r == 2) {
      bytesHeld_ += n;
      pendingChunk_ += n;
      segment_->set(segment_->start, pendingChunk_, piece);  // the last piece is shorter
      if (!validateSegment(segment_)) return false;
      data_->addOutstandingSegments(1);
      if (!data_->createAndAddSerializationJob(segment_, piece, 0, pendingChunk_, serializedOffset_,
                                               1)) {
        data_->addOutstandingSegments(-1);
        wux::Error("failed to create the last chunk serialization job");
        return false;
      }
      segment_ = nullptr;
      complete = true;
      std::string etag, encoding;
      communicator_.getResponseHeader("ETag", etag);
      communicator_.getResponseHeader("Content-Encoding", encoding);
      // Stored while the plan's own count is still outstanding, so whoever waits for the count to
      // reach 0 finds the headers. Three pieces on top of a plan of 1 make 4, and 3 once the
      // plan's count is dropped.
      data_->responseHeaders["ETag"] = etag;
      data_->responseHeaders["Content-Encoding"] = encoding;
      if (etag.empty()) wux::Trace("No ETAG header found in the single stream download.");
      if (!encoding.empty()) {
        wux::Trace("Encoding found in the single stream download response header.");
      } else {
        wux::Trace("No encoding found in the single stream download response header.");
      }
      // The plan's count for the whole file.
      data_->addOutstandingSegments(-1);
      return true;
    }
  }
  return true;
}

// Meant to be called while execute runs on another thread. terminated_ and state are set before
// the communicator is stopped, so a read that fails because of it already finds them. A job that
// has ended is only marked stopped.
bool DownloadJob::terminate() {
  int32_t s = state;
  if (s != JOB_STOPPED && s != JOB_DONE) {
    wux::Trace("forcing to terminate the download job (%d)", static_cast<int>(jobId));
    terminated_ = 1;
    state = JOB_STOPPING;
    StopCommunicator();
  } else {
    state = JOB_STOPPED;
  }
  return true;
}

// Makes the next run fetch from the start of the segment. The segment, the mode and
// usedPlannedSlot_ are kept, and state is not touched.
bool DownloadJob::reset() {
  bytesHeld_ = 0;
  pendingChunk_ = 0;
  serializedOffset_ = 0;
  if (segment_) segment_->resetCounters();
  terminated_ = 0;
  return true;
}
