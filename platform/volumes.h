// The volume table: the volumes of the emulated machine and their flags.
//
// Volumes, in this order: the boot volume (the root, named by the setting
// "system_volume_name"), each folder directly in <root>/Volumes in name
// order, then every other mount point the image tool recorded. An attached
// image's flags come from the image tool's record (removable and read-only)
// and the others are false; every other volume takes
// "volume.<name>.removable", ".read_only", ".unmountable", ".network" and
// ".case_sensitive" from the settings (absent: false). A volume counts as
// case-insensitive, as the macOS default volume is, although the Linux file
// system under it is case-sensitive.
//
// VolumeOnMachine adds the machine's real mounts (platform/mount_table.h):
// a mount that is no volume of the table is removable and unmountable when
// its block device says so in sysfs ("sysfs_root", /sys; a file system
// without a block device is fixed), read-only as statvfs says, on the
// network by its file-system type, and never case-sensitive.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct VolumeInfo {
  std::string name;  // the boot volume's name, else the mount point's last component
  std::string path;  // the mount point (the root for the boot volume)
  bool removable = false;
  bool read_only = false;  // an image's from its record, a fixed volume's from its setting
  bool case_sensitive = false;  // never for attached images
  bool unmountable = false;
  bool network = false;
};

std::vector<VolumeInfo> ListVolumes();

// The deepest volume that holds the path (the path itself or below it); any
// path that no other volume holds lies on the boot volume.
VolumeInfo VolumeForPath(const std::string& path);

// The deepest volume of the table that holds an absolute path as it stands,
// compared with each volume's mount point resolved (which `out` then holds);
// false when none does, as for a path outside the root.
bool TableVolumeHolding(const std::string& path, VolumeInfo* out);

// The volume that holds an existing path on the machine as it is: the path
// resolved, then the deepest of the table's volumes and the real mounts (a
// table volume wins over a mount at the same place). False when the path
// cannot be resolved or nothing holds it.
bool VolumeOnMachine(const std::string& path, VolumeInfo* out);

}  // namespace platform
