// The package manifest: its version and asset list.
#pragma once

#include "package/pdm_data.h"

// Reads the manifest (the initiator data for an operation of type 2, else
// the file at manifestPath) into data.manifestVersion, data.asset and
// data.status.assetSize. `error` is set to -3 first and left so on failure.
bool parseManifest(PDMData& data, PdmErrorInfo& error);
