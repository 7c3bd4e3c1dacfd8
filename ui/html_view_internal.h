// The decisions of the web view host, apart from WebKit so they can be
// checked as tables.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace ui::internal {

// The script message handler the bridge posts to.
inline constexpr char kBridgeHandlerName[] = "kivBridge";

// The URL code of a failed load's error.
int UrlErrorCode(GQuark domain, int code);
// A load cancelled by the network layer, not by WebKit (which cancels with
// its own domain when a load is stopped or cut short by the next).
bool CancelledBelowWebKit(GQuark domain, int code);
// A load that the view's own policy decision stopped.
bool StoppedByOwnPolicy(GQuark domain, int code);

enum class LoadReport { kNone, kError, kWarning };
// A failed load: an error when the document itself failed (its URL is the
// failed one) other than by a cancel; a warning for another resource or a
// cancel; nothing without a failed URL.
LoadReport SortFailedLoad(const std::string& documentUrl, const std::string& failedUrl, int code);
// An HTTP status: 401 and above reported, sorted as a failed load (without
// the cancel rule).
LoadReport SortHttpStatus(const std::string& documentUrl, const std::string& responseUrl,
                          int status);

// Whether an authentication challenge gets the stored pair: only a proxy's,
// only its first (a retry follows a refusal), and only with a user name.
// Every other challenge is answered without a credential.
bool AnswerWithStoredPair(bool forProxy, bool retry, const std::string& userName);

// The views' proxy: the "proxy" setting ("direct": none), else the *_proxy
// variables with no_proxy's entries as exceptions (every host: none).
struct ProxyChoice {
  bool custom = false;  // false: no proxy
  std::string http, https;  // per scheme; "" goes direct
  std::vector<std::string> ignoreHosts;
};
ProxyChoice ViewProxyChoice();

// The user script that makes the page's object.
std::string BridgeScript(const std::string& objectName, const std::string& methodName,
                         const std::string& token);
// The text with U+FFFD for each byte that begins no valid UTF-8 sequence
// (and for NUL, which a script's text cannot carry).
std::string ValidUtf8(const std::string& text);

}  // namespace ui::internal
