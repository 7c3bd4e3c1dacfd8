// Cutting the bytes of a download into segments and queuing one download job
// for each segment still to fetch, afresh or from the resume file.
#pragma once

#include <cstdint>
#include <functional>

#include "download/download_file.h"
#include "download/kord_file_manager.h"
#include "download/segment.h"

struct SegmentPlan {
  uint64_t downloadStart = 0;
  uint64_t bytesToDownload = 0;
  uint32_t segmentSize = 0;
  bool singleStream = false;
};

// Queues the download job of a segment with `bytesHeld` bytes already in its
// buffer; false when it could not be queued.
using QueueDownloadJob = std::function<bool(Segment* segment, uint32_t jobId, uint32_t bytesHeld)>;

// Fresh plan: 0 or -2. `outstanding` is the number of segments planned.
int planFreshSegments(SegmentPool& pool, const SegmentPlan& plan, const QueueDownloadJob& queue,
                      uint32_t& outstanding);

// Plan from the records of an open resume file: complete segments get no job,
// partial ones are read back from `output` and fetched from where they
// stopped. A malformed record, or one larger than its segment, gives -2 at
// once (the caller then starts afresh). `restoredBytes` is what the records
// report as on disk; `outstanding` the number of jobs queued.
int planResumedSegments(SegmentPool& pool, const SegmentPlan& plan, KORDFileManager& kord,
                        DownloadFile& output, const QueueDownloadJob& queue,
                        uint64_t& restoredBytes, uint32_t& outstanding);
