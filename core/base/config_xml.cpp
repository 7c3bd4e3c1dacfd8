/*
 * Keeps the settings as plain text in one map and derives everything else from it on each call:
 * upper-cased codes, screen switches, service URLs and the product info file. Lookups go through
 * find, which tells a missing key from an empty one, or through value, which reads both as empty
 * text. URLs are built in two steps: the upper-cased environment picks a platform setting for the
 * base, then a fixed path is appended. Nothing derived is stored, so a changed environment shows
 * in the next URL asked for.
 */
#include "core/base/config_xml.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/base/bootstrapper_log.h"
#include "platform/settings.h"
#include "platform/users.h"
#include "util/file_utils.h"
#include "util/json_utils.h"
#include "util/string_utils.h"
#include "util/xml_parser.h"

namespace {

constexpr char kModule[] = "ConfigXml";

// Defaults of the service bases, chosen once.
const std::map<std::string, std::string>& BaseUrlDefaults() {
  // Needs an entry for each setting passed to BaseUrl: at() there throws for a name not listed,
  // even when the platform settings hold a value for it, because the default is looked up first.
  static const std::map<std::string, std::string> defaults = {
      {kFulfilmentProductionSetting, "https://fulfilment.services.kiv.example"},
      {kFulfilmentStageSetting, "https://fulfilment-stage.services.kiv.example"},
      {kFulfilmentQeSetting, "https://fulfilment-qe.services.kiv.example"},
      {kWebSiteProductionSetting, "https://www.kiv.example"},
      {kWebSiteStageSetting, "https://www-stage.kiv.example"},
      {kNotificationProductionSetting, "https://notify.services.kiv.example"},
      {kNotificationStageSetting, "https://notify-stage.services.kiv.example"},
  };
  return defaults;
}

std::string BaseUrl(const char* setting) {
  return platform::Settings::Get().Value(setting, BaseUrlDefaults().at(setting));
}

// Compares exactly, so the caller passes the upper-cased text of getEnvironment; "stg" as stored
// would not match.
bool IsStage(const std::string& environment) {
  return environment == "STG" || environment == "STAGE";
}

// A screen switch: on when unset, else only for exactly "true".
bool OnWhenUnset(const std::string* text) { return text == nullptr || text->empty() || *text == "true"; }
// Off when unset, on for any text but exactly "false".
bool OffWhenUnset(const std::string* text) { return text != nullptr && !text->empty() && *text != "false"; }

}  // namespace

ConfigXml::ConfigXml() = default;
ConfigXml::~ConfigXml() = default;

