// Outside property lists (XML, binary, JSON): read, looked up, written as XML,
// and the XML written reads back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::PlistPtr root = platform::ParsePropertyList(reinterpret_cast<const char*>(data), size);
  if (!root) return 0;
  std::string value;
  platform::PlistDictString(root.get(), "CFBundleVersion", &value);
  platform::PlistDictString(root.get(), "", &value);
  const std::string xml = platform::PropertyListXml(root.get());
  if (xml.empty()) std::abort();
  if (!platform::ParsePropertyList(xml)) std::abort();
  return 0;
}
