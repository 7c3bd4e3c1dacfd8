// Byte ranges of a download and the pool that holds them by index.
#pragma once

#include <cstdint>

#include "download/mutex_lock.h"

struct Segment {
  uint32_t size = 0;  // 0: the whole file in single-stream mode
  uint32_t index = 0;
  uint8_t* buffer = nullptr;
  uint64_t start = 0;          // absolute byte of the file
  uint64_t end = 0;            // start + size - 1; 0 when size is 0
  uint64_t bytesRestored = 0;  // already on disk from an earlier run

  Segment() = default;
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  void set(uint64_t start, uint32_t size, uint32_t index);
  // size 0: the segment's size. An existing buffer stays.
  bool allocateBuffer(uint32_t size = 0);
  void resetCounters() { bytesRestored = 0; }
  void release();
};

class SegmentPool {
 public:
  SegmentPool();
  ~SegmentPool();
  SegmentPool(const SegmentPool&) = delete;
  SegmentPool& operator=(const SegmentPool&) = delete;

  bool reset(uint32_t count);
  // A fresh segment in the slot (an old one there is deleted).
  bool createAndGetSegmentFromPool(uint32_t index, Segment** out);
  // The same, doubling the capacity first when the index is beyond it.
  bool createNextSegmentInPool(uint32_t index, Segment** out);
  bool freeSegmentInPool(uint32_t index);
  Segment* getSegment(uint32_t index);  // null when empty or out of bound
  void clear();
  uint32_t capacity();

 private:
  bool CreateLocked(uint32_t index, Segment** out);
  void FreeAllLocked();

  uint32_t capacity_ = 0;
  Segment** slots_ = nullptr;
  MutexLock lock_;
};
