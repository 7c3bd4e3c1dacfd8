/*
 * Sends one GET of the configured web site with a user name and password offered to the proxy, and
 * blocks the calling thread until that request ends. The free function filters the names and hands
 * the pair to a short-lived setter, which records whether an HTTP status came back.
 */
#include "ui/html_view_proxy_setter.h"

#include <cstdint>
#include <map>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "platform/settings.h"
#include "util/http_connector.h"

namespace {

constexpr char kModule[] = "HtmlViewProxySetter";
constexpr int64_t kWaitSteps = 601;
constexpr int64_t kDefaultStepMs = 100;

// The connector's time-out is in whole seconds: the wait, rounded up.
int32_t waitSeconds() {
  int64_t step = platform::Settings::Get().Int("ui.proxy_priming_step_ms", kDefaultStepMs);
  // A step of 0 would round down to a time-out of 0 seconds.
  if (step < 1) step = 1;
  // 601 steps of 100 ms are 60100 ms and give 61 seconds.
  return static_cast<int32_t>((kWaitSteps * step + 999) / 1000);
}

}  // namespace

void HtmlViewProxySetter::setProxyUsername(const std::string& user, const std::string& pass) {
  userName = user;
  password = pass;
  HTTPRequest request;
  request.hostUrl = ApplicationContext::getInstance()->config.getWebSiteUrl();
  request.method = "GET";
  request.timeoutSeconds = waitSeconds();
  HTTPConnector connector;
  connector.setProxyCredentials(userName, password);
  std::string body;
  const HTTPResultCode result = connector.SendHTTPRequest(request, nullptr, &body);
  // Any status counts as an answer, a 401 too; 0 means none came.
  proxyCredentialsAdded = connector.getHTTPStatusCode() != 0;
  bootstrapperLog(30, kModule, "", "The proxy credentials request ended with %d (HTTP status %d)", result,
                  connector.getHTTPStatusCode());
}

void setHtmlViewProxyCredentials(const std::string& userName, const std::string& password) {
  if (userName.empty() || userName.find('\\') == std::string::npos) return;
  HtmlViewProxySetter setter;
  setter.setProxyUsername(userName, password);
}
