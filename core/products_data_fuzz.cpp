// A catalogue as the product service might send it, with a probe text (the
// input's first line) used as a version and a key: every getter answers
// without crashing, and the latest version is one the rules allow.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/products_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line = input.find('\n');
  const std::string probe = line == std::string::npos ? "" : input.substr(0, line);
  const std::string body = line == std::string::npos ? input : input.substr(line + 1);

  ProductsData catalogue;
  const bool taken = catalogue.takeCatalogue(body);
  std::vector<std::string> versions;
  catalogue.getVersions(versions);
  if (!taken && !versions.empty()) std::abort();

  std::string latest;
  catalogue.getLatestVersion(latest);
  if (latest != "0.0") {
    if (std::find(versions.begin(), versions.end(), latest) == versions.end()) std::abort();
    if (catalogue.isVersionDisabled(latest) || !catalogue.hasFrenchBuild(latest)) std::abort();
  }

  std::vector<std::string> asked(versions.begin(), versions.begin() + std::min<size_t>(versions.size(), 8));
  asked.push_back(probe);
  for (const std::string& version : asked) {
    for (const std::string& key : {std::string("compatibilityCheckScript"), std::string("isVersionDisabled"), probe}) {
      for (bool platformLevel : {false, true}) {
        std::string value, asking = version;
        catalogue.getCustomEntryValue(value, key, asking, platformLevel);
        if (!version.empty() && asking != version) std::abort();
      }
    }
    catalogue.isVersionDisabled(version);
    catalogue.hasFrenchBuild(version);
    std::vector<std::string> ranges = {"kept"};
    if (catalogue.getOSRanges(version, ranges) != (ranges.size() > 1)) std::abort();
    if (ranges.front() != "kept") std::abort();
  }
  std::string text;
  catalogue.getCompatibilityScript(text);
  catalogue.getSystemRequirementURL(text);
  return 0;
}
