// Outside JSON through the non-throwing helpers, the writers and the flat map.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/json_string_map.h"
#include "util/json_utils.h"

namespace {

void Walk(const Json::Value& value, int depth) {
  JsonUtils::Text(value);
  if (depth > 1100) std::abort();
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      JsonUtils::MemberText(value, name);
      const Json::Value* member = JsonUtils::Member(value, name);
      if (member == nullptr) std::abort();  // every listed name is found
      Walk(*member, depth + 1);
    }
  } else if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) Walk(value[i], depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  JsonStringMap map;
  map.parse(text);
  map.toString();

  Json::Value root;
  if (!JsonUtils::Parse(text, root)) return 0;
  Walk(root, 0);
  root.toStyledString();
  // What the writer makes reads back, and from then on writes the same.
  Json::FastWriter writer;
  const std::string once = writer.write(root);
  Json::Value again;
  if (!JsonUtils::Parse(once, again)) std::abort();
  const std::string twice = writer.write(again);
  Json::Value third;
  if (!JsonUtils::Parse(twice, third) || writer.write(third) != twice) std::abort();
  return 0;
}
