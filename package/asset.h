// The asset of a package: a plain file (BINARY), a ZIP archive or a disk
// image (DMG), read from its manifest element, with the actions to run on it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "package/action.h"

class AssetBase {
 public:
  enum Kind : int32_t { kBinary = 2, kDmg = 3, kZip = 4 };

  explicit AssetBase(int32_t kind) : kind(kind) {}
  virtual uint32_t getSequenceNo() { return sequenceNo; }
  virtual std::string getAssetPath() { return assetPath; }
  virtual std::string getValidationDataPath() { return validationDataPath; }
  virtual bool initFromXml(const std::string& xml);
  virtual std::string getLocalPath() { return localPath; }
  virtual void setPaths(const std::string& local, const std::string& dest);
  virtual ~AssetBase() = default;
  // Runs the actions in ascending sequence order; kActionWorking leaves the
  // walk where it is, so the next call runs the same action again.
  virtual int executeActions(uint32_t& actionKind, uint32_t& actionResult);

  void setBasePrefix(const std::string& prefix) { basePrefix = prefix; }
  uint64_t getAssetSize() const { return assetSize; }
  int32_t getKind() const { return kind; }
  std::string getDestination() const { return destination; }
  size_t actionCount() const { return actions.size(); }
  const std::map<uint32_t, std::unique_ptr<ActionBase>>& getActions() const { return actions; }

 protected:
  uint32_t sequenceNo = 0;
  std::map<uint32_t, std::unique_ptr<ActionBase>> actions;
  std::map<uint32_t, std::unique_ptr<ActionBase>>::iterator actionIterator;
  bool iterating = false;
  int32_t kind;
  std::string basePrefix;
  std::string assetPath;
  std::string validationDataPath;
  uint64_t assetSize = 0;
  ActionFactory actionFactory;
  std::string localPath;
  std::string destination;
};

class BinaryAsset : public AssetBase {
 public:
  BinaryAsset() : AssetBase(kBinary) {}
};

class CompressedAssetBase : public AssetBase {
 public:
  using AssetBase::AssetBase;
  // kActionDone, kActionWorking or kActionFailed.
  virtual int extract() = 0;
};

class ZIPAsset : public CompressedAssetBase {
 public:
  ZIPAsset() : CompressedAssetBase(kZip) {}
  int extract() override;
};

class DMGAsset : public CompressedAssetBase {
 public:
  DMGAsset() : CompressedAssetBase(kDmg) {}
  ~DMGAsset() override;
  int extract() override;

 private:
  bool attached = false;
  bool mountedHere = true;
  std::string actualMountPoint;
};

class AssetFactory {
 public:
  virtual ~AssetFactory() = default;
  // The asset the XML describes, initialised with the operation's prefix, or null.
  virtual std::unique_ptr<AssetBase> createAsset(const std::string& xml, const std::string& prefix);
};

// Copies the folder `source` to `target`. An existing target folder is
// refused with `keepExisting`, else replaced only when it is empty.
bool CopyAssetFolder(const std::string& source, const std::string& target, bool keepExisting);
