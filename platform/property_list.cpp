#include "platform/property_list.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace platform {

void PlistFree::operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }

PlistPtr ParsePropertyList(const char* data, size_t size) {
  if (!data || size == 0 || size > std::numeric_limits<uint32_t>::max()) return nullptr;
  plist_t node = nullptr;
  plist_from_memory(data, static_cast<uint32_t>(size), &node);
  return PlistPtr(node);
}

bool PlistDictString(void* dict, const char* key, std::string* out) {
  if (!dict || plist_get_node_type(static_cast<plist_t>(dict)) != PLIST_DICT) return false;
  plist_t value = plist_dict_get_item(static_cast<plist_t>(dict), key);
  if (!value || plist_get_node_type(value) != PLIST_STRING) return false;
  // The XML reader keeps a NUL inside a string, and the copying getter
  // asserts on one: such a string is no text of ours.
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(value, &length);
  if (!text || std::memchr(text, '\0', length) != nullptr) return false;
  out->assign(text, length);
  return true;
}

std::string PropertyListXml(void* node) {
  if (!node) return "";
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(node), &xml, &length);
  std::string result = xml ? std::string(xml, length) : std::string();
  free(xml);
  return result;
}

}  // namespace platform
