// Starting the long-lived fakes' programs for a test so that they end with
// it: a test process that aborts (a sanitizer report, a crash) runs no
// destructor, and a fake left running would keep ctest's output pipe open.
#pragma once

#include <sys/types.h>

#include <functional>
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

// Waits up to 20 s for `up` while the fake started as `pid` runs. A fake
// that ends first is reaped and `pid` becomes -1; that, and a fake that does
// not come up in time, fail the test naming `what`. Whether it came up.
bool WaitUntilUp(pid_t& pid, const std::function<bool()>& up, const std::string& what);

}  // namespace testing_support
