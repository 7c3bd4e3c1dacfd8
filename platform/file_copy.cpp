/*
 * Copies one item and, for a folder, what is below it, working with open folder descriptors and
 * single names instead of whole paths. CopyTree splits both paths, opens the two parent folders
 * and hands them to CopyAt, which treats links, plain files and folders apart and calls itself for
 * a folder's entries. A false result leaves the reason in errno, so cleanup saves errno before it
 * closes anything.
 */
#include "platform/file_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/safe_fs.h"
#include "platform/fd_io.h"

namespace platform {
namespace {

// Read, write and execute bits only: a mode of 04755 is copied as 0755.
constexpr mode_t kKeptBits = 0777;

// Keeps errno across the cleanup of a failed step.
bool Fail(int fd1 = -1, int fd2 = -1) {
  int e = errno;
  if (fd1 >= 0) close(fd1);
  if (fd2 >= 0) close(fd2);
  errno = e;
  return false;
}

bool CopyBytes(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!WriteFully(out, buf, static_cast<size_t>(n))) return false;
  }
}

// With merge, an existing non-folder in the way is removed first.
bool ClearForReplace(int dstDir, const char* name, bool merge) {
  if (!merge) return true;
  struct stat st;
  // A failed look at the target is left for the create that follows to report.
  if (fstatat(dstDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return unlinkat(dstDir, name, 0) == 0;
}

bool CopyAt(int srcDir, const char* srcName, int dstDir, const char* dstName, bool merge) {
  struct stat st;
  if (fstatat(srcDir, srcName, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    // Room for one byte more than the reported length, plus one for the closing zero, which
    // readlinkat() does not write.
    std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
    ssize_t n = readlinkat(srcDir, srcName, target.data(), target.size() - 1);
    if (n < 0) return false;
    target[static_cast<size_t>(n)] = '\0';
    if (!ClearForReplace(dstDir, dstName, merge)) return false;
    return symlinkat(target.data(), dstDir, dstName) == 0;
  }
  if (S_ISREG(st.st_mode)) {
    int in = openat(srcDir, srcName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    // The source is already open when the target is removed, so an unreadable source does not cost
    // the existing file.
    if (!ClearForReplace(dstDir, dstName, merge)) return Fail(in);
    // The copy is private until its bytes are in. fchmod() then sets the mode, which unlike a mode
    // given to openat() the umask does not narrow.
    int out = openat(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return Fail(in);
    if (!CopyBytes(in, out) || fchmod(out, st.st_mode & kKeptBits) != 0) return Fail(in, out);
    close(in);
    return close(out) == 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTSUP;
    return false;
  }
  // A new folder starts at 0700 so that it can be filled even when its source has mode 0555; the
  // source's mode is set at the end.
  bool made = mkdirat(dstDir, dstName, 0700) == 0;
  if (!made && !(merge && errno == EEXIST)) return false;
  // With merge, a link or file found here in place of a folder fails the open and ends the copy.
  int out = openat(dstDir, dstName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) return false;
  int in = openat(srcDir, srcName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Fail(out);
  DIR* d = fdopendir(in);
  if (!d) return Fail(in, out);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  for (const auto& n : names) {
    if (!CopyAt(dirfd(d), n.c_str(), out, n.c_str(), merge)) {
      int e = errno;
      closedir(d);
      close(out);
      errno = e;
      return false;
    }
  }
  closedir(d);
  if (fchmod(out, st.st_mode & kKeptBits) != 0) return Fail(out);
  return close(out) == 0;
}

// Trailing slashes are dropped: "a/b/" gives "a" and "b", and "b" gives "." and "b". For "/" and
// for an empty path the name is empty, which CopyTree refuses.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash == std::string::npos) {
    *folder = ".";
    name->assign(path, 0, end);
  } else {
    folder->assign(slash == 0 ? std::string("/") : std::string(path, 0, slash));
    name->assign(path, slash + 1, end - slash - 1);
  }
}

}  // namespace

bool CopyTree(const std::string& source, const std::string& target, bool merge) {
  std::string srcFolder, srcName, dstFolder, dstName;
  SplitPath(source, &srcFolder, &srcName);
  SplitPath(target, &dstFolder, &dstName);
  if (srcName.empty() || dstName.empty() || dstName == "." || dstName == "..") {
    errno = EINVAL;
    return false;
  }
  int srcDir = open(srcFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (srcDir < 0) return false;
  // SplitPath never gives an empty folder, so the first character can be read.
  int dstDir = (geteuid() == 0 && dstFolder[0] == '/')
                   ? OpenFolderNoFollow(dstFolder)
                   : open(dstFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dstDir < 0) return Fail(srcDir);
  bool ok = CopyAt(srcDir, srcName.c_str(), dstDir, dstName.c_str(), merge);
  int e = errno;
  close(srcDir);
  close(dstDir);
  errno = e;
  return ok;
}

}  // namespace platform
