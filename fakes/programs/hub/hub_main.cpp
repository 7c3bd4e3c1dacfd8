// The fake hub application, laid down as "Pexora.app/Contents/MacOS/Pexora".
// It records how it was started and exits 0. Journal, named by the setting
// "fake.hub.journal", one JSON object a line:
//   {"program": argv[0], "args": [argv[1], ...], "uid", "euid", "gid", "cwd",
//    "pid", "time_ms"}
// It runs as the user the installer launches it for: that user must be able
// to create or append to the journal.
#include <unistd.h>

#include <climits>
#include <string>

#include "fakes/support/fake_support.h"

int main(int argc, char** argv) {
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  char cwd[PATH_MAX];
  fake_support::Journal("fake.hub.journal",
                        {{"program", argc > 0 ? argv[0] : ""},
                         {"args", args},
                         {"uid", getuid()},
                         {"euid", geteuid()},
                         {"gid", getgid()},
                         {"cwd", getcwd(cwd, sizeof cwd) ? cwd : ""}});
  return 0;
}
