/*
 * Collects entries and properties in memory through chained setters, then lays the image out in
 * one go: payload, property list, trailer and, if given, a signature block. Nothing touches the
 * disk before Build, which is const, so one builder can write several images. The overrides for
 * the property list and its pointer let a test make malformed images while the other parts stay
 * well formed.
 */
#include "testing/disk_image_builder.h"

#include <plist/plist.h>
#include <unistd.h>

#include <iterator>

#include "platform/disk_image.h"
#include "platform/property_list.h"
#include "platform/signed_file.h"
#include "testing/temp_root.h"
#include "testing/zip_builder.h"
#include "util/string_utils.h"

namespace testing_support {

DiskImageBuilder& DiskImageBuilder::File(const std::string& name, const std::string& data,
                                         uint32_t mode) {
  entries_.push_back({Entry::kFile, name, data, mode});
  return *this;
}

DiskImageBuilder& DiskImageBuilder::Folder(const std::string& name) {
  // The modes carry the Unix file type as well as the permissions: 040000 marks a folder and, in
  // Link below, 0120000 a symbolic link.
  entries_.push_back({Entry::kFolder, name, "", 040755});
  return *this;
}

DiskImageBuilder& DiskImageBuilder::Link(const std::string& name, const std::string& target) {
  // A link's target travels in the entry's data field.
  entries_.push_back({Entry::kLink, name, target, 0120777});
  return *this;
}

DiskImageBuilder& DiskImageBuilder::Property(const std::string& key, const std::string& value) {
  // Setting a key again replaces its value, so a duplicate key can only be had through
  // RawPropertyList.
  properties_[key] = value;
  return *this;
}

DiskImageBuilder& DiskImageBuilder::ProductDetails(const std::string& json) {
  std::string text;
  Base64Encode(json.begin(), json.end(), std::back_inserter(text));
  return Property("ProductDetails", text);
}

DiskImageBuilder& DiskImageBuilder::RawPropertyList(const std::string& bytes) {
  // A flag of its own, so that an empty property list can be asked for too.
  rawPropertyList_ = true;
  rawPropertyListBytes_ = bytes;
  return *this;
}

DiskImageBuilder& DiskImageBuilder::PropertyListPointer(uint64_t offset, uint64_t length) {
  pointerGiven_ = true;
  plistOffset_ = offset;
  plistLength_ = length;
  return *this;
}

DiskImageBuilder& DiskImageBuilder::SignatureBlock(const std::string& signature) {
  signature_ = signature;
  return *this;
}

std::string DiskImageBuilder::PropertyListText() const {
  if (rawPropertyList_) return rawPropertyListBytes_;
  plist_t dict = plist_new_dict();
  // Frees the dictionary on return, together with the strings, which belong to it once they are
  // set.
  platform::PlistPtr owner(dict);
  // The map runs in key order, so the text does not depend on the order of the Property calls.
  for (const auto& [key, value] : properties_) {
    plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  }
  return platform::PropertyListXml(dict);
}

bool DiskImageBuilder::Build(const std::string& imagePath) const {
  // The ZIP is built in a scratch file beside the image, read back and removed.
  std::string zipPath = imagePath + ".payload.zip";
  {
    ZipBuilder zip(zipPath);
    for (const auto& e : entries_) {
      if (e.kind == Entry::kFile) zip.File(e.name, e.data, e.mode);
      if (e.kind == Entry::kFolder) zip.Folder(e.name, e.mode);
      if (e.kind == Entry::kLink) zip.Link(e.name, e.data, e.mode);
    }
    if (!zip.Close()) return false;
  }
  std::string payload = ReadFile(zipPath);
  unlink(zipPath.c_str());
  if (payload.empty()) return false;
  std::string plist = PropertyListText();
  // The true sizes go in first; the property list starts where the payload ends.
  std::string trailer = platform::MakeDiskImageTrailer(payload.size(), plist.size());
  if (pointerGiven_) {
    // Writes both numbers big-endian, high byte first: an offset of 0x0102 puts 01 at byte 222 and
    // 02 at byte 223. The property list itself stays where it is.
    for (int i = 0; i < 8; ++i) {
      trailer[216 + i] = static_cast<char>(plistOffset_ >> (56 - 8 * i));
      trailer[224 + i] = static_cast<char>(plistLength_ >> (56 - 8 * i));
    }
  }
  std::string image = payload + plist + trailer;
  // With a signature block, the image's own trailer is no longer the last thing in the file.
  if (!signature_.empty()) image += signature_ + platform::MakeSignatureTrailer(signature_.size());
  WriteFile(imagePath, image);
  return true;
}

}  // namespace testing_support
