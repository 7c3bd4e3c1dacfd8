// An installer bundle for one test: "<TempRoot dir>/<name>/Contents/
// Resources", named by the root's "bundle" setting, so special folder 16 and
// the bundle's resource look-ups find it. Pages, dictionaries and icons are
// written into it by the test.
#pragma once

#include <string>

#include "testing/temp_root.h"

namespace testing_support {

class TestBundle {
 public:
  explicit TestBundle(TempRoot& root, const std::string& name = "Install.app");

  const std::string& path() const { return path_; }
  std::string resources() const { return path_ + "/Contents/Resources"; }
  // Writes a resource (folders made) and returns its path.
  std::string Add(const std::string& relativePath, const std::string& content) const;
  // The file URL of a resource.
  std::string Url(const std::string& relativePath) const;

 private:
  std::string path_;
};

// The text as UTF-16 little-endian with a byte-order mark, as the bundle's
// dictionaries are stored.
std::string Utf16WithMark(const std::string& utf8);

}  // namespace testing_support
