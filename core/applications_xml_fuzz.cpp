// Applications lists as the package service might send them: nothing
// crashes, and a list that parses gives what the next steps rely on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/applications_xml.h"
#include "testing/fuzz_input.h"
#include "util/xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing_support::FuzzFile file(data, size);
  ZpxApplicationInfo info;
  std::string countryCode;
  bool ok = parseApplicationsXml(info, file.path(), [&](const std::string& code) { countryCode = code; });
  if (ok) {
    if (info.nevVersion.empty() || info.nevManifestUrl.empty() || info.hubApplicationXml.empty()) std::abort();
    // The hub application's description is a document whose last element
    // is the manifest URL the configuration gave.
    XMLParser hub;
    if (!hub.initWithXMLString(info.hubApplicationXml) ||
        !hub.nodeExistsXQuery("/*/*[last()][self::manifestUrl]"))
      std::abort();
  }
  return 0;
}
