// Starts a program as another user, as the UI process runs for a user while
// the tests run as root.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// The user named by KIV_TEST_USER; empty when it is not set.
std::string TestUserName();

// Starts `program` (argv[0] = program, then `args`) with this process's
// environment as `user` (empty: TestUserName()): its groups, its group id,
// its user id, then exec. Returns the pid (reap it with platform::WaitChild),
// or -1 with errno set when the user is unknown (ENOENT) or the program could
// not be started (the exec error).
pid_t StartAsUser(const std::string& program, const std::vector<std::string>& args,
                  const std::string& user = "");
// The same with the child's standard output and error on the given
// descriptors (-1 keeps this process's), for tests that read what it printed.
pid_t StartAsUser(const std::string& program, const std::vector<std::string>& args,
                  const std::string& user, int stdoutFd, int stderrFd);

}  // namespace testing_support
