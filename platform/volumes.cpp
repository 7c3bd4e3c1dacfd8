#include "platform/volumes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/hardware.h"
#include "platform/image_tool_state.h"
#include "platform/settings.h"

namespace platform {
namespace {

std::string Normal(const std::string& path) {
  std::string p = std::filesystem::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string LastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

VolumeInfo Fixed(const std::string& name, const std::string& path) {
  VolumeInfo v{name, path, false, false, false};
  v.removable = Settings::Get().Bool("volume." + name + ".removable", false);
  v.case_sensitive = Settings::Get().Bool("volume." + name + ".case_sensitive", false);
  return v;
}

bool Holds(const std::string& volume, const std::string& path) {
  if (volume == "/") return !path.empty() && path[0] == '/';
  return path == volume || (path.size() > volume.size() && path.compare(0, volume.size(), volume) == 0 &&
                            path[volume.size()] == '/');
}

}  // namespace

std::vector<VolumeInfo> ListVolumes() {
  std::vector<VolumeInfo> volumes;
  std::string bootName;
  SystemVolumeName(&bootName);
  volumes.push_back(Fixed(bootName, Normal(Root())));

  std::vector<AttachedImage> images;
  ReadAttachedImages(&images);
  auto fromImage = [](const AttachedImage& image, const std::string& path) {
    return VolumeInfo{LastComponent(path), path, image.removable, image.readOnly, false};
  };

  const std::string folder = Normal(Resolve("/Volumes"));
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      struct stat st;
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

}  // namespace platform
