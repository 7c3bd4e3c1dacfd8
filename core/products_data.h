// The product catalogue: the product service's XML entry for the product
// being installed (its versions, each with platforms, OS ranges, language
// sets and custom entries), fetched once per process and read by XPath.
//
// Document, as the queries read it:
//   channels/channel/products/product[@version]
//     custom-data/custom-entry[@key]/value             product level
//     platforms/platform
//       custom-data/custom-entry[@key]/value           platform level
//       languageSet/locales/locale[@name]
//       systemCompatibility/operatingSystem/range
// Versions and keys enter the queries only as XPath literals.
//
// Threads: the workflow thread makes every call. getProductsData on a thread
// first joins a fetch still running, then starts one on the fetch thread,
// which alone writes the document while it runs. getVersions,
// getCompatibilityScript and getSystemRequirementURL join the fetch thread
// before they read; the other queries are used only after one of them. The
// destructor joins it too.
//
// Log lines go through the program-wide log function, module "ProductsData".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/thread.h"
#include "util/xml_parser.h"

// Request headers and time-out of the fetch.
inline constexpr char kProductsAppIdHeader[] = "x-zentu-app-id";
inline constexpr char kProductsAppId[] = "PexoraInstaller";
inline constexpr int32_t kProductsRequestTimeoutSeconds = 60;

class ProductsData {
 public:
  ProductsData();
  ~ProductsData();
  ProductsData(const ProductsData&) = delete;
  ProductsData& operator=(const ProductsData&) = delete;

  // True when a catalogue is loaded, or (onThread) when the fetch thread was
  // started; without onThread, the fetch itself on the calling thread. A
  // non-empty productCode replaces the stored one.
  bool getProductsData(const std::string& productCode, bool onThread);
  // The configured product-service URL with the platform list, the fixed
  // parameters and, when not empty, "&sapCode=" with the code.
  void buildProductsQuery(std::string& url, const std::string& productCode);

  // Every version attribute in document order (cached once not empty).
  void getVersions(std::vector<std::string>& versions);
  // The greatest version that is enabled and has a French or multi-language
  // build; "0.0" when none is.
  void getLatestVersion(std::string& version);
  // The first value of the custom entry `key` of `version` (the latest
  // version, written back, when empty), at product or platform level.
  void getCustomEntryValue(std::string& value, const std::string& key, std::string& version,
                           bool platformLevel);
  bool isVersionDisabled(const std::string& version);
  bool hasFrenchBuild(const std::string& version);
  // Appends the version's OS ranges; true when there was at least one.
  bool getOSRanges(const std::string& version, std::vector<std::string>& ranges);
  // Product-level entries of the latest version.
  void getCompatibilityScript(std::string& script);
  void getSystemRequirementURL(std::string& url);

  // The fetch's handling of an answer's body, whatever its status: an empty
  // body or one that is no XML fails and keeps no document; any XML
  // document becomes the catalogue.
  bool takeCatalogue(const std::string& body);

 private:
  static uint32_t fetchThreadEntry(void* self);
  bool fetch();
  void joinFetch();
  // The entry of exactly this version.
  std::string customEntry(const std::string& version, const std::string& key, bool platformLevel);

  std::string productCode_;
  std::string compatibilityScript_;
  std::vector<std::string> versions_;
  std::string latestVersion_ = "0.0";
  XMLParser document_;
  Thread fetchThread_;
};

namespace products_internal {

// The query for a service URL (which carries a query part already). Only a
// machine known to be 64-bit names both platform lists; the product code is
// percent-encoded.
std::string ProductsQuery(const std::string& serviceUrl, std::optional<int32_t> bits,
                          const std::string& productCode);

}  // namespace products_internal
