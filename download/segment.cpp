/*
 * Keeps the byte ranges of a download with their buffers, and a pool that owns them in an array of
 * slots. The pool's public calls take the lock, and the Locked helpers rely on it being held
 * already. reset has to size the array before createAndGetSegmentFromPool can fill a slot, while
 * createNextSegmentInPool can also grow it from empty. Callers receive plain pointers that still
 * belong to the pool.
 */
#include "download/segment.h"

#include <cstring>
#include <new>

#include "download/engine_logger.h"

Segment::~Segment() { delete[] buffer; }

void Segment::set(uint64_t s, uint32_t n, uint32_t i) {
  start = s;
  size = n;
  index = i;
  // The end is inclusive: start 300 with size 100 gives 399.
  end = n ? s + n - 1 : 0;
}

bool Segment::allocateBuffer(uint32_t n) {
  if (buffer) return true;
  if (n == 0) n = size;
  // At least one byte is requested, so a segment of size 0 still gets a buffer that is not null.
  buffer = new (std::nothrow) uint8_t[n ? n : 1];
  if (!buffer) {
    wux::Error("failed to allocate memory for segment buffer of size - %d", static_cast<int>(n));
    return false;
  }
  return true;
}

void Segment::release() {
  bytesRestored = 0;
  delete[] buffer;
  buffer = nullptr;
}

SegmentPool::SegmentPool() { lock_.init(); }

SegmentPool::~SegmentPool() {
  clear();
  lock_.destroy();
}

void SegmentPool::FreeAllLocked() {
  for (uint32_t i = 0; i < capacity_; ++i) delete slots_[i];
  delete[] slots_;
  slots_ = nullptr;
  capacity_ = 0;
}

bool SegmentPool::reset(uint32_t count) {
  MutexLockGuard guard(lock_);
  FreeAllLocked();
  // The trailing parentheses null the slots, so deleting one that was never filled does nothing.
  slots_ = new (std::nothrow) Segment*[count ? count : 1]();
  if (!slots_) {
    wux::Warn("failed to allocate memory of size (%d) in the segment Pool", static_cast<int>(count));
    return false;
  }
  capacity_ = count;
  return true;
}

bool SegmentPool::CreateLocked(uint32_t index, Segment** out) {
  auto* segment = new (std::nothrow) Segment;
  if (!segment) return false;
  // The old segment goes only once the new one exists; a failed allocation leaves the slot as it
  // was.
  delete slots_[index];
  slots_[index] = segment;
  *out = segment;
  return true;
}

bool SegmentPool::createAndGetSegmentFromPool(uint32_t index, Segment** out) {
  MutexLockGuard guard(lock_);
  if (index >= capacity_) {
    wux::Warn("createAndGetSegmentFromPool : index (%d) out of bound (%d)", static_cast<int>(index),
              static_cast<int>(capacity_));
    return false;
  }
  if (!out) {
    wux::Warn("createAndGetSegmentFromPool: null param");
    return false;
  }
  return CreateLocked(index, out);
}

bool SegmentPool::createNextSegmentInPool(uint32_t index, Segment** out) {
  MutexLockGuard guard(lock_);
  if (index >= capacity_) {
    // Capacity doubles once per call: index 8 fits after 8 grows to 16, but index 40 fails after
    // 16 grows to 32, and the larger array stays.
    uint32_t grown = capacity_ ? capacity_ * 2 : 1;
    auto* slots = new (std::nothrow) Segment*[grown]();
    if (!slots) return false;
    for (uint32_t i = 0; i < capacity_; ++i) slots[i] = slots_[i];
    delete[] slots_;
    slots_ = slots;
    capacity_ = grown;
  }
  if (index >= capacity_) {
    wux::Warn("too big index for a basic pool");
    return false;
  }
  if (!out) {
    wux::Warn("createNextSegmentInPool: null param");
    return false;
  }
  return CreateLocked(index, out);
}

bool SegmentPool::freeSegmentInPool(uint32_t index) {
  MutexLockGuard guard(lock_);
  if (index >= capacity_) {
    wux::Warn("freeSegmentInPool : index (%d) out of bound (%d)", static_cast<int>(index),
              static_cast<int>(capacity_));
    return false;
  }
  delete slots_[index];
  slots_[index] = nullptr;
  return true;
}

// The lock covers only the lookup; the pointer is valid until its slot is replaced, freed or
// cleared.
Segment* SegmentPool::getSegment(uint32_t index) {
  MutexLockGuard guard(lock_);
  return index < capacity_ ? slots_[index] : nullptr;
}

void SegmentPool::clear() {
  MutexLockGuard guard(lock_);
  FreeAllLocked();
}

uint32_t SegmentPool::capacity() {
  MutexLockGuard guard(lock_);
  return capacity_;
}
