/*
 * Builds assets from their XML and runs their actions. The factory picks the class by type, sets
 * the prefix and only then parses, because parsing joins the prefix to relative paths. Callers
 * give the local path and destination through setPaths before executeActions, since extract()
 * reads both. The walk over the actions keeps its position in the asset between calls, and each
 * extract action comes back to the asset's extract() for the real work.
 */
#include "package/asset.h"

#include <sys/stat.h>

#include "package/pdm_logger.h"
#include "package/pdm_records.h"
#include "platform/file_copy.h"
#include "util/file_utils.h"
#include "util/path_utils.h"
#include "util/string_utils.h"
#include "util/unzip_handler.h"
#include "util/xml_parser.h"

namespace {

constexpr int kZipAttempts = 3;
constexpr int kTmpFolderId = 15;

// Returns false so that a failed step can warn and leave in one statement.
bool AssetFail(const char* format, const std::string& arg = "") {
  PdmWarn("Asset", format, arg.c_str());
  return false;
}

// stat follows links, so a link to a folder counts as a folder.
bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// For both paths the relative form wins when the XML has both. The prefix is joined as plain text:
// "/base" and "a.zip" give "/basea.zip", so one of them must bring the separator. Members are
// filled as parsing goes on, so a false return leaves the object half set; createAsset then
// discards it.
bool AssetBase::initFromXml(const std::string& xml) {
  XMLParser parser;
  if (!parser.initWithXMLString(xml)) return AssetFail("Could not initialize the asset xml.");
  std::string text;
  if (parser.stringValueForXQuery("//asset/validation_data_rel_url", text))
    validationDataPath = basePrefix + text;
  else if (parser.stringValueForXQuery("//asset/validation_data", text))
    validationDataPath = text;
  else
    return AssetFail("Neither relative nor absolute Validation data not found for asset.");
  if (parser.stringValueForXQuery("//asset/asset_rel_path", text))
    assetPath = basePrefix + text;
  else if (parser.stringValueForXQuery("//asset/asset_path", text))
    assetPath = text;
  else
    return AssetFail("Neither relative nor absolute Asset path not found for asset.");
  if (!parser.stringValueForXQuery("//asset/sequence_no", text))
    return AssetFail("Sequence number is not found or is invalid");
  uint64_t number = pdm_internal::LeadingDecimal(text);
  if (number == 0 || number > UINT32_MAX) return AssetFail("Sequence number (%s) is invalid", text);
  sequenceNo = static_cast<uint32_t>(number);
  if (!parser.stringValueForXQuery("//asset/asset_size", text))
    return AssetFail("Asset size not specified for asset");
  assetSize = pdm_internal::LeadingDecimal(text);
  if (assetSize == 0) return AssetFail("Specified asset size (%s) is invalid", text);

  int count = 0;
  KXNodeList list = parser.getNodeListForXQuery("//asset/actions/action", &count);
  for (int i = 0; i < count; ++i) {
    std::string actionXml;
    std::unique_ptr<ActionBase> action;
    if (parser.getNodeXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, i), actionXml))
      action = actionFactory.createAction(actionXml);
    // One bad action rejects the asset; clearing the map drops the good ones stored before it.
    if (!action) {
      actions.clear();
      return AssetFail("Actions specified for asset are invalid");
    }
    // A later action with the same number replaces the earlier one.
    uint32_t key = action->getSequenceNo();
    actions[key] = std::move(action);
  }
  return true;
}

void AssetBase::setPaths(const std::string& local, const std::string& dest) {
  localPath = local;
  destination = dest;
}

