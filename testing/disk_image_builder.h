// Builds disk images in our format for tests: a ZIP payload of the entries
// given, a property list of string entries (or bytes given as they are), the
// 512-byte trailer, and optionally a code-signature-like block after it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

class DiskImageBuilder {
 public:
  DiskImageBuilder& File(const std::string& name, const std::string& data, uint32_t mode = 0100644);
  DiskImageBuilder& Folder(const std::string& name);
  DiskImageBuilder& Link(const std::string& name, const std::string& target);
  // A string entry of the image's property list.
  DiskImageBuilder& Property(const std::string& key, const std::string& value);
  // The product description as the "ProductDetails" entry, in Base64.
  DiskImageBuilder& ProductDetails(const std::string& json);
  // The property list's bytes as given, in place of the entries (a second
  // "ProductDetails" key, a missing end tag, a NUL before the entry).
  DiskImageBuilder& RawPropertyList(const std::string& bytes);
  // The trailer's 64-bit property-list offset and length as given (high
  // bits set, pointing outside the file), in place of the true ones.
  DiskImageBuilder& PropertyListPointer(uint64_t offset, uint64_t length);
  // Bytes appended after the trailer as a signature block would be (the
  // block's own trailer is added).
  DiskImageBuilder& SignatureBlock(const std::string& signature);

  // Writes the image; false when any part could not be made.
  bool Build(const std::string& imagePath) const;
  // The property list's XML text, as the image carries it.
  std::string PropertyListText() const;

 private:
  struct Entry {
    enum Kind { kFile, kFolder, kLink } kind;
    std::string name, data;
    uint32_t mode;
  };
  std::vector<Entry> entries_;
  std::map<std::string, std::string> properties_;
  std::string signature_;
  bool rawPropertyList_ = false;
  std::string rawPropertyListBytes_;
  bool pointerGiven_ = false;
  uint64_t plistOffset_ = 0, plistLength_ = 0;
};

}  // namespace testing_support
