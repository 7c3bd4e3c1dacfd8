/*
 * Starts programs by path or by descriptor and collects their exit status. Spawn relies on
 * posix_spawn; SpawnFromDescriptor goes through ForkExec, which forks itself and brings an exec
 * failure back over a pipe. RunTool combines Spawn, reading the output and WaitChild. After a
 * successful Spawn, ForkExec or SpawnFromDescriptor the child belongs to the caller, who must reap
 * it with WaitChild or ReapInBackground. Failures to start are reported as false with errno set,
 * which is why errno is saved around clean-up calls.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace platform {

bool Spawn(const std::string& path, const std::vector<std::string>& args, pid_t* pid,
           const SpawnOptions& options) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  std::vector<char*> argv;
  // Room for the program name in front and the null pointer at the end. The entries borrow the
  // strings of `path` and `args`, which outlive the call.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (options.nullStdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 does not carry close-on-exec, so a pipe end opened with O_CLOEXEC
  // reaches the program as descriptor 1 while the original is closed.
  if (options.stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, 1);
  if (options.stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stderrFd, 2);
  // The process may ignore SIGPIPE or block signals in this thread; a program
  // started from it should not inherit either.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set stored above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t child = -1;
  int rc = options.searchPath
               ? posix_spawnp(&child, path.c_str(), &actions, &attr, argv.data(), environ)
               : posix_spawn(&child, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // The posix_spawn functions return the error instead of setting errno.
    errno = rc;
    return false;
  }
  if (pid) *pid = child;
  return true;
}

bool ForkExec(const std::function<void()>& exec, pid_t* pid) {
  // The exec error travels back through a pipe that the exec itself closes.
  int report[2];
  // With O_CLOEXEC a successful exec closes the child's write end, and the parent reads end of
  // file. A failed exec sends its errno as one int.
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(report[0]);
    close(report[1]);
    errno = e;
    return false;
  }
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    exec();
    int e = errno;
    ssize_t unused = write(report[1], &e, sizeof e);
    (void)unused;
    // Leaves without exit handlers or flushing stdio buffers, both of which are copies of the
    // parent's and would take effect twice.
    _exit(127);
  }
  // Must come before the read: while the parent holds a write end itself, end of file cannot
  // arrive.
  close(report[1]);
  int childErrno = 0;
  ssize_t n;
  do {
    n = read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    // The failed child is reaped here, as the caller gets no pid for it. errno is set afterwards
    // because waiting may change it.
    WaitChild(child, nullptr);
    errno = childErrno;
    return false;
  }
  if (pid) *pid = child;
  return true;
}

bool SpawnFromDescriptor(int fd, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, pid_t* pid) {
  if (argv.empty()) {
    errno = EINVAL;
    return false;
  }
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  // Everything the child needs is made before the fork.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Allocating after the fork could hang on a lock that another thread held at that moment.
  // Capturing by reference is fine, since the child runs the lambda before ForkExec returns in the
  // parent.
  return ForkExec([&] { fexecve(fd, args.data(), envp.data()); }, pid);
}

bool WaitChild(pid_t pid, int* status) {
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return false;
  // Exit code 7 gives 7 and an end by SIGTERM gives 15, so the number alone does not tell an exit
  // from a signal.
  int value = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? WTERMSIG(raw) : raw;
  if (status) *status = value;
  return true;
}

void ReapInBackground(pid_t pid) {
  std::thread([pid] { WaitChild(pid, nullptr); }).detach();
}

bool RunTool(const std::string& path, const std::vector<std::string>& args, int* status,
             std::string* output, bool mergeStderr) {
  SpawnOptions options;
  options.nullStdin = true;
  int fds[2] = {-1, -1};
  if (output) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    options.stdoutFd = fds[1];
    if (mergeStderr) options.stderrFd = fds[1];
  }
  pid_t pid = -1;
  bool started = Spawn(path, args, &pid, options);
  int spawnErrno = errno;
  if (output) {
    // The parent's write end has to go before reading, or the loop below would not see end of
    // file. Reading then lasts until the last process holding the other end closes it.
    close(fds[1]);
    if (started) {
      char buf[4096];
      for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
          // Appends, so text already in `output` stays.
          output->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
    }
    close(fds[0]);
  }
  if (!started) {
    errno = spawnErrno;
    return false;
  }
  int value = -1;
  // Waiting comes after the output is drained: a tool that fills the pipe blocks until someone
  // reads, and waiting first would leave both sides stuck.
  if (!WaitChild(pid, &value)) return false;
  if (status) *status = value;
  return true;
}

}  // namespace platform
