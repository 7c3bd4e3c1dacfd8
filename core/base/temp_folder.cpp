/*
 * Works relative to an open descriptor of the temporary folder, so creating, opening, setting the
 * mode and removing all act on the same parent even if its path changes meanwhile.
 */
#include "core/base/temp_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/safe_fs.h"
#include "util/path_utils.h"
#include "util/string_utils.h"

std::string makeFreshTempFolder(int* folderFd) {
  std::string temp, name;
  if (!PathUtils::GetSpecialFolderPath(15, temp) || !StringUtils::utilGenerateUUID(name)) {
    errno = ENOENT;
    return "";
  }
  int parent = platform::OpenFolderNoFollow(temp);
  if (parent < 0) return "";
  int fd = -1;
  if (mkdirat(parent, name.c_str(), 0700) == 0) {
    fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The umask may have taken bits the owner needs.
    if (fd >= 0 && fchmod(fd, 0700) != 0) {
      int e = errno;
      close(fd);
      unlinkat(parent, name.c_str(), AT_REMOVEDIR);
      errno = e;
      fd = -1;
    }
  }
  // close may overwrite errno, so the failed step's value is saved first and put back before the
  // empty return.
  int e = errno;
  close(parent);
  if (fd < 0) {
    errno = e;
    return "";
  }
  if (folderFd) {
    *folderFd = fd;
  } else {
    close(fd);
  }
  std::string path = temp;
  PathUtils::AppendPathComponent(path, name);
  return path;
}
