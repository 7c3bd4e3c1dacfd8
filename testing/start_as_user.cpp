/*
 * Starting a program funnels into one helper, Start, which looks up the user and builds the group
 * and argument lists before the fork, so the child only has to duplicate descriptors, change
 * identity and exec. The StartAsUser overloads differ in the descriptors and environment they pass
 * to it. RunAsUser wraps a start in a pipe, drains it, then reaps the child. LayDownProgramForUser
 * prepares a program file that such a start can run from the user's own folders.
 */
#include "testing/start_as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "platform/child_process.h"
#include "platform/users.h"
#include "testing/code_sign_chain.h"
#include "testing/temp_root.h"

extern char** environ;

namespace testing_support {

std::string TestUserName() {
  const char* name = std::getenv("KIV_TEST_USER");
  return name ? name : "";
}

pid_t StartAsUser(const std::string& program, const std::vector<std::string>& args,
                  const std::string& user) {
  return StartAsUser(program, args, user, -1, -1);
}

namespace {

pid_t Start(const std::string& program, const std::vector<std::string>& args, const std::string& user,
            int stdoutFd, int stderrFd, char* const* env) {
  platform::UserInfo info;
  std::string name = user.empty() ? TestUserName() : user;
  if (name.empty() || !platform::UserByName(name, &info)) {
    errno = ENOENT;
    return -1;
  }
  // initgroups reads the group database, which a forked child of a
  // threaded process must not: the list is read here, set in the child.
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the buffer is too small, getgrouplist fails and leaves the needed number in count. With
  // 70 groups the first call sets count to 70, the vector grows to 134 and the second call fits.
  while (getgrouplist(name.c_str(), info.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) + 64);
    count = static_cast<int>(groups.size());
  }
  // Cut to the entries really filled in, because setgroups is given groups.size().
  groups.resize(static_cast<size_t>(count));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  bool started = platform::ForkExec(
      [&] {
        // dup2 leaves the copies on 1 and 2 without close-on-exec, so they survive the exec even
        // when the originals do not.
        if ((stdoutFd >= 0 && dup2(stdoutFd, 1) < 0) || (stderrFd >= 0 && dup2(stderrFd, 2) < 0)) return;
        // The user id goes last: once setuid has given up root, setgroups and setgid would be
        // refused.
        if (setgroups(groups.size(), groups.data()) == 0 && setgid(info.gid) == 0 &&
            setuid(info.uid) == 0)
          execve(program.c_str(), argv.data(), env);
      },
      &pid);
  return started ? pid : -1;
}

}  // namespace

pid_t StartAsUser(const std::string& program, const std::vector<std::string>& args,
                  const std::string& user, int stdoutFd, int stderrFd) {
  return Start(program, args, user, stdoutFd, stderrFd, environ);
}

pid_t StartAsUser(const std::string& program, const std::vector<std::string>& args,
                  const std::string& user, int stdoutFd, int stderrFd,
                  const std::vector<std::string>& environment) {
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  return Start(program, args, user, stdoutFd, stderrFd, env.data());
}

int RunAsUser(const std::string& program, const std::vector<std::string>& args, const std::string& user,
              std::string* output, bool mergeStderr, const std::vector<std::string>* environment) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const int errFd = mergeStderr ? fds[1] : -1;
  pid_t pid = environment ? StartAsUser(program, args, user, fds[1], errFd, *environment)
                          : StartAsUser(program, args, user, fds[1], errFd);
  // Our write end has to go before the read loop, or the pipe would never report its end.
  close(fds[1]);
  std::string text;
  char buffer[4096];
  // Output is drained before the wait, since a child that fills the pipe would otherwise block and
  // never exit.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  if (output != nullptr) *output = std::move(text);
  int status = -1;
  return pid > 0 && platform::WaitChild(pid, &status) ? status : -1;
}

bool LayDownProgramForUser(const std::string& program, const std::string& path, const std::string& identity,
                           const std::string& home, uid_t uid, gid_t gid) {
  WriteFile(path, ReadFile(program));
  if (chmod(path.c_str(), 0755) != 0) {
    ADD_FAILURE() << "chmod " << path;
    return false;
  }
  if (!identity.empty() && !CodeSignChain::Sign(path, identity)) {
    ADD_FAILURE() << "cannot sign " << path;
    return false;
  }
  // Climbs one folder at a time: for home /h/u and path /h/u/A/x it hands over /h/u/A/x, /h/u/A
  // and /h/u, then stops. Only lengths are compared, so path must lie below home.
  for (std::string p = path; p.size() >= home.size(); p = p.substr(0, p.rfind('/'))) {
    if (lchown(p.c_str(), uid, gid) != 0) {
      ADD_FAILURE() << "lchown " << p;
      return false;
    }
    if (p.size() == home.size()) break;
  }
  return true;
}

}  // namespace testing_support
