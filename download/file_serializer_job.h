// Writes one chunk of a segment's buffer at its offset in the temporary
// file, records the progress in the resume file and, once every chunk of the
// segment is written, lets the client check it (event 3) and accepts it.
#pragma once

#include <cstdint>

#include "download/download_error.h"
#include "download/job_pool.h"
#include "download/segment.h"

class DownloadGlobalData;

class FileSerializerJob : public BaseJob {
 public:
  bool initialize(DownloadGlobalData* data, Segment* segment, uint64_t fileOffset, uint32_t length,
                  uint32_t bufferOffset, uint8_t lastChunk);
  uint32_t execute(uint32_t workerIndex) override;
  bool terminate() override { return true; }
  bool reset() override { return true; }

  const DownloadError& error() const { return error_; }
  // The fetch of the segment this chunk belongs to (set by the factory).
  uint64_t generation = 0;

 private:
  void Accept();
  void FetchAgain(bool validationFailed);

  DownloadGlobalData* data_ = nullptr;
  Segment* segment_ = nullptr;
  uint8_t initialized_ = 0;
  uint32_t bufferOffset_ = 0;
  uint32_t length_ = 0;
  uint64_t fileOffset_ = 0;
  uint8_t lastChunk_ = 1;
  DownloadError error_;
};
