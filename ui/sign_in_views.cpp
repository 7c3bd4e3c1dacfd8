#include "ui/sign_in_views.h"

#include <map>

#include "ui/html_view.h"
#include "util/log_redaction.h"
#include "util/string_utils.h"

namespace sign_in {

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A percent-decoded value; "" when it does not decode to UTF-8 (no URL).
std::string Decoded(std::string value) { return StringUtils::utilURLDecode(value) ? value : ""; }

std::string QueryValue(const std::string& url, const std::string& name) {
  std::map<std::string, std::string> query;
  StringUtils::ParseUrlQuery(url, query);
  auto it = query.find(name);
  return it == query.end() ? "" : Decoded(it->second);
}

}  // namespace

std::string DeviceTokenOf(const std::string& url, const std::string& base) {
  const std::string prefix = base + kDeviceTokenKey;
  if (!StartsWith(url, prefix)) return "";
  return url.substr(prefix.size(), url.find('&', prefix.size()) - prefix.size());
}

LoadDecision DecideSignInLoad(const std::string& url, const std::string& base, bool viewInError, bool isError) {
  LoadDecision d;
  if (viewInError) {
    d.route = LoadRoute::kIgnoredInError;
    return d;
  }
  if (!StartsWith(url, base)) {
    d.route = isError ? LoadRoute::kNotHandled : LoadRoute::kSignInPage;
    return d;
  }
  if (StartsWith(url, base + kType3Key)) {
    d.url = Decoded(url.substr(base.size() + sizeof kType3Key - 1));
    if (!d.url.empty()) d.route = LoadRoute::kType3;
  } else if (StartsWith(url, base + kDelegationStart)) {
    d.route = LoadRoute::kDelegationStart;
    d.url = QueryValue(url, "internal_url");
    d.externalUrl = QueryValue(url, "external_url");
  } else if (StartsWith(url, base + kDelegationEnd)) {
    d.route = LoadRoute::kDelegationEnd;
    d.url = QueryValue(url, "internal_url");
  } else if (StartsWith(url, base + kDelegationError)) {
    d.route = LoadRoute::kDelegationError;
  } else {
    d.deviceToken = DeviceTokenOf(url, base);
    if (!d.deviceToken.empty()) d.route = LoadRoute::kDeviceToken;
  }
  return d;
}

Type3Decision DecideType3Load(const std::string& url, const std::string& base, bool viewInError) {
  Type3Decision d;
  if (viewInError) {
    d.route = Type3Route::kIgnoredInError;
  } else if (!StartsWith(url, base)) {
    d.route = Type3Route::kShowWindow;
  } else {
    d.deviceToken = DeviceTokenOf(url, base);
    if (!d.deviceToken.empty()) d.route = Type3Route::kDeviceToken;
  }
  return d;
}

std::string LoggableUrl(const std::string& url) {
  if (url.find(kDeviceTokenKey) == std::string::npos) return TeskUtils::RedactForLog(url);
  return TeskUtils::RedactForLog(url.substr(0, url.find('?')));
}

int32_t LoadFailureErrorCode(int type) {
  return type == kHtmlViewCannotConnect ? kErrorProxyCredentials : kErrorNetworkUnavailable;
}

MainPageFailure DecideMainPageFailure(int type, const std::string& url) {
  if (StartsWith(url, "file://")) return MainPageFailure::kLogOnly;
  return type == kHtmlViewCannotConnect ? MainPageFailure::kProxyAlert : MainPageFailure::kDefaultContent;
}

}  // namespace sign_in
