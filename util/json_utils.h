// Reading JSON that comes from outside the process (pages, web services, the
// disk image, a downloaded script's result) without ever throwing: the model
// throws on misuse, and a wrong type must not end the process.
#pragma once

#include <string>

#include "util/json.h"

namespace JsonUtils {

// Parses with default features, comments collected. False for any syntax
// error, the nesting limit or exhausted memory; the root is then null.
bool Parse(const std::string& text, Json::Value& root);

// The member, or null when the holder is not an object or has no such member.
// Never inserts.
const Json::Value* Member(const Json::Value& object, const std::string& name);
// The element, or null when the holder is not an array or has no such element.
const Json::Value* Element(const Json::Value& array, Json::ArrayIndex index);

// The member's bytes, only when it is a string.
bool GetString(const Json::Value& object, const std::string& name, std::string& out);
// Only a boolean member.
bool GetBool(const Json::Value& object, const std::string& name, bool& out);
// Only an integral member that fits.
bool GetInt64(const Json::Value& object, const std::string& name, Json::Int64& out);

// The text a scalar gives through asString (null "", numbers their decimal
// text, booleans "true"/"false"); an array or an object gives "".
std::string Text(const Json::Value& value);
// Text of the member; a missing member, or a holder that is not an object, gives "".
std::string MemberText(const Json::Value& object, const std::string& name);

}  // namespace JsonUtils
