/*
 * Listens on the helper's socket and gives every accepted connection a thread of its own, which
 * reads requests and answers them in turn. A request is either answered by the misbehaviour mode
 * in force or checked, copied into a private folder and run from that copy. Another thread, or the
 * connection's own when the caller waits, reaps the child and removes the folder. Threads,
 * connections and children are registered under one lock, so that a stop signal can end the
 * children and join every thread before the process exits.
 */
#include "fakes/programs/privileged_helper/fake_privileged_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/support/fake_support.h"
#include "platform/child_process.h"
#include "platform/fd_io.h"
#include "platform/helper_socket.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "util/signature_check.h"

extern char** environ;

namespace fake_helper {
namespace {

constexpr const char* kPipeNamePrefix = "--pipename=";
// Where the private copies live: a folder only root can write.
constexpr const char* kRunsFolder = "/var/db/kiv-fake-helper";

void Journal(nlohmann::json entry) { fake_support::Journal("fake.helper.journal", std::move(entry)); }

// Splits an absolute path at its slashes; the path must not be empty, since substr(1) would throw.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path.substr(1));
  while (std::getline(in, part, '/')) parts.push_back(part);
  // getline yields no empty part after a final slash, so it is added here: "/a/b/" gives "a", "b"
  // and "", which BundleOfProgram then refuses.
  if (!path.empty() && path.back() == '/') parts.push_back("");
  return parts;
}

std::string Reply(const std::string& result, const std::optional<std::string>& retCode) {
  HelperToolReply reply;
  reply.result = result;
  reply.retCode = retCode;
  std::string xml;
  encodeHelperToolReply(reply, &xml);
  return xml;
}

// One child the helper started, and what to remove once it is reaped.
struct Run {
  std::string folder;
};

// Serve runs on the main thread and is the one place that accepts connections. Lock order matters
// little here, as startLock_ is released before Start takes lock_.
class Helper {
 public:
  int Serve();

 private:
  void Connection(int fd);
  // The reply, or nothing for a connection to close (or leave) unanswered.
  std::optional<std::string> Handle(const std::string& request, pid_t callerPid, uid_t callerUid,
                                    bool* leaveOpen);
  // Runs the request when every check holds; the reply. The verdict and
  // its reason go into `entry`.
  std::string Start(const RequestReading& request, pid_t callerPid, nlohmann::json& entry);
  void Reap(pid_t pid, const std::string& folder, int* status);
  void Stop();

