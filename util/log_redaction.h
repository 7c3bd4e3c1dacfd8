// Removes secrets from text before it reaches a log: every log call that can
// carry a URL, a request or an answer body passes its text through here.
#pragma once

#include <string>

namespace TeskUtils {

// The marker that stands where a secret was.
inline constexpr const char* kRedacted = "[redacted]";

// Replaces the values of secret-looking fields (names holding "token",
// "password", "secret", "session", ..., or exactly "code", "key", "pwd", ...)
// in URL queries and forms (name=value), JSON ("name": "value"), XML
// (<name>value</name>), the password of a URL's user part, the value of an
// "Authorization:" header (its scheme's name stays) and bearer tokens.
std::string RedactForLog(const std::string& text);

}  // namespace TeskUtils
