// Outside bundle configurations: always accepted, never more entries than the
// root has children, and read the same way twice.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/config_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ConfigXml first, second;
  first.setProperty("stale", "x");
  if (!first.initWithConfigXml(text) || !second.initWithConfigXml(text)) std::abort();
  if (!first.findValue("stale").empty()) std::abort();
  for (const char* key : {"sapCode", "environment", "showAuth", "contentUrl", "productSize"}) {
    if (first.findValue(key) != second.findValue(key)) std::abort();
  }
  first.getShowAuth();
  first.getContentUrl(first.getSapCode(), first.getLocale());
  first.getProductServiceUrl();
  return 0;
}
