// The product description embedded in the disk image, copied into the store.
#include "core/base/config_xml.h"

#include "util/json.h"
#include "util/json_utils.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The member when it has members (or is a scalar); null for a missing one,
// null, or an object or array without members.
const Json::Value* NonEmpty(const Json::Value* holder, const char* name) {
  const Json::Value* member = holder ? JsonUtils::Member(*holder, name) : nullptr;
  return member && !member->empty() ? member : nullptr;
}

}  // namespace

std::string percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool ConfigXml::initWithEmbeddedJson(const std::string& text) {
  Json::Value root;
  if (!JsonUtils::Parse(text, root)) return false;

  static const char* const kTopLevel[][2] = {
      {"sapCode", "sapcode"},
      {"version", ""},
      {"kivFeature", ""},
      {"environment", ""},
      {"packageServiceUrl", ""},
      {"contentUrl", ""},
      {"pximManifestUrl", ""},
      {"win32Version", ""},
      {"productName", ""},
      {"contextID", ""},
      {"showAuth", ""},
      {"showSurvey", ""},
      {"showPII", ""},
      {"iconInProgressBar", ""},
  };
  for (const auto& [key, member] : kTopLevel) setFromJson(root, key, member);

  // The analytics context travels percent-encoded inside its values; it is
  // decoded as a whole text and read again.
  const Json::Value* contextParams = JsonUtils::Member(root, "contextParams");
  std::string decoded = percentDecode(contextParams ? contextParams->toStyledString() : "null\n");
  if (!decoded.empty()) values_["contextParams"] = decoded;
  Json::Value context;
  if (!JsonUtils::Parse(decoded, context)) return false;
  for (const char* key : {"userGuid", "mid", "aid", "UsageMeterVersion", "kivExp", "kor_uuid"}) {
    setFromJson(context, key, "");
  }

  const Json::Value* architectures = JsonUtils::Member(root, "architectures");
  const Json::Value* entry = NonEmpty(architectures, "osx10-64");
  if (entry == nullptr) entry = architectures ? JsonUtils::Member(*architectures, "osx10") : nullptr;
  if (entry != nullptr) {
    setFromJson(*entry, "minimumOsVersion", "minimumSupportedOSVersion");
    setFromJson(*entry, "productSize", "");
  }
  return true;
}
