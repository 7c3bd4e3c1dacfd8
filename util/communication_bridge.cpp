#include "util/communication_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/settings.h"
#include "platform/users.h"
#include "util/logger.h"
#include "util/string_utils.h"

namespace {

constexpr const char* kModule = "CommBridge";
constexpr int kHeaderBytes = 12;
constexpr int kEmptyReadsBeforeFirstFrame = 1000;
constexpr int kPollMs = 5;

#define CB_LOG(level, ...) TeskUtils::UtilityLog(nullptr, level, kModule, __VA_ARGS__)

thread_local const CommunicationBridge* tReaderOf = nullptr;

Mutex& QueueLock() {
  static Mutex lock("edt.CB.messageQueue");
  return lock;
}

// A frame is a header of three native 32-bit words (type, id, payload size)
// and the payload, whose text ends at its first NUL.
bool FrameSizeValid(uint32_t size) { return size != 0 && size <= kCBMaxPayload; }

CommunicationBridge::CBPacket PacketFromFrame(const uint32_t header[3], const char* payload, size_t size) {
  CommunicationBridge::CBPacket packet;
  packet.type = header[0];
  packet.id = header[1];
  packet.data.assign(payload, strnlen(payload, size));
  packet.size = static_cast<uint32_t>(packet.data.size() + 1);
  return packet;
}

void SleepMicros(int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

int64_t OpenIntervalMs() {
  return platform::Settings::Get().Int("pipe_open_interval_ms", 500);
}

int64_t WritePauses() { return platform::Settings::Get().Int("pipe_write_pauses", 3000); }

// The channel name lands in a path that root creates: one plain component.
bool IsPlainName(const std::string& name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Who may own a FIFO that we use: the console user (the peer's side), root,
// or ourselves.
struct Owners {
  uid_t consoleUid;
  gid_t consoleGid;
  bool haveConsole;
  bool Accepts(uid_t uid) const {
    return uid == 0 || uid == geteuid() || (haveConsole && uid == consoleUid);
  }
};

Owners ChannelOwners() {
  platform::UserInfo user;
  Owners o{0, 0, false};
  if (platform::ConsoleUser(&user)) {
    o.consoleUid = user.uid;
    o.consoleGid = user.gid;
    o.haveConsole = true;
  }
  return o;
}

// Makes the FIFO when missing (mode 0600, no change of the umask) or checks
// that what is there is one we may use: a FIFO, not a link, of an accepted
// owner. The descriptor checks in OpenFifo are the binding ones.
bool PrepareFifo(const std::string& path, const Owners& owners, const char* existsText,
                 const char* failText) {
  struct stat st;
  int accessCode = lstat(path.c_str(), &st);
  int mkfifoCode = 0;
  if (accessCode != 0 && errno == ENOENT) {
    mkfifoCode = mkfifo(path.c_str(), 0600);
    if (mkfifoCode == 0) return true;
    if (errno != EEXIST) {
      CB_LOG(tesk::kLogError, failText, accessCode, mkfifoCode, errno);
      return false;
    }
    accessCode = lstat(path.c_str(), &st);
  }
  if (accessCode != 0) {
    CB_LOG(tesk::kLogError, failText, accessCode, mkfifoCode, errno);
    return false;
  }
  CB_LOG(tesk::kLogInfo, "%s", existsText);
  if (!S_ISFIFO(st.st_mode) || !owners.Accepts(st.st_uid)) {
    CB_LOG(tesk::kLogError, "Refusing %s: not a FIFO of the console user or root.", path.c_str());
    return false;
  }
  return true;
}

// Opens a FIFO end without following a link, checks it on the descriptor and
// makes it the console user's, mode 0600. -1 with errno from open, or -2
// when the node is refused.
int OpenFifo(const std::string& path, int access, const Owners& owners) {
  int fd = open(path.c_str(), access | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && owners.Accepts(st.st_uid);
  if (ok && geteuid() == 0 && owners.haveConsole && st.st_uid != owners.consoleUid) {
    ok = fchown(fd, owners.consoleUid, owners.consoleGid) == 0;
  }
  if (ok && fchmod(fd, 0600) != 0 && (st.st_mode & 077) != 0) ok = false;
  if (!ok) {
    CB_LOG(tesk::kLogError, "Refusing %s: not a FIFO of the console user or root.", path.c_str());
    close(fd);
    return -2;
  }
  return fd;
}

}  // namespace

CommunicationBridge::CommunicationBridge()
    : writeLockName_([] {
        std::string guid;
        StringUtils::utilGenerateUUID(guid);
        return "edt.CB.PipeDataTransfer" + guid;
      }()),
      writeLock_(writeLockName_) {}

CommunicationBridge::~CommunicationBridge() {
  if (readerStarted_) closeBridge();
}

CommBridgeStatus CommunicationBridge::initCommBridge(PipeContext pipeContext,
                                                     const std::string& name, bool waitForPeer,
                                                     unsigned timeoutMs,
                                                     CBDataArrivedCallback callback,
                                                     void* callbackContext) {
  CB_LOG(tesk::kLogTrace, "Inside initCommBridge, creating pipe %s", name.c_str());
  // A reader left from a connection that broke by itself must be gone before
  // its descriptors are replaced (it may still wait for the write lock).
  if (!connected_) joinReader();
  ScopedObjectLock lock(&writeLock_);
  if (callback) {
    callbackContext_ = callbackContext;
    dataArrivedCallback_ = callback;
  }
  if (connected_) {
    CB_LOG(tesk::kLogInfo, "Pipe already initialized.");
    return 5;
  }
  if (name.empty()) {
    CB_LOG(tesk::kLogWarn, "Pipe name is empty.");
    return -7;
  }
  if (!IsPlainName(name)) {
    CB_LOG(tesk::kLogWarn, "Pipe name %s is not a plain name.", name.c_str());
    return -7;
  }
  if (pipeContext < 1 || pipeContext > 4) {
    CB_LOG(tesk::kLogWarn, "Pipe context is invalid with value %i", pipeContext);
    return -7;
  }
  pipePath_ = platform::Resolve("/tmp/") + name;
  bool first = pipeContext <= 2;
  std::string writePath = pipePath_ + (first ? "_OUT" : "_IN");
  std::string readPath = pipePath_ + (first ? "_IN" : "_OUT");

  Owners owners = ChannelOwners();
  if (!PrepareFifo(writePath, owners, "Write pipe already exists.",
                   "Creating write pipe failed with access code %i and mkfifo code %i, errno = %i")) {
    return -6;
  }
  // Hand the write FIFO to the console user now: the peer must be able to
  // open it for reading before our write end can open at all. Nobody but us
  // writes it, so a reader open for a moment lets no writer in.
  if (int fd = OpenFifo(writePath, O_RDONLY, owners); fd >= 0) {
    close(fd);
  } else {
    CB_LOG(tesk::kLogError, "Opening write pipe failed with errno %i", fd == -2 ? EPERM : errno);
    return -6;
  }
  if (!PrepareFifo(readPath, owners, "Read pipe already exists.",
                   "Creating read pipe failed with access code %i & mkfifo code %i, errno = %i")) {
    return -6;
  }

  int readFd = OpenFifo(readPath, O_RDONLY, owners);
  CB_LOG(tesk::kLogTrace, "Opening read pipe returned status %i", readFd);
  if (readFd < 0) {
    CB_LOG(tesk::kLogError, "Opening read pipe failed with return code %i, errno = %i", readFd,
           errno);
    return -6;
  }

  int64_t interval = OpenIntervalMs();
  int64_t attempts = waitForPeer ? (interval > 0 ? timeoutMs / interval : 0) : 1;
  int writeFd = -1;
  for (int64_t i = 0; i < attempts; ++i) {
    writeFd = OpenFifo(writePath, O_WRONLY, owners);
    int err = errno;
    if (writeFd < 0 && (writeFd == -2 || err != ENXIO)) {
      CB_LOG(tesk::kLogError, "Opening write pipe failed with errno %i", writeFd == -2 ? EPERM : err);
      close(readFd);
      return -6;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    if (writeFd >= 0) break;
  }
  CB_LOG(tesk::kLogTrace, "Opening write pipe returned status %i", writeFd);
  if (writeFd < 0) {
    CB_LOG(tesk::kLogError, "Opening write pipe failed. Errno couldn't be determined.");
    close(readFd);
    return 4;
  }

  writeFd_ = writeFd;
  {
    std::lock_guard<std::mutex> fds(fdMutex_);
    readFd_ = readFd;
    readerActive_ = true;
  }
  connected_ = true;
  clearPacketQueue();
  // A write to a FIFO whose reader has gone then fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  running_ = true;
  if (!readerThread_.Create(pipeReaderThread, this)) {
    CB_LOG(tesk::kLogError, "Creating new thread for read pipe failed with status %i.", errno);
    running_ = false;
    {
      std::lock_guard<std::mutex> fds(fdMutex_);
      readerActive_ = false;
    }
    closeBridge();
    return -6;
  }
  readerStarted_ = true;
  return 0;
}

uint32_t CommunicationBridge::pipeReaderThread(void* self) {
  static_cast<CommunicationBridge*>(self)->readLoop();
  return 0;
}

void CommunicationBridge::readLoop() {
  tReaderOf = this;
  int fd;
  {
    std::lock_guard<std::mutex> fds(fdMutex_);
    fd = readFd_;
  }
  int emptyReads = 0;
  // Every read waits first with poll and a short time-out, so a stop is seen
  // even while the peer stalls, also in the middle of a frame.
  pollfd pfd{fd, POLLIN, 0};
  while (keepReading()) {
    uint32_t header[3];
    bool haveHeader = false;
    while (!haveHeader) {
      if (!keepReading()) goto done;
      int ready = poll(&pfd, 1, kPollMs);
      ssize_t n = read(fd, header, kHeaderBytes);
      if (n == kHeaderBytes) {
        emptyReads = kEmptyReadsBeforeFirstFrame;
        haveHeader = true;
      } else if (n == 0) {
        if (emptyReads >= kEmptyReadsBeforeFirstFrame) {
          closedPipeExit(fd);
          goto done;
        }
        ++emptyReads;
        // A peer that opened and closed again wakes poll at once: keep the pace.
        if (ready > 0) SleepMicros(kPollMs * 1000);
      } else if (n > 0) {
        closedPipeExit(fd);
        goto done;
      } else if (errno != EAGAIN && errno != EINTR) {
        readFailed("Error in reading packet info from the pipe %i, errno = %i", fd);
        goto done;
      }
    }
    uint32_t size = header[2];
    if (!FrameSizeValid(size)) {
      closedPipeExit(fd);
      goto done;
    }
    std::string payload(size, '\0');
    size_t got = 0;
    while (got < size) {
      if (!keepReading()) goto done;
      poll(&pfd, 1, kPollMs);
      ssize_t n = read(fd, &payload[got], size - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
        if (got < size) SleepMicros(500);
      } else if (n == 0) {
        closedPipeExit(fd);
        goto done;
      } else if (errno != EAGAIN && errno != EINTR) {
        readFailed("Error in reading packet buffer from the pipe %i, errno = %i", fd);
        goto done;
      }
    }
    pushPacket(PacketFromFrame(header, payload.data(), size));
  }
done:
  std::lock_guard<std::mutex> fds(fdMutex_);
  readerActive_ = false;
  // Left to us by a closeAllPipes of another thread.
  if (!connected_ && readFd_ != -1) {
    CB_LOG(tesk::kLogTrace, "Closing inPipe %i", readFd_);
    close(readFd_);
    readFd_ = -1;
  }
}

void CommunicationBridge::closedPipeExit(int fd) {
  CB_LOG(tesk::kLogInfo, "Pipe %i is closed on other end or is invalid", fd);
  pushTerminatePacket("Pipe is closed on other end or is invalid");
  closeAllPipes();
}

void CommunicationBridge::readFailed(const char* format, int fd) {
  CB_LOG(tesk::kLogWarn, format, fd, errno);
  pushTerminatePacket("Error in reading data from the pipe");
  closeAllPipes();
}

bool CommunicationBridge::decodeFrame(const char* bytes, size_t length, CBPacket& packet,
                                      size_t& used) {
  uint32_t header[3];
  constexpr size_t kHeader = kHeaderBytes;
  if (length < kHeader) return false;
  std::memcpy(header, bytes, kHeader);
  if (!FrameSizeValid(header[2]) || length - kHeader < header[2]) return false;
  packet = PacketFromFrame(header, bytes + kHeaderBytes, header[2]);
  used = kHeaderBytes + header[2];
  return true;
}

CommBridgeStatus CommunicationBridge::writePacket(const CBPacket& packet) {
  ScopedObjectLock lock(&writeLock_);
  if (!connected_) {
    CB_LOG(tesk::kLogWarn, "Pipe %i not initialized, aborting write.", writeFd_);
    return -4;
  }
  size_t size = packet.data.size() + 1;
  if (size > kCBMaxPayload) {
    CB_LOG(tesk::kLogWarn, "Data size %i is larger than max buffer size, aborting write.",
           static_cast<int>(size));
    return 2;
  }
  if (writeFd_ == -1) {
    CB_LOG(tesk::kLogWarn, "Out pipe handle is invalid, aborting write.");
    return -1;
  }
  uint32_t header[3] = {packet.type, packet.id, static_cast<uint32_t>(size)};
  int rc = writeToPipe(writeFd_, reinterpret_cast<const char*>(header), kHeaderBytes);
  if (rc != 0) {
    CB_LOG(tesk::kLogWarn, "Writing info packet to pipe failed with error code %i", rc);
    if (rc == 3) return 3;
    pushTerminatePacket("Error in sending the data to the pipe");
    closeAllPipes();
    return -1;
  }
  rc = writeToPipe(writeFd_, packet.data.c_str(), size);
  if (rc != 0) {
    CB_LOG(tesk::kLogWarn, "Writing data packet to pipe failed with error code %i", rc);
    pushTerminatePacket("Error in sending the data to the pipe");
    closeAllPipes();
    return -1;
  }
  return 0;
}

int CommunicationBridge::writeToPipe(int fd, const char* bytes, size_t length) {
  int64_t pauses = WritePauses();
  size_t done = 0;
  for (;;) {
    ssize_t n = write(fd, bytes + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      if (done == length) return 0;
    } else if (n == 0) {
      CB_LOG(tesk::kLogWarn, "Aborting write on pipe %i , pipe closed on other end.", fd);
      return -1;
    } else if (errno != EAGAIN && errno != EINTR) {
      CB_LOG(tesk::kLogWarn, "Aborting write on pipe %i , errno: %i", fd, errno);
      return -1;
    }
    if (pauses-- <= 0) {
      CB_LOG(tesk::kLogWarn, "Aborting write on pipe %i , max tries exceeded", fd);
      return 3;
    }
    SleepMicros(500);
  }
}

CommBridgeStatus CommunicationBridge::readPacket(CBPacket& packet) {
  if (dequeuePacket(packet)) return 0;
  if (!connected_) return -4;
  packet = CBPacket();
  return 1;
}

CommBridgeStatus CommunicationBridge::closeBridge() {
  CB_LOG(tesk::kLogTrace, "Inside closeBridge");
  int rc = 0;
  running_ = false;
  // Joined before the descriptors close, so the reader never reads a closed
  // (or reused) descriptor number; its reads wake within a poll time-out.
  if (readerStarted_ && tReaderOf != this) {
    int error = 0;
    if (!readerThread_.Stop(&error)) {
      CB_LOG(tesk::kLogWarn, "pthread_join failed with return code %i", error);
      rc = -3;
    }
    readerStarted_ = false;
  }
  closeAllPipes();
  CB_LOG(tesk::kLogTrace, "All pipes closed properly");
  return rc;
}

void CommunicationBridge::joinReader() {
  if (!readerStarted_ || tReaderOf == this) return;
  running_ = false;
  readerThread_.Stop();
  readerStarted_ = false;
}

bool CommunicationBridge::closeAllPipes() {
  // Writers use writeFd_ only under the write lock.
  ScopedObjectLock lock(&writeLock_);
  if (writeFd_ != -1) {
    CB_LOG(tesk::kLogTrace, "Closing outPipe %i", writeFd_);
    close(writeFd_);
    writeFd_ = -1;
  }
  std::lock_guard<std::mutex> fds(fdMutex_);
  if (readFd_ != -1 && (!readerActive_ || tReaderOf == this)) {
    CB_LOG(tesk::kLogTrace, "Closing inPipe %i", readFd_);
    close(readFd_);
    readFd_ = -1;
  }
  connected_ = false;
  return true;
}

bool CommunicationBridge::pushPacket(const CBPacket& packet) {
  enqueuePacket(packet);
  if (CBDataArrivedCallback callback = dataArrivedCallback_) callback(callbackContext_);
  return true;
}

void CommunicationBridge::pushTerminatePacket(const std::string& reason) {
  CBPacket packet;
  packet.type = CB_PktID_Terminate;
  packet.id = kCBPacketId;
  packet.size = static_cast<uint32_t>(reason.size() + 1);
  packet.data = reason;
  pushPacket(packet);
}

bool CommunicationBridge::enqueuePacket(const CBPacket& packet) {
  ScopedObjectLock lock(&QueueLock());
  packetQueue_.push_back(packet);
  return true;
}

bool CommunicationBridge::dequeuePacket(CBPacket& packet) {
  ScopedObjectLock lock(&QueueLock());
  if (packetQueue_.empty()) return false;
  packet = std::move(packetQueue_.front());
  packetQueue_.pop_front();
  return true;
}

bool CommunicationBridge::clearPacketQueue() {
  ScopedObjectLock lock(&QueueLock());
  packetQueue_.clear();
  return true;
}
