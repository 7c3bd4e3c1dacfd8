#include "platform/safe_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/settings.h"

namespace platform {
namespace {

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

// Opens one component below `dir` as a folder. Follows a link only when root
// owns it.
int OpenChild(int dir, const std::string& name) {
  int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISLNK(st.st_mode) || st.st_uid != 0) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    return -1;
  }
  return openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int Walk(const std::vector<std::string>& parts, size_t count, bool create, mode_t mode,
         uid_t owner, gid_t group) {
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = parts[i];
    if (name == "..") {
      close(dir);
      errno = EINVAL;
      return -1;
    }
    if (name == ".") continue;
    int next = OpenChild(dir, name);
    if (next < 0 && errno == ENOENT && create) {
      if (mkdirat(dir, name.c_str(), mode == kUmaskMode ? 0777 : 0700) != 0 && errno != EEXIST) {
        int e = errno;
        close(dir);
        errno = e;
        return -1;
      }
      next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        if (geteuid() == 0 && owner != static_cast<uid_t>(-1)) (void)fchown(next, owner, group);
        if (mode != kUmaskMode) (void)fchmod(next, mode);
      }
    }
    int e = errno;
    close(dir);
    if (next < 0) {
      errno = e;
      return -1;
    }
    dir = next;
  }
  return dir;
}

// Removes `name` below `dir`; folders are entered only as folders, never
// through a link.
bool RemoveAt(int dir, const char* name) {
  if (unlinkat(dir, name, 0) == 0) return true;
  if (errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    close(fd);
    errno = e;
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(d)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  bool ok = true;
  int firstError = 0;
  for (const auto& n : names) {
    if (!RemoveAt(dirfd(d), n.c_str()) && ok) {
      ok = false;
      firstError = errno;
    }
  }
  closedir(d);
  if (!ok) {
    errno = firstError;
    return false;
  }
  if (unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  return false;
}

// Whether a folder or file of a checked chain may be trusted: an accepted
// owner, and nobody else can write it (a sticky folder keeps its entries
// their owners' own).
bool Trusted(int fd, const std::vector<uid_t>& owners, bool folder) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (folder && !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (!folder && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  bool ownerAccepted = std::find(owners.begin(), owners.end(), st.st_uid) != owners.end();
  bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!ownerAccepted || (othersWrite && !(folder && (st.st_mode & S_ISVTX)))) {
    errno = EPERM;
    return false;
  }
  return true;
}

// openat without following a link; a link reads as ELOOP whatever the flags.
int OpenStrict(int dir, const std::string& name, int flags) {
  int fd = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOTDIR) return fd;
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
  } else {
    errno = ENOTDIR;
  }
  return -1;
}

}  // namespace

int OpenOwnedFileNoFollow(const std::string& path, const std::vector<uid_t>& owners) {
  auto parts = Components(path);
  if (path.empty() || path[0] != '/' || parts.empty()) {
    errno = EINVAL;
    return -1;
  }
  for (const auto& name : parts) {
    if (name == "." || name == "..") {
      errno = EINVAL;
      return -1;
    }
  }
  auto rootParts = Components(Root());
  size_t start = 0;
  if (rootParts.size() < parts.size() &&
      std::equal(rootParts.begin(), rootParts.end(), parts.begin())) {
    start = rootParts.size();
  }
  int dir = Walk(parts, start, false, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  if (dir < 0) return -1;
  auto fail = [&dir](int fd) {
    int e = errno;
    if (fd >= 0) close(fd);
    if (dir >= 0) close(dir);
    errno = e;
    return -1;
  };
  if (!Trusted(dir, owners, true)) return fail(-1);
  for (size_t i = start; i + 1 < parts.size(); ++i) {
    int next = OpenStrict(dir, parts[i], O_RDONLY | O_DIRECTORY);
    if (next < 0 || !Trusted(next, owners, true)) return fail(next);
    close(dir);
    dir = next;
  }
  // Non-blocking, so that a FIFO planted at the place does not hang the open.
  int fd = OpenStrict(dir, parts.back(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 || !Trusted(fd, owners, false)) return fail(fd);
  close(dir);
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

int OpenFolderNoFollow(const std::string& path) {
  auto parts = Components(path);
  return Walk(parts, parts.size(), false, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
}

bool MakeFoldersNoFollow(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  auto parts = Components(path);
  int fd = Walk(parts, parts.size(), true, mode, owner, group);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int OpenFileNoFollow(const std::string& path, int flags, mode_t mode, uid_t owner, gid_t group,
                     bool* created) {
  if (created) *created = false;
  auto parts = Components(path);
  if (parts.empty() || parts.back() == "." || parts.back() == "..") {
    errno = EINVAL;
    return -1;
  }
  int dir = Walk(parts, parts.size() - 1, false, 0, owner, group);
  if (dir < 0) return -1;
  const char* name = parts.back().c_str();
  int base = flags & ~(O_CREAT | O_EXCL);
  int fd = openat(dir, name, base | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && (flags & O_CREAT)) {
    fd = openat(dir, name, base | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (created) *created = true;
      if (geteuid() == 0 && owner != static_cast<uid_t>(-1)) (void)fchown(fd, owner, group);
      (void)fchmod(fd, mode);
    }
  }
  int e = errno;
  close(dir);
  if (fd < 0) {
    errno = e;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool RemoveTreeNoFollow(const std::string& path) {
  auto parts = Components(path);
  if (parts.empty() || parts.back() == "." || parts.back() == "..") {
    errno = EINVAL;
    return false;
  }
  int dir = -1;
  if (path[0] == '/') {
    dir = Walk(parts, parts.size() - 1, false, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  } else {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (dir < 0) return errno == ENOENT;
  bool ok = RemoveAt(dir, parts.back().c_str());
  int e = errno;
  close(dir);
  errno = e;
  return ok;
}

}  // namespace platform
