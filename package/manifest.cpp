/*
 * Turns manifest XML, taken from memory or from a file according to the operation type, into the
 * version, asset and asset size in PDMData. The first problem is logged and ends the parse with
 * false.
 */
#include "package/manifest.h"

#include "package/pdm_logger.h"
#include "util/xml_parser.h"

namespace {
constexpr const char* kModule = "PackageDownloadManager";
}

bool parseManifest(PDMData& data, PdmErrorInfo& error) {
  // Set first so that the early returns need not do it. It is not cleared on success, so callers
  // must go by the return value.
  error = PdmErrorInfo(PdmError_ManifestOrValidation, false, "");
  XMLParser xml;
  if (data.initData.operationType == PdmOperation_ManifestData) {
    if (!xml.initWithXMLString(data.manifestData)) {
      PdmError(kModule, "Could not init xml parser with download manifest XML at %s", data.manifestData.c_str());
      return false;
    }
  } else if (!xml.initWithXMLPath(data.manifestPath)) {
    PdmError(kModule, "Could not init xml parser with download manifest file at %s", data.manifestPath.c_str());
    return false;
  }
  if (!xml.stringValueForXQuery("//manifest/version", data.manifestVersion)) {
    PdmError(kModule, "Could not find manifest version");
    return false;
  }
  int count = 0;
  KXNodeList list = xml.getNodeListForXQuery("//manifest/asset_list/asset", &count);
  if (count == 0) {
    PdmError(kModule, "Could not find the asset info in manifest file");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    std::string assetXml;
    std::unique_ptr<AssetBase> asset;
    if (xml.getNodeXMLStringOfNode(xml.getNodeAtIndexFromNodeList(list, i), assetXml))
      asset = data.assetFactory.createAsset(assetXml, data.initData.assetBasePrefix);
    // Null when the node's text could not be read or the factory refused it; one such asset fails
    // the whole manifest, though an earlier asset stays in data.
    if (!asset) {
      PdmError(kModule, "This asset type is not supported");
      return false;
    }
    // With several assets the last one is the operation's.
    data.status.assetSize = static_cast<int64_t>(asset->getAssetSize());
    data.asset = std::move(asset);
  }
  return true;
}
