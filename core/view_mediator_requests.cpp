// The page's two requests that go out to the web: the SMS link through the
// maker's notification service ("sendSMS") and the carousel's and the media
// library's pages in the user's browser ("openUrlInBrowser",
// "searchFolioInBrowser"). Both run on the calling thread (the UI process's
// main thread) and wait for the network; neither takes a lock beyond the
// context's proxy lock for the copy of the pair.
#include <map>
#include <string>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/view_mediator_base.h"
#include "services/tlm_wrapper.h"
#include "services/uma_user_profile.h"
#include "util/http_connector.h"
#include "util/json.h"
#include "util/json_utils.h"
#include "util/log_redaction.h"
#include "util/logger.h"
#include "util/process_utils.h"
#include "util/xml_parser.h"

namespace {

constexpr char kModule[] = "ViewMediatorBase";
constexpr char kSmsTemplatePrefix[] = "com.zentu.kiv.v1:mobile.application.";
constexpr int32_t kSmsTimeoutSeconds = 60;
constexpr int32_t kSmsCreated = 201;
constexpr char kSearchPath[] = "/go/search_folio_panel";

std::string clientId(const ApplicationContext& app) {
  return app.userProfile != nullptr ? app.userProfile->getClientId() : UMAUserProfile::kClientId;
}

// The request's XML body; false when a value is one XML cannot carry.
bool smsBody(const std::string& phoneNumber, const std::string& locale, const std::string& mobileApp,
             std::string& body) {
  XMLParser document;
  XMLNodeHandle root = nullptr;
  return document.initWithXMLString("<send-sms-request/>") && document.getRootNode(root) &&
         document.addChildToNode("phone-number", phoneNumber, root) && document.addChildToNode("locale", locale, root) &&
         document.addChildToNode("template-name", kSmsTemplatePrefix + mobileApp, root) && document.getXMLString(body);
}

std::string smsAnswer(int32_t status) {
  Json::Value answer(Json::objectValue);
  answer["status"] = status == kSmsCreated ? "success" : "error";
  answer["responseCode"] = std::to_string(status);
  return Json::FastWriter().write(answer);
}

}  // namespace

void ViewMediatorBase::sendSmsRequest(const std::string& data) {
  Json::Value page;
  if (!JsonUtils::Parse(data, page)) return;
  ApplicationContext* app = ApplicationContext::getInstance();

  std::string body;
  if (!smsBody(JsonUtils::MemberText(page, "phoneNumber"), app->locale, JsonUtils::MemberText(page, "mobileApp"),
               body)) {
    // Nothing that could be sent: the page hears that no answer came.
    bootstrapperLog(tesk::kLogWarn, kModule, "", "The SMS request cannot carry the page's values; nothing was sent");
    sendMessageToView("sendSMSResponse", smsAnswer(0));
    return;
  }

  const std::string token = app->userProfile != nullptr ? app->userProfile->getAccessToken() : "";
  const std::string id = clientId(*app);
  HTTPRequest request;
  request.hostUrl = app->config.getSmsServiceUrl();
  request.method = "POST";
  // The connector leaves a header with an empty value off the wire.
  request.headers = {{"Authorization", token.empty() ? "" : "Bearer " + token},
                     {"x-zentu-app-id", id},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/xml"},
                     {"x-api-key", id}};
  request.body = body;
  request.timeoutSeconds = kSmsTimeoutSeconds;

  std::string proxyUser, proxyPassword;
  app->getProxyCredentials(proxyUser, proxyPassword);
  HTTPConnector connector;
  connector.setProxyCredentials(proxyUser, proxyPassword);
  std::map<std::string, std::string> responseHeaders;
  std::string responseBody;
  connector.SendHTTPRequest(request, &responseHeaders, &responseBody);

  sendMessageToView("sendSMSResponse", smsAnswer(connector.getHTTPStatusCode()));
  bootstrapperLog(tesk::kLogInfo, kModule, "", "ctx response %s", TeskUtils::RedactForLog(responseBody).c_str());
}

void ViewMediatorBase::openCarouselUrl(const std::string& data) {
  Json::Value page;
  if (!JsonUtils::Parse(data, page)) return;
  auto member = [&page](const char* name) { return JsonUtils::MemberText(page, name); };
  const std::string type = member("type");
  const std::string authenticationRequired = member("isAuthenticationRequired");
  const std::string searchQuery = member("searchQuery");
  ApplicationContext* app = ApplicationContext::getInstance();
  const std::string locale = app->locale;

  // The page sends its search text encoded already.
  const std::string url = searchQuery.empty() ? member("url")
                                              : app->config.getWebSiteUrl() + kSearchPath + "?k=" + searchQuery +
                                                    "&sso_inbound=1&locale=" + locale + "&x-product=" + clientId(*app);

  std::string jumpUrl;
  if (authenticationRequired == "true" && app->userProfile != nullptr &&
      app->userProfile->getJumpUrl(url, type, locale, jumpUrl)) {
    TeskUtils::ProcessUtils::OpenURLInBrowser(jumpUrl, false);
  } else {
    TeskUtils::ProcessUtils::OpenURLInBrowser(url, true);
  }

  TLMWrapper::getInstance()->sendServiceEventWithParams(
      "open-url-in-browser", {{"open-url-type", type},
                              {"nev-carousel-screen-url", url},
                              {"authentication-required", authenticationRequired},
                              {"nev-carousel-screen-index", member("index")},
                              {"nev-carousel-screen-id", member("cardID")}});
}
