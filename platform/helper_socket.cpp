/*
 * Frames text messages with a length, moves them over Unix stream sockets and opens either end of
 * such a connection. Connecting and listening both split the path, open its folder and address the
 * socket through that folder's descriptor, so the length of the folder's path does not matter.
 * Sending encodes one frame and writes until it is gone; receiving reads the header, checks the
 * length against the bound and then reads the body under the same deadline. Descriptors returned
 * to the caller are the caller's to close.
 */
#include "platform/helper_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/safe_fs.h"
#include "platform/settings.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// "/proc/self/fd/<folder>/<name>" as a socket address.
bool AddressIn(int folder, const std::string& name, sockaddr_un* address) {
  // The address leads through the open descriptor, so `folder` must stay open until bind or
  // connect is done. Folder 7 and "helper.sock" give "/proc/self/fd/7/helper.sock", 27 bytes.
  std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  // A slash would lead on from the opened folder to another one, so the name must be a single
  // component.
  if (name.empty() || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  // A path of exactly the array's size is refused too, because the terminating NUL is copied with
  // it.
  if (path.size() >= sizeof address->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool SplitPath(const std::string& path, std::string* folder, std::string* name) {
  size_t slash = path.rfind('/');
  // The path must be absolute and must not end in a slash. "/run/a.sock" splits into "/run" and
  // "a.sock"; for "/a.sock" the part before the slash is empty, so the folder becomes "/".
  if (path.empty() || path[0] != '/' || slash + 1 == path.size()) {
    errno = EINVAL;
    return false;
  }
  *folder = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
  return true;
}

// Needs four readable bytes. They are taken as unsigned because a plain char from 0x80 up could be
// sign-extended and spoil the higher bits. 00 01 00 00 gives 65536.
uint32_t LengthOf(const char* header) {
  const auto* b = reinterpret_cast<const unsigned char*>(header);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// Reads exactly `size` bytes before the deadline (unless unlimited).
HelperReceive ReadExactly(int fd, char* into, size_t size, bool limited, Clock::time_point deadline) {
  size_t got = 0;
  // A size of 0 succeeds at once, even past the deadline, so an empty body needs no wait.
  while (got < size) {
    int wait = -1;
    if (limited) {
      // Part of a millisecond is rounded down, so less than 1 ms left already counts as timed out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return HelperReceive::kTimedOut;
      // The cap keeps the value within an int; a longer wait simply goes round the loop again.
      wait = left > 1000000 ? 1000000 : static_cast<int>(left);
    }
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return HelperReceive::kFailed;
    if (r == 0) continue;  // the deadline is looked at above
    // Asking for no more than is still missing leaves the next message in the socket.
    ssize_t n = read(fd, into + got, size - got);
    // A non-blocking descriptor can wake with nothing to read; poll then waits again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errno == ECONNRESET ? HelperReceive::kClosed : HelperReceive::kFailed;
    if (n == 0) return HelperReceive::kClosed;
    got += static_cast<size_t>(n);
  }
  return HelperReceive::kMessage;
}

}  // namespace

std::string HelperSocketPath() {
  return Resolve(Settings::Get().Value("helper.socket", kDefaultHelperSocket));
}

std::string EncodeHelperMessage(const std::string& text) {
  uint32_t n = static_cast<uint32_t>(text.size());
  std::string out;
  out.reserve(kHelperHeaderSize + text.size());
  // The casts keep the low eight bits of each shift: a length of 259 becomes 0, 0, 1, 3.
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += text;
  return out;
}

// `text` and `used` are written for kWhole alone.
HelperFrame DecodeHelperMessage(const char* data, size_t size, std::string* text, size_t* used) {
  if (size < kHelperHeaderSize) return HelperFrame::kPartial;
  uint32_t n = LengthOf(data);
  // Tested before completeness, so a length over the bound is refused as soon as its four bytes
  // are there.
  if (n > kHelperMaxMessage) return HelperFrame::kTooLong;
  // The subtraction cannot go below zero, as at least a header is present. Six bytes announcing a
  // text of 3 leave 2, which is partial.
  if (size - kHelperHeaderSize < n) return HelperFrame::kPartial;
  text->assign(data + kHelperHeaderSize, n);
  *used = kHelperHeaderSize + n;
  return HelperFrame::kWhole;
}

HelperReceive ReceiveHelperMessage(int fd, int64_t timeoutMs, std::string* text) {
  const bool limited = timeoutMs >= 0;
  // One deadline covers header and body, so a peer sending byte by byte cannot stretch the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  char header[kHelperHeaderSize];
  HelperReceive r = ReadExactly(fd, header, sizeof header, limited, deadline);
  if (r != HelperReceive::kMessage) return r;
  uint32_t n = LengthOf(header);
  // Checked before the body is allocated, so a peer's number cannot demand more than the bound.
  if (n > kHelperMaxMessage) return HelperReceive::kTooLong;
  std::string body(n, '\0');
  r = ReadExactly(fd, body.data(), n, limited, deadline);
  if (r != HelperReceive::kMessage) return r;
  *text = std::move(body);
  return HelperReceive::kMessage;
}

bool SendHelperMessage(int fd, const std::string& text) {
  // Nothing has been sent at this point, so the stream is still at a message boundary after
  // EMSGSIZE.
  if (text.size() > kHelperMaxMessage) {
    errno = EMSGSIZE;
    return false;
  }
  std::string frame = EncodeHelperMessage(text);
  size_t sent = 0;
  while (sent < frame.size()) {
    // send may take part of the frame; the loop goes on from `sent`. MSG_NOSIGNAL turns the
    // SIGPIPE of a closed peer into EPIPE.
    ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

int ConnectHelperSocket(const std::string& path) {
  std::string folderPath, name;
  if (!SplitPath(path, &folderPath, &name)) return -1;
  int folder = OpenFolderNoFollow(folderPath);
  if (folder < 0) return -1;
  sockaddr_un address;
  int fd = -1;
  if (AddressIn(folder, name, &address)) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      int e = errno;
      close(fd);
      fd = -1;
      errno = e;
    }
  }
  // The folder served only to find the socket and is closed on success too; errno is kept because
  // close may change it.
  int e = errno;
  close(folder);
  errno = e;
  return fd;
}

int ListenHelperSocket(const std::string& path, mode_t mode) {
  std::string folderPath, name;
  if (!SplitPath(path, &folderPath, &name)) return -1;
  int folder = OpenFolderNoFollow(folderPath);
  if (folder < 0) return -1;
  // The process id keeps two processes from using the same temporary name.
  const std::string temp = name + ".new." + std::to_string(getpid());
  sockaddr_un address;
  int fd = -1;
  bool ok = AddressIn(folder, temp, &address);
  if (ok) {
    // bind fails on an existing name, so a leftover from an earlier process with the same id has
    // to go first.
    unlinkat(folder, temp.c_str(), 0);
    // The order counts: bind creates the name, and mode and listen come before the rename that
    // shows it to clients. The rename also replaces an old socket at the final name, and the first
    // failure stops the chain.
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The mode is set by name: only a writer of the folder could swap it.
    ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         fchmodat(folder, temp.c_str(), mode, 0) == 0 && listen(fd, 16) == 0 &&
         renameat(folder, temp.c_str(), folder, name.c_str()) == 0;
  }
  int e = errno;
  if (!ok) {
    if (fd >= 0) close(fd);
    fd = -1;
    unlinkat(folder, temp.c_str(), 0);
  }
  close(folder);
  errno = e;
  return fd;
}

bool HelperPeer(int fd, pid_t* pid, uid_t* uid) {
  ucred cred = {};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
    return false;
  // Either output may be null when the caller does not need it.
  if (pid) *pid = cred.pid;
  if (uid) *uid = cred.uid;
  return true;
}

}  // namespace platform
