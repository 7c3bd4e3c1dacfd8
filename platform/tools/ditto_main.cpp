// Stand-in of the platform's copying tool: "ditto [options] source... target"
// copies files and folder trees with their modes, links kept as links; a
// folder's contents are merged into the target folder.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <filesystem>

#include "platform/file_copy.h"
#include "platform/safe_fs.h"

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
  // The target's folders are made as needed.
  std::string parent = std::filesystem::path(target).parent_path().string();
  if (!parent.empty()) {
    bool made = false;
    if (geteuid() == 0 && parent[0] == '/') {
      made = platform::MakeFoldersNoFollow(parent, 0755, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    } else {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      made = !ec;
    }
    if (!made) {
      fprintf(stderr, "ditto: %s: %s\n", parent.c_str(), strerror(errno));
      return 1;
    }
  }
  for (size_t i = 0; i + 1 < paths.size(); ++i) {
    if (!platform::CopyTree(paths[i], target, true)) {
      fprintf(stderr, "ditto: %s: %s\n", paths[i].c_str(), strerror(errno));
      return 1;
    }
  }
  return 0;
}
