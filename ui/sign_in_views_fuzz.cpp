// URLs from web content through the sign-in views' rules. The first byte
// holds the flags (bit 0: the view is in error, bit 1: the load failed),
// the rest is the URL. Whatever comes: a view in error decides nothing; only
// a URL at the base is a redirect; a device token is non-empty, has no "&"
// and stands right after the base's key; the second window's page and the
// delegation's pages are valid UTF-8; and the log's form of a URL that
// carries a token never holds that token.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/sign_in_views.h"
#include "util/log_redaction.h"
#include "util/string_utils.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

const std::string kBase = "https://signin.test/";

void CheckToken(const std::string& url, const std::string& token) {
  Check(!token.empty() && token.find('&') == std::string::npos);
  Check(StartsWith(url, kBase + sign_in::kDeviceTokenKey + token));
  const size_t after = kBase.size() + std::string(sign_in::kDeviceTokenKey).size() + token.size();
  Check(after == url.size() || url[after] == '&');
  // A token long enough to be told from the rest of the line.
  const std::string logged = sign_in::LoggableUrl(url);
  if (token.size() >= 8 && std::string(TeskUtils::kRedacted).find(token) == std::string::npos &&
      url.substr(0, url.find('?')).find(token) == std::string::npos) {
    Check(logged.find(token) == std::string::npos);
  }
  Check(logged.find(sign_in::kDeviceTokenKey) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool inError = (data[0] & 1) != 0;
  const bool isError = (data[0] & 2) != 0;
  const std::string url(reinterpret_cast<const char*>(data + 1), size - 1);

  const sign_in::LoadDecision d = sign_in::DecideSignInLoad(url, kBase, inError, isError);
  using sign_in::LoadRoute;
  if (inError) Check(d.route == LoadRoute::kIgnoredInError);
  if (!StartsWith(url, kBase) && !inError) {
    Check(d.route == (isError ? LoadRoute::kNotHandled : LoadRoute::kSignInPage));
  }
  if (d.route == LoadRoute::kSignInPage) Check(!isError);
  if (d.route == LoadRoute::kDeviceToken) {
    CheckToken(url, d.deviceToken);
  } else {
    Check(d.deviceToken.empty());
  }
  if (d.route == LoadRoute::kType3) {
    Check(StartsWith(url, kBase + sign_in::kType3Key) && !d.url.empty());
  }
  if (d.route != LoadRoute::kDelegationStart) Check(d.externalUrl.empty());
  Check(StringUtils::IsValidUTF8(d.url) && StringUtils::IsValidUTF8(d.externalUrl));

  const sign_in::Type3Decision t = sign_in::DecideType3Load(url, kBase, inError);
  if (inError) Check(t.route == sign_in::Type3Route::kIgnoredInError);
  if (t.route == sign_in::Type3Route::kDeviceToken) {
    CheckToken(url, t.deviceToken);
    Check(inError || d.route == LoadRoute::kDeviceToken);
  }
  return 0;
}
