/*
 * Does the file work of a download: DownloadFile reads and writes one open file at given offsets,
 * and the free functions create, size, move and remove files and folders. DownloadFile guards its
 * descriptor, path and last error with one lock, so its methods can be called from several
 * threads. Failures there are kept as a DownloadError whose code comes from
 * classifyFileException(), which asks hasEnoughSpace() whether lack of room explains them. Most
 * free functions report through a bool and an err argument, which holds an errno value or one of
 * the engine's own codes.
 */
#include "download/download_file.h"

#include <fcntl.h>
#include <linux/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "download/engine_logger.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "platform/users.h"
#include "platform/fd_io.h"

namespace {

const char kWriteFailed[] = "Failed to write the segment in the file which is to be downloaded";

// Works on the open descriptor, not the path, so the file checked is the very one used afterwards.
bool OwnRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// Opens for update only a regular file that belongs to us, never through a link.
int OpenOwnFile(const char* path, int flags) {
  int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!OwnRegularFile(fd)) {
    ::close(fd);
    // Set after close(), which could change errno itself.
    errno = EPERM;
    return -1;
  }
  return fd;
}

// O_EXCL makes the call fail if anything is already at the path, so the caller removes the old
// entry first.
int CreateExclusive(const char* path) {
  return ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// An entry that is already gone counts as removed.
bool RemoveEntry(const char* path) { return unlink(path) == 0 || errno == ENOENT; }

long QuotaCtl(int fd, unsigned cmd, void* addr) {
  return syscall(SYS_quotactl_fd, fd, cmd, static_cast<unsigned>(geteuid()), addr);
}

}  // namespace

int64_t fileRetryWaitMs() { return platform::Settings::Get().Int("download.file_retry_ms", 500); }

// One unit is the configured wait, 500 ms by default, so 3 units sleep for 1500 ms.
void waitFileRetry(int64_t units) {
  std::this_thread::sleep_for(std::chrono::milliseconds(units * fileRetryWaitMs()));
}

DownloadFile::DownloadFile() { lock_.init(); }

// close() takes the lock, so the lock can only be destroyed after it.
DownloadFile::~DownloadFile() {
  close();
  lock_.destroy();
}

bool DownloadFile::open(const std::string& path) {
  // Two attempts with one wait between them, during which the lock is not held. The old descriptor
  // is closed only once the new one is open, so after a failure a file opened earlier stays in
  // use.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    int fd = OpenOwnFile(path.c_str(), O_RDWR);
    if (fd >= 0) {
      MutexLockGuard guard(lock_);
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
      path_ = path;
      return true;
    }
    if (attempt == 1) {
      wux::Error("File handle for %s couldn't be initialised. Retrying now.", path.c_str());
      waitFileRetry(1);
    }
  }
  wux::Error("Retry count: %d reached, but File handle for %s couldn't be initialised.", 2,
             path.c_str());
  MutexLockGuard guard(lock_);
  lastError_.kind = kErrFileSystem;
  lastError_.code = static_cast<int32_t>(classifyFileException(path, 0));
  lastError_.message.clear();
  return false;
}

bool DownloadFile::close() {
  MutexLockGuard guard(lock_);
  if (fd_ >= 0) ::close(fd_);
  // Marks the file as closed, so a second close() does nothing and reads and writes are refused.
  fd_ = -1;
  return true;
}

bool DownloadFile::isOpen() {
  MutexLockGuard guard(lock_);
  return fd_ >= 0;
}

// Called under the lock.
void DownloadFile::Fail(const std::string& message) {
  lastError_.kind = kErrFileSystem;
  lastError_.code = static_cast<int32_t>(classifyFileException(path_, 0));
  lastError_.message = message;
}

