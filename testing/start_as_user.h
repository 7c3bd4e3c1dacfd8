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
// The same with `environment` ("NAME=value" entries) as the child's whole
// environment instead of this process's.
pid_t StartAsUser(const std::string& program, const std::vector<std::string>& args,
                  const std::string& user, int stdoutFd, int stderrFd,
                  const std::vector<std::string>& environment);

// Runs `program` as `user` to its end, its standard output (and error, when
// `mergeStderr`) read into `output` (may be null). Its status as
// platform::WaitChild gives it; -1 when it could not be started. With
// `environment`, that is the child's whole environment.
int RunAsUser(const std::string& program, const std::vector<std::string>& args, const std::string& user,
              std::string* output, bool mergeStderr = false, const std::vector<std::string>* environment = nullptr);

// Lays a copy of `program` down at `path` (folders made) as the program of
// a bundle of the user's: signed with `identity` (CodeSignChain; empty:
// unsigned), mode 0755, and the file and every folder from it up to `home`
// handed to uid and gid without following links. False, with a test
// failure, when a step fails.
bool LayDownProgramForUser(const std::string& program, const std::string& path, const std::string& identity,
                           const std::string& home, uid_t uid, gid_t gid);

}  // namespace testing_support
