// Small product catalogues for the tests of the catalogue and the
// compatibility check, written as the product service sends them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace core_test {

// One product element, mostly written as a brace list: {"2.0", french, {"10.9-"}} gives the
// version, locales and ranges and leaves both entry maps empty. With the ranges left out, no range
// element is written, which the OS check takes as fitting.
struct CatalogueVersion {
  CatalogueVersion(std::string v, std::vector<std::string> l = {"en_US", "fr_FR"},
                   std::vector<std::string> r = {}, std::map<std::string, std::string> product = {},
                   std::map<std::string, std::string> platform = {})
      : version(std::move(v)),
        locales(std::move(l)),
        ranges(std::move(r)),
        productEntries(std::move(product)),
        platformEntries(std::move(platform)) {}

  std::string version;  // the attribute's value; quotes and "&" are escaped
  std::vector<std::string> locales;
  std::vector<std::string> ranges;
  std::map<std::string, std::string> productEntries;
  std::map<std::string, std::string> platformEntries;
};

// Goes through the input once and builds a new string, so the "&" of a replacement is not escaped
// again: a&"b becomes a&amp;&quot;b.
inline std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

inline std::string CustomData(const std::map<std::string, std::string>& entries) {
  std::string xml = "<custom-data>";
  // The map yields its keys in sorted order, so equal entries give equal text; an empty map leaves
  // an empty custom-data element.
  for (const auto& [key, value] : entries)
    xml += "<custom-entry key=\"" + XmlEscaped(key) + "\"><value>" + XmlEscaped(value) + "</value></custom-entry>";
  return xml + "</custom-data>";
}

inline std::string CatalogueXml(const std::vector<CatalogueVersion>& versions) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<channels><channel><products>";
  // Products keep the order of the vector. The selection tests rely on it: among several older
  // versions that fit, the place in the catalogue decides.
  for (const CatalogueVersion& v : versions) {
    xml += "<product version=\"" + XmlEscaped(v.version) + "\">" + CustomData(v.productEntries) +
           "<platforms><platform>" + CustomData(v.platformEntries) + "<languageSet><locales>";
    for (const std::string& l : v.locales) xml += "<locale name=\"" + XmlEscaped(l) + "\"/>";
    xml += "</locales></languageSet><systemCompatibility><operatingSystem>";
    for (const std::string& r : v.ranges) xml += "<range>" + XmlEscaped(r) + "</range>";
    xml += "</operatingSystem></systemCompatibility></platform></platforms></product>";
  }
  return xml + "</products></channel></channels>\n";
}

}  // namespace core_test