// Null means missing. The pointer leads into the map, so it must not be kept across
// initWithConfigXml, which replaces all entries.
const std::string* ConfigXml::find(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::string ConfigXml::value(const std::string& key) const {
  const std::string* v = find(key);
  return v ? *v : std::string();
}

// The new map is filled on the side and moved in whether or not parsing worked, so old entries are
// gone after a failed parse too.
bool ConfigXml::initWithConfigXml(const std::string& text) {
  std::map<std::string, std::string> values;
  XMLParser parser;
  XMLNodeHandle root = nullptr;
  if (parser.initWithXMLString(text) && parser.getRootNode(root)) values = parser.getMapFromNode(root);
  values_ = std::move(values);
  return true;
}

// Empty text is skipped, so a source that leaves a member blank keeps what an earlier source
// stored under the key.
void ConfigXml::setFromJson(const Json::Value& object, const std::string& key,
                            const std::string& memberName) {
  std::string text = JsonUtils::MemberText(object, memberName.empty() ? key : memberName);
  if (!text.empty()) values_[key] = text;
}

void ConfigXml::setProperty(const std::string& key, const std::string& value) { values_[key] = value; }

void ConfigXml::setEnvironment(const std::string& value) { values_["environment"] = value; }

std::string ConfigXml::getSapCode() const { return StringUtils::ToUpper(value("sapCode")); }
std::string ConfigXml::getVersion() const { return value("version"); }
std::string ConfigXml::getProductName() const { return value("productName"); }
std::string ConfigXml::getLocale() const { return value("locale"); }
std::string ConfigXml::getContextID() const { return value("contextID"); }
std::string ConfigXml::getActionList() const { return value("actionList"); }
std::string ConfigXml::getEnvironment() const { return StringUtils::ToUpper(value("environment")); }

std::string ConfigXml::getKivExp() const {
  std::string v = value("kivExp");
  return v.empty() ? "default" : v;
}

bool ConfigXml::getShowAuth() const { return OnWhenUnset(find("showAuth")); }
bool ConfigXml::getShowSurvey() const { return OnWhenUnset(find("showSurvey")); }
bool ConfigXml::getShowPII() const { return OnWhenUnset(find("showPII")); }
// Differs from the three switches above for unexpected text: "yes" or "TRUE" turns this one on and
// those off.
bool ConfigXml::getIconInProgressBar() const { return OffWhenUnset(find("iconInProgressBar")); }

std::string ConfigXml::getContextParams() const { return value("contextParams"); }
std::string ConfigXml::getUserGuid() const { return value("userGuid"); }
std::string ConfigXml::getMid() const { return value("mid"); }
std::string ConfigXml::getAid() const { return value("aid"); }
std::string ConfigXml::getUsageMeterVersion() const { return value("UsageMeterVersion"); }
std::string ConfigXml::getKorUuid() const { return value("kor_uuid"); }
std::string ConfigXml::getManifestUrl() const { return value("manifestUrl"); }
std::string ConfigXml::findValue(const std::string& key) const { return value(key); }

std::string ConfigXml::getFulfilmentBaseUrl() const {
  std::string environment = getEnvironment();
  if (IsStage(environment)) return BaseUrl(kFulfilmentStageSetting);
  if (environment == "QE") return BaseUrl(kFulfilmentQeSetting);
  return BaseUrl(kFulfilmentProductionSetting);
}

// Uses find rather than value, because a key that is present but empty must give an empty URL
// instead of the built one. The feature, product and content URLs follow the same rule.
std::string ConfigXml::getPackageServiceUrl() const {
  if (const std::string* v = find("packageServiceUrl")) return *v;
  return getFulfilmentBaseUrl() + "/zentu-dsv-external/core/v1/applications";
}

std::string ConfigXml::getFeatureServiceUrl() const {
  if (const std::string* v = find("featureServiceUrl")) return *v;
  return getFulfilmentBaseUrl() + "/zentu-dsv-external/core/v3/features";
}

std::string ConfigXml::getProductServiceUrl() const {
  if (const std::string* v = find("productServiceUrl")) return *v;
  // Already carries a query, so a further parameter has to be joined with "&".
  return getFulfilmentBaseUrl() + "/zentu-dsv-external/core/v4/products/all?channel=pxm&channel=sti";
}

std::string ConfigXml::getContextServiceUrl() const {
  return getFulfilmentBaseUrl() + "/zentu-dsv-external/core/v2/context";
}

std::string ConfigXml::getNotificationBaseUrl() const {
  // "QE" has no base of its own here and falls to production, as it does for the web site.
  return BaseUrl(IsStage(getEnvironment()) ? kNotificationStageSetting : kNotificationProductionSetting);
}

std::string ConfigXml::getSmsServiceUrl() const { return getNotificationBaseUrl() + "/nfy/v1/sms"; }

std::string ConfigXml::getWebSiteUrl() const {
  return BaseUrl(IsStage(getEnvironment()) ? kWebSiteStageSetting : kWebSiteProductionSetting);
}

// The locale picks the country folder: "en_GB" gives "gb" from the two characters after the
// underscore, "fr_CA" is special with "ca_fr", and "pt_BR" uses its language, "pt". A locale under
// four characters, such as "en", has no country part and leads to the page without a folder.
std::string ConfigXml::getContentUrl(const std::string& pageName, const std::string& locale) const {
  if (const std::string* v = find("contentUrl")) return *v;
  std::string country;
  if (locale == "fr_CA") {
    country = "ca_fr";
  } else if (locale == "pt_BR") {
    country = StringUtils::ToLower(locale.substr(0, 2));
  } else if (locale.size() >= 4) {
    country = StringUtils::ToLower(locale.substr(3, 2));
  }
  // Both come from outside (the image, the command line): encoded, they can
  // only name a page, never change the path around it.
  std::string page = StringUtils::ToLower(pageName);
  // Encoding comes after lower-casing, so its hexadecimal digits stay upper case: "../A?b" becomes
  // "..%2Fa%3Fb". Text that cannot be encoded gives an empty URL.
  if (!StringUtils::utilURLEncode(page) || !StringUtils::utilURLEncode(country)) return "";
  std::string url = getWebSiteUrl();
  // The United States pages sit at the root of the site, so "en_US" and "es_US" add no folder.
  if (!country.empty() && country != "us") url += "/" + country;
  return url + "/kiv/" + page + ".html?kiv=true";
}

// Builds the document in memory first and touches the disk only when all elements and the
// serialized text are there. The mode and owner are set through the open descriptor, before the
// file is put in place.
bool ConfigXml::writeProductInfoXml(const std::string& path, bool withActionList) const {
  XMLParser document;
  if (!document.initWithXMLString("<product_info></product_info>")) {
    bootstrapperLog(40, kModule, "", "Could not make root node with initWithString");
    return false;
  }
  XMLNodeHandle root = nullptr;
  if (!document.getRootNode(root)) {
    bootstrapperLog(40, kModule, "", "Not able to retrieve rootnode of uriInfoXml");
    return false;
  }
  // A value XML cannot carry leaves its element out: the file is not written.
  bool built = document.addChildToNode("SAPCode", getSapCode(), root);
  // Testing built first keeps an earlier failure; without it a later element that succeeds would
  // hide the one left out.
  if (withActionList) built = built && document.addChildToNode("actionList", getActionList(), root);
  built = built && document.addChildToNode("locale", getLocale(), root);
  std::string text;
  bool written =
      built && document.getXMLString(text) &&
      FileUtils::CreateFileWithContentAtPath(path, text, [&path](int fd) {
        // Sets the exact mode whatever the process's umask; a failure is logged but does not stop
        // the write.
        if (fchmod(fd, 0644) != 0) {
          bootstrapperLog(40, kModule, "", "Could not write set default permissions to file %s",
                          path.c_str());
        }
        // The product installer runs as the console user and reads it.
        platform::UserInfo user;
        // Without a console user the owner is left alone, since user is then not filled in.
        if (platform::ConsoleUser(&user) && fchown(fd, user.uid, user.gid) != 0) {
          // Only root may give a file away; the file stays the writer's.
        }
      });
  // One message stands for a refused element, a failed serialization and a failed write alike.
  if (!written) {
    bootstrapperLog(40, kModule, "", "Could not write xml at path=\"%s\"", path.c_str());
    return false;
  }
  return true;
}
