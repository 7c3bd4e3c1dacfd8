/*
 * Downloads an XML product list over HTTP and answers questions about it with XPath queries.
 * getProductsData ends in fetch, either directly or through fetchThreadEntry, and fetch hands the
 * response body to takeCatalogue, which fills document_. The getters read that document:
 * getLatestVersion filters the list from getVersions, and the script and link getters go through
 * getCustomEntryValue to that latest version. The version list, the latest version and the script
 * stay in members once found, so they belong to the document that was loaded when they were read.
 */
#include "core/products_data.h"

#include <map>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "util/http_connector.h"
#include "util/os_info.h"
#include "util/string_utils.h"

namespace {

constexpr char kModule[] = "ProductsData";
constexpr char kProductsXPath[] = "/channels/channel/products/product";

// Callers append further steps to this path, so what they read stays inside the product with this
// version; a version no product carries selects nothing.
std::string ProductQuery(const std::string& version) {
  return std::string(kProductsXPath) + "[@version=" + XMLParser::xpathLiteral(version) + "]";
}

}  // namespace

namespace products_internal {

std::string ProductsQuery(const std::string& serviceUrl, std::optional<int32_t> bits,
                          const std::string& productCode) {
  std::string url = serviceUrl;
  url += (bits && *bits == 64) ? "&platform=osx10-64,osx10" : "&platform=osx10";
  url += "&_type=xml&productType=Desktop";
  url += "&payload=true";
  // utilURLEncode rewrites the string it is given, hence the copy. Encoding keeps a code inside
  // its own parameter: "A&platform=x y" goes out as "A%26platform%3Dx%20y".
  std::string code = productCode;
  // A code that is no UTF-8 names no product we could ask for.
  if (!code.empty() && StringUtils::utilURLEncode(code)) url += "&sapCode=" + code;
  return url;
}

}  // namespace products_internal

ProductsData::ProductsData() = default;

// The fetch thread holds a raw pointer to this object, so it has to end before the members go
// away.
ProductsData::~ProductsData() { joinFetch(); }

void ProductsData::joinFetch() {
  if (fetchThread_.GetHandle() != 0) fetchThread_.Stop(nullptr, false);
}

bool ProductsData::getProductsData(const std::string& productCode, bool onThread) {
  // A fetch started earlier (the network check runs again after a proxy
  // alert) must end before its document or code is touched here.
  if (onThread) joinFetch();
  if (document_.isInitialized()) return true;
  // Stored before the thread is created, because fetchThreadEntry passes an empty code and fetch
  // reads the member.
  if (!productCode.empty()) productCode_ = productCode;
  if (onThread) {
    if (!fetchThread_.Create(&ProductsData::fetchThreadEntry, this) || fetchThread_.GetHandle() == 0) {
      bootstrapperLog(40, kModule, "", "failed to create a new thread for getting products data.");
      return false;
    }
    return true;
  }
  return fetch();
}

// Passing false keeps the thread from joining itself or starting another. The result is dropped
// here; the getters learn of a failure from an uninitialised document_.
uint32_t ProductsData::fetchThreadEntry(void* self) {
  static_cast<ProductsData*>(self)->getProductsData("", false);
  return 0;
}

void ProductsData::buildProductsQuery(std::string& url, const std::string& productCode) {
  int32_t bits = 0;
  std::optional<int32_t> known;
  if (GetCurrentOSBitness(bits)) known = bits;
  url = products_internal::ProductsQuery(ApplicationContext::getInstance()->config.getProductServiceUrl(),
                                         known, productCode);
}

bool ProductsData::fetch() {
  bootstrapperLog(30, kModule, "", "Getting Products Data");
  HTTPRequest request;
  buildProductsQuery(request.hostUrl, productCode_);
  request.method = "GET";
  request.timeoutSeconds = kProductsRequestTimeoutSeconds;
  request.headers[kProductsAppIdHeader] = kProductsAppId;
  request.headers["Accept"] = "application/xml";

  std::string userName, password;
  ApplicationContext::getInstance()->getProxyCredentials(userName, password);
  HTTPConnector connector;
  connector.setProxyCredentials(userName, password);
  std::map<std::string, std::string> headers;
  std::string body;
  HTTPResultCode result = connector.SendHTTPRequest(request, &headers, &body);
  // Only the body decides; the code is for the log.
  bootstrapperLog(30, kModule, "", "Products data request returned %d (HTTP status %d)", int(result),
                  int(connector.getHTTPStatusCode()));
  return takeCatalogue(body);
}

