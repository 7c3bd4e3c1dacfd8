// Starting programs with an argument vector (never through a shell), and
// reaping them each by its own pid. Nothing here waits for "any" child or
// touches SIGCHLD, so tool runners elsewhere keep their exit statuses.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace platform {

struct SpawnOptions {
  bool searchPath = false;   // look the program up in PATH (posix_spawnp)
  bool nullStdin = false;    // give the child /dev/null as standard input
  int stdoutFd = -1;         // when set, becomes the child's standard output
  int stderrFd = -1;         // when set, becomes the child's standard error
};

// Starts `path` with argv = path, args... and the process's environment.
// Signal mask and SIGPIPE are reset to defaults in the child. False with
// errno set when the program could not be started.
bool Spawn(const std::string& path, const std::vector<std::string>& args, pid_t* pid,
           const SpawnOptions& options = {});

// Starts the program open at `fd` (fork, then fexecve) with the whole
// argument vector `argv` (argv[0] included; any name) and exactly the
// environment `env` ("NAME=value" entries). What runs is the file at the
// descriptor, whatever its path holds by now. A script needs a descriptor
// without close-on-exec, since its interpreter opens it again. Signals as
// Spawn. False with errno set when the program could not be started (the
// child's exec error comes back to the caller); reap it with WaitChild.
bool SpawnFromDescriptor(int fd, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, pid_t* pid);

// The fork under SpawnFromDescriptor, for starters that change something in
// the child before its exec. The child resets its signals as Spawn does and
// runs `exec`, which may make only async-signal-safe calls and returns only
// when it failed (errno set); that errno comes back as the caller's.
bool ForkExec(const std::function<void()>& exec, pid_t* pid);

// Waits for one child. The status is the exit code, or the signal number
// when a signal ended it. False when the pid is not our child.
bool WaitChild(pid_t pid, int* status);

// A child nobody waits for: a detached thread reaps it by its pid.
void ReapInBackground(pid_t pid);

// Runs a tool and waits for it. With `output`, its standard output (and its
// standard error too when `mergeStderr`) is read to the end first. False
// when the tool could not be started; otherwise `status` as WaitChild.
bool RunTool(const std::string& path, const std::vector<std::string>& args, int* status,
             std::string* output = nullptr, bool mergeStderr = false);

}  // namespace platform