// `actionKind` is set for each action that runs, even one still working; `actionResult` only once
// an action has finished or failed. With nothing left to run, both keep the caller's values.
int AssetBase::executeActions(uint32_t& actionKind, uint32_t& actionResult) {
  if (!iterating) {
    // Taken once per walk and kept between calls, so the entry it points to must stay in the map
    // until the walk ends.
    actionIterator = actions.begin();
    iterating = true;
  }
  while (actionIterator != actions.end()) {
    ActionBase* action = actionIterator->second.get();
    int status = action->execute(this);
    actionKind = action->getKind();
    if (status == kActionWorking) return kActionWorking;
    actionResult = action->getResult();
    if (status == kActionFailed) {
      // Makes the next call start again at the lowest number. After a full walk the flag stays set
      // instead, so further calls return kActionDone without running anything.
      iterating = false;
      return kActionFailed;
    }
    ++actionIterator;
  }
  return kActionDone;
}

int ZIPAsset::extract() {
  UnzipHandler handler;
  for (int attempt = 0; attempt < kZipAttempts; ++attempt)
    if (handler.Extract(localPath.c_str(), destination.c_str(), false, -1)) return kActionDone;
  PdmWarn("ZIPAsset", "Error in unZip even after %d attempts. Source Package to unzip was: %s", kZipAttempts,
          localPath.c_str());
  PdmWarn("ZIPAsset", "Error in creating the process for extraction.");
  return kActionFailed;
}

// Mounts under a new UUID name in the temporary folder, so two extractions do not ask for the same
// mount point.
int DMGAsset::extract() {
  std::string mountPoint, guid;
  PathUtils::GetSpecialFolderPath(kTmpFolderId, mountPoint);
  StringUtils::utilGenerateUUID(guid);
  PathUtils::AppendPathComponent(mountPoint, guid);
  attached = FileUtils::MountDMG(localPath, mountPoint, actualMountPoint, mountedHere, nullptr);
  if (!attached) return kActionFailed;
  // Copy from where the image really is: found attached elsewhere, it is not
  // at the new mount point.
  bool copied = CopyAssetFolder(actualMountPoint, destination, false);
  // What this asset attached it detaches, whatever the copy gave; an image
  // that was attached before is left as it was.
  if (mountedHere && FileUtils::UnmountDMG(actualMountPoint, nullptr)) attached = false;
  // An image attached by someone else is not this asset's to detach, so the destructor must not
  // try either.
  if (!mountedHere) attached = false;
  return copied ? kActionDone : kActionFailed;
}

DMGAsset::~DMGAsset() {
  // A second try for an image whose detach in extract() failed.
  if (attached && mountedHere) FileUtils::UnmountDMG(actualMountPoint, nullptr);
}

bool CopyAssetFolder(const std::string& source, const std::string& target, bool keepExisting) {
  // Checked before the target is touched, so a missing source costs no existing folder.
  if (!IsFolder(source)) return false;
  if (IsFolder(target)) {
    if (keepExisting) return false;
    // A folder with content survives this call, and the copy below then gives false.
    FileUtils::DeleteDirectory(target, false, nullptr, false);
  }
  return platform::CopyTree(source, target, false);
}

std::unique_ptr<AssetBase> AssetFactory::createAsset(const std::string& xml, const std::string& prefix) {
  std::string type;
  {
    XMLParser parser;
    if (!parser.initWithXMLString(xml) || !parser.stringValueForXQuery("//asset/asset_type", type))
      return nullptr;
  }
  std::unique_ptr<AssetBase> asset;
  if (type == "BINARY") asset = std::make_unique<BinaryAsset>();
  else if (type == "ZIP") asset = std::make_unique<ZIPAsset>();
  else if (type == "DMG") asset = std::make_unique<DMGAsset>();
  if (!asset) {
    PdmWarn("AssetFactory", "The type %s does not correspond to any asset type", type.c_str());
    return nullptr;
  }
  // Must come before initFromXml, which reads the prefix while it builds the paths.
  asset->setBasePrefix(prefix);
  if (!asset->initFromXml(xml)) {
    PdmWarn("AssetFactory", "The asset initialization failed");
    return nullptr;
  }
  return asset;
}
