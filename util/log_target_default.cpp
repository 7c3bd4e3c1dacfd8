#include "util/log_target_default.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "util/semaphore_set.h"
#include "platform/fd_io.h"

namespace tesk {
namespace {

// How long a process that finds a new set waits for its creator to
// initialise it before doing so itself (the creator may have died).
int64_t InitWaitMs() { return platform::Settings::Get().Int("log_lock_init_wait_ms", 2000); }

bool Gone(int err) { return TeskUtils::SemaphoreSetWentAway(err); }

int SemOp(int semid, unsigned short num, short delta, short flags) {
  sembuf op{num, delta, flags};
  return semop(semid, &op, 1);
}

// The owner of the folder a file is made in, found without following links.
void FolderOwner(const std::string& filePath, uid_t* uid, gid_t* gid) {
  *uid = static_cast<uid_t>(-1);
  *gid = static_cast<gid_t>(-1);
  size_t slash = filePath.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : filePath.substr(0, slash);
  int fd = platform::OpenFolderNoFollow(folder);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    *uid = st.st_uid;
    *gid = st.st_gid;
  }
  close(fd);
}

// A regular file, opened without following a link; a new one gets 0644 and
// the folder's owner.
int OpenLogFile(const std::string& path, int flags) {
  uid_t uid;
  gid_t gid;
  FolderOwner(path, &uid, &gid);
  int fd = platform::OpenFileNoFollow(path, flags, 0644, uid, gid);
  if (fd < 0 && errno == EEXIST) fd = platform::OpenFileNoFollow(path, flags, 0644, uid, gid);
  return fd;
}

bool CopyFile(const std::string& from, const std::string& to) {
  int in = OpenLogFile(from, O_RDONLY);
  if (in < 0) return false;
  int out = OpenLogFile(to, O_WRONLY | O_CREAT | O_TRUNC);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char block[4096];
  for (;;) {
    ssize_t n = read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n > 0 && !platform::WriteFully(out, block, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
    if (n < static_cast<ssize_t>(sizeof block)) break;
  }
  close(in);
  if (close(out) != 0) ok = false;
  return ok;
}

std::string LocalTime(time_t seconds, const char* format) {
  struct tm tm;
  char buf[256];
  if (!localtime_r(&seconds, &tm) || strftime(buf, sizeof buf, format, &tm) == 0) return "";
  return buf;
}

// The token check of the line layout: a JWT-like "eyJ....eyJ".
bool CarriesToken(const char* message) {
  const char* first = strstr(message, "eyJ");
  return first && strstr(first, ".eyJ");
}

}  // namespace

// ---- LogFileLock ----

bool LogFileLock::GiveToUser(int id) const {
  if (!access_.restricted || geteuid() != 0 || access_.user == static_cast<uid_t>(-1)) return true;
  semid_ds ds;
  if (semctl(id, 0, IPC_STAT, &ds) != 0) return false;
  ds.sem_perm.uid = access_.user;
  if (access_.group != static_cast<gid_t>(-1)) ds.sem_perm.gid = access_.group;
  return semctl(id, 0, IPC_SET, &ds) == 0;
}

// A set made by a stranger could be held by them for good or read by them.
bool LogFileLock::OwnedByUserOrRoot(int id) const {
  if (!access_.restricted) return true;
  semid_ds ds;
  if (semctl(id, 0, IPC_STAT, &ds) != 0) return Gone(errno);  // gone: looked up again
  uid_t owner = ds.sem_perm.uid;
  return owner == 0 || owner == access_.user || owner == geteuid();
}

LogFileLock::~LogFileLock() {
  if (semid_ != -1) Release();
  semid_ = -1;
}

bool LogFileLock::Open(const char* path, int projectNumber, const Access& access) {
  if (semid_ != -1) return true;
  if (!path) return false;
  path_ = path;
  project_ = projectNumber;
  access_ = access;
  key_t key = ftok(path, projectNumber);
  if (key == -1) return false;
  return Attach(key);
}

// A set removed under us is looked for again.
bool LogFileLock::Attach(int key) {
  TeskUtils::SemaphoreSetOptions options;
  options.count = 2;
  options.mode = access_.mode;
  options.initialSemaphore = 1;
  options.initialValue = 1;
  options.initWaitMs = InitWaitMs();
  options.onCreated = [this](int id) { return GiveToUser(id); };
  options.acceptExisting = [this](int id) { return OwnedByUserOrRoot(id); };
  for (int attempt = 0; attempt < 100; ++attempt) {
    int id = TeskUtils::FindOrCreateSemaphoreSet(key, options);
    if (id < 0) return false;
    // The count is undone if this process dies without releasing.
    if (SemOp(id, 0, 1, IPC_NOWAIT | SEM_UNDO) != 0) {
      if (Gone(errno)) continue;
      return false;
    }
    semid_ = id;
    return true;
  }
  return false;
}

bool LogFileLock::Lock() {
  for (int attempt = 0; attempt < 3;) {
    int id = semid_;
    if (id == -1) return false;
    if (SemOp(id, 1, -1, SEM_UNDO) == 0) {
      locked_ = id;
      return true;
    }
    if (errno == EINTR) continue;
    if (!Gone(errno)) return false;
    ++attempt;
    // Removed under us: attach to the set that replaces it, once for all
    // the threads that noticed.
    std::lock_guard<std::mutex> guard(reattach_);
    if (semid_ != id) continue;
    semid_ = -1;
    key_t key = ftok(path_.c_str(), project_);
    if (key == -1 || !Attach(key)) return false;
  }
  return false;
}

bool LogFileLock::Unlock() {
  // Given back to the set it was taken from, even if we attached anew since.
  int id = locked_;
  locked_ = -1;
  if (id == -1) return false;
  return SemOp(id, 1, 1, SEM_UNDO) == 0;
}

bool LogFileLock::Release() {
  int id = semid_.exchange(-1);
  if (id == -1) return true;
  // Take our count away and, in the same step, learn whether it was the last.
  sembuf last[2] = {{0, -1, IPC_NOWAIT | SEM_UNDO}, {0, 0, IPC_NOWAIT}};
  if (semop(id, last, 2) == 0) return semctl(id, 0, IPC_RMID) == 0;
  if (errno != EAGAIN) return false;
  return SemOp(id, 0, -1, IPC_NOWAIT | SEM_UNDO) == 0;
}

// ---- LogTargetDefault ----

LogTargetDefault::LogTargetDefault(const char* name) {
  SetName(name);
  showThreadId_ = true;
  int major = 0, minor = 0;
  if (sscanf(platform::OsVersion().c_str(), "%d.%d", &major, &minor) == 2 && major <= 10 &&
      minor <= 5) {
    showThreadId_ = false;
  }
}

LogTargetDefault::~LogTargetDefault() {
  delete lock_;
  lock_ = nullptr;
  if (stream_ >= 0) close(stream_);
  stream_ = -1;
}

uint64_t LogTargetDefault::NowMs() const {
  if (clock_) return clock_();
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

bool LogTargetDefault::OpenStream(int& fd) {
  if (fd >= 0) close(fd);
  fd = OpenLogFile(filePath_, O_WRONLY | O_APPEND | O_CREAT);
  return fd >= 0;
}

bool LogTargetDefault::Open() {
  if (!valid_) return false;
  if (filePath_.empty()) {
    std::string folder;
    if (!GetDefaultLogDirectory(folder)) return false;
    filePath_ = folder + "/" + fileName_;
  }
  if (!OpenStream(stream_)) return false;
  if (!lock_) {
    lock_ = new LogFileLock();
    // A set that cannot be made leaves the sink open but silent.
    lock_->Open(filePath_.c_str(), kProjectNumber);
  }
  lastRotateCheck_ = lastLineTime_ = static_cast<int64_t>(NowMs() / 1000);
  if (lock_->Lock()) {
    RotateIfNeeded();
    lock_->Unlock();
  }
  open_ = true;
  return true;
}

bool LogTargetDefault::Close() {
  if (stream_ >= 0) close(stream_);
  stream_ = -1;
  if (lock_) {
    lock_->Release();
    delete lock_;
    lock_ = nullptr;
  }
  open_ = false;
  return true;
}

bool LogTargetDefault::Write(int32_t level, const char* column1, const char* column2,
                             const char* column3, const char* column4, const char* column5,
                             const char* column6, const char* format, va_list* args,
                             uint64_t timestamp) {
  if (level < level_ || !format) return true;
  if (!lock_ || !lock_->Lock()) return true;
  if (lastLineTime_ - lastRotateCheck_ >= kRotateCheckSeconds && RotateIfNeeded()) {
    lastRotateCheck_ = lastLineTime_;
  }
  char buffer[4096];
  const char* message = format;
  if (args) {
    vsnprintf(buffer, sizeof buffer - 1, format, *args);
    message = buffer;
  }
  const char* columns[6] = {column1, column2, column3, column4, column5, column6};
  std::string line = FormatLine(level, columns, message, timestamp);
  line += '\n';
  if (stream_ >= 0) platform::WriteFully(stream_, line.data(), line.size());
  lock_->Unlock();
  return true;
}

std::string LogTargetDefault::FormatLine(int32_t level, const char* const columns[6],
                                         const char* message, uint64_t timestamp) {
  uint64_t ms = timestamp ? timestamp : NowMs();
  time_t seconds = static_cast<time_t>(ms / 1000);
  lastLineTime_ = static_cast<int64_t>(seconds);
  // "%x %X" of the C locale, whatever locale the process has set.
  char stamp[300];
  snprintf(stamp, sizeof stamp, "%s:%.3d", LocalTime(seconds, "%m/%d/%y %H:%M:%S").c_str(),
           static_cast<int>(ms % 1000));
  if (CarriesToken(message)) {
    message = kTokenNotice;
    level = kLogWarn;
  }
  std::string line = stamp;
  line += separator_;
  line += "[";
  line += LogLevelName(level);
  line += "]";
  for (int i = 0; i < 6; ++i) {
    line += separator_;
    if (columns[i]) line += columns[i];
  }
  line += separator_;
  if (showThreadId_) line += std::to_string(static_cast<long>(gettid()));
  line += separator_;
  line += message;
  return line;
}

bool LogTargetDefault::RotateIfNeeded() {
  struct stat st;
  if (lstat(filePath_.c_str(), &st) != 0) return false;
  if (static_cast<uint64_t>(st.st_size) < kRotateSize) return true;
  if (stream_ >= 0) close(stream_);
  stream_ = -1;
  std::string stamp = LocalTime(static_cast<time_t>(NowMs() / 1000), "%m-%d-%Y %H-%M-%S");
  size_t slash = filePath_.rfind('/');
  size_t dot = filePath_.rfind('.');
  std::string rotated;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    rotated = filePath_.substr(0, dot) + " " + stamp + filePath_.substr(dot);
  } else {
    rotated = filePath_ + " " + stamp;  // no extension: the stamp ends the name
  }
  if (CopyFile(filePath_, rotated)) {
    int fd = OpenLogFile(filePath_, O_WRONLY | O_TRUNC);
    if (fd >= 0) close(fd);
  }
  return OpenStream(stream_);
}

}  // namespace tesk
