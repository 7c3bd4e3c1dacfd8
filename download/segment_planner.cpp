/*
 * Divides the bytes to download into equal segments plus a shorter last one, stores them in the
 * pool and hands each unfinished one to the queue callback. A fresh plan queues them with no bytes
 * held, or makes a single job of size 0 when the length is unknown or one stream is wanted. A
 * resumed plan first asks the resume file how much of each segment is on disk, then skips it,
 * reads its part back or queues it whole. Both reset the pool first, so segment pointers from an
 * earlier plan are no longer valid afterwards.
 */
#include "download/segment_planner.h"

#include "download/engine_logger.h"

namespace {

// Queues the job of a made segment; a refused job frees the segment again.
bool Queue(SegmentPool& pool, Segment* segment, uint32_t held, const QueueDownloadJob& queue) {
  // The callback only borrows the segment. After a refusal the pool deletes it, so callers must
  // not touch the pointer again.
  if (queue(segment, segment->index, held)) return true;
  pool.freeSegmentInPool(segment->index);
  return false;
}

// The two failures differ in reach: kQueueFailed lets the remaining segments be planned, while
// kFailed ends the plan at once.
enum class Restore { kComplete, kQueued, kQueueFailed, kFailed };

// One segment of a resumed plan: d bytes of it are on disk already.
Restore RestoreSegment(SegmentPool& pool, Segment* segment, uint32_t d, const SegmentPlan& plan,
                       DownloadFile& output, const QueueDownloadJob& queue,
                       uint64_t& restoredBytes) {
  if (d == segment->size) {
    wux::Trace("already downloaded bytes for segment %d is %d", static_cast<int>(segment->index),
               static_cast<int>(d));
    // Only complete segments are added here; a partial one carries its count in bytesRestored
    // instead.
    restoredBytes += d;
    pool.freeSegmentInPool(segment->index);
    return Restore::kComplete;
  }
  if (d > 0) {
    wux::Trace("partially downloaded bytes for segment %d is %d", static_cast<int>(segment->index),
               static_cast<int>(d));
    segment->bytesRestored = d;
    // Called without a size, this reserves the segment's full length and not just d bytes, leaving
    // room for the rest of the download.
    if (!segment->allocateBuffer()) return Restore::kFailed;
    // The temporary file holds only the part being downloaded.
    uint64_t offset = segment->start - plan.downloadStart;
    // With downloadStart 5000 and 2 MiB segments, segment 2 starts at 5000 + 4 MiB in the whole
    // file but is read from offset 4 MiB here.
    if (!output.readAt(offset, segment->buffer, d)) {
      wux::Error("failed to read back %u bytes of segment %u", d, segment->index);
      return Restore::kFailed;
    }
  }
  return Queue(pool, segment, d, queue) ? Restore::kQueued : Restore::kQueueFailed;
}

}  // namespace

int planFreshSegments(SegmentPool& pool, const SegmentPlan& plan, const QueueDownloadJob& queue,
                      uint32_t& outstanding) {
  outstanding = 0;
  Segment* segment = nullptr;
  if (plan.bytesToDownload == 0 || plan.singleStream || plan.segmentSize == 0) {
    // Size 0 marks the whole-file job.
    if (!pool.reset(1) || !pool.createAndGetSegmentFromPool(0, &segment)) {
      wux::Error("failed to create a new segment");
      return -2;
    }
    segment->set(0, 0, 0);
    if (!Queue(pool, segment, 0, queue)) return -2;
    wux::Trace("number of segments created %d", 1);
    outstanding = 1;
    return 0;
  }
  const uint64_t s = plan.segmentSize;
  wux::Trace("Segment Size for current session is %d", static_cast<int>(s));
  const uint64_t n = plan.bytesToDownload / s;
  const uint64_t r = plan.bytesToDownload - n * s;
  // There is one slot more than full segments, for the remainder: 5 MiB in 2 MiB pieces gives n =
  // 2, r = 1 MiB and 3 slots. With r = 0 the last slot stays null. The range check comes first
  // because the cast to 32 bits would otherwise cut off a larger count.
  if (n + 1 > UINT32_MAX || !pool.reset(static_cast<uint32_t>(n + 1))) {
    wux::Error("failed to create a new segment");
    return -2;
  }
  int result = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (!pool.createAndGetSegmentFromPool(static_cast<uint32_t>(i), &segment)) {
      wux::Error("failed to create a new segment");
      return -2;
    }
    segment->set(plan.downloadStart + i * s, static_cast<uint32_t>(s), static_cast<uint32_t>(i));
    // A refusal is remembered but does not end the loop, so the later segments still get their
    // jobs.
    if (!Queue(pool, segment, 0, queue)) result = -2;
  }
  uint64_t count = n;
  if (r) {
    if (!pool.createAndGetSegmentFromPool(static_cast<uint32_t>(n), &segment)) {
      wux::Error("failed to create the last segment");
      return -2;
    }
    segment->set(plan.downloadStart + n * s, static_cast<uint32_t>(r), static_cast<uint32_t>(n));
    if (!Queue(pool, segment, 0, queue)) result = -2;
    count = n + 1;
  }
  wux::Trace("number of segments created %d", static_cast<int>(count));
  outstanding = static_cast<uint32_t>(count);
  return result;
}

int planResumedSegments(SegmentPool& pool, const SegmentPlan& plan, KORDFileManager& kord,
                        DownloadFile& output, const QueueDownloadJob& queue,
                        uint64_t& restoredBytes, uint32_t& outstanding) {
  restoredBytes = 0;
  outstanding = 0;
  // Resuming needs segment records, which a whole-file job does not have; the check also keeps the
  // division below from dividing by zero.
  if (plan.segmentSize == 0 || plan.singleStream) return -2;
  const uint64_t s = plan.segmentSize;
  const uint64_t n = plan.bytesToDownload / s;
  const uint64_t r = plan.bytesToDownload - n * s;
  if (n + 1 > UINT32_MAX || !pool.reset(static_cast<uint32_t>(n + 1))) return -2;
  wux::Trace("num of jobs to be created is %d", static_cast<int>(n));
  int result = 0;
  uint32_t jobs = 0;
  const uint64_t count = r ? n + 1 : n;
  for (uint64_t i = 0; i < count; ++i) {
    // When r is 0 the loop stops before i reaches n, so no empty last segment is made.
    const bool last = i == n;
    const uint32_t size = static_cast<uint32_t>(last ? r : s);
    Segment* segment = nullptr;
    if (!pool.createAndGetSegmentFromPool(static_cast<uint32_t>(i), &segment)) {
      wux::Error(last ? "failed to create the last segment" : "failed to create a new segment");
      return -2;
    }
    segment->set(plan.downloadStart + i * s, size, static_cast<uint32_t>(i));
    // The record is checked against this segment's own length, so a short
    // last segment is complete only when all of it is on disk.
    uint32_t d = 0;
    if (!kord.readSegmentRecord(static_cast<uint32_t>(i), size, d)) return -2;
    switch (RestoreSegment(pool, segment, d, plan, output, queue, restoredBytes)) {
      case Restore::kComplete:
        break;
      case Restore::kQueued:
        ++jobs;
        break;
      case Restore::kQueueFailed:
        result = -2;
        break;
      case Restore::kFailed:
        return -2;
    }
  }
  wux::Trace("number of jobs created when resuming from disk  are %d", static_cast<int>(jobs));
  outstanding = jobs;
  return result;
}
