// The feature and product requests the product-installation manager makes
// before it hands over to the apps panel: plain GETs through the download
// engine (core/base/wux_helper.h), single stream, no adaptive threads, no
// resume, with the context's proxy pair.
//
//   feature  the configured feature-service URL; headers "x-zentu-app-id"
//            "PexoraInstaller", "x-zentu-app-version" (the program's
//            version), "Accept" "application/xml", "Authorization" (only
//            with a bearer text)
//   product  the configured product-service URL, which carries a query
//            already, then "&platform=osx10-64,osx10" on a machine known to
//            be 64-bit (else "&platform=osx10"), "&_type=xml&productType=
//            Desktop", "&personGuid=" with the percent-encoded user id (left
//            out without one, or for an id that is not UTF-8) and
//            "&payload=true"; the same headers without the version
//
// The feature answer's entry "com.zentu.tesk.zpx.v1.appsActions" holds, as
// the text of its "data" element, a document of action lists; the manager
// keeps each list's "actions" elements whole by list id and phase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "download/fet.h"

inline constexpr const char* kAppsActionsFeatureId = "com.zentu.tesk.zpx.v1.appsActions";

namespace applets_internal {

FETInputStruct FeaturesRequest(const std::string& url, const std::string& bearer,
                               const std::string& proxyUser, const std::string& proxyPassword);
FETInputStruct ProductsRequest(const std::string& url, const std::string& bearer,
                               const std::string& proxyUser, const std::string& proxyPassword);
// What follows the configured product-service URL.
std::string ProductQuerySuffix(std::optional<int32_t> bits, const std::string& userId);

}  // namespace applets_internal
