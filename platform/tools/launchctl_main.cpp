// Stand-in of the platform's launchctl: it changes nothing on this machine.
// Each request is appended as one JSON line to the file that the setting
// "launchctl.journal" names (made 0600 when missing, never through a link):
//
//   {"arguments":["load","-w","-F","/Library/LaunchAgents/x.plist"],"uid":501,"user":"name"}
//
// the arguments as given, and the user it runs as. Without the setting
// nothing is recorded. Status 0, or 1 when the journal cannot be written.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fd_io.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "platform/users.h"
#include "util/json.h"

int main(int argc, char** argv) {
  const std::string path = platform::Settings::Get().Value("launchctl.journal");
  if (path.empty()) return 0;
  Json::Value request(Json::objectValue);
  request["arguments"] = Json::Value(Json::arrayValue);
  for (int i = 1; i < argc; ++i) request["arguments"].append(argv[i]);
  platform::UserInfo user;
  request["uid"] = static_cast<Json::UInt>(geteuid());
  request["user"] = platform::UserById(geteuid(), &user) ? user.name : std::string();
  const std::string line = Json::FastWriter().write(request);
  int fd = platform::OpenFileNoFollow(path, O_WRONLY | O_APPEND | O_CREAT, 0600,
                                      static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  if (fd < 0 || !platform::WriteFully(fd, line)) {
    fprintf(stderr, "launchctl: %s: %s\n", path.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return 1;
  }
  close(fd);
  return 0;
}
