// The volume table: the volumes of the emulated machine and their flags.
//
// Volumes, in this order: the boot volume (the root, named by the setting
// "system_volume_name"), each folder directly in <root>/Volumes in name
// order, then every other mount point the image tool recorded. An attached
// image's flags come from the image tool's record (removable and read-only)
// and it is never case-sensitive; every other volume takes
// "volume.<name>.removable" and "volume.<name>.case_sensitive" from the
// settings (absent: false) and is writable. A volume counts as
// case-insensitive, as the macOS default volume is, although the Linux file
// system under it is case-sensitive.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct VolumeInfo {
  std::string name;  // the boot volume's name, else the mount point's last component
  std::string path;  // the mount point (the root for the boot volume)
  bool removable = false;
  bool read_only = false;  // true only for attached images
  bool case_sensitive = false;  // never for attached images
};

std::vector<VolumeInfo> ListVolumes();

// The deepest volume that holds the path (the path itself or below it); any
// path that no other volume holds lies on the boot volume.
VolumeInfo VolumeForPath(const std::string& path);

}  // namespace platform
