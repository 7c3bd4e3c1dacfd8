/*
 * Walks two trees in step and stops at the first difference. EntriesEqual compares one pair of
 * entries by type, then links by target, files by size and bytes, and folders by their sorted
 * names before it calls itself for each name. Below the top, entries are looked up relative to the
 * open descriptors of their parent folders. An entry whose status, link target or file bytes
 * cannot be read counts as different.
 */
#include "platform/tree_compare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fd_io.h"

namespace platform {
namespace {

using Fd = UniqueFd;

// readlinkat cuts a long target without an error, so a result that fills all 4096 bytes counts as
// a failure.
bool ReadLink(int dir, const char* name, std::string* out) {
  std::vector<char> buf(4096);
  ssize_t n = readlinkat(dir, name, buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) == buf.size()) return false;
  out->assign(buf.data(), static_cast<size_t>(n));
  return true;
}

// Reads up to `size` bytes, short only at the end of the file.
ssize_t ReadSome(int fd, char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buf + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Works in blocks that ReadSome fills unless the file ends, so unequal counts mean unequal
// lengths. Two counts of 0 mean both files ended together.
bool FilesEqual(int a, int b) {
  char bufA[65536], bufB[65536];
  for (;;) {
    ssize_t na = ReadSome(a, bufA, sizeof bufA);
    ssize_t nb = ReadSome(b, bufB, sizeof bufB);
    if (na < 0 || nb < 0 || na != nb) return false;
    if (na == 0) return true;
    if (memcmp(bufA, bufB, static_cast<size_t>(na)) != 0) return false;
  }
}

// The names in a folder, sorted; false when it cannot be read.
bool Names(int dir, std::vector<std::string>* out) {
  // closedir also closes the descriptor under it, so it gets a copy and the caller's stays open.
  // The copy shares its read position with the original, hence the rewind.
  int copy = dup(dir);
  if (copy < 0) return false;
  DIR* d = fdopendir(copy);
  if (d == nullptr) {
    close(copy);
    return false;
  }
  rewinddir(d);
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out->push_back(e->d_name);
  }
  closedir(d);
  std::sort(out->begin(), out->end());
  return true;
}

bool EntriesEqual(int dirA, const char* nameA, int dirB, const char* nameB) {
  struct stat sa, sb;
  if (fstatat(dirA, nameA, &sa, AT_SYMLINK_NOFOLLOW) != 0 || fstatat(dirB, nameB, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return false;
  if (S_ISLNK(sa.st_mode)) {
    std::string targetA, targetB;
    return ReadLink(dirA, nameA, &targetA) && ReadLink(dirB, nameB, &targetB) && targetA == targetB;
  }
  if (S_ISREG(sa.st_mode)) {
    if (sa.st_size != sb.st_size) return false;
    // O_NOFOLLOW refuses a link put here since the fstatat, and O_NONBLOCK keeps the open from
    // waiting if the name has become a pipe.
    Fd a(openat(dirA, nameA, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    Fd b(openat(dirB, nameB, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return a.get() >= 0 && b.get() >= 0 && FilesEqual(a.get(), b.get());
  }
  if (S_ISDIR(sa.st_mode)) {
    Fd a(openat(dirA, nameA, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd b(openat(dirB, nameB, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> namesA, namesB;
    // Equal sorted lists let one loop over namesA serve both sides.
    if (a.get() < 0 || b.get() < 0 || !Names(a.get(), &namesA) || !Names(b.get(), &namesB) || namesA != namesB) {
      return false;
    }
    for (const auto& name : namesA) {
      if (!EntriesEqual(a.get(), name.c_str(), b.get(), name.c_str())) return false;
    }
    return true;
  }
  // Devices, pipes and sockets: the type is all that is compared.
  return true;
}

}  // namespace

bool TreesEqual(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  return EntriesEqual(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str());
}

}  // namespace platform
