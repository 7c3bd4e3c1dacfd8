// Administrator rights for the installer's elevated child on Linux.
//
// Four steps, each standing in for a service of the installer's original
// platform:
//   Authorize       asks polkit (pkcheck, with user interaction) whether this
//                   process may act as an administrator; the setting
//                   "elevation.authorization" (grant, deny, cancel) answers
//                   without asking. The polkit action is the setting
//                   "elevation.polkit_action" (the right pkexec asks for).
//   HelperReady     the privileged helper is in place: its socket
//                   (HelperSocketPath) is root's, in a root-owned folder that
//                   nobody else can write.
//   Exchange        one request to the helper and its reply, on the calling
//                   thread, over a connection kept between requests and
//                   taken only when the peer is root.
//   LaunchFallback  starts the program as root through pkexec (setting
//                   "tool.pkexec"), not waited for, reaped by its pid.
// CurrentElevation() is what callers use; tests put a fault of their own in
// its place (often a SystemElevation with one step overridden).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Authorization results, as the installer's callers know them.
constexpr int kAuthorizationSuccess = 0;
constexpr int kAuthorizationDenied = -60005;
constexpr int kAuthorizationCanceled = -60006;
constexpr int kAuthorizationInternal = -60008;  // polkit could not be asked

// The outcome of one request to the helper.
struct HelperExchange {
  enum Outcome {
    kNoConnection,  // no connection to a root peer could be made
    kCallFailed,    // the connection failed or ended before a reply
    kTimedOut,      // no reply within the wait
    kReplied,       // `reply` holds the helper's answer, unread
  };
  Outcome outcome = kNoConnection;
  std::string reply;
  std::string error;  // why, for kNoConnection and kCallFailed
};

// The wait for the helper's reply: "helper.reply_wait_ms", default 60000.
int64_t HelperReplyWaitMs();

class Elevation {
 public:
  virtual ~Elevation() = default;
  // kAuthorizationSuccess, Denied, Canceled or Internal.
  virtual int Authorize() = 0;
  // True when the helper's socket is in place; else `error` says why.
  virtual bool HelperReady(std::string* error) = 0;
  // Sends `request` and reads the reply within HelperReplyWaitMs(), or
  // without limit. After anything but a reply the connection is closed and
  // forgotten, so a late reply is never read as the next request's answer.
  virtual HelperExchange Exchange(const std::string& request, bool waitWithoutLimit) = 0;
  // 0 when `path` with `args` was started as root, else the errno.
  virtual int LaunchFallback(const std::string& path, const std::vector<std::string>& args) = 0;
};

class SystemElevation : public Elevation {
 public:
  ~SystemElevation() override;
  int Authorize() override;
  bool HelperReady(std::string* error) override;
  // One exchange at a time; a second caller waits for the first.
  HelperExchange Exchange(const std::string& request, bool waitWithoutLimit) override;
  int LaunchFallback(const std::string& path, const std::vector<std::string>& args) override;

 private:
  int ConnectLocked(std::string* error);
  void ForgetLocked();
  std::mutex mutex_;
  int fd_ = -1;  // under mutex_
};

// The process's elevation: the system's, unless a test set another.
Elevation& CurrentElevation();
// Puts `replacement` in place (nullptr: the system's again) and returns the
// replacement it takes the place of (nullptr for the system's). Not owned.
Elevation* SetElevationForTesting(Elevation* replacement);

}  // namespace platform
