/*
 * Builds the two service GETs, runs them and stores their answers in the manager. Each fetch takes
 * the proxy pair from the context, builds its request and passes the body on only when the
 * download succeeded, so a failed request leaves the earlier data as it was. The features body is
 * parsed at once into appsActions, while the products body is kept as raw text. Both texts and the
 * map share dataLock, because HandleMessage reads them when Core calls back.
 */
#include "applets/product_service_calls.h"

#include <utility>

#include "applets/pxim_message_manager.h"
#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/base/wux_helper.h"
#include "util/os_info.h"
#include "util/string_utils.h"
#include "util/xml_parser.h"

namespace {

constexpr const char* kModule = "PXIMMessageManager";

// The bearer goes in as given, so the caller supplies the "Bearer " prefix.
FETInputStruct ServiceRequest(const std::string& url, const std::string& bearer,
                              const std::string& proxyUser, const std::string& proxyPassword) {
  FETInputStruct request;
  request.serverfullpath = url;
  request.preferences.customHeaders["x-zentu-app-id"] = "PexoraInstaller";
  request.preferences.customHeaders["Accept"] = "application/xml";
  if (!bearer.empty()) request.preferences.customHeaders["Authorization"] = bearer;
  request.preferences.proxyUserName = proxyUser;
  request.preferences.proxyPassword = proxyPassword;
  request.preferences.isSingleStreamFileDownload = 1;
  request.adaptiveThreadControl = 0;
  request.resumeEnabled = 0;
  return request;
}

// One GET; the body only when it came whole. `what` names the data in the
// warning ("features", "products").
bool Fetch(const FETInputStruct& request, const char* what, std::string& body) {
  WUXHelper helper;
  int errorType = 0, extendedCode = 0;
  // A failed init skips the download, and either failure ends in the same warning with the
  // helper's extended code.
  if (helper.init(request) != 0 || helper.download(body) != 0) {
    helper.getErrorCodes(&errorType, &extendedCode);
    bootstrapperLog(40, kModule, "", "Unable to fetch the %s data from server. Error code: %d", what, extendedCode);
    // Drops whatever part arrived before the failure, so no caller parses half a document.
    body.clear();
    return false;
  }
  return true;
}

}  // namespace

namespace applets_internal {

FETInputStruct FeaturesRequest(const std::string& url, const std::string& bearer,
                               const std::string& proxyUser, const std::string& proxyPassword) {
  FETInputStruct request = ServiceRequest(url, bearer, proxyUser, proxyPassword);
  request.preferences.customHeaders["x-zentu-app-version"] = kBootstrapperVersion;
  return request;
}

FETInputStruct ProductsRequest(const std::string& url, const std::string& bearer,
                               const std::string& proxyUser, const std::string& proxyPassword) {
  return ServiceRequest(url, bearer, proxyUser, proxyPassword);
}

// An unknown bitness counts like 32: both give "osx10" alone, and only a known 64 adds "osx10-64"
// in front.
std::string ProductQuerySuffix(std::optional<int32_t> bits, const std::string& userId) {
  std::string suffix = (bits && *bits == 64) ? "&platform=osx10-64,osx10" : "&platform=osx10";
  suffix += "&_type=xml&productType=Desktop";
  std::string id = userId;
  // Encodes a copy in place: "u@Z" adds "&personGuid=u%40Z". If the encoding fails, only this
  // parameter is dropped and the query still goes out.
  if (!id.empty() && StringUtils::utilURLEncode(id)) suffix += "&personGuid=" + id;
  suffix += "&payload=true";
  return suffix;
}

}  // namespace applets_internal

void PXIMMessageManager::fetchFeaturesData(const std::string& bearer) {
  ApplicationContext* context = ApplicationContext::getInstance();
  std::string user, password;
  context->getProxyCredentials(user, password);
  std::string body;
  if (!Fetch(applets_internal::FeaturesRequest(context->config.getFeatureServiceUrl(), bearer, user, password),
             "features", body))
    return;
  takeFeaturesData(std::move(body));
}

