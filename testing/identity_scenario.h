// Scenario answers of the fake services (fakes/services/scenario.h) for the
// identity service and the survey's routes, built up by a test:
//
//   IdentityScenario scenario;
//   scenario.TokenProfile("u@d", "tok").Organizations({"a", "b"});
//   FakeServices services(dir, scenario.Dump());
//   IdentityScenario::UseFakeServices(root, services);
//
// The sign-in flow's redirect pages send the browser to the redirect base
// (the tests choose it: a closed port where the redirects fail to load, or
// the fake's own listener, where Page("/", ...) lets them load).
//
// Each route's answers go in order and the last repeats (the fake's rule);
// a route set twice keeps the later answers. Routes not set answer 404.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

class FakeServices;
class TempRoot;

class IdentityScenario {
 public:
  using json = nlohmann::json;

  // Paths of the identity service below its host.
  static constexpr const char* kAuthorizePath = "/uma/authorize/v1/";
  static constexpr const char* kTokenPath = "/uma/token/v1";
  static constexpr const char* kOrganizationsPath = "/uma/organizations/v2";
  static constexpr const char* kJumpTokenPath = "/uma/jumptoken/v1";
  static constexpr const char* kProvidersPath = "/uma/social/v1/providers";
  // The fulfilment service's context store, the audience event, the beacon.
  static constexpr const char* kContextPath = "/zentu-dsv-external/core/v2/context";
  static constexpr const char* kAudiencePath = "/event";
  static constexpr const char* kBeaconPrefix = "/b/ss/";

  // One answer: {"status", "body"} and optionally "headers".
  static json Answer(int status, const std::string& body);
  static json JsonAnswer(const json& body, int status = 200);
  // The context-service reply holding `contextData` as its context-data text.
  static std::string ContextResponse(const std::string& contextData);

  // The sign-in page: GET answers with a redirect to
  // redirectBase + "?device_token=" + deviceToken.
  IdentityScenario& Authorize(const std::string& redirectBase, const std::string& deviceToken);
  // The token exchange.
  IdentityScenario& Token(std::vector<json> answers);
  // A token exchange that gives {"userId", "access_token"} and `more`.
  IdentityScenario& TokenProfile(const std::string& userId, const std::string& accessToken,
                                 const json& more = json::object());
  IdentityScenario& Organizations(std::vector<json> answers);
  // An organisations reply with one {"orgRef": {"ident": id}} per id.
  IdentityScenario& OrganizationIds(const std::vector<std::string>& ids);
  IdentityScenario& JumpToken(std::vector<json> answers);
  IdentityScenario& SocialAuth(std::vector<json> answers);
  // The social sign-in's reply with the provider's page for the sign-in view
  // and the one for the browser.
  IdentityScenario& SocialAuthUrls(const std::string& internalUrl, const std::string& externalUrl);
  IdentityScenario& Providers(std::vector<json> answers);

  // Pages of the identity service: the sign-in page answering a page
  // instead of a redirect, and any other page (200, text/html).
  IdentityScenario& SignInPage(const std::string& html);
  IdentityScenario& Page(const std::string& path, const std::string& html);
  // Redirect pages: GET `path` answers 302 to the redirect base followed by
  //   "type3?redirect_uri=" and the window's URL, percent-encoded;
  //   "delegation_start?internal_url=…&external_url=…", both encoded;
  //   "delegation_end", with "?internal_url=…" when one is given;
  //   "delegation_error";
  //   "?device_token=" token and `more` (e.g. "&state=x").
  IdentityScenario& Type3Redirect(const std::string& path, const std::string& redirectBase,
                                  const std::string& windowUrl);
  IdentityScenario& DelegationStartRedirect(const std::string& path, const std::string& redirectBase,
                                            const std::string& internalUrl, const std::string& externalUrl);
  IdentityScenario& DelegationEndRedirect(const std::string& path, const std::string& redirectBase,
                                          const std::string& internalUrl = "");
  IdentityScenario& DelegationErrorRedirect(const std::string& path, const std::string& redirectBase);
  IdentityScenario& DeviceTokenRedirect(const std::string& path, const std::string& redirectBase,
                                        const std::string& deviceToken, const std::string& more = "");
  // GET `path` answers 302 to `location`.
  IdentityScenario& Redirect(const std::string& path, const std::string& location);

  // The survey's routes.
  IdentityScenario& SurveyContextFetch(std::vector<json> answers);
  IdentityScenario& SurveyContextStore(std::vector<json> answers);
  IdentityScenario& Audience(std::vector<json> answers);
  IdentityScenario& Beacon(std::vector<json> answers);

  // Any other route.
  IdentityScenario& Route(const std::string& method, const std::string& path, std::vector<json> answers,
                          bool prefix = false);
  // The fake proxy's demand ({"auth", "user", "password", "domain"}).
  IdentityScenario& Proxy(const json& proxy);

  json ToJson() const;
  std::string Dump() const { return ToJson().dump(); }

  // Points the identity hosts of every environment, the sign-in redirect
  // host, the fulfilment bases, the audience base and the beacon host at the
  // fake's HTTPS listener, trusts its CA and goes direct (no proxy).
  static void UseFakeServices(TempRoot& root, const FakeServices& services);

 private:
  json routes_ = json::array();
  json proxy_;
};

}  // namespace testing_support
