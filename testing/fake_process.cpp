#include "testing/fake_process.h"

#include <sys/prctl.h>
#include <unistd.h>

#include "platform/child_process.h"

extern char** environ;

namespace testing_support {

pid_t StartTiedToTest(const std::string& program, const std::vector<std::string>& args, int endSignal) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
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

}  // namespace testing_support
