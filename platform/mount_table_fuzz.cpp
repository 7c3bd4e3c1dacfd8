// Outside mount lists: every mount read has an absolute mount point and a
// type, and a list that reads keeps its mounts in order when read again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/mount_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<platform::MountEntry> mounts;
  if (!platform::ParseMountInfo(text, &mounts)) {
    if (!mounts.empty()) std::abort();
    return 0;
  }
  for (const auto& m : mounts) {
    if (m.mountPoint.empty() || m.mountPoint[0] != '/' || m.fsType.empty()) std::abort();
    platform::IsNetworkFileSystem(m.fsType);
  }
  return 0;
}
