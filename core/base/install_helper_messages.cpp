/*
 * Builds and reads the four handshake messages as small XML texts, and derives the token that AUTH
 * carries from two configured words and the UTC minute. The encoders all go through encodeMessage.
 * The decoders parse once into a Parsed, check msgId and then take their fields. Making and
 * checking a token share tokenOfMinute, so the two agree as long as words and minute match.
 */
#include "core/base/install_helper_messages.h"

#include <ctime>

#include "platform/settings.h"
#include "util/string_utils.h"
#include "util/xml_parser.h"

namespace InstallHelperMessage {
namespace {

// Chosen once; the install helper computes the same token.
constexpr const char* kDefaultFirstWord = "Halvo";
constexpr const char* kDefaultLastWord = "tek";

// `xml` must stay declared before `ok`: members are initialised in declaration order, and setting
// `ok` already calls the parser.
struct Parsed {
  XMLParser xml;
  bool ok = false;
  explicit Parsed(const std::string& text) : ok(xml.initWithXMLString(text)) {}

  // Gives nothing both for a text that did not parse and for a missing element, so the decoders
  // need no check of `ok`. `field` becomes part of the query.
  std::optional<std::string> value(const char* field) {
    std::string v;
    if (!ok || !xml.stringValueForXQuery(std::string("/msg/") + field, v)) return std::nullopt;
    return v;
  }
  bool is(const char* id) { return value("msgId") == std::optional<std::string>(id); }
};

// Any instant of the minute gives the same digest, since tokenTime drops the seconds.
std::string tokenOfMinute(TimePoint minute) {
  const auto& settings = platform::Settings::Get();
  std::string text = settings.Value("install_helper.token_first_word", kDefaultFirstWord) +
                     internal::tokenTime(minute) +
                     settings.Value("install_helper.token_last_word", kDefaultLastWord);
  std::string digest;
  MD5Helper().getSignatureStringOfData(text.data(), text.size(), digest);
  return digest;
}

}  // namespace

// A failure at any step gives "", so a caller gets a whole message or nothing.
std::string encodeMessage(const std::string& msgId,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
  XMLParser xml;
  XMLNodeHandle root = nullptr;
  if (!xml.initWithXMLString("<msg/>") || !xml.getRootNode(root)) return "";
  if (!xml.addChildToNode("msgId", msgId, root)) return "";
  for (const auto& [name, value] : fields) {
    if (!xml.addChildToNode(name, value, root)) return "";
  }
  std::string text;
  return xml.getXMLString(text) ? text : "";
}

std::optional<std::string> messageId(const std::string& text) {
  return Parsed(text).value("msgId");
}

std::string encodeSync() { return encodeMessage(kSync); }

bool decodeSync(const std::string& text) { return Parsed(text).is(kSync); }

std::string encodeAuth(const std::string& token, int64_t pid) {
  return encodeMessage(kAuth, {{"token", token}, {"pid", std::to_string(pid)}});
}

// `*out` is written after both values are found, so a failed decode leaves it as it was. The pid
// is not checked to be a number.
bool decodeAuth(const std::string& text, Auth* out) {
  Parsed p(text);
  if (!p.is(kAuth)) return false;
  auto token = p.value("token");
  auto pid = p.value("pid");
  if (!token || !pid) return false;
  out->token = std::move(*token);
  out->pid = std::move(*pid);
  return true;
}

std::string encodeAuthResp(const AuthResp& resp) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (resp.eStatus) fields.emplace_back("eStatus", *resp.eStatus);
  if (resp.signStatus) fields.emplace_back("signStatus", *resp.signStatus);
  return encodeMessage(kAuthResp, fields);
}

// Absent fields overwrite old values in `*out` with nothing; the result depends on msgId alone.
bool decodeAuthResp(const std::string& text, AuthResp* out) {
  Parsed p(text);
  if (!p.is(kAuthResp)) return false;
  out->eStatus = p.value("eStatus");
  out->signStatus = p.value("signStatus");
  return true;
}

bool authRespAccepted(const AuthResp& resp) {
  return resp.eStatus && resp.signStatus && *resp.eStatus != "false" &&
         *resp.signStatus != "false";
}

std::string encodeReinit(const std::string& pipeName) {
  return encodeMessage(kReinit, {{"pipeName", pipeName}});
}

bool decodeReinit(const std::string& text, std::string* pipeName) {
  Parsed p(text);
  if (!p.is(kReinit)) return false;
  auto name = p.value("pipeName");
  if (!name) return false;
  *pipeName = std::move(*name);
  return true;
}

std::string makeAuthToken(TimePoint now) { return tokenOfMinute(now); }

// At 14:08:05 the tokens of 14:08 and 14:07 pass, those of 14:06 and 14:09 do not.
bool authTokenAccepted(const std::string& token, TimePoint now) {
  // A token made in the last seconds of a minute arrives in the next one.
  return token == tokenOfMinute(now) || token == tokenOfMinute(now - std::chrono::minutes(1));
}

namespace internal {

std::string tokenTime(TimePoint now) {
  // to_time_t may round; flooring first keeps 14:07:59.999 in minute 14:07.
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(now));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  size_t n = std::strftime(text, sizeof text, kTokenTimeLayout, &utc);
  return std::string(text, n);
}

}  // namespace internal

}  // namespace InstallHelperMessage
