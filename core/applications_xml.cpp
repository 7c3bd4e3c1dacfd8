/*
 * Turns the downloaded applications list into the values of ZpxApplicationInfo, working from the
 * outside in: the list, then each application, package set and package, each cut out as text and
 * parsed again by a parser of its own. Sizes are added up while the applications are walked,
 * before their names are looked at, and the name then decides which fields are filled. The list's
 * parser must outlive the loop, since the "cdn" node taken from it is moved into the hub
 * application there. Whether both applications were found is checked only at the end, from the
 * fields they filled.
 */
#include "core/applications_xml.h"

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "services/tlm_wrapper.h"
#include "util/string_utils.h"
#include "util/xml_parser.h"

namespace {

constexpr char kModule[] = "ZpxApplication";

// Returns false so a caller can log and leave in one statement. The function that finds a failure
// logs it; those above only pass the false on, which keeps it to one line per failure.
bool Fail(const char* message) {
  bootstrapperLog(tesk::kLogError, kModule, "", "%s", message);
  return false;
}

// The XML text of `node` of `owner`, parsed as a document of its own.
bool ParseNodeAsDocument(XMLParser& owner, XMLNodeHandle node, XMLParser& out,
                         const char* textFailure) {
  std::string xml;
  // Writing the node out and parsing it again makes it the root, so the callers' queries start at
  // its own name, such as "/packageSet/packages/package".
  if (!owner.getNodeXMLStringOfNode(node, xml)) return Fail(textFailure);
  if (!out.initWithXMLString(xml)) return Fail("Invalid/corrupt application xml");
  return true;
}

// Adds the asset sizes of every package of every set of the application.
bool AddAssetSizes(XMLParser& application, uint64_t& total) {
  // Stays 0 when the application has no sets, which then adds nothing and still counts as success.
  int setCount = 0;
  KXNodeList sets = application.getNodeListForXQuery("/application/packageSets/packageSet", &setCount);
  for (int s = 0; s < setCount; ++s) {
    XMLParser set;
    if (!ParseNodeAsDocument(application, application.getNodeAtIndexFromNodeList(sets, s), set,
                             "Error in getting XML string of packageSet"))
      return false;
    int packageCount = 0;
    KXNodeList packages = set.getNodeListForXQuery("/packageSet/packages/package", &packageCount);
    for (int p = 0; p < packageCount; ++p) {
      XMLParser package;
      if (!ParseNodeAsDocument(set, set.getNodeAtIndexFromNodeList(packages, p), package,
                               "Error in getting XML string of package"))
        return false;
      std::string size;
      // The element must be there but may be empty: an empty size adds 0.
      if (!package.stringValueForXQuery("/package/assetSize", size))
        return Fail("package size tag not found in application xml");
      total += static_cast<uint64_t>(StringUtils::utilStringToInt64(size));
    }
  }
  return true;
}

}  // namespace

bool parseApplicationsXml(ZpxApplicationInfo& info, const std::string& path,
                          const CountryCodeSink& setCountryCode) {
  info.totalAssetSize = 0;
  bootstrapperLog(tesk::kLogTrace, kModule, "", "Parsing applications xml recieved from server");
  XMLParser list;
  if (!list.initWithXMLPath(path)) return Fail("Invalid/corrupt application info xml recieved from server");

  XMLNodeHandle cdn = list.getNodeForXQuery("/applications/cdn");
  // Read before the loop because the "cdn" node may leave the list there: with the hub application
  // first, PXNEV would otherwise come too late to find the base. Without a "secure" element the
  // base stays empty and a URL beginning with "/" is kept as it is.
  std::string secureBase;
  list.stringValueForXQuery("/applications/cdn/secure", secureBase);

  int count = 0;
  KXNodeList applications = list.getNodeListForXQuery("/applications/application", &count);
  if (count != 2) {
    bootstrapperLog(tesk::kLogError, kModule, "", "Invalid number of application nodes in application info xml: %d",
                    count);
    return false;
  }

  for (int i = 0; i < count; ++i) {
    XMLParser application;
    if (!ParseNodeAsDocument(list, list.getNodeAtIndexFromNodeList(applications, i), application,
                             "Error in getting XML string of application node"))
      return false;
    // Runs before the name is read, so applications of other names count too: "Reader" with 5 and
    // "Viewer" with 7 leave 12, although the parse then fails.
    if (!AddAssetSizes(application, info.totalAssetSize)) return false;

    std::string name;
    if (!application.stringValueForXQuery("/application/name", name))
      return Fail("Application name tag not found in application xml");

    if (name == "PXNEV") {
      application.stringValueForXQuery("/application/packageSets/packageSet/packages/package/version",
                                       info.nevVersion);
      std::string manifestUrl;
      application.stringValueForXQuery("/application/packageSets/packageSet/packages/package/manifestUrl",
                                       manifestUrl);
      if (!manifestUrl.empty() && manifestUrl[0] == '/') manifestUrl = secureBase + manifestUrl;
      info.nevManifestUrl = manifestUrl;
    } else if (name == "Pexora") {
      XMLNodeHandle root = nullptr;
      application.getRootNode(root);
      // The node leaves the list when it moves, and with it the document
      // it moved into goes at the end of this pass: a second "Pexora"
      // gets none.
      if (cdn && application.addChildToNode(cdn, root)) cdn = nullptr;
      // Added after "cdn" so that it is the last element, and before getXMLString so that the
      // description contains both.
      application.addChildToNode("manifestUrl", ApplicationContext::getInstance()->config.getManifestUrl(), root);
      application.getXMLString(info.hubApplicationXml);
      application.stringValueForXQuery("/application/version", info.hubVersion);
    }
  }

  std::string countryCode;
  // A missing or empty code is logged as an error but does not fail the parse. The sink may be
  // null, and it is called before the final check, so it can receive a code from a list that is
  // then refused.
  if (list.stringValueForXQuery("/applications/metaData/countryCode", countryCode) && !countryCode.empty()) {
    if (setCountryCode) setCountryCode(countryCode);
    bootstrapperLog(tesk::kLogTrace, kModule, "", "countryCode: %s found in applicationXML", countryCode.c_str());
  } else {
    bootstrapperLog(tesk::kLogError, kModule, "", "No countryCode found in applicationXML");
  }

  // Catches lists with two applications but the wrong names, such as "Pexora" twice. The hub
  // version is not required.
  if (info.nevVersion.empty() || info.nevManifestUrl.empty() || info.hubApplicationXml.empty())
    return Fail("PXNEV or Pexora application info not present");
  bootstrapperLog(tesk::kLogTrace, kModule, "", "Parsing of applications xml recieved from server successful");
  return true;
}

bool parseApplicationsXml(ZpxApplicationInfo& info, const std::string& path) {
  // The wrapper is looked up inside the lambda, so only when a list really has a country code.
  return parseApplicationsXml(info, path,
                              [](const std::string& code) { TLMWrapper::getInstance()->setCountryCode(code); });
}
