// Stand-in of the platform's copying tool: "ditto [options] source... target"
// copies files and folder trees with their modes, links kept as links; a
// folder's contents are merged into the target folder.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_copy.h"

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // --noqtn, --rsrc, -V ...: marks and forks this platform does not have.
    if (a.size() > 1 && a[0] == '-') continue;
    paths.push_back(a);
  }
  if (paths.size() < 2) {
    fprintf(stderr, "Usage: ditto [options] source... target\n");
    return 1;
  }
  const std::string& target = paths.back();
  for (size_t i = 0; i + 1 < paths.size(); ++i) {
    if (!platform::CopyTree(paths[i], target, true)) {
      fprintf(stderr, "ditto: %s: %s\n", paths[i].c_str(), strerror(errno));
      return 1;
    }
  }
  return 0;
}