bool ProductsData::takeCatalogue(const std::string& body) {
  if (body.empty()) {
    bootstrapperLog(40, kModule, "", "Could not get ProductSpecific data since it is empty");
    return false;
  }
  if (!document_.initWithXMLString(body)) {
    bootstrapperLog(40, kModule, "", "failed in to init products data with XML Parser");
    return false;
  }
  return true;
}

void ProductsData::getVersions(std::vector<std::string>& versions) {
  // A filled list means the document is loaded, and then getProductsData starts no thread, so the
  // join can be left out. An empty list is not final: the next call looks again, which picks up a
  // later successful fetch.
  if (versions_.empty()) {
    joinFetch();
    if (document_.isInitialized()) {
      int count = 0;
      document_.stringValueListForXQuery(std::string(kProductsXPath) + "/@version", versions_, &count);
      bootstrapperLog(20, kModule, "", "Product Versions Count is: %d", int(versions_.size()));
    }
  }
  versions = versions_;
}

void ProductsData::getLatestVersion(std::string& version) {
  if (latestVersion_ != "0.0") {
    version = latestVersion_;
    return;
  }
  std::vector<std::string> versions;
  getVersions(versions);
  std::string candidate = "0.0";
  for (const std::string& v : versions) {
    // Comparing first spares the document queries for a version that could not win. With 1.0, 3.0
    // without a French build and 2.0, candidate becomes 1.0, stays at 1.0, then becomes 2.0.
    if (StringUtils::CompareVersions(candidate, v) == -1 && !isVersionDisabled(v) && hasFrenchBuild(v))
      candidate = v;
  }
  bootstrapperLog(20, kModule, "", "Latest version for the product is %s", candidate.c_str());
  latestVersion_ = candidate;
  version = candidate;
}

std::string ProductsData::customEntry(const std::string& version, const std::string& key, bool platformLevel) {
  std::string value;
  if (!document_.isInitialized()) return value;
  std::string query = ProductQuery(version);
  if (platformLevel) query += "/platforms/platform";
  query += "/custom-data/custom-entry[@key=" + XMLParser::xpathLiteral(key) + "]/value";
  document_.stringValueForXQuery(query, value);
  bootstrapperLog(20, kModule, "", "Custom Entry Value For key %s is: %s", key.c_str(), value.c_str());
  return value;
}

void ProductsData::getCustomEntryValue(std::string& value, const std::string& key, std::string& version,
                                       bool platformLevel) {
  value.clear();
  if (!document_.isInitialized()) return;
  // Placed behind the document check, so without a document the caller's empty version is not
  // turned into "0.0".
  if (version.empty()) getLatestVersion(version);
  value = customEntry(version, key, platformLevel);
}

bool ProductsData::isVersionDisabled(const std::string& version) {
  // Only the whole word counts after upper-casing: "TrUe" disables the version, "true " with a
  // trailing space does not.
  if (StringUtils::ToUpper(customEntry(version, "isVersionDisabled", false)) == "TRUE") return true;
  if (StringUtils::ToUpper(customEntry(version, "isVersionDisabled", true)) == "TRUE") {
    bootstrapperLog(20, kModule, "", "Product Version %s Disabled. So skipping this version.", version.c_str());
    return true;
  }
  return false;
}

bool ProductsData::hasFrenchBuild(const std::string& version) {
  if (document_.isInitialized() &&
      document_.nodeExistsXQuery(ProductQuery(version) +
                                 "/platforms/platform/languageSet/locales/locale[@name='fr_FR' or @name='mul']"))
    return true;
  bootstrapperLog(20, kModule, "", "French build unavailable for product Version %s : . So skipping this version",
                  version.c_str());
  return false;
}

bool ProductsData::getOSRanges(const std::string& version, std::vector<std::string>& ranges) {
  if (!document_.isInitialized()) return false;
  int count = 0;
  if (!document_.stringValueListForXQuery(
          ProductQuery(version) + "/platforms/platform/systemCompatibility/operatingSystem/range", ranges, &count))
    return false;
  // count is this query's own, so entries the caller already had in ranges do not turn the answer
  // true.
  return count > 0;
}

void ProductsData::getCompatibilityScript(std::string& script) {
  // getCustomEntryValue tests the document before it joins anything, so a running fetch has to be
  // waited for here.
  joinFetch();
  if (compatibilityScript_.empty()) {
    std::string version;
    getCustomEntryValue(compatibilityScript_, "compatibilityCheckScript", version, false);
  }
  script = compatibilityScript_;
}

void ProductsData::getSystemRequirementURL(std::string& url) {
  joinFetch();
  std::string version;
  getCustomEntryValue(url, "systemRequirementURL", version, false);
}
