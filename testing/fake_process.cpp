/*
 * Forks a fake with a parent-death signal, then polls for its readiness and its exit together, so
 * that one that dies early cuts the wait short. The pid from the start goes by reference into the
 * wait, which sets it to -1 once the child is reaped.
 */
#include "testing/fake_process.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_process.h"
#include "testing/wait_for.h"

extern char** environ;

namespace testing_support {

pid_t StartTiedToTest(const std::string& program, const std::vector<std::string>& args, int endSignal) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Taken before the fork: in the child, getppid differs from it once the starter is gone.
  const pid_t starter = getpid();
  pid_t pid = -1;
  bool started = platform::ForkExec(
      [&] {
        if (prctl(PR_SET_PDEATHSIG, endSignal) != 0) return;
        // The starter may have ended before the signal was asked for.
        if (getppid() != starter) _exit(1);
        execve(program.c_str(), argv.data(), environ);
      },
      &pid);
  return started ? pid : -1;
}

bool WaitUntilUp(pid_t& pid, const std::function<bool()>& up, const std::string& what) {
  bool ended = false;
  const bool isUp = WaitFor(
      [&] {
        if (up()) return true;
        int status = 0;
        ended = waitpid(pid, &status, WNOHANG) == pid;
        return ended;
      },
      std::chrono::seconds(20));
  // Checked before isUp, because the wait's condition also turns true when the fake ends.
  if (ended) {
    pid = -1;
    ADD_FAILURE() << what << " ended at start";
    return false;
  }
  if (!isUp) ADD_FAILURE() << what << " did not come up";
  return isUp;
}

}  // namespace testing_support
