// The machine's real mounts as the kernel lists them, one line per mount
// (the file of the setting "proc_mountinfo", default /proc/self/mountinfo):
//
//   36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw
//   id parent major:minor root mount-point options [optional...] - type source super-options
//
// Paths carry a blank, a tab, a line end and a backslash as "\040", "\011",
// "\012" and "\134"; they are read back to the bytes.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct MountEntry {
  unsigned major = 0;  // 0: no block device (tmpfs, overlay, proc)
  unsigned minor = 0;
  std::string mountPoint;  // absolute
  std::string fsType;
  std::string source;
};

// The mounts of the text in its order. False, with `out` untouched, when a
// line does not have that shape or a mount point is not absolute.
bool ParseMountInfo(const std::string& text, std::vector<MountEntry>* out);
// The mounts of the running system; false when the list cannot be read.
bool ReadMounts(std::vector<MountEntry>* out);

// File-system types whose volumes lie on another machine.
bool IsNetworkFileSystem(const std::string& fsType);

}  // namespace platform
