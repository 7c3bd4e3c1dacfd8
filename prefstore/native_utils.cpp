/*
 * Gives the preference store its file system steps: making folders, testing and deleting files,
 * finding home folders, and walking from a path up to its parent or mount point. The existence
 * test guards both the delete and the mode change, so a folder passes through either one
 * untouched. The parent walk serves the mount point search twice: it climbs from a missing path to
 * an existing ancestor, then climbs on while the device stays the same. Nothing is remembered
 * between calls.
 */
#include "prefstore/native_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/safe_fs.h"
#include "platform/users.h"
#include "platform/volumes.h"
#include "prefstore/logger.h"

namespace lun {
namespace {
constexpr const char* kModule = "Native-Utils";
}

bool utilNativeStringToString(const char* text, std::string* out) {
  *out = text ? text : "";
  return true;
}

bool utilNativeStringToString(const std::string& text, std::string* out) {
  *out = text;
  return true;
}

bool utilCreateDirectoryPath(const std::string* path) {
  return path && utilCreateDirectoryWithOwner(path->c_str(), static_cast<uid_t>(-1),
                                              static_cast<gid_t>(-1), 0700);
}

bool utilCreateDirectoryWithOwner(const char* path, uid_t owner, gid_t group, mode_t mode) {
  if (!path || !*path) return false;
  // Owner and group count only as a pair: with uid 501 and gid -1 neither is applied, and the call
  // ends once the folders are made.
  bool withOwner = owner != static_cast<uid_t>(-1) && group != static_cast<gid_t>(-1);
  if (!platform::MakeFoldersNoFollow(path, mode, withOwner ? owner : static_cast<uid_t>(-1),
                                     withOwner ? group : static_cast<gid_t>(-1))) {
    return false;
  }
  if (!withOwner) return true;
  // An existing folder gets owner and mode too, set on its descriptor.
  int fd = platform::OpenFolderNoFollow(path);
  if (fd < 0) return false;
  // The mode is set last because changing the owner can clear the set-user-ID and set-group-ID
  // bits.
  bool ok = fchown(fd, owner, group) == 0 && fchmod(fd, mode) == 0;
  close(fd);
  return ok;
}

// stat follows links, so a link to a file counts as a file and a dangling link as missing. Any
// other stat error also reads as missing.
bool utilFileExistsAtPath(const std::string* path) {
  struct stat st;
  return path && !path->empty() && stat(path->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A null or empty path, a missing file and a folder all give true with nothing removed. For a link
// to a file, unlink takes away the link and leaves its target.
bool utilDeleteFileIfExitsAtPath(const std::string* path) {
  if (!utilFileExistsAtPath(path)) return true;
  if (unlink(path->c_str()) == 0) return true;
  Logger::getInstance()->fatal(kModule, "Error in utilDeleteFileIfExitsAtPath %s. error %s",
                               path->c_str(), strerror(errno));
  return false;
}

bool utilGetHomeFolder(std::string* out) {
  *out = platform::OwnHomeFolder();
  return true;
}

bool utilGetConsoleUserHomeFolder(std::string* out) {
  platform::UserInfo user;
  if (platform::ConsoleUser(&user)) {
    *out = platform::HomeFolder(user);
    return true;
  }
  // With nobody at the console the process's own home folder stands in, so both ways out give a
  // folder.
  return utilGetHomeFolder(out);
}

bool utilGetUserAppDataFolder(std::string* out) {
  std::string home;
  utilGetHomeFolder(&home);
  std::string folder = home + "/Library/Application Support";
  if (!platform::MakeFoldersNoFollow(folder, 0700, static_cast<uid_t>(-1),
                                     static_cast<gid_t>(-1))) {
    Logger::getInstance()->warn(kModule,
                                "Failed in finding location information  in "
                                "utilGetUserAppDataFolder error:%d",
                                errno);
    return false;
  }
  *out = folder;
  return true;
}

// Works on the text alone, without touching the disk, and leaves *path as it was when it returns
// false. Repeated slashes collapse at the cut: "/a//b" is cut at index 3 to "/a/", then trimmed to
// "/a".
bool utilGetParentFolder(std::string* path) {
  if (!path) return false;
  std::string p = *path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Nothing above "/" or an empty path.
  if (p.empty() || p == "/") return false;
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return false;
  p = slash == 0 ? "/" : p.substr(0, slash);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  *path = p;
  return true;
}

bool util_getVolumePath(const std::string* path, std::string* mountPoint) {
  auto fail = [] {
    Logger::getInstance()->error(kModule, "Error in getting ... util_getVolumePath");
    return false;
  };
  if (!path || path->empty() || (*path)[0] != '/') return fail();
  struct stat st;
  if (stat(path->c_str(), &st) != 0) {
    // A missing or overlong path can still have a usable ancestor, so these two errors climb one
    // level and try again. The path shrinks each time, and the climb ends at "/" at the latest.
    if (errno != ENOENT && errno != ENAMETOOLONG) return fail();
    std::string parent = *path;
    if (!utilGetParentFolder(&parent)) return fail();
    return util_getVolumePath(&parent, mountPoint);
  }
  char resolved[PATH_MAX];
  if (!realpath(path->c_str(), resolved)) return fail();
  // The mount point is the highest folder on the same device.
  std::string mount = resolved;
  for (;;) {
    std::string parent = mount;
    struct stat up;
    // With a disk mounted at /mnt/disk, /mnt/disk/a climbs to /mnt/disk and stops there, because
    // /mnt reports another device.
    if (!utilGetParentFolder(&parent) || stat(parent.c_str(), &up) != 0 ||
        up.st_dev != st.st_dev) {
      break;
    }
    mount = parent;
  }
  // The emulated machine's volumes (the root, its Volumes folders, attached
  // images) are folders on the device: the deeper of the two holds the path.
  platform::VolumeInfo volume;
  // Both candidates are ancestors of the same resolved path, so the longer string is the deeper
  // folder. On a tie the device's answer stays.
  if (platform::TableVolumeHolding(resolved, &volume) && volume.path.size() > mount.size()) mount = volume.path;
  *mountPoint = mount;
  return true;
}

int setFileAttributesToDefault(const std::string* path) {
  Logger* log = Logger::getInstance();
  if (!path || path->empty()) {
    log->info("LUN", "Invalid arguments to setFileAttributesToDefault");
    return -1;
  }
  if (!utilFileExistsAtPath(path)) {
    log->info("LUN", "File Path :%s does not exist", path->c_str());
    return 0;
  }
  // The store's values are the user's alone.
  int fd = open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fchmod(fd, 0600) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    if (fd >= 0) close(fd);
    log->info("LUN", "Failed to set default attributes for File :%s error:%d ", path->c_str(),
              err);
    return -1;
  }
  close(fd);
  return 0;
}

}  // namespace lun
