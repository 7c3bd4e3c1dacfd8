/*
 * Gathers entries in memory, then writes them out as a package: Build makes the asset, reads it
 * back for its size and hands it to WriteValidationAndManifest. ReplaceAsset ends with the same
 * step, for bytes of the caller's instead of the entries. The asset's name and the segment size
 * count only if set before these calls. WriteValidationFor belongs after them, since both write
 * validation.xml anew.
 */
#include "testing/package_builder.h"

#include <unistd.h>

#include <utility>

#include "package/validator.h"
#include "platform/safe_fs.h"
#include "testing/disk_image_builder.h"
#include "testing/temp_root.h"
#include "testing/zip_builder.h"

namespace testing_support {

PackageBuilder::PackageBuilder(std::string folder, Kind kind) : folder_(std::move(folder)), kind_(kind) {
  platform::MakeFoldersNoFollow(folder_, 0755, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
}

PackageBuilder& PackageBuilder::File(const std::string& name, const std::string& data, uint32_t mode) {
  entries_.push_back({name, data, mode});
  return *this;
}

PackageBuilder& PackageBuilder::AssetName(const std::string& name) {
  assetName_ = name;
  return *this;
}

PackageBuilder& PackageBuilder::SegmentSize(uint32_t bytes) {
  segmentSize_ = bytes;
  return *this;
}

bool PackageBuilder::Build() {
  bool ok;
  if (kind_ == Kind::kDiskImage) {
    DiskImageBuilder image;
    for (const Entry& e : entries_) image.File(e.name, e.data, e.mode);
    ok = image.Build(assetPath());
  } else {
    ZipBuilder zip(assetPath());
    for (const Entry& e : entries_) zip.File(e.name, e.data, e.mode);
    ok = zip.Close();
  }
  // The size is taken from the finished file, as the container adds bytes of its own to the
  // entries' data. If the asset could not be made, neither validation data nor manifest is
  // written.
  return ok && WriteValidationAndManifest(assetPath(), ReadFile(assetPath()).size());
}

bool PackageBuilder::ReplaceAsset(const std::string& bytes) {
  WriteFile(assetPath(), bytes);
  return WriteValidationAndManifest(assetPath(), bytes.size());
}

bool PackageBuilder::WriteValidationFor(const std::string& bytes) {
  // The validator reads a file, so the bytes pass through a scratch one, removed afterwards. The
  // manifest stays as it was and still gives the asset's own size.
  const std::string other = folder_ + "/.validated-bytes";
  WriteFile(other, bytes);
  MD5Validator validator;
  bool ok = validator.buildFromDataFile(other, folder_ + "/validation.xml", segmentSize_);
  unlink(other.c_str());
  return ok;
}

bool PackageBuilder::WriteValidationAndManifest(const std::string& validatedPath, uint64_t assetSize) {
  MD5Validator validator;
  // Validation data come first: when they fail, manifest.xml and manifest_ keep their former text.
  if (!validator.buildFromDataFile(validatedPath, folder_ + "/validation.xml", segmentSize_)) return false;
  const std::string kind = kind_ == Kind::kDiskImage ? "DMG" : "ZIP";
  manifest_ = "<manifest><version>1.0</version><asset_list><asset><asset_type>" + kind +
              "</asset_type><sequence_no>1</sequence_no><asset_size>" + std::to_string(assetSize) +
              "</asset_size><asset_rel_path>/" + assetName_ +
              "</asset_rel_path><validation_data_rel_url>/validation.xml</validation_data_rel_url>"
              "<actions><action><name>extract</name><type>1</type><sequence_no>1</sequence_no></action>"
              "</actions></asset></asset_list></manifest>";
  WriteFile(folder_ + "/manifest.xml", manifest_);
  return true;
}

std::string PackageBuilder::Route(const std::string& pathPrefix) const {
  // Prefix "/p/" and folder "/tmp/x" give
  // {"path":"/p/","prefix":true,"download":{"folder":"/tmp/x"}}. Both go in unescaped, so neither
  // may hold a quote or a backslash.
  return R"({"path":")" + pathPrefix + R"(","prefix":true,"download":{"folder":")" + folder_ + "\"}}";
}

}  // namespace testing_support
