// Outside product descriptions: the import never throws, and the decoding
// only ever shortens a text by two bytes per escape.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/config_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = percentDecode(text);
  size_t escapes = 0;
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '%' && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      ++escapes;
      i += 2;
    }
  }
  if (decoded.size() != text.size() - 2 * escapes) std::abort();
  if (escapes == 0 && decoded != text) std::abort();

  ConfigXml config;
  config.setProperty("productSize", "kept");
  bool ok = config.initWithEmbeddedJson(text);
  // Read: the context text is always stored once the description parses.
  if (ok && config.getContextParams().empty()) std::abort();
  if (config.findValue("productSize").empty()) std::abort();
  return 0;
}