bool DownloadFile::writeAt(uint64_t offset, const void* bytes, uint32_t length) {
  MutexLockGuard guard(lock_);
  if (fd_ < 0) {
    wux::Warn("file handler not initialized");
    lastError_.message = kWriteFailed;
    return false;
  }
  if (!platform::PwriteFully(fd_, bytes, length, static_cast<off_t>(offset))) {
    Fail(kWriteFailed);
    return false;
  }
  return true;
}

// Fills the whole buffer even past the end of the file. With 100 bytes in the file, offset 80 and
// length 50 read 20 bytes and set 30 to zero, and the result is still true.
bool DownloadFile::readAt(uint64_t offset, void* buffer, uint32_t length) {
  MutexLockGuard guard(lock_);
  if (fd_ < 0) {
    wux::Warn("file handler not initialized");
    return false;
  }
  char* p = static_cast<char*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd_, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error text is formed before Fail() runs, whose own system calls may change errno.
      Fail(std::strerror(errno));
      return false;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  std::memset(p + done, 0, length - done);
  return true;
}

// On success the caller owns data and must release it with delete[]. The buffer has a closing zero
// byte that length does not count, and is allocated even when offset is at or past the end. On
// failure data and length are not touched.
bool DownloadFile::readToEnd(char*& data, uint64_t& length, uint64_t offset) {
  MutexLockGuard guard(lock_);
  if (fd_ < 0) {
    wux::Warn("file handler not initialized");
    return false;
  }
  std::string bytes;
  char chunk[65536];
  // Reading goes on until pread returns 0, so no file size is needed beforehand.
  uint64_t at = offset;
  for (;;) {
    ssize_t n = pread(fd_, chunk, sizeof chunk, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail(std::strerror(errno));
      return false;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  char* out = new (std::nothrow) char[bytes.size() + 1];
  if (!out) {
    Fail("out of memory");
    return false;
  }
  std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  data = out;
  length = bytes.size();
  return true;
}

void DownloadFile::getLastError(DownloadError& out) {
  MutexLockGuard guard(lock_);
  out = lastError_;
}

// Replaces what is at the path with an empty file only we can read and write; old content is lost.
// err is the errno of whichever step failed, or EINVAL for a null path.
bool createFile(const char* path, int& err) {
  int fd = -1;
  if (path && RemoveEntry(path)) fd = CreateExclusive(path);
  if (fd < 0) {
    err = path ? errno : EINVAL;
    wux::Error("Error creating local file. Error code: %d - message: %s", err, std::strerror(err));
    return false;
  }
  ::close(fd);
  return true;
}

// A reused file keeps its content and size, which the caller learns from reused. Otherwise
// createFile() removes the entry itself, so a link goes and its target stays.
bool openOrCreateOwnFile(const char* path, int& err, bool& reused) {
  if (!path) {
    err = EINVAL;
    return false;
  }
  int fd = OpenOwnFile(path, O_RDWR);
  if (fd >= 0) {
    ::close(fd);
    reused = true;
    return true;
  }
  // A link, a folder's worth of nothing, a file of someone else: not ours to reuse.
  reused = false;
  return createFile(path, err);
}

// Sets the size exactly, so a longer file is cut; added bytes read as zero. err receives a file
// code such as kFileErrorNoRoom, not an errno value.
bool extendFile(const char* path, int& err, uint64_t size) {
  int fd = path ? OpenOwnFile(path, O_WRONLY) : -1;
  if (fd < 0) {
    err = static_cast<int>(classifyFileException(path ? path : "", size));
    return false;
  }
  int rc;
  do {
    rc = ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  if (rc != 0) {
    err = static_cast<int>(classifyFileException(path, size));
    // Takes the errno of the clean-up, so err still tells why the resize failed.
    int ignored;
    deleteFile(path, ignored);
    return false;
  }
  return true;
}

bool deleteFile(const char* path, int& err) {
  if (!path) {
    wux::Warn("deleteFile : invalid filePath to delete");
    err = ERROR_BAD_PATH_NAME;
    return false;
  }
  wux::Trace("deleteFile : going to delete filePath - %s", path);
  struct stat st;
  // lstat looks at the entry itself, so a dangling link is still found and deleted. A missing file
  // counts as success, also when it vanishes before unlink().
  if (lstat(path, &st) != 0 && errno == ENOENT) {
    wux::Trace("File does not exist!");
    return true;
  }
  if (unlink(path) != 0 && errno != ENOENT) {
    err = errno;
    wux::Error("Failed to delete file at path:%s error:%s", path, std::strerror(err));
    return false;
  }
  return true;
}

// Returns 1 with the bytes left in available, 0 when no quota applies, and -1 on failure. For root
// it returns before available is set.
int32_t util_GetQuotaSize(const std::string& path, uint64_t& available) {
  if (geteuid() == 0 || getuid() == 0) return 0;
  available = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    wux::Error("Error util_GetQuotaSize got (%d) while querying isQutoaEnabled. Errorno (%d). error msg -- %s",
               -1, e, std::strerror(e));
    return -1;
  }
  struct if_dqinfo dqinfo {};
  // Asks first whether user quotas are on at all, so that a volume without them is told apart from
  // a failed query.
  long rc = QuotaCtl(fd, QCMD(Q_GETINFO, USRQUOTA), &dqinfo);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    // No quota on this volume, or none the kernel can tell of.
    if (e == ESRCH || e == ENOSYS || e == EOPNOTSUPP) return 0;
    wux::Error("Error util_GetQuotaSize got (%d) while querying isQutoaEnabled. Errorno (%d). error msg -- %s",
               static_cast<int>(rc), e, std::strerror(e));
    return -1;
  }
  wux::Trace("isQutoaEnabled %d userID %d ", 1, static_cast<int>(geteuid()));
  struct if_dqblk dq {};
  rc = QuotaCtl(fd, QCMD(Q_GETQUOTA, USRQUOTA), &dq);
  // Saved before close() can change errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) {
    wux::Error("Error util_GetQuotaSize got error (%d) while querying quota information. Errorno (%d). error msg -- %s",
               static_cast<int>(rc), e, std::strerror(e));
    return -1;
  }
  // Block limits come in 1 KiB quota blocks, the usage in bytes.
  uint64_t soft = dq.dqb_bsoftlimit * QIF_DQBLKSIZE, hard = dq.dqb_bhardlimit * QIF_DQBLKSIZE;
  uint64_t used = dq.dqb_curspace;
  wux::Trace("dqb_bsoftlimit (%llu) ?", static_cast<unsigned long long>(soft));
  wux::Trace("dqb_bhardlimit (%llu) ?", static_cast<unsigned long long>(hard));
  wux::Trace("dqb_curbytes (%llu) ?", static_cast<unsigned long long>(used));
  // The soft limit goes first; the hard one counts only when no soft one is set.
  uint64_t limit = soft ? soft : hard;
  if (limit == 0) {
    wux::Trace("Note there is Quota on system and not configured or zero quotaLimit specified for this user. Treating as quota not enabled.");
    return 0;
  }
  // Usage may lie above the soft limit, where the unsigned difference would wrap to a huge number.
  available = limit > used ? limit - used : 0;
  wux::Trace("outAvailableQuotaSize (%llu) ?", static_cast<unsigned long long>(available));
  return 1;
}

