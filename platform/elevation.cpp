/*
 * Reaches root's rights in two ways: through a helper behind a local socket, and by starting a
 * program with pkexec. HelperReady inspects the socket on disk, Authorize asks polkit, Exchange
 * sends one request and waits for its reply, and LaunchFallback uses pkexec; none of these calls
 * another, so their order is up to the caller. Exchange keeps its connection in fd_ for the next
 * request, guarded by mutex_, and the methods ending in Locked expect that mutex to be held.
 */
#include "platform/elevation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/child_process.h"
#include "platform/helper_socket.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"

namespace platform {
namespace {

// pkcheck's exit statuses.
constexpr int kPkcheckAuthorized = 0;
constexpr int kPkcheckNotAuthorized = 1;
constexpr int kPkcheckNoInteraction = 2;
constexpr int kPkcheckDismissed = 3;

constexpr const char* kDefaultPkcheck = "/usr/bin/pkcheck";
constexpr const char* kDefaultPkexec = "/usr/bin/pkexec";
// The right to run a program as root, which the fallback needs too.
constexpr const char* kDefaultPolkitAction = "org.freedesktop.policykit.exec";

// Not owned: whoever installs a replacement must keep it alive while it is set. Null means the
// real one.
std::atomic<Elevation*> gReplacement{nullptr};

// "pid,start-time,uid" of this process, so polkit asks about this very
// process and not a later one with the same pid.
std::string ProcessSubject() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string start = "0";
  // The second field is the program's name in parentheses and may itself hold spaces or a ')', so
  // splitting starts after the last one. For "12 (a) b) S 1" the first field read is S.
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Fields from the state (3rd) on; the start time is the 22nd.
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
      if (i == 22) start = field;
    }
  }
  return std::to_string(getpid()) + "," + start + "," + std::to_string(getuid());
}

}  // namespace

int64_t HelperReplyWaitMs() { return Settings::Get().Int("helper.reply_wait_ms", 60000); }

SystemElevation::~SystemElevation() {
  std::lock_guard<std::mutex> lock(mutex_);
  ForgetLocked();
}

int SystemElevation::Authorize() {
  const auto& settings = Settings::Get();
  // The values grant, deny and cancel answer without running pkcheck; another value is ignored and
  // polkit is asked.
  if (auto answer = settings.Find("elevation.authorization")) {
    if (*answer == "grant") return kAuthorizationSuccess;
    if (*answer == "deny") return kAuthorizationDenied;
    if (*answer == "cancel") return kAuthorizationCanceled;
  }
  const std::string tool = settings.Value("tool.pkcheck", kDefaultPkcheck);
  const std::string action = settings.Value("elevation.polkit_action", kDefaultPolkitAction);
  int status = -1;
  std::string output;
  if (!RunTool(tool, {"--action-id", action, "--process", ProcessSubject(), "--allow-user-interaction"},
               &status, &output, true))
    return kAuthorizationInternal;
  switch (status) {
    case kPkcheckAuthorized:
      return kAuthorizationSuccess;
    case kPkcheckNotAuthorized:
    case kPkcheckNoInteraction:
      return kAuthorizationDenied;
    case kPkcheckDismissed:
      return kAuthorizationCanceled;
    default:
      return kAuthorizationInternal;
  }
}

bool SystemElevation::HelperReady(std::string* error) {
  const std::string path = HelperSocketPath();
  size_t slash = path.rfind('/');
  std::string why;
  // "/run/x/helper.sock" gives the folder "/run/x"; a socket directly under the root gives "/"
  // rather than an empty string.
  int folder = slash == std::string::npos ? -1 : OpenFolderNoFollow(slash == 0 ? "/" : path.substr(0, slash));
  struct stat folderStat, socketStat;
  // The folder is held open and the socket looked up relative to it, so the folder whose owner and
  // mode are checked is the one searched. If others could write to it, they could swap the socket.
  if (folder < 0) {
    why = "the helper's folder cannot be opened: " + std::string(strerror(errno));
  } else if (fstat(folder, &folderStat) != 0 || folderStat.st_uid != 0 ||
             (folderStat.st_mode & (S_IWGRP | S_IWOTH))) {
    why = "the helper's folder is not root's alone";
  } else if (fstatat(folder, path.c_str() + slash + 1, &socketStat, AT_SYMLINK_NOFOLLOW) != 0) {
    why = "no helper socket: " + std::string(strerror(errno));
  } else if (!S_ISSOCK(socketStat.st_mode)) {
    why = "the helper's socket is not a socket";
  } else if (socketStat.st_uid != 0) {
    why = "the helper's socket is not root's";
  }
  if (folder >= 0) close(folder);
  if (!why.empty()) {
    if (error) *error = why + " (" + path + ")";
    return false;
  }
  return true;
}

