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

namespace {

// A JSON string; bytes from 0x80 up pass as they are (UTF-8 arguments).
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = platform::Settings::Get().Value("launchctl.journal");
  if (path.empty()) return 0;
  platform::UserInfo user;
  std::string name = platform::UserById(geteuid(), &user) ? user.name : std::string();
  std::string line = "{\"arguments\":[";
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "," : "") + Quoted(argv[i]);
  line += "],\"uid\":" + std::to_string(geteuid()) + ",\"user\":" + Quoted(name) + "}\n";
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
