// Small helpers over libplist for the property lists the platform hands out
// (bundle Info.plist files, tool output, sections inside libraries).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace platform {

struct PlistFree {
  void operator()(void* node) const;
};
// Owns a root node (libplist's plist_t).
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Parses XML or binary property-list bytes; null when they are neither.
PlistPtr ParsePropertyList(const char* data, size_t size);
inline PlistPtr ParsePropertyList(const std::string& text) {
  return ParsePropertyList(text.data(), text.size());
}

// The string value of `key` in a dictionary node; false when the node is no
// dictionary or the value is missing or not a string.
bool PlistDictString(void* dict, const char* key, std::string* out);

// XML text of a node.
std::string PropertyListXml(void* node);

}  // namespace platform