// Needs room under both the quota and the free space of the volume, and strictly more than needed.
// A failed quota query counts as no room.
bool hasEnoughSpace(const char* path, uint64_t needed) {
  uint64_t quota = 0;
  int32_t q = util_GetQuotaSize(path ? path : "", quota);
  if (q == 1) {
    wux::Trace("availableQuotaSize ... %llu", static_cast<unsigned long long>(quota));
    if (needed >= quota) return false;
  } else if (q == -1) {
    wux::Error("Error util_GetQuotaSize got error.");
    return false;
  }
  // Stays 0 when the path is null or cannot be queried, which makes the answer no.
  uint64_t freeBytes = 0;
  struct statvfs vfs;
  if (path && statvfs(path, &vfs) == 0) freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  wux::Trace("freeDiskSpace ... %llu", static_cast<unsigned long long>(freeBytes));
  return needed < freeBytes;
}

uint32_t classifyFileException(const std::string& path, uint64_t needed) {
  if (hasEnoughSpace(path.c_str(), needed)) {
    wux::Trace("some exception has come");
    return kFileErrorOther;
  }
  return kFileErrorNoRoom;
}

// stat follows links, so a dangling link counts as missing.
bool doesFileExist(const char* path) {
  struct stat st;
  if (path && stat(path, &st) == 0) return true;
  wux::Trace("File does not exist at %s", path ? path : "");
  return false;
}

