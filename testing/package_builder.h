// Builds a package as the package service serves it, in one folder that a
// fake services "folder" route serves: the asset (a ZIP archive or one of
// our disk images, of the entries given), its validation data
// "validation.xml" (an MD5 digest per segment) and its manifest
// "manifest.xml", which names the asset and the validation data by paths
// relative to the manifest's own URL and asks for the asset's extraction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class PackageBuilder {
 public:
  enum class Kind { kZip, kDiskImage };

  // `folder` is made when missing.
  explicit PackageBuilder(std::string folder, Kind kind = Kind::kZip);

  // An entry of the asset.
  PackageBuilder& File(const std::string& name, const std::string& data, uint32_t mode = 0100644);
  // The asset's file name (default "app.zip", for either kind).
  PackageBuilder& AssetName(const std::string& name);
  PackageBuilder& SegmentSize(uint32_t bytes);

  // Writes the asset, its validation data and the manifest; false when
  // any could not be made.
  bool Build();
  // Serves `bytes` as the asset instead, with validation data and manifest
  // that match them (an asset that validates but cannot be extracted).
  bool ReplaceAsset(const std::string& bytes);
  // Validation data describing `bytes` rather than the asset (sizes that do
  // not match).
  bool WriteValidationFor(const std::string& bytes);

  const std::string& folder() const { return folder_; }
  std::string assetPath() const { return folder_ + "/" + assetName_; }
  // The manifest's text, as last written.
  const std::string& manifest() const { return manifest_; }
  // A fake services route serving the folder below `pathPrefix` (which ends
  // in "/"): manifest at pathPrefix + "manifest.xml".
  std::string Route(const std::string& pathPrefix) const;

 private:
  bool WriteValidationAndManifest(const std::string& validatedPath, uint64_t assetSize);

  struct Entry {
    std::string name, data;
    uint32_t mode;
  };
  std::string folder_;
  Kind kind_;
  std::string assetName_ = "app.zip";
  uint32_t segmentSize_ = 64 * 1024;
  std::vector<Entry> entries_;
  std::string manifest_;
};

}  // namespace testing_support
