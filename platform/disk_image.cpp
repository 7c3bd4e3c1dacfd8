/*
 * Builds and reads the fixed trailer that ends a disk image, its numbers stored big-endian by
 * PutBE and read back by GetBE. Reading starts from the end of the signed content, so a signature
 * block behind the trailer is skipped, and the caller's layout is written only once both ranges
 * have passed Inside.
 */
#include "platform/disk_image.h"

#include <unistd.h>

#include <cstring>

#include "platform/signed_file.h"

namespace platform {
namespace {

void PutBE(std::string* out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    (*out)[at + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
  }
}

uint64_t GetBE(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Subtracts rather than adds, so a huge offset plus length cannot wrap around and pass. With size
// 1345, offset 1000 and length 346 it fails, as 346 is over 345.
bool Inside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

std::string MakeDiskImageTrailer(uint64_t payloadLength, uint64_t plistLength) {
  std::string t(kDiskImageTrailerSize, '\0');
  memcpy(&t[0], "koly", 4);
  PutBE(&t, 4, 4, 4);
  PutBE(&t, 8, kDiskImageTrailerSize, 4);
  PutBE(&t, 24, 0, 8);
  PutBE(&t, 32, payloadLength, 8);
  PutBE(&t, 216, payloadLength, 8);
  PutBE(&t, 224, plistLength, 8);
  return t;
}

bool ReadDiskImageLayout(int fd, DiskImageLayout* layout) {
  int64_t content = SignedContentLength(fd);
  if (content < static_cast<int64_t>(kDiskImageTrailerSize)) return false;
  unsigned char t[kDiskImageTrailerSize];
  off_t at = static_cast<off_t>(content - static_cast<int64_t>(kDiskImageTrailerSize));
  if (pread(fd, t, sizeof t, at) != static_cast<ssize_t>(sizeof t)) return false;
  if (memcmp(t, "koly", 4) != 0) return false;
  DiskImageLayout l;
  l.payloadOffset = GetBE(t + 24, 8);
  l.payloadLength = GetBE(t + 32, 8);
  l.plistOffset = GetBE(t + 216, 8);
  l.plistLength = GetBE(t + 224, 8);
  uint64_t body = static_cast<uint64_t>(at);
  if (!Inside(l.payloadOffset, l.payloadLength, body) || !Inside(l.plistOffset, l.plistLength, body)) {
    return false;
  }
  *layout = l;
  return true;
}

}  // namespace platform