int SystemElevation::ConnectLocked(std::string* error) {
  int fd = ConnectHelperSocket(HelperSocketPath());
  if (fd < 0) {
    *error = "cannot connect to the helper: " + std::string(strerror(errno));
    return -1;
  }
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  // Asks who is at the other end of this connection, which the owner of the socket file does not
  // tell.
  if (!HelperPeer(fd, &pid, &uid) || uid != 0) {
    *error = "the helper's socket is not served by root";
    close(fd);
    return -1;
  }
  return fd;
}

void SystemElevation::ForgetLocked() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

HelperExchange SystemElevation::Exchange(const std::string& request, bool waitWithoutLimit) {
  // Held for the whole exchange, so two threads cannot mix their requests and take each other's
  // replies.
  std::lock_guard<std::mutex> lock(mutex_);
  HelperExchange result;
  if (fd_ >= 0) {
    // A kept connection has nothing to say between requests: anything
    // readable (data, or its end) means it is no longer good.
    pollfd p = {fd_, POLLIN, 0};
    // A timeout of 0 looks without waiting; a poll error also drops the connection.
    if (poll(&p, 1, 0) != 0) ForgetLocked();
  }
  if (fd_ < 0) {
    fd_ = ConnectLocked(&result.error);
    if (fd_ < 0) {
      result.outcome = HelperExchange::kNoConnection;
      return result;
    }
  }
  if (!SendHelperMessage(fd_, request)) {
    result.outcome = HelperExchange::kCallFailed;
    result.error = "cannot send to the helper: " + std::string(strerror(errno));
    ForgetLocked();
    return result;
  }
  std::string reply;
  switch (ReceiveHelperMessage(fd_, waitWithoutLimit ? -1 : HelperReplyWaitMs(), &reply)) {
    case HelperReceive::kMessage:
      result.outcome = HelperExchange::kReplied;
      result.reply = std::move(reply);
      return result;
    case HelperReceive::kTimedOut:
      result.outcome = HelperExchange::kTimedOut;
      break;
    case HelperReceive::kClosed:
      result.outcome = HelperExchange::kCallFailed;
      result.error = "the helper closed the connection without a reply";
      break;
    case HelperReceive::kTooLong:
      result.outcome = HelperExchange::kCallFailed;
      result.error = "the helper's reply is over the size limit";
      break;
    case HelperReceive::kFailed:
      result.outcome = HelperExchange::kCallFailed;
      result.error = "cannot read the helper's reply: " + std::string(strerror(errno));
      break;
  }
  // Only a full reply keeps the connection. After a timeout the answer may still arrive, and on a
  // kept connection it could be taken for the reply to the next request.
  ForgetLocked();
  return result;
}

int SystemElevation::LaunchFallback(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> all;
  all.push_back(path);
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = -1;
  // 0 means started, not finished. A failure gives errno, or ENOEXEC if errno is 0, so it cannot
  // look like success.
  if (!Spawn(Settings::Get().Value("tool.pkexec", kDefaultPkexec), all, &pid)) return errno ? errno : ENOEXEC;
  ReapInBackground(pid);
  return 0;
}

Elevation& CurrentElevation() {
  static SystemElevation system;
  Elevation* replacement = gReplacement.load();
  return replacement ? *replacement : system;
}

// Returns the previous replacement, so a test can put it back afterwards.
Elevation* SetElevationForTesting(Elevation* replacement) { return gReplacement.exchange(replacement); }

}  // namespace platform
