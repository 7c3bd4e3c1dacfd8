// The bundle's dictionary as the relaunched copy reads it for its
// notification: any text gives a message without throwing, and whatever
// message it gives goes into a request that reads back with it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/temporary_copy.h"
#include "util/xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string message = temporary_copy_internal::notificationMessage(text);
  const std::string request = temporary_copy_internal::notificationRequestXml("ID", message);
  XMLParser parser;
  std::string back;
  int count = 0;
  if (!parser.initWithXMLString(request)) std::abort();
  parser.getNodeListForXQuery("/request/*", &count);
  if (count != 5 || !parser.stringValueForXQuery("/request/message", back)) std::abort();
  // A text XML cannot carry leaves the element empty.
  if (back != message && !back.empty()) std::abort();
  return 0;
}