bool doesDirectoryExist(const char* path) {
  struct stat st;
  if (path && stat(path, &st) == 0) return true;
  wux::Trace("Unable to detect directory existence for %s", path ? path : "");
  return false;
}

bool createDirectory(const char* path, int& err) {
  if (!path || !*path) {
    err = ERROR_BAD_PATH_NAME;
    return false;
  }
  // Relative paths are below the working folder.
  std::string full = path;
  if (full[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
      err = errno;
      return false;
    }
    // With the working folder "/w", "a/b" becomes "/w/a/b".
    full = std::string(cwd) + "/" + full;
  }
  if (!platform::MakeFoldersNoFollow(full, 0755, static_cast<uid_t>(-1), static_cast<gid_t>(-1))) {
    err = errno;
    return false;
  }
  return true;
}

bool removeDirectory(const char* path, int& err) {
  if (!path || !platform::RemoveTreeNoFollow(path)) {
    err = path ? errno : ERROR_BAD_PATH_NAME;
    wux::Error("Failed to remove the directory at %s. Error is %d and error domain is %s - %s",
               path ? path : "", err, "POSIX", std::strerror(err));
    return false;
  }
  return true;
}

// The new path comes first. RENAME_NOREPLACE makes the call fail with EEXIST instead of
// overwriting a file already there.
bool renameFile(const char* newPath, const char* oldPath, int& err) {
  if (!newPath || !oldPath) {
    wux::Warn("invalid params for renameFile");
    return false;
  }
  if (renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath, RENAME_NOREPLACE) != 0) {
    err = errno;
    wux::Error("Failed to rename the file from %s to %s. Error is %d and error domain is %s", oldPath,
               newPath, err, "POSIX");
    return false;
  }
  return true;
}

// Writes a temporary file beside the target and renames it over the old one, so readers of the
// path see the old or the new content, never half of it. The same folder matters because rename()
// cannot cross file systems.
bool writeDataToFile(const std::string& path, const std::string& data) {
  if (path.empty()) return false;
  std::string temp = path + ".XXXXXX";
  // mkostemp writes the chosen name into its argument, so it needs a writable buffer with a
  // closing zero.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = platform::WriteFully(fd, data);
  // close() stands first so that it runs after a failed write too; its own result counts because a
  // write error may show only there.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = rename(name.data(), path.c_str()) == 0;
  if (!ok) unlink(name.data());
  return ok;
}

bool getConsoleUserHomeFolder(std::string& out) {
  platform::UserInfo user;
  // Falls back to the home folder of the process's own user when there is no console user.
  out = platform::ConsoleUser(&user) ? platform::HomeFolder(user) : platform::OwnHomeFolder();
  return true;
}

// Accepts digits only, so a sign or a space fails and sets value to 0. A length of 0 succeeds with
// 0, even for a null text.
bool parseDecimalU64(const char* text, uint32_t length, uint64_t& value) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (!text || text[i] < '0' || text[i] > '9') {
      value = 0;
      return false;
    }
    // "42" gives 4, then 4 * 10 + 2 = 42.
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  value = v;
  return true;
}

bool u64ToString(uint64_t value, std::string& out) {
  out = std::to_string(value);
  return true;
}
