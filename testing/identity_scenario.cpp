/*
 * Builds the fake server's scenario in memory. The named setters shape their answers and end in
 * Route, which keeps one entry for each method and path; ToJson wraps these entries together with
 * the proxy's demand. Setters return the object itself, so calls chain. Nothing reaches a server
 * until the dumped text is handed over, whereas UseFakeServices needs a server that is already up,
 * because it reads its port.
 */
#include "testing/identity_scenario.h"

#include <utility>

#include "testing/fake_services.h"
#include "testing/temp_root.h"
#include "util/string_utils.h"

namespace testing_support {

namespace {

std::string Encoded(std::string value) {
  // The encoder changes its argument in place, hence the parameter taken by value.
  StringUtils::utilURLEncode(value);
  return value;
}

}  // namespace

IdentityScenario::json IdentityScenario::Answer(int status, const std::string& body) {
  return {{"status", status}, {"body", body}};
}

IdentityScenario::json IdentityScenario::JsonAnswer(const json& body, int status) {
  // The body travels as a string holding JSON text, not as a nested object, so it is escaped once
  // more when the whole scenario is dumped.
  json answer = Answer(status, body.dump());
  // The arrays are spelled out because a bare brace list of string-led pairs would become a JSON
  // object instead of a list of pairs.
  answer["headers"] = json::array({json::array({"Content-Type", "application/json"})});
  return answer;
}

std::string IdentityScenario::ContextResponse(const std::string& contextData) {
  // One pass over the input, so the ampersand of an inserted entity is not escaped again. Quotes
  // stay as they are, since the text stands inside an element and not in an attribute.
  std::string escaped;
  for (char c : contextData) {
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else if (c == '>') {
      escaped += "&gt;";
    } else {
      escaped += c;
    }
  }
  return "<context-response><context><context-key>k</context-key><context-data>" + escaped +
         "</context-data></context></context-response>";
}

IdentityScenario& IdentityScenario::Authorize(const std::string& redirectBase,
                                              const std::string& deviceToken) {
  return DeviceTokenRedirect(kAuthorizePath, redirectBase, deviceToken);
}

IdentityScenario& IdentityScenario::Token(std::vector<json> answers) {
  return Route("POST", kTokenPath, std::move(answers));
}

IdentityScenario& IdentityScenario::TokenProfile(const std::string& userId,
                                                 const std::string& accessToken, const json& more) {
  json profile = more;
  // Set after the copy of `more`, so these two win over members of the same name in it.
  profile["userId"] = userId;
  profile["access_token"] = accessToken;
  return Token({JsonAnswer(profile)});
}

IdentityScenario& IdentityScenario::Organizations(std::vector<json> answers) {
  return Route("GET", kOrganizationsPath, std::move(answers));
}

IdentityScenario& IdentityScenario::OrganizationIds(const std::vector<std::string>& ids) {
  // Starts as an array, so no ids give an empty list and not null. The id "a" gives an entry with
  // orgRef.ident "a" and orgName "Org a".
  json orgs = json::array();
  for (const std::string& id : ids) orgs.push_back({{"orgRef", {{"ident", id}}}, {"orgName", "Org " + id}});
  return Organizations({JsonAnswer(orgs)});
}

IdentityScenario& IdentityScenario::JumpToken(std::vector<json> answers) {
  return Route("POST", kJumpTokenPath, std::move(answers));
}

IdentityScenario& IdentityScenario::SocialAuth(std::vector<json> answers) {
  // Shares its path with Authorize and SignInPage but not its method, so it stands beside either.
  // Those two are both GET, so the later of them replaces the other.
  return Route("POST", kAuthorizePath, std::move(answers));
}

IdentityScenario& IdentityScenario::SocialAuthUrls(const std::string& internalUrl,
                                                   const std::string& externalUrl) {
  return SocialAuth({JsonAnswer({{"internal_url", internalUrl}, {"external_url", externalUrl}})});
}

IdentityScenario& IdentityScenario::SignInPage(const std::string& html) { return Page(kAuthorizePath, html); }

IdentityScenario& IdentityScenario::Page(const std::string& path, const std::string& html) {
  json answer = Answer(200, html);
  answer["headers"] = json::array({json::array({"Content-Type", "text/html; charset=utf-8"})});
  return Route("GET", path, {answer});
}

IdentityScenario& IdentityScenario::Type3Redirect(const std::string& path, const std::string& redirectBase,
                                                  const std::string& windowUrl) {
  // The base is joined without a separator, so it must bring its own closing slash where one is
  // wanted. The same holds for the delegation redirects below.
  return Redirect(path, redirectBase + "type3?redirect_uri=" + Encoded(windowUrl));
}

IdentityScenario& IdentityScenario::DelegationStartRedirect(const std::string& path,
                                                            const std::string& redirectBase,
                                                            const std::string& internalUrl,
                                                            const std::string& externalUrl) {
  // Encoding keeps an ampersand inside the first URL from starting a new parameter and cutting
  // that URL short.
  return Redirect(path, redirectBase + "delegation_start?internal_url=" + Encoded(internalUrl) +
                            "&external_url=" + Encoded(externalUrl));
}

IdentityScenario& IdentityScenario::DelegationEndRedirect(const std::string& path,
                                                          const std::string& redirectBase,
                                                          const std::string& internalUrl) {
  std::string location = redirectBase + "delegation_end";
  // Without a URL the query is left out altogether, rather than sent with an empty value.
  if (!internalUrl.empty()) location += "?internal_url=" + Encoded(internalUrl);
  return Redirect(path, location);
}

IdentityScenario& IdentityScenario::DelegationErrorRedirect(const std::string& path,
                                                            const std::string& redirectBase) {
  return Redirect(path, redirectBase + "delegation_error");
}

IdentityScenario& IdentityScenario::DeviceTokenRedirect(const std::string& path,
                                                        const std::string& redirectBase,
                                                        const std::string& deviceToken,
                                                        const std::string& more) {
  // Token and `more` go in unencoded, which lets `more` add parameters: token "t" with "&state=x"
  // gives "?device_token=t&state=x". A token with reserved characters must come already encoded.
  return Redirect(path, redirectBase + "?device_token=" + deviceToken + more);
}

IdentityScenario& IdentityScenario::Redirect(const std::string& path, const std::string& location) {
  json answer = Answer(302, "");
  answer["headers"] = json::array({json::array({"Location", location})});
  return Route("GET", path, {answer});
}

IdentityScenario& IdentityScenario::Providers(std::vector<json> answers) {
  return Route("GET", kProvidersPath, std::move(answers));
}

IdentityScenario& IdentityScenario::SurveyContextFetch(std::vector<json> answers) {
  return Route("GET", kContextPath, std::move(answers));
}

IdentityScenario& IdentityScenario::SurveyContextStore(std::vector<json> answers) {
  return Route("POST", kContextPath, std::move(answers));
}

IdentityScenario& IdentityScenario::Audience(std::vector<json> answers) {
  return Route("GET", kAudiencePath, std::move(answers));
}

IdentityScenario& IdentityScenario::Beacon(std::vector<json> answers) {
  return Route("GET", kBeaconPrefix, std::move(answers), true);
}

IdentityScenario& IdentityScenario::Route(const std::string& method, const std::string& path,
                                          std::vector<json> answers, bool prefix) {
  json route = {{"method", method}, {"path", path}, {"prefix", prefix}, {"answers", answers}};
  for (json& existing : routes_) {
    // The prefix flag is not part of the key: a route with the same method and path but another
    // flag still replaces the old one. The new entry takes over the old one's position, and new
    // keys go to the end.
    if (existing["method"] == method && existing["path"] == path) {
      existing = std::move(route);
      return *this;
    }
  }
  routes_.push_back(std::move(route));
  return *this;
}

IdentityScenario& IdentityScenario::Proxy(const json& proxy) {
  proxy_ = proxy;
  return *this;
}

IdentityScenario::json IdentityScenario::ToJson() const {
  json scenario = {{"routes", routes_}};
  // proxy_ is null until Proxy is called, and then the scenario has no "proxy" member at all.
  // Passing null to Proxy takes an earlier demand out again.
  if (!proxy_.is_null()) scenario["proxy"] = proxy_;
  return scenario;
}

void IdentityScenario::UseFakeServices(TempRoot& root, const FakeServices& services) {
  // The host settings take host and port without a scheme, while the base settings below take a
  // full URL; both lead to the same HTTPS listener.
  const std::string hostPort = "127.0.0.1:" + std::to_string(services.Port("https"));
  for (const char* row : {"PROD", "STG", "DEV1", "DEV2", "QA1", "QA2"}) {
    root.Set(std::string("identity.host.") + row, hostPort);
  }
  root.Set("identity.redirect_host", hostPort);
  for (const char* base : {"service.fulfilment.production", "service.fulfilment.stage",
                           "service.fulfilment.qe"}) {
    root.Set(base, services.Url("https"));
  }
  root.Set("survey.audience_base", services.Url("https"));
  root.Set("survey.beacon_host", hostPort);
  root.Set("tls_ca_file", FakeServices::CaFile());
  root.Set("proxy", "direct");
}

}  // namespace testing_support
