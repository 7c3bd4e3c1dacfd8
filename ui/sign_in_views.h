// The decisions of the sign-in views: which of the identity service's
// redirects a URL that a sign-in view loaded (or failed to load) is, what
// it carries, and how a URL is written to the log. No GTK and no state:
// the mediator (ui/view_mediator_ui.h) acts on the answers.
//
// The redirects are recognised by their prefix on the sign-in redirect base
// (UMAUserProfile::getSignInRedirectBase, "https://<redirect host>/"):
//   base "type3?redirect_uri=" URL         a page for the second window (URL
//                                          percent-decoded, everything after
//                                          the key)
//   base "delegation_start" ...            a provider's page for the sign-in
//                                          view (query "internal_url") and
//                                          one for the browser ("external_url")
//   base "delegation_end" ...              back from the provider, with or
//                                          without an "internal_url"
//   base "delegation_error" ...            the provider's sign-in failed
//   base "?device_token=" token ["&" ...]  the end: the device token
// A URL at the base that carries no value where one is needed (no key right
// after the prefix, or an empty value) is no redirect and is not handled:
// a sub-resource under the base is never taken for a token, and an error
// redirect there that fails to load is a load failure like any other.
//
// URLs come from web content: nothing here trusts their shape, and the
// device token never reaches the log (LoggableUrl).
#pragma once

#include <cstdint>
#include <string>

namespace sign_in {

inline constexpr char kType3Key[] = "type3?redirect_uri=";
inline constexpr char kDelegationStart[] = "delegation_start";
inline constexpr char kDelegationEnd[] = "delegation_end";
inline constexpr char kDelegationError[] = "delegation_error";
inline constexpr char kDeviceTokenKey[] = "?device_token=";

// Workflow error codes of a sign-in view's failed load.
inline constexpr int32_t kErrorProxyCredentials = 212;  // the host cannot be reached
inline constexpr int32_t kErrorNetworkUnavailable = 206;

// What a load of the sign-in view (beside the main page) asks for, in the
// order the rules are tried.
enum class LoadRoute {
  kIgnoredInError,   // the view is in error until the next sign-in page
  kType3,            // open the second window on `url`
  kDelegationStart,  // `url` into the view, `externalUrl` into the browser
  kDelegationEnd,    // `url` (maybe empty) into the view
  kDelegationError,  // the social sign-in failed
  kDeviceToken,      // `deviceToken` arrived
  kSignInPage,       // any other page loaded: the sign-in page is shown
  kNotHandled,       // a failure that is no redirect, or a value missing
};

struct LoadDecision {
  LoadRoute route = LoadRoute::kNotHandled;
  std::string url;
  std::string externalUrl;
  std::string deviceToken;
};

// `isError`: the load failed (error callback) or a resource of the page
// failed (warning callback).
LoadDecision DecideSignInLoad(const std::string& url, const std::string& base, bool viewInError, bool isError);

// What a load of the second window's view asks for.
enum class Type3Route {
  kIgnoredInError,  // the view is in error until the next second window
  kDeviceToken,     // hide the window, `deviceToken` arrived
  kShowWindow,      // a page of the sign-in flow: show the window
  kNotHandled,      // at the base without a token
};

struct Type3Decision {
  Type3Route route = Type3Route::kNotHandled;
  std::string deviceToken;
};

Type3Decision DecideType3Load(const std::string& url, const std::string& base, bool viewInError);

// The token of base "?device_token=" token, up to the first "&"; "" when the
// URL is no such redirect.
std::string DeviceTokenOf(const std::string& url, const std::string& base);

// The URL as log lines carry it: without its query when it carries
// "?device_token=", and through TeskUtils::RedactForLog.
std::string LoggableUrl(const std::string& url);

// 212 (the proxy-credentials alert) for a host that cannot be reached,
// 206 (network unavailable) for every other failure.
int32_t LoadFailureErrorCode(int type);

// What a failed load of the main page does.
enum class MainPageFailure {
  kLogOnly,          // a file of the bundle: nothing to show instead
  kProxyAlert,       // the host cannot be reached: ask for proxy credentials
  kDefaultContent,   // the page shows its default content with the URL
};
MainPageFailure DecideMainPageFailure(int type, const std::string& url);

}  // namespace sign_in
