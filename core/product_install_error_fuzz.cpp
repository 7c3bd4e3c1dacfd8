// The parameter XML of an apps-panel error, as the panel might send it, read
// for the rows that show a drive name or a conflicting process: nothing
// crashes, and what the table decides does not depend on the XML.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/product_install_error.h"

using product_install_error_internal::ProductInstallAlert;
using product_install_error_internal::productInstallAlertFor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  // The first four bytes also name an error number of their own.
  int32_t code = 0;
  if (size >= sizeof code) std::memcpy(&code, data, sizeof code);
  for (int32_t number : {120, 131, 203, code}) {
    for (bool resumable : {false, true}) {
      const ProductInstallAlert alert = productInstallAlertFor(number, resumable, "link", xml, "Product");
      const ProductInstallAlert without = productInstallAlertFor(number, resumable, "link", "", "Product");
      if (alert.codeText != "C" + std::to_string(number)) std::abort();
      if (alert.kind != without.kind || alert.messageId != without.messageId || alert.titleId != without.titleId ||
          alert.buttons != without.buttons || alert.appendParamsAtEnd != without.appendParamsAtEnd)
        std::abort();
      // Only the drive name and the conflicting process come from the XML,
      // and never more of it than there is.
      const bool fromXml = number == 120 || number == 131 || number == 203;
      if (!fromXml && alert.parameter != without.parameter) std::abort();
      if (fromXml && alert.parameter.size() > xml.size()) std::abort();
      if (number == 131 && (alert.buttons != 2 || !alert.appendParamsAtEnd)) std::abort();
    }
  }
  return 0;
}
