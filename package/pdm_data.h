// The data block of one package operation, shared by the manager and its
// workflow states.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "package/asset.h"
#include "package/pdm_records.h"
#include "package/validator.h"

struct PDMData {
  uint32_t progressBase = 0;  // weights of the states already finished
  uint8_t initialised = 0;
  PdmStatus status;
  int32_t lastExtendedErrorCode = 0;
  PdmErrorInfo error;
  PdmInitData initData;
  std::string baseUrl;
  std::string downloadFolder;
  std::string manifestUrl;
  std::string manifestVersion;
  std::string manifestPath;
  std::string manifestData;
  std::string validationUrl;
  std::string validationPath;
  std::string assetUrl;
  std::string fileName;
  std::string localPath;
  AssetFactory assetFactory;
  ValidatorFactory validatorFactory;
  std::unique_ptr<ValidatorBase> validator;
  std::unique_ptr<AssetBase> asset;
};