  // Atomic because connection threads and the "late" wait read it without holding lock_.
  std::atomic<bool> stopping_{false};
  // Requests since fake.helper.misbehave took its present value.
  std::mutex modeLock_;
  // The setting as the last request saw it; a different value starts the count again from 0.
  std::string modeSetting_;
  size_t requests_ = 0;
  std::mutex lock_;  // guards the members below
  // Connection threads and the reapers they start. A finished thread stays here until Stop joins
  // it.
  std::vector<std::thread> threads_;
  // Open connections, kept so that Stop can shut them down and wake threads blocked in a receive.
  std::vector<int> connections_;
  // Children not yet reaped, so that Stop can signal them.
  std::map<pid_t, Run> running_;
  // Held from the copy's writing to the child's exec, so that no other fork
  // holds the copy open for writing while it starts (ETXTBSY).
  std::mutex startLock_;
};

std::string Helper::Start(const RequestReading& request, pid_t callerPid, nlohmann::json& entry) {
  // Notes the reason in the journal entry and builds a "Failure" reply without a retCode. It
  // cleans nothing up, so it serves only until the run folder exists.
  auto refuse = [&entry](const std::string& why) {
    entry["verdict"] = "refused";
    entry["reason"] = why;
    return Reply(kRefused, std::nullopt);
  };
  if (!request.refusal.empty()) return refuse(request.refusal);
  const HelperToolAction& action = request.action;
  const std::string& bundle = request.bundle;
  // The descriptor stays open through the identity check and the copying, so both concern the same
  // file even if the path is replaced meanwhile.
  int program = platform::OpenFileNoFollow(action.processPath, O_RDONLY, 0, static_cast<uid_t>(-1),
                                           static_cast<gid_t>(-1));
  if (program < 0) return refuse("the program is not a regular file: " + std::string(strerror(errno)));
  struct stat programStat, callerStat;
  const std::string callerExe = "/proc/" + std::to_string(callerPid) + "/exe";
  // Device and inode must match, so a byte-for-byte copy of the program elsewhere does not count
  // as the caller's program.
  bool same = fstat(program, &programStat) == 0 && stat(callerExe.c_str(), &callerStat) == 0 &&
              programStat.st_dev == callerStat.st_dev && programStat.st_ino == callerStat.st_ino;
  if (!same) {
    close(program);
    return refuse("the caller is not the program");
  }

  // Taken once the cheap checks have passed, and freed by every early return. It is released by
  // hand after the spawn, so that waiting for a child does not hold up other starts.
  std::unique_lock<std::mutex> start(startLock_);
  const std::string runs = platform::Resolve(kRunsFolder);
  // mkdtemp replaces the six X characters inside this string, so folder holds the real name
  // afterwards.
  std::string folder = runs + "/run-XXXXXX";
  if (!platform::MakeFoldersNoFollow(runs, 0700, 0, 0) || !mkdtemp(folder.data())) {
    close(program);
    return refuse("no folder for the private copy: " + std::string(strerror(errno)));
  }
  const std::string name = action.processPath.substr(action.processPath.rfind('/') + 1);
  const std::string copy = folder + "/" + name;
  bool copied = false;
  int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out >= 0) {
    char buf[65536];
    off_t at = 0;
    ssize_t n;
    copied = true;
    // pread with an explicit offset reads from the start of the file, wherever the descriptor's
    // own position is.
    while ((n = pread(program, buf, sizeof buf, at)) > 0) {
      if (!platform::WriteFully(out, buf, static_cast<size_t>(n))) {
        copied = false;
        break;
      }
      at += n;
    }
    if (n < 0 || close(out) != 0) copied = false;
  }
  close(program);
  // From here on the run folder exists, so a refusal has to go through this one, which removes the
  // folder first.
  auto fail = [&](const std::string& why) {
    platform::RemoveTreeNoFollow(folder);
    return refuse(why);
  };
  if (!copied) return fail("the private copy could not be made: " + std::string(strerror(errno)));
  // Opened anew for reading after the writing descriptor was closed. This descriptor is both
  // checked for its signature and executed below.
  int fd = platform::OpenOwnedFileNoFollow(copy, {0});
  if (fd < 0) return fail("the private copy fails the checked open: " + std::string(strerror(errno)));
  std::string chain;
  // The path under /proc names the open descriptor rather than the file's name, so the signature
  // is read from the very file that will run.
  bool unsigned_ = getCANameChain("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd), chain);
  if (unsigned_ || !isSignedByMaker(chain)) {
    close(fd);
    entry["signers"] = chain;
    return fail("the program is not signed by the maker");
  }

  // The child's settings: the helper's own, and the bundle it came from.
  std::string settings;
  // A "bundle" among the helper's own settings is left out, so the child's file has one such line,
  // the one added below.
  for (const auto& [key, value] : platform::Settings::Get().All())
    if (key != "bundle") settings += key + " = " + value + "\n";
  settings += "bundle = " + bundle + "\n";
  const std::string settingsFile = folder + "/platform.conf";
  int sf = open(settingsFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = sf >= 0 && platform::WriteFully(sf, settings);
  // close can report a write error late, so its result counts too.
  if (sf >= 0 && close(sf) != 0) written = false;
  if (!written) {
    close(fd);
    return fail("the child's settings could not be written");
  }
  std::vector<std::string> env;
  // An inherited KIV_PLATFORM is dropped before the new one is added, since two entries of one
  // name would leave it open which the child reads. The 13 is the length of "KIV_PLATFORM=".
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "KIV_PLATFORM=", 13) != 0) env.push_back(*e);
  env.push_back("KIV_PLATFORM=" + settingsFile);

  pid_t pid = -1;
  // The child sees the path the caller asked for as argv[0], although the copy is what runs.
  // cmdArgs[0] exists because ReadRequest accepts exactly one argument.
  bool started = platform::SpawnFromDescriptor(fd, {action.processPath, action.cmdArgs[0]}, env, &pid);
  // Saved at once, because close may change errno before the message is built.
  int e = errno;
  close(fd);
  start.unlock();
  if (!started) return fail("the program could not be started: " + std::string(strerror(e)));
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Stop sets stopping_ before it takes lock_. So either it finds this child in running_, or the
    // check below sees the flag; no child slips between the two.
    running_[pid] = Run{folder};
    // Stop may have ended the children already; this one ends too.
    if (stopping_) kill(pid, SIGTERM);
  }
  entry["verdict"] = "started";
  entry["child_pid"] = pid;
  if (action.waitForFinish) {
    // Blocks this connection's thread until the child ends. The "ended" line is therefore
    // journaled before the "request" line, which Handle writes after Start returns.
    int status = -1;
    Reap(pid, folder, &status);
    return Reply(kHelperToolSuccess, std::to_string(status));
  }
  std::lock_guard<std::mutex> lock(lock_);
  // The reaper is registered while the connection's thread still runs, so Stop finds it on its
  // next pass after joining that thread.
  threads_.emplace_back([this, pid, folder] { Reap(pid, folder, nullptr); });
  return Reply(kHelperToolSuccess, std::to_string(pid));
}

