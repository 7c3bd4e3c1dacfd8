/*
 * Turns wrong shapes in JSON into false, a null pointer or empty text. Parse catches what the
 * reader throws; the functions below it test the type before they convert. GetString, GetBool and
 * GetInt64 look the name up through Member and write out last, so a caller's default survives a
 * false result.
 */
#include "util/json_utils.h"

#include <exception>
#include <limits>

namespace JsonUtils {

bool Parse(const std::string& text, Json::Value& root) {
  try {
    Json::Reader reader;
    // Parsing fills a local value that is swapped in on success, so root does not end up with a
    // half-built tree.
    Json::Value parsed;
    if (!reader.parse(text, parsed, true)) {
      root = Json::Value();
      return false;
    }
    root.swap(parsed);
    return true;
  } catch (const std::exception&) {
    root = Json::Value();
    return false;
  }
}

const Json::Value* Member(const Json::Value& object, const std::string& name) {
  if (!object.isObject()) return nullptr;
  return object.find(name.data(), name.data() + name.size());
}

const Json::Value* Element(const Json::Value& array, Json::ArrayIndex index) {
  if (!array.isArray() || index >= array.size()) return nullptr;
  return &array[index];
}

bool GetString(const Json::Value& object, const std::string& name, std::string& out) {
  const Json::Value* member = Member(object, name);
  if (member == nullptr || !member->isString()) return false;
  out = member->asString();
  return true;
}

bool GetBool(const Json::Value& object, const std::string& name, bool& out) {
  const Json::Value* member = Member(object, name);
  if (member == nullptr || !member->isBool()) return false;
  out = member->asBool();
  return true;
}

bool GetInt64(const Json::Value& object, const std::string& name, Json::Int64& out) {
  const Json::Value* member = Member(object, name);
  if (member == nullptr) return false;
  if (member->isInt()) {
    out = member->asInt64();
    return true;
  }
  // 2147483648 is read as an unsigned value though it fits Int64, hence this branch; the limit,
  // 9223372036854775807, is tested before converting.
  if (member->isUInt() && member->asUInt64() <= static_cast<Json::UInt64>(std::numeric_limits<Json::Int64>::max())) {
    out = member->asInt64();
    return true;
  }
  return false;
}

std::string Text(const Json::Value& value) {
  // asString throws for containers, so they are answered first.
  if (value.isArray() || value.isObject()) return "";
  return value.asString();
}

std::string MemberText(const Json::Value& object, const std::string& name) {
  const Json::Value* member = Member(object, name);
  return member == nullptr ? std::string() : Text(*member);
}

}  // namespace JsonUtils
