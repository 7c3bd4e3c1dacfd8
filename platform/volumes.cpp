/*
 * Builds the volume table from the settings, the folders in /Volumes and the image tool's record,
 * and finds the volume of a path as the longest mount point that contains it. The table is put
 * together anew on each call, and no state is kept here between calls. VolumeForPath compares the
 * text of paths alone, whereas VolumeOnMachine resolves links first and then weighs the table's
 * answer against the machine's mounts.
 */
#include "platform/volumes.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/hardware.h"
#include "platform/image_tool_state.h"
#include "platform/mount_table.h"
#include "platform/settings.h"

namespace platform {
namespace {

std::string Normal(const std::string& path) {
  // Works on the text only and does not follow links. The trailing slash has to go because paths
  // are later compared as strings; "/" itself stays.
  std::string p = std::filesystem::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string LastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

VolumeInfo Fixed(const std::string& name, const std::string& path) {
  const Settings& settings = Settings::Get();
  auto flag = [&](const char* what) { return settings.Bool("volume." + name + "." + what, false); };
  VolumeInfo v{name, path};
  v.removable = flag("removable");
  v.read_only = flag("read_only");
  v.unmountable = flag("unmountable");
  v.network = flag("network");
  v.case_sensitive = flag("case_sensitive");
  return v;
}

std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : Normal(path);
}

// The "removable" of a block device, or of the disk a partition is on.
bool BlockDeviceRemovable(unsigned major, unsigned minor) {
  if (major == 0) return false;
  const std::string device =
      Settings::Get().Value("sysfs_root", "/sys") + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  // A partition's folder lies inside its disk's folder. The system follows the link at
  // dev/block/8:17 before it applies "..", so the second path reaches the disk's own file.
  for (const std::string& file : {device + "/removable", device + "/../removable"}) {
    std::ifstream in(file);
    std::string value;
    if (in >> value) return value == "1";
  }
  return false;
}

VolumeInfo FromMount(const MountEntry& mount) {
  VolumeInfo v;
  v.name = mount.mountPoint == "/" ? "/" : LastComponent(mount.mountPoint);
  v.path = mount.mountPoint;
  v.removable = v.unmountable = BlockDeviceRemovable(mount.major, mount.minor);
  struct statvfs fs;
  v.read_only = statvfs(mount.mountPoint.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
  v.network = IsNetworkFileSystem(mount.fsType);
  return v;
}

bool Holds(const std::string& volume, const std::string& path) {
  if (volume == "/") return !path.empty() && path[0] == '/';
  // The character after the prefix must be a slash, so /Volumes/Stick holds /Volumes/Stick/x but
  // not /Volumes/Stickler.
  return path == volume || (path.size() > volume.size() && path.compare(0, volume.size(), volume) == 0 &&
                            path[volume.size()] == '/');
}

}  // namespace

std::vector<VolumeInfo> ListVolumes() {
  std::vector<VolumeInfo> volumes;
  std::string bootName;
  SystemVolumeName(&bootName);
  // Goes in first and without condition, since VolumeForPath takes front() as its fallback.
  volumes.push_back(Fixed(bootName, Normal(Root())));

  std::vector<AttachedImage> images;
  ReadAttachedImages(&images);
  auto fromImage = [](const AttachedImage& image, const std::string& path) {
    // The values go in by position, so the order of the fields in VolumeInfo matters here; flags
    // not given stay false.
    return VolumeInfo{LastComponent(path), path, image.removable, image.readOnly};
  };

  const std::string folder = Normal(Resolve("/Volumes"));
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      struct stat st;
      // Uses lstat so that a link to a folder is not taken for a volume.
      if (name == "." || name == ".." || lstat((folder + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        continue;
      }
      names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::vector<bool> listed(images.size(), false);
  for (const auto& name : names) {
    const std::string path = folder + "/" + name;
    VolumeInfo volume = Fixed(name, path);
    for (size_t i = 0; i < images.size(); ++i) {
      if (Normal(images[i].mountPoint) == path) {
        // Replaces the whole entry, so settings under the same name have no effect on an attached
        // image.
        volume = fromImage(images[i], path);
        listed[i] = true;
      }
    }
    volumes.push_back(volume);
  }
  for (size_t i = 0; i < images.size(); ++i) {
    if (!listed[i]) volumes.push_back(fromImage(images[i], Normal(images[i].mountPoint)));
  }
  return volumes;
}

VolumeInfo VolumeForPath(const std::string& path) {
  const std::string p = Normal(path);
  std::vector<VolumeInfo> volumes = ListVolumes();
  const VolumeInfo* best = &volumes.front();
  for (const auto& v : volumes) {
    if (Holds(v.path, p) && v.path.size() > best->path.size()) best = &v;
  }
  return *best;
}

bool TableVolumeHolding(const std::string& path, VolumeInfo* out) {
  const std::string p = Normal(path);
  bool found = false;
  for (VolumeInfo& v : ListVolumes()) {
    v.path = Resolved(v.path);
    // The found test comes first so that whatever the caller left in out is not compared.
    if (Holds(v.path, p) && (!found || v.path.size() > out->path.size())) {
      *out = v;
      found = true;
    }
  }
  return found;
}

bool VolumeOnMachine(const std::string& path, VolumeInfo* out) {
  char resolved[PATH_MAX];
  if (path.empty() || realpath(path.c_str(), resolved) == nullptr) return false;
  const std::string p = resolved;
  VolumeInfo table;
  const bool inTable = TableVolumeHolding(p, &table);
  std::vector<MountEntry> mounts;
  const MountEntry* deepest = nullptr;
  if (ReadMounts(&mounts)) {
    for (const MountEntry& m : mounts) {
      // At one place the later mount is the one seen.
      if (Holds(m.mountPoint, p) && (deepest == nullptr || m.mountPoint.size() >= deepest->mountPoint.size())) {
        deepest = &m;
      }
    }
  }
  // Both mount points contain p, so one is a prefix of the other and the longer one is the deeper.
  // On equal length the table's flags are used.
  if (inTable && (deepest == nullptr || table.path.size() >= deepest->mountPoint.size())) {
    *out = table;
    return true;
  }
  if (deepest == nullptr) return false;
  *out = FromMount(*deepest);
  return true;
}

}  // namespace platform