// Waits for the child, then removes its folder, and journals "ended" last, so whoever reads that
// line finds the removal already attempted. The folder must stay until the wait is over, as the
// child's settings file lies in it. A null status means nobody wants the value.
void Helper::Reap(pid_t pid, const std::string& folder, int* status) {
  int value = -1;
  platform::WaitChild(pid, &value);
  platform::RemoveTreeNoFollow(folder);
  {
    std::lock_guard<std::mutex> lock(lock_);
    running_.erase(pid);
  }
  Journal({{"event", "ended"}, {"child_pid", pid}, {"status", value}});
  if (status) *status = value;
}

std::optional<std::string> Helper::Handle(const std::string& request, pid_t callerPid, uid_t callerUid,
                                          bool* leaveOpen) {
  // Lets a test change settings while the helper runs; the next request sees them.
  platform::Settings::Reload();
  nlohmann::json entry = {{"event", "request"}, {"request", request}, {"caller_pid", callerPid},
                          {"caller_uid", callerUid}};
  std::string mode;
  {
    std::lock_guard<std::mutex> lock(modeLock_);
    const std::string setting = platform::Settings::Get().Value("fake.helper.misbehave");
    // With "late,none" the first request after the change gets number 0 and "late", the second
    // number 1 and "none". Writing the same value again does not restart the count.
    if (setting != modeSetting_) {
      modeSetting_ = setting;
      requests_ = 0;
    }
    mode = MisbehaveMode(setting, requests_++);
  }
  if (!mode.empty() && mode != "none") {
    entry["verdict"] = "misbehaved";
    entry["mode"] = mode;
    Journal(entry);
    if (mode == "lowercase-success") return Reply("success", "0");
    if (mode == "no-retcode") return Reply(kHelperToolSuccess, std::nullopt);
    if (mode == "not-xml") return std::string("result=Success retCode=0");
    if (mode == "late") {
      int64_t ms = platform::Settings::Get().Int("fake.helper.late_ms", 2000);
      // Sleeps in steps of 10 ms, so that Stop waits for one step at most instead of the whole
      // delay.
      for (int64_t waited = 0; waited < ms && !stopping_; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return Reply(kHelperToolSuccess, "0");
    }
    // No reply together with leaveOpen keeps the connection open in silence; without it,
    // Connection closes.
    if (mode == "never") *leaveOpen = true;
    return std::nullopt;  // "close", "never" and modes it does not know
  }
  std::string reply = Start(ReadRequest(request), callerPid, entry);
  Journal(entry);
  return reply;
}

// Serves one connection until the peer goes, a send fails, a request is to be closed on, or the
// helper stops. It owns fd and closes it at the end.
void Helper::Connection(int fd) {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  // Read once; the same pid and uid hold for every request on this connection.
  platform::HelperPeer(fd, &pid, &uid);
  bool leaveOpen = false;
  while (!stopping_) {
    std::string request;
    auto received = platform::ReceiveHelperMessage(fd, -1, &request);
    if (received != platform::HelperReceive::kMessage) break;
    // After "never", later messages are still received and dropped, so the loop notices when the
    // peer goes or Stop shuts the socket down.
    if (leaveOpen) continue;  // answers nothing more on this connection
    auto reply = Handle(request, pid, uid, &leaveOpen);
    if (reply) {
      if (!platform::SendHelperMessage(fd, *reply)) break;
    } else if (!leaveOpen) {
      break;
    }
  }
  // The descriptor is unlisted and closed under one lock. Otherwise Stop could shut down a number
  // that has already been given to another file.
  std::lock_guard<std::mutex> lock(lock_);
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (*it == fd) {
      connections_.erase(it);
      break;
    }
  }
  close(fd);
}

// Runs after the accept loop has ended, so no new connections appear. The flag comes first, then
// the shutdowns and signals that wake whatever still blocks.
void Helper::Stop() {
  stopping_ = true;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    // Children still running end with the helper, so no test leaves one.
    for (const auto& [pid, run] : running_) kill(pid, SIGTERM);
  }
  // A connection thread may add a reaper while it is being joined, so the list is taken again
  // until it is found empty.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (threads_.empty()) break;
      threads = std::move(threads_);
      threads_.clear();
    }
    // Joined without lock_, which both kinds of thread need in order to finish.
    for (auto& t : threads) t.join();
    threads.clear();
  }
}

