// The installer's one store of settings: an ordered map from key to text,
// keys compared byte by byte. The application context fills it once at
// start-up, in this order, each source overriding the earlier ones:
//   1. initWithConfigXml with the bundle's configuration file;
//   2. initWithEmbeddedJson with the product description of the disk image;
//   3. setProperty for each property of the signed configuration;
//   4. setEnvironment with the command line's environment.
// Afterwards only setEnvironment (the test page) writes, on the main thread;
// every other thread only reads, and no lookup changes the map, so the store
// has no lock.
//
// The service base URLs are platform settings (HTTPS, no trailing slash);
// the key "environment", upper-cased, chooses among them: "STG" or "STAGE"
// stage, "QE" the fulfilment test base (web site and notification stay on
// production), anything else production.
#pragma once

#include <map>
#include <string>

namespace Json {
class Value;
}

// Settings of the service base URLs.
inline constexpr char kFulfilmentProductionSetting[] = "service.fulfilment.production";
inline constexpr char kFulfilmentStageSetting[] = "service.fulfilment.stage";
inline constexpr char kFulfilmentQeSetting[] = "service.fulfilment.qe";
inline constexpr char kWebSiteProductionSetting[] = "service.website.production";
inline constexpr char kWebSiteStageSetting[] = "service.website.stage";
inline constexpr char kNotificationProductionSetting[] = "service.notification.production";
inline constexpr char kNotificationStageSetting[] = "service.notification.stage";

// Each "%" followed by two hexadecimal digits becomes that byte; every other
// byte stays, "+" too. The result is not checked as UTF-8.
std::string percentDecode(const std::string& text);

class ConfigXml {
 public:
  ConfigXml();
  ~ConfigXml();

  // Replaces the map with the root element's child elements (name to all
  // text inside, the first of a name winning). Text that is no XML gives an
  // empty map. Always true.
  bool initWithConfigXml(const std::string& text);
  // Copies the members of the product description (a JSON object) into
  // their keys, then the members of its percent-decoded "contextParams" and
  // of its architecture entry ("osx10-64", else "osx10"); an empty member
  // never clears a key. False when the description, or the decoded context,
  // does not parse; what was copied before stays. Members of the wrong type
  // read as absent.
  bool initWithEmbeddedJson(const std::string& text);
  // Copies the member's text (the member named `memberName`, or `key` when
  // that is empty; matched case-insensitively) into `key` when it is not
  // empty. A member that is an object or an array reads as absent.
  void setFromJson(const Json::Value& object, const std::string& key,
                   const std::string& memberName);
  void setProperty(const std::string& key, const std::string& value);
  void setEnvironment(const std::string& value);

  std::string getSapCode() const;      // upper-cased
  std::string getVersion() const;
  std::string getProductName() const;
  std::string getLocale() const;
  std::string getContextID() const;
  std::string getActionList() const;
  std::string getEnvironment() const;  // upper-cased
  std::string getKivExp() const;       // "default" when missing or empty
  // True when missing or empty, else only for exactly "true".
  bool getShowAuth() const;
  bool getShowSurvey() const;
  bool getShowPII() const;
  // False when missing or empty, else true unless exactly "false".
  bool getIconInProgressBar() const;
  std::string getContextParams() const;
  std::string getUserGuid() const;
  std::string getMid() const;
  std::string getAid() const;
  std::string getUsageMeterVersion() const;
  std::string getKorUuid() const;
  std::string getManifestUrl() const;
  // Any key; the empty text when missing.
  std::string findValue(const std::string& key) const;

  // Service URLs. The package, feature and product URLs and the content URL
  // are overridden by their key when it is present, even empty.
  std::string getFulfilmentBaseUrl() const;
  std::string getPackageServiceUrl() const;
  std::string getFeatureServiceUrl() const;
  std::string getProductServiceUrl() const;
  std::string getContextServiceUrl() const;
  std::string getNotificationBaseUrl() const;
  std::string getSmsServiceUrl() const;
  std::string getWebSiteUrl() const;
  // The product's content page on the web site for a page name (the product
  // code) and a locale such as "en_US".
  std::string getContentUrl(const std::string& pageName, const std::string& locale) const;

  // Writes <product_info> with "SAPCode", "actionList" (only when asked for)
  // and "locale". The file replaces the path atomically (nothing planted there
  // is followed) with mode 0644 and the console user as owner, both set on the
  // new file before it takes the path. False, and no file, when it cannot be
  // written.
  bool writeProductInfoXml(const std::string& path, bool withActionList) const;

 private:
  const std::string* find(const std::string& key) const;
  std::string value(const std::string& key) const;

  std::map<std::string, std::string> values_;
};
