// For tests of the catalogue and the compatibility check: small product
// catalogues as the product service sends them, and a fixed hardware
// summary through the summary's marker file.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "platform/users.h"
#include "testing/temp_root.h"
#include "util/xml_parser.h"

namespace core_test {

struct CatalogueVersion {
  CatalogueVersion(std::string v, std::vector<std::string> l = {"en_US", "fr_FR"},
                   std::vector<std::string> r = {}, std::map<std::string, std::string> product = {},
                   std::map<std::string, std::string> platform = {})
      : version(std::move(v)),
        locales(std::move(l)),
        ranges(std::move(r)),
        productEntries(std::move(product)),
        platformEntries(std::move(platform)) {}

  std::string version;  // the attribute's value
  std::vector<std::string> locales;
  std::vector<std::string> ranges;
  std::map<std::string, std::string> productEntries;
  std::map<std::string, std::string> platformEntries;
};

namespace catalogue_internal {

inline XMLNodeHandle Child(XMLParser& xml, XMLNodeHandle parent, const std::string& name,
                           const std::string& text = "") {
  XMLNodeHandle node = nullptr;
  xml.addChildToNode(name, text, parent, node);
  return node;
}

inline void CustomData(XMLParser& xml, XMLNodeHandle parent, const std::map<std::string, std::string>& entries) {
  XMLNodeHandle data = Child(xml, parent, "custom-data");
  for (const auto& [key, value] : entries) {
    XMLNodeHandle entry = Child(xml, data, "custom-entry");
    xml.addAttributeToNode(entry, "key", key);
    Child(xml, entry, "value", value);
  }
}

}  // namespace catalogue_internal

// Built with the XML document, so any text in a version, key or value
// arrives as that text.
inline std::string CatalogueXml(const std::vector<CatalogueVersion>& versions) {
  using catalogue_internal::Child;
  XMLParser xml;
  xml.initWithXMLString("<channels/>");
  XMLNodeHandle root = nullptr;
  xml.getRootNode(root);
  XMLNodeHandle products = Child(xml, Child(xml, root, "channel"), "products");
  for (const CatalogueVersion& v : versions) {
    XMLNodeHandle product = Child(xml, products, "product");
    xml.addAttributeToNode(product, "version", v.version);
    catalogue_internal::CustomData(xml, product, v.productEntries);
    XMLNodeHandle platform = Child(xml, Child(xml, product, "platforms"), "platform");
    catalogue_internal::CustomData(xml, platform, v.platformEntries);
    XMLNodeHandle locales = Child(xml, Child(xml, platform, "languageSet"), "locales");
    for (const std::string& l : v.locales) xml.addAttributeToNode(Child(xml, locales, "locale"), "name", l);
    XMLNodeHandle system = Child(xml, Child(xml, platform, "systemCompatibility"), "operatingSystem");
    for (const std::string& r : v.ranges) Child(xml, system, "range", r);
  }
  std::string text;
  xml.getXMLString(text);
  return text;
}

// The console user whose log folder holds the marker: a user that exists.
inline std::string ConsoleUserName() {
  if (geteuid() == 0) return "nobody";
  platform::UserInfo u;
  return platform::UserById(geteuid(), &u) ? u.name : "";
}

// The hardware summary's fetch returns `text` while the root's console user
// is ConsoleUserName().
inline void WriteHardwareSummary(const testing_support::TempRoot& root, const std::string& text) {
  testing_support::WriteFile(
      root.Path("/Users/" + ConsoleUserName() + "/Library/Logs/Pexora/ZPX/HWCheckMarker.trace"), text);
}

}  // namespace core_test
