/*
 * Runs one queued chunk write and acts on what writeChunk reports. Most chunks simply end the job;
 * the one that completes a segment asks the intercepts, and their answer leads to Accept, which
 * returns the segment to the pool, or to FetchAgain, which queues a new download of it.
 */
#include "download/file_serializer_job.h"

#include "download/download_global_data.h"
#include "download/engine_logger.h"

bool FileSerializerJob::initialize(DownloadGlobalData* data, Segment* segment, uint64_t fileOffset,
                                   uint32_t length, uint32_t bufferOffset, uint8_t lastChunk) {
  // A job refused here stays uninitialised, and execute then returns an error without touching
  // either pointer.
  if (!data || !segment) {
    wux::Error("DownloadJob::initialize : invalid parameters");
    initialized_ = 0;
    return false;
  }
  data_ = data;
  segment_ = segment;
  fileOffset_ = fileOffset;
  length_ = length;
  bufferOffset_ = bufferOffset;
  lastChunk_ = lastChunk;
  initialized_ = 1;
  return true;
}

uint32_t FileSerializerJob::execute(uint32_t) {
  if (!initialized_) return JOB_RESULT_ERROR;
  state = JOB_RUNNING;
  switch (data_->writeChunk(segment_, generation, bufferOffset_, length_, fileOffset_, error_)) {
    case DownloadGlobalData::ChunkWrite::kFailed:
      data_->pushError(error_);
      wux::Error("the fileS job (%d) failed to execute ", static_cast<int>(jobId));
      state = JOB_STOPPED;
      return JOB_RESULT_ERROR;
    // Not an error: the job ends as done, and neither the segment nor the byte count is touched.
    case DownloadGlobalData::ChunkWrite::kStale:
      wux::Trace("dropping a chunk of segment (%d), which is being fetched again",
                 static_cast<int>(jobId));
      break;
    case DownloadGlobalData::ChunkWrite::kWritten:
      break;
    // The intercepts have not seen this segment, so it is fetched again without reporting a
    // validation error.
    case DownloadGlobalData::ChunkWrite::kIncomplete:
      FetchAgain(false);
      break;
    case DownloadGlobalData::ChunkWrite::kSegmentComplete: {
      FETSegmentRecord record{segment_->size, segment_->index, segment_->buffer};
      // Any non-zero answer rejects the segment.
      if (data_->notifyIntercepts(FET_EVENT_SEGMENT_WRITTEN, &record, sizeof record) != 0) {
        FetchAgain(true);
      } else {
        Accept();
      }
      break;
    }
  }
  // Reached after FetchAgain too: a rejected segment is reported through pushError, not through
  // this job's result.
  state = JOB_DONE;
  return JOB_RESULT_DONE;
}

// Index and size are read before the segment goes back to the pool, after which segment_ must not
// be used. The whole size is counted here rather than per chunk, so a rejected segment adds
// nothing until a later fetch is accepted.
void FileSerializerJob::Accept() {
  uint32_t index = segment_->index;
  data_->addStatusBytes(segment_->size);
  data_->forgetSegmentWrites(index);
  data_->segments.freeSegmentInPool(index);
  segment_ = nullptr;
  data_->addOutstandingSegments(-1);
}

// The outstanding count is left alone, because the segment still has to be accepted.
void FileSerializerJob::FetchAgain(bool validationFailed) {
  uint32_t index = segment_->index;
  if (data_->preferences().singleStream) {
    // A written piece of one stream cannot be fetched alone, and a second
    // whole-file transfer would race the running one: the download ends.
    error_ = DownloadError{};
    error_.kind = kErrHttpFatal;
    error_.code = 417;
    error_.segmentIndex = index;
    error_.message = "A written part of the single stream download was rejected.";
    data_->pushError(error_);
    wux::Error("failed to validate the segment (%d)", static_cast<int>(index));
    return;
  }
  if (validationFailed) {
    error_ = DownloadError{};
    error_.kind = kErrSegmentValidation;
    error_.code = 417;
    error_.segmentIndex = index;
    data_->pushError(error_);
    wux::Error("failed to validate the segment (%d)", static_cast<int>(index));
  }
  // Its resume record goes back to 0 before the new fetch queues anything.
  data_->restartSegmentWrites(index);
  // The same segment object and index go to the new job, so it is released before that job is
  // created.
  segment_->release();
  if (!data_->createAndAddDownloadingJob(segment_, index, 0, 1)) {
    wux::Error("failed to create a new downloading job. Fatal Error");
  }
}
