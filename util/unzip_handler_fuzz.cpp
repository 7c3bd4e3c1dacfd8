// Outside ZIP archives extracted into a private folder: no crash, and nothing
// is ever written outside the destination (links, "..", absolute names,
// companion data included).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "testing/fuzz_input.h"
#include "testing/temp_root.h"
#include "util/unzip_handler.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> Tree(const std::string& dir, const std::string& skip) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    if (path == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(path);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing_support::TempRoot root({{"unzip.retry_delay_ms", "0"}});
  static const std::string dest = root.dir() + "/out";
  static const std::set<std::string> before = Tree(root.dir(), dest);

  testing_support::FuzzFile archive(data, size);
  {
    UnzipHandler handler;
    handler.Extract(archive.path().c_str(), dest.c_str(), false, -1);
  }
  if (Tree(root.dir(), dest) != before) std::abort();
  testing_support::RemoveTree(dest);
  return 0;
}
