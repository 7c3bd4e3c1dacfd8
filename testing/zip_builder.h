// Builds ZIP archives and macOS companion data for tests and benchmarks,
// with minizip's writer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class ZipBuilder {
 public:
  // Opens a new archive at `path`; ok() tells whether it could.
  explicit ZipBuilder(const std::string& path);
  ~ZipBuilder();
  ZipBuilder(const ZipBuilder&) = delete;
  ZipBuilder& operator=(const ZipBuilder&) = delete;

  // Entries made on a Unix-like system carry `mode` (type and permission
  // bits); a mode of 0 makes an entry without Unix modes.
  ZipBuilder& File(const std::string& name, const std::string& data, uint32_t mode = 0100644,
                   bool compress = true);
  ZipBuilder& Folder(const std::string& name, uint32_t mode = 040755);
  ZipBuilder& Link(const std::string& name, const std::string& target, uint32_t mode = 0120777);
  // Writes the central directory; false if anything failed on the way.
  bool Close();
  bool ok() const { return ok_; }

 private:
  void* zip_ = nullptr;
  bool ok_ = true;
};

// One extended attribute for a companion.
struct CompanionAttribute {
  std::string name;
  std::string value;
};

// The bytes of a companion ("._name") file: Finder information (32 bytes, or
// none when empty), the attribute table and the resource fork, laid out as
// macOS archivers write them.
std::string MakeAppleDouble(const std::string& finderInfo, const std::vector<CompanionAttribute>& attributes,
                            const std::string& resourceFork);

}  // namespace testing_support