int Helper::Serve() {
  const std::string path = platform::HelperSocketPath();
  const std::string folder = path.substr(0, path.rfind('/'));
  // The socket's folder is root's and nobody else's to write.
  if (!platform::MakeFoldersNoFollow(folder, 0755, 0, 0)) {
    fprintf(stderr, "fake helper: cannot make %s: %s\n", folder.c_str(), strerror(errno));
    return 1;
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Blocked before any thread exists, because threads inherit the mask. The signals then reach the
  // process through signalfd alone and wake the poll below.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  int signals = signalfd(-1, &stops, SFD_CLOEXEC);
  int listener = platform::ListenHelperSocket(path, 0666);
  if (listener < 0 || signals < 0) {
    fprintf(stderr, "fake helper: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  Journal({{"event", "listening"}, {"socket", path}});
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A stop signal goes before a waiting connection when both arrive together.
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held over both steps, so the list and the thread are registered together; the new thread
    // needs the same lock for its cleanup.
    std::lock_guard<std::mutex> lock(lock_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { Connection(fd); });
  }
  // New callers are turned away before the wait for the running threads begins.
  close(listener);
  unlink(path.c_str());
  Stop();
  Journal({{"event", "stopped"}});
  return 0;
}

}  // namespace

// The first check that fails gives the refusal; the order also guards cmdArgs[0], which is read
// only once the size is known to be 1. The bundle is filled in when all checks hold.
RequestReading ReadRequest(const std::string& request) {
  RequestReading out;
  // A reference into out, so the checks after the decoding see the decoded values.
  const HelperToolAction& action = out.action;
  if (!decodeHelperToolAction(request, &out.action)) {
    out.refusal = "not an action request";
  } else if (action.actionType != "createProcess") {
    out.refusal = "the action is not createProcess";
  } else if (action.cmdArgs.size() != 1) {
    out.refusal = "not exactly one argument";
  } else if (!IsPipeNameArgument(action.cmdArgs[0])) {
    out.refusal = "the argument is not --pipename= and an upper-case GUID";
  } else if (!BundleOfProgram(action.processPath, &out.bundle)) {
    out.refusal = "the program is not in a bundle's Contents/MacOS";
  }
  return out;
}

bool IsPipeNameArgument(const std::string& argument) {
  const size_t prefix = strlen(kPipeNamePrefix);
  // The prefix has 11 characters, so 47 in all. The exact length makes every index in the loop
  // valid and leaves no room for trailing text.
  if (argument.size() != prefix + 36 || argument.compare(0, prefix, kPipeNamePrefix) != 0) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = argument[prefix + i];
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Leaves *bundle untouched when it refuses the path.
bool BundleOfProgram(const std::string& processPath, std::string* bundle) {
  if (processPath.empty() || processPath[0] != '/') return false;
  // unsigned char keeps bytes from 0x80 up out of the control range, so UTF-8 names pass.
  for (unsigned char c : processPath)
    if (c < 0x20 || c == 0x7f) return false;
  auto parts = Components(processPath);
  for (const auto& part : parts)
    if (part.empty() || part == "." || part == "..") return false;
  const size_t n = parts.size();
  if (n < 4 || parts[n - 2] != "MacOS" || parts[n - 3] != "Contents") return false;
  const std::string& app = parts[n - 4];
  // A name of four characters or fewer is refused, so a bare ".app" is no bundle.
  if (app.size() <= 4 || app.compare(app.size() - 4, 4, ".app") != 0) return false;
  std::string out;
  // Joins the components up to the .app one: "/a/b c.app/Contents/MacOS/x" has 5, so i runs over 0
  // and 1 and gives "/a/b c.app".
  for (size_t i = 0; i + 3 < n; ++i) out += "/" + parts[i];
  *bundle = out;
  return true;
}

std::string MisbehaveMode(const std::string& setting, size_t request) {
  std::vector<std::string> modes;
  std::string mode;
  std::istringstream in(setting);
  while (std::getline(in, mode, ',')) modes.push_back(platform::TrimChars(mode));
  if (modes.empty()) return "";
  // Past the end of the list the last mode holds: with "late,close,none", request 9 gets "none".
  return modes[request < modes.size() ? request : modes.size() - 1];
}

int RunHelper() {
  // Checked before anything is made, since the folders below are to be root's.
  if (geteuid() != 0) {
    fprintf(stderr, "fake helper: runs as root only\n");
    return 1;
  }
  Helper helper;
  return helper.Serve();
}

}  // namespace fake_helper
