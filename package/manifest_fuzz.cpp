// Outside package manifests: the version, the asset list, each asset's
// fields and actions.
#include <cstdint>
#include <string>

#include "package/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PDMData pdm;
  pdm.initData.operationType = PdmOperation_ManifestData;
  pdm.initData.assetBasePrefix = "https://cdn.example/pkg/";
  pdm.manifestData.assign(reinterpret_cast<const char*>(data), size);
  PdmErrorInfo error;
  if (parseManifest(pdm, error) && pdm.asset) pdm.asset->getAssetSize();
  return 0;
}
