// Stand-in of the platform's sudo, for the one form the installer uses:
//
//   sudo -u <user> <program> [arguments...]
//
// runs the program with its arguments as that user, as an argument vector
// (never through a shell; a program without "/" is looked up in PATH). Root
// takes the user's groups, group id and user id before it runs the program;
// the user itself just runs it; anyone else is refused. The environment is
// kept, so the program sees the same platform settings. The status is the
// program's own, or 1 when refused or when the program cannot be started.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/users.h"

int main(int argc, char** argv) {
  if (argc < 4 || strcmp(argv[1], "-u") != 0) {
    fprintf(stderr, "usage: sudo -u <user> <program> [arguments...]\n");
    return 1;
  }
  const char* name = argv[2];
  platform::UserInfo user;
  if (!platform::UserByName(name, &user)) {
    fprintf(stderr, "sudo: unknown user %s\n", name);
    return 1;
  }
  if (geteuid() == 0) {
    // Groups first: once the user id is dropped they cannot be changed.
    if (initgroups(user.name.c_str(), user.gid) != 0 || setgid(user.gid) != 0 ||
        setuid(user.uid) != 0) {
      fprintf(stderr, "sudo: cannot run as %s: %s\n", name, strerror(errno));
      return 1;
    }
    if (user.uid != 0 && (setuid(0) == 0 || geteuid() != user.uid || getuid() != user.uid)) {
      fprintf(stderr, "sudo: cannot give up root to run as %s\n", name);
      return 1;
    }
  } else if (getuid() != user.uid || geteuid() != user.uid) {
    fprintf(stderr, "sudo: only root or %s may run programs as %s\n", name, name);
    return 1;
  }
  execvp(argv[3], argv + 3);
  fprintf(stderr, "sudo: %s: %s\n", argv[3], strerror(errno));
  return 1;
}
