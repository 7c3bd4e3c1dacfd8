// Our disk-image format: a payload archive, then a property list, then a
// 512-byte trailer in the layout the installer reads (big-endian fields:
// signature "koly" at 0, version at 4, trailer size at 8, payload offset at
// 24 and length at 32, property-list offset at 216 and length at 224). A
// code-signature block may follow the trailer; readers look past it.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr size_t kDiskImageTrailerSize = 512;

struct DiskImageLayout {
  uint64_t payloadOffset = 0;
  uint64_t payloadLength = 0;
  uint64_t plistOffset = 0;
  uint64_t plistLength = 0;
};

// The trailer for a payload at 0 followed directly by the property list.
std::string MakeDiskImageTrailer(uint64_t payloadLength, uint64_t plistLength);

// Reads the trailer at the end of the file's content (before any signature
// block) and checks that every part lies inside that content.
bool ReadDiskImageLayout(int fd, DiskImageLayout* layout);

}  // namespace platform