void PXIMMessageManager::fetchUserProducts(const std::string& bearer, const std::string& userId) {
  int32_t bits = 0;
  std::optional<int32_t> known;
  // Stays empty when the bitness cannot be read, so that a failed query is not taken for a real
  // value of 0.
  if (GetCurrentOSBitness(bits)) known = bits;
  fetchUserProducts(bearer, userId, known);
}

// Takes the bitness from the caller, so either platform list can be requested on any machine.
void PXIMMessageManager::fetchUserProducts(const std::string& bearer, const std::string& userId,
                                           std::optional<int32_t> bits) {
  ApplicationContext* context = ApplicationContext::getInstance();
  std::string user, password;
  context->getProxyCredentials(user, password);
  const std::string url = context->config.getProductServiceUrl() + applets_internal::ProductQuerySuffix(bits, userId);
  std::string body;
  if (!Fetch(applets_internal::ProductsRequest(url, bearer, user, password), "products", body)) return;
  takeProductsData(std::move(body));
}

void PXIMMessageManager::takeFeaturesData(std::string body) {
  {
    // This guard must end before parseAppsActions, which takes dataLock itself; a std::mutex may
    // not be locked twice by one thread.
    std::lock_guard<std::mutex> guard(dataLock);
    featuresData = std::move(body);
  }
  parseAppsActions();
}

void PXIMMessageManager::takeProductsData(std::string body) {
  std::lock_guard<std::mutex> guard(dataLock);
  productsData = std::move(body);
}

// Works through nested documents: the answer's matching entry holds a second document as text, and
// each action list in that is parsed once more. A text that does not parse leaves appsActions as
// it was.
void PXIMMessageManager::parseAppsActions() {
  std::lock_guard<std::mutex> guard(dataLock);
  XMLParser features;
  if (!features.initWithXMLString(featuresData)) return;
  int entries = 0;
  KXNodeList entryList = features.getNodeListForXQuery("//feature-response/feature-entry", &entries);
  for (int e = 0; e < entries; ++e) {
    XMLNodeHandle entry = features.getNodeAtIndexFromNodeList(entryList, e);
    std::map<std::string, std::string> attributes = features.getAttributeMapFromNode(entry);
    if (attributes["id"].empty() || attributes["id"] != kAppsActionsFeatureId) continue;

    XMLParser data;
    if (!data.initWithXMLString(features.getMapFromNode(entry)["data"])) continue;
    int lists = 0;
    KXNodeList listNodes = data.getNodeListForXQuery("//actionLists/actionList", &lists);
    for (int l = 0; l < lists; ++l) {
      XMLNodeHandle listNode = data.getNodeAtIndexFromNodeList(listNodes, l);
      // Cut out as a document of its own so that "//actions" finds this list's elements only;
      // asked of the whole data document it would match those of every list.
      std::string listXml;
      data.getNodeXMLStringOfNode(listNode, listXml);
      XMLParser list;
      std::map<std::string, std::string> phases;
      if (list.initWithXMLString(listXml)) {
        int actionCount = 0;
        KXNodeList actions = list.getNodeListForXQuery("//actions", &actionCount);
        for (int a = 0; a < actionCount; ++a) {
          XMLNodeHandle action = list.getNodeAtIndexFromNodeList(actions, a);
          std::string actionXml;
          list.getNodeXMLStringOfNode(action, actionXml);
          // emplace keeps the first element of a phase, and a repeated phase is ignored.
          phases.emplace(list.getAttributeMapFromNode(action)["phase"], actionXml);
        }
      }
      // The first list of an id wins here too, also across calls. A list that did not parse is
      // stored with no phases.
      appsActions.emplace(data.getAttributeMapFromNode(listNode)["id"], std::move(phases));
    }
  }
}
