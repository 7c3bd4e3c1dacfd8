// Starting the long-lived fakes' programs for a test so that they end with
// it: a test process that aborts (a sanitizer report, a crash) runs no
// destructor, and a fake left running would keep ctest's output pipe open.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// Starts `program` (argv[0] = program, then `args`) with this process's
// environment; the kernel sends it `endSignal` when the thread that started
// it ends, and a child whose starter is already gone by the time it is set
// up ends at once. Start it from the thread that keeps it (the test's own):
// a helper thread that returns takes the fake with it. The pid (reap it with
// platform::WaitChild), or -1 with errno set.
pid_t StartTiedToTest(const std::string& program, const std::vector<std::string>& args, int endSignal);

}  // namespace testing_support
