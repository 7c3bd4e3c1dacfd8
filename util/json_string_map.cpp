/*
 * Builds and reads flat JSON text from two sorted maps: quoted_ holds strings that are escaped on
 * output, raw_ holds values written unchanged. set and setRaw feed one map each, toString merges
 * them, and parse writes straight into quoted_, so get sees parsed pairs but no raw ones.
 */
#include "util/json_string_map.h"

#include "util/json.h"

JsonStringMap::JsonStringMap() = default;
JsonStringMap::~JsonStringMap() = default;

bool JsonStringMap::set(const std::string& key, const std::string& value) {
  return quoted_.emplace(key, value).second;
}

bool JsonStringMap::setRaw(const std::string& key, const std::string& value) {
  return raw_.emplace(key, value).second;
}

std::string JsonStringMap::get(const std::string& key) const {
  auto it = quoted_.find(key);
  return it == quoted_.end() ? std::string() : it->second;
}

std::string JsonStringMap::toString() const {
  if (quoted_.empty()) return "";
  // Keys and values are escaped: product names, titles and URLs come from
  // outside, and one quote in them would break the page's data.
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : quoted_) {
    if (!first) text += ',';
    first = false;
    text += Json::valueToQuotedStringN(key.data(), key.size());
    text += ':';
    text += Json::valueToQuotedStringN(value.data(), value.size());
  }
  for (const auto& [key, value] : raw_) {
    // The comma needs no first-item test: the early return guarantees that a quoted pair precedes
    // it.
    text += ',';
    text += Json::valueToQuotedStringN(key.data(), key.size());
    text += ':';
    text += value;
  }
  text += '}';
  return text;
}

bool JsonStringMap::parse(const std::string& text) {
  std::string rest = text;
  std::string key;
  std::string value;
  for (std::size_t comma = rest.find(','); comma != std::string::npos; comma = rest.find(',')) {
    splitPair(rest.substr(0, comma), key, value);
    quoted_[key] = value;
    rest.erase(0, comma + 1);
  }
  // The piece after the last comma is stored here, outside the loop; empty text therefore stores
  // an empty key with an empty value.
  splitPair(rest, key, value);
  quoted_[key] = value;
  return true;
}

void JsonStringMap::splitPair(const std::string& pair, std::string& key, std::string& value) {
  std::size_t colon = pair.rfind(':');
  if (colon == std::string::npos) {
    key = pair;
    value = pair;
  } else {
    key = pair.substr(0, colon);
    value = pair.substr(colon + 1);
  }
  unquote(key);
  unquote(value);
}

// Removes everything through the first quote, then cuts at the next: {"n" becomes n, and text
// without quotes, such as 5}, stays whole.
void JsonStringMap::unquote(std::string& text) {
  std::size_t open = text.find('"');
  if (open != std::string::npos) text.erase(0, open + 1);
  std::size_t close = text.find('"');
  if (close != std::string::npos) text.resize(close);
}
