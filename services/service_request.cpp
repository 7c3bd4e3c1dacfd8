/*
 * Picks how a service request leaves the process, through the replaceable hook when one is set or
 * else through a connector built for that call, and holds the small helpers for building such
 * requests.
 */
#include "services/service_request.h"

#include <map>
#include <utility>

#include "platform/settings.h"
#include "util/string_utils.h"

namespace services_internal {
namespace {

SendHook& Hook() {
  static SendHook hook;
  return hook;
}

}  // namespace

HTTPResultCode SendServiceRequest(const HTTPRequest& request, const std::string& proxyUser,
                                  const std::string& proxyPassword, std::string* body) {
  // With a hook set, the proxy pair goes unused.
  if (Hook()) return Hook()(request, body);
  HTTPConnector connector;
  // An empty user is refused by the connector with a line of its own.
  if (!proxyUser.empty()) connector.setProxyCredentials(proxyUser, proxyPassword);
  std::map<std::string, std::string> headers;
  return connector.SendHTTPRequest(request, &headers, body);
}

void SetSendHookForTesting(SendHook hook) { Hook() = std::move(hook); }

int32_t TimeoutSetting(const char* key, int32_t fallback) {
  return static_cast<int32_t>(platform::Settings::Get().Int(key, fallback));
}

void AppendQueryJoiner(std::string& url) {
  size_t q = url.find('?');
  if (q == std::string::npos) {
    url += "?";
  } else if (q + 1 != url.size()) {
    // For "u?a=1", q is 1 and the size 5, so "&" is added; "u?" has size 2 and stays.
    url += "&";
  }
}

bool EncodeValue(std::string& value) { return StringUtils::utilURLEncode(value); }

}  // namespace services_internal
