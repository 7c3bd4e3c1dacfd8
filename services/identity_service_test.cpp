// The identity client against the fake identity routes: what it sends, what
// it keeps, and what it never writes to a log.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/base/context_test_support.h"
#include "services/uma_user_profile.h"
#include "testing/fake_services.h"
#include "testing/identity_scenario.h"
#include "testing/temp_root.h"
#include "testing/utility_log_capture.h"
#include "util/http_connector.h"

namespace {

using nlohmann::json;
using testing_support::FakeServices;
using testing_support::IdentityScenario;
using testing_support::TempRoot;

// Start installs this as the client secret, so the token request can be compared in full and the
// logs can be searched for it.
constexpr const char* kSecret = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
// Written as it appears in the token request's body, where the commas stay unescaped.
constexpr const char* kScope =
    "openid,ZentuID,pexora,pexora_sdk,read_organizations,sao.pxe_private,additional_info.account_type";

// Runs the real profile class over HTTP against fake services whose answers come from a scenario.
// A test calls Start once and may then swap the scenario with SetScenario while the services keep
// running. The members' order matters: services_ is declared last and so destroyed first, while
// the folder of root_ that it was given still exists.
class IdentityServiceIntegration : public ::testing::Test {
 protected:
  // The services have to exist before the settings can be pointed at them. Tests that change
  // settings of their own do so after this call.
  void Start(const IdentityScenario& scenario) {
    services_ = std::make_unique<FakeServices>(root_.dir() + "/services", scenario.Dump());
    IdentityScenario::UseFakeServices(root_, *services_);
    root_.Set("identity.client_secret.PROD", kSecret);
  }
  // Picks the requests to one path out of everything the https service received. The record spans
  // scenario changes, so a test that swaps scenarios in a loop counts the requests of all its
  // rounds together.
  std::vector<json> Requests(const std::string& path) const {
    std::vector<json> out;
    for (const json& r : services_->Requests("https")) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  TempRoot root_;
  core_test::ContextWithLog context_;
  std::unique_ptr<FakeServices> services_;
};

TEST_F(IdentityServiceIntegration, ATokenExchangeFillsTheProfileAndItsOrganisations) {
  IdentityScenario scenario;
  scenario.TokenProfile("1A2B@KivID@kiv.test", "tok-123", {{"name", "Ann"}}).OrganizationIds({"a", "b"});
  Start(scenario);
  UMAUserProfile profile;
  // The token holds characters that have a meaning in a form body. The expected body shows them as
  // %26, %3D and %20, so a space does not become a plus sign.
  profile.setDeviceToken("dev&tok=1 2");
  ASSERT_TRUE(profile.initWithDeviceToken());

  EXPECT_EQ(profile.getUserId(), "1A2B@KivID@kiv.test");
  // Only the part from the last @ on is cut off, which is why an id with two of them is used here.
  EXPECT_EQ(profile.getShortUserId(), "1A2B@KivID");
  EXPECT_EQ(profile.getAccessToken(), "tok-123");
  EXPECT_EQ(profile.getOrgIds(), "a,b");
  // The stored text is the token answer with the organisation ids added under a key of their own,
  // its keys in alphabetical order and a newline at the end.
  EXPECT_EQ(profile.getProfileJson(),
            "{\"access_token\":\"tok-123\",\"kivAppendedOrgIds\":[\"a\",\"b\"],\"name\":\"Ann\","
            "\"userId\":\"1A2B@KivID@kiv.test\"}\n");

  std::vector<json> token = Requests(IdentityScenario::kTokenPath);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0]["method"], "POST");
  // The whole body is compared, so the order of the fields is part of the expectation. The device
  // id is asked from the profile because it is not fixed by the test.
  EXPECT_EQ(token[0]["body"], "grant_type=device&device_id=" + profile.getDeviceId() +
                                  "&device_token=dev%26tok%3D1%202&client_id=PexoraInstaller_v1_0"
                                  "&client_secret=" + kSecret + "&scope=" + kScope + "&locale=en_US");
  EXPECT_EQ(FakeServices::RequestHeader(token[0], "Content-Type"), "application/x-www-form-urlencoded");

  std::vector<json> orgs = Requests(IdentityScenario::kOrganizationsPath);
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0]["method"], "GET");
  // The access token from the first answer is what authorises this second request, so the two can
  // only run in this order.
  EXPECT_EQ(orgs[0]["query"], "client_id=PexoraInstaller_v1_0&bearer_token=tok-123");
  EXPECT_EQ(FakeServices::RequestHeader(orgs[0], "X-UMA-ClientId"), "PexoraInstaller_v1_0");
}

TEST_F(IdentityServiceIntegration, ASecondExchangeReusesTheOrganisationsOfTheFirst) {
  IdentityScenario scenario;
  // The two token answers are served in turn, one for each exchange, while a single list of
  // organisations serves the whole test.
  scenario
      .Token({IdentityScenario::JsonAnswer({{"userId", "one@x"}, {"access_token", "t1"}}),
              IdentityScenario::JsonAnswer({{"userId", "two@x"}, {"access_token", "t2"}})})
      .OrganizationIds({"a", "b"});
  Start(scenario);
  UMAUserProfile profile;
  profile.setDeviceToken("d1");
  ASSERT_TRUE(profile.initWithDeviceToken());
  profile.setDeviceToken("d2");
  ASSERT_TRUE(profile.initWithDeviceToken());
  EXPECT_EQ(profile.getUserId(), "two@x");
  // The user has changed from one@x to two@x, yet the ids of the first exchange stay and are
  // written into the new profile text. The count of one request below confirms that they were not
  // fetched again.
  EXPECT_EQ(profile.getOrgIds(), "a,b");
  EXPECT_EQ(profile.getProfileJson(),
            "{\"access_token\":\"t2\",\"kivAppendedOrgIds\":[\"a\",\"b\"],\"userId\":\"two@x\"}\n");
  EXPECT_EQ(Requests(IdentityScenario::kTokenPath).size(), 2u);
  EXPECT_EQ(Requests(IdentityScenario::kOrganizationsPath).size(), 1u);
}

TEST_F(IdentityServiceIntegration, AFailedOrganisationsRequestIsTriedAgainAtTheNextExchange) {
  IdentityScenario scenario;
  scenario.TokenProfile("u@x", "t")
      .Organizations({IdentityScenario::Answer(500, "busy"),
                      IdentityScenario::JsonAnswer(json::array({{{"orgRef", {{"ident", "o"}}}}}))});
  Start(scenario);
  UMAUserProfile profile;
  profile.setDeviceToken("d");
  // The exchange still succeeds without its organisations: the list is empty and the profile text
  // carries null in its place. Only a list that was really fetched is reused, so the next exchange
  // asks again.
  ASSERT_TRUE(profile.initWithDeviceToken());
  EXPECT_EQ(profile.getOrgIds(), "");
  EXPECT_EQ(profile.getProfileJson(), "{\"access_token\":\"t\",\"kivAppendedOrgIds\":null,\"userId\":\"u@x\"}\n");
  ASSERT_TRUE(profile.initWithDeviceToken());
  EXPECT_EQ(profile.getOrgIds(), "o");
  EXPECT_EQ(Requests(IdentityScenario::kOrganizationsPath).size(), 2u);
}

// Whatever goes wrong with a token answer, the profile filled before must stay whole. One good
// exchange sets it up, then each bad answer is tried on the same object, so a field overwritten by
// one case would also show up in the cases after it.
TEST_F(IdentityServiceIntegration, AFailedExchangeKeepsTheProfile) {
  IdentityScenario first;
  first.TokenProfile("kept@x", "kept-token").OrganizationIds({"k"});
  Start(first);
  UMAUserProfile profile;
  profile.setDeviceToken("d");
  ASSERT_TRUE(profile.initWithDeviceToken());
  // Kept as text, so that a change to any field of the profile shows, including those without a
  // getter here.
  const std::string keptJson = profile.getProfileJson();

  // The cases cover a broken connection, HTTP errors and answers with status 200 that cannot be
  // used. The server error carries a complete profile, which shows that a good body does not make
  // up for a bad status. Two others have the right keys but values that are not text.
  const std::vector<std::pair<const char*, json>> cases = {
      {"connection closed", {{"status", 200}, {"close", true}}},
      {"error object", IdentityScenario::JsonAnswer({{"error", "invalid_grant"}}, 400)},
      {"server error with a profile", IdentityScenario::JsonAnswer({{"userId", "x@y"}, {"access_token", "t"}}, 500)},
      {"no access_token", IdentityScenario::JsonAnswer({{"userId", "other@x"}})},
      {"userId an object", IdentityScenario::JsonAnswer({{"userId", {{"a", 1}}}, {"access_token", "t"}})},
      {"access_token a number", IdentityScenario::JsonAnswer({{"userId", "other@x"}, {"access_token", 5}})},
      {"an array", IdentityScenario::JsonAnswer(json::array({1}))},
      {"no JSON", IdentityScenario::Answer(200, "<html>")},
      {"empty", IdentityScenario::Answer(200, "")},
  };
  for (const auto& [what, answer] : cases) {
    IdentityScenario scenario;
    // New organisation ids are on offer each time, so a failed exchange that still went on to
    // fetch them would be noticed.
    scenario.Token({answer}).OrganizationIds({"new"});
    services_->SetScenario(scenario.Dump());
    EXPECT_FALSE(profile.initWithDeviceToken()) << what;
    EXPECT_EQ(profile.getUserId(), "kept@x") << what;
    EXPECT_EQ(profile.getShortUserId(), "kept") << what;
    EXPECT_EQ(profile.getAccessToken(), "kept-token") << what;
    EXPECT_EQ(profile.getOrgIds(), "k") << what;
    EXPECT_EQ(profile.getProfileJson(), keptJson) << what;
  }
  // The one request belongs to the good exchange at the start; the nine failures ended before
  // asking for organisations.
  EXPECT_EQ(Requests(IdentityScenario::kOrganizationsPath).size(), 1u);
}

// Both inputs are turned down before anything is sent. The byte 0xFF cannot occur in UTF-8, so
// that token has no valid text form to put into the request.
TEST_F(IdentityServiceIntegration, NoDeviceTokenOrOneThatIsNotUtf8SendsNothing) {
  IdentityScenario scenario;
  scenario.TokenProfile("u@x", "t");
  Start(scenario);
  UMAUserProfile profile;
  EXPECT_FALSE(profile.initWithDeviceToken());
  profile.setDeviceToken("bad\xff");
  EXPECT_FALSE(profile.initWithDeviceToken());
  EXPECT_EQ(Requests(IdentityScenario::kTokenPath).size(), 0u);
  EXPECT_EQ(profile.getUserId(), "");
}

// Asks for a jump link once per case and checks the result, the link handed back and the logged
// message together. The requests themselves are compared after the loop, where jumps[0] belongs to
// the first case and jumps[1] to the second.
TEST_F(IdentityServiceIntegration, JumpLinksFollowTheServicesAnswer) {
  const std::string link = "https://folio.test/lib?x=1";
  struct Case {
    const char* what;
    std::string type;
    json answer;
    bool result;
    std::string out;  // "untouched" stays as the test set it
    const char* logged;
  };
  // On success the client id is appended with & when the link already has a query and with ? when
  // it has none. Among the failures only the server error hands back the original link, with a
  // false result; the others leave the output untouched. The key has to be exactly "jump" in lower
  // case and its value a text that is not empty.
  const std::vector<Case> cases = {
      {"folio link", "folio", IdentityScenario::JsonAnswer({{"jump", "https://j.test/go?t=1"}}), true,
       "https://j.test/go?t=1&client_id=PexoraInstaller_v1_0", nullptr},
      {"jump without query", "other", IdentityScenario::JsonAnswer({{"jump", "https://j.test/go"}}), true,
       "https://j.test/go?client_id=PexoraInstaller_v1_0", nullptr},
      {"server error", "folio", IdentityScenario::Answer(500, "{}"), false, link,
       "Calling UMA for jump URL failed. HTTPConnectorResponse is : 500. Opening the base url"},
      {"no JSON", "folio", IdentityScenario::Answer(200, "oops"), false, "untouched",
       "Parsing json from UMA jump URL failed."},
      {"empty array", "folio", IdentityScenario::JsonAnswer(json::array()), false, "untouched",
       "No URL in json from UMA jump URL."},
      {"empty jump", "folio", IdentityScenario::JsonAnswer({{"jump", ""}}), false, "untouched",
       "No URL in json from UMA jump URL."},
      {"jump of another case", "folio", IdentityScenario::JsonAnswer({{"JUMP", "https://j.test/"}}), false,
       "untouched", "No URL in json from UMA jump URL."},
      {"jump not text", "folio", IdentityScenario::JsonAnswer({{"jump", {{"url", "x"}}}}), false, "untouched",
       "No URL in json from UMA jump URL."},
  };
  Start(IdentityScenario());
  UMAUserProfile profile;
  // Sets the profile directly, so no token exchange is needed. The plus sign and the slash in the
  // token must be escaped in the body, as %2B and %2F.
  profile.setUserProfile(R"({"userId":"u","access_token":"a+b/c"})", false);
  for (const Case& c : cases) {
    IdentityScenario scenario;
    scenario.JumpToken({c.answer});
    services_->SetScenario(scenario.Dump());
    // Emptied for each case, so a message from the case before cannot be taken for this one's.
    context_.log->lines.clear();
    std::string out = "untouched";
    EXPECT_EQ(profile.getJumpUrl(link, c.type, "en_US", out), c.result) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
    if (c.logged != nullptr) {
      // The whole list is compared, so a second message from the same module would fail the case
      // as well.
      EXPECT_EQ(context_.Messages(50, "UMAUserProfile"), std::vector<std::string>{c.logged}) << c.what;
    } else {
      EXPECT_TRUE(context_.Messages(50, "UMAUserProfile").empty()) << c.what;
    }
  }
  std::vector<json> jumps = Requests(IdentityScenario::kJumpTokenPath);
  ASSERT_EQ(jumps.size(), cases.size());
  // The link as the client sends it: &mv=product&mv2=zpxc is appended first and the result is then
  // escaped as a whole, so the link's own ? and & become %3F and %26 and cannot split the form
  // body.
  const std::string redirect = "https%3A%2F%2Ffolio.test%2Flib%3Fx%3D1%26mv%3Dproduct%26mv2%3Dzpxc";
  EXPECT_EQ(jumps[0]["body"],
            "bearer_token=a%2Bb%2Fc&target_client_id=ZentuFolioClient1&target_redirect_uri=" + redirect +
                "&target_scope=ZentuID,openid,pexora,read_organizations,gnav,additional_info.address.mail_to,"
                "sao.folio&target_response_type=token&locale=en_US&client_id=PexoraInstaller_v1_0");
  // A type other than folio still sends the target fields, but with empty values; the redirect
  // link and the token are the same as before.
  EXPECT_EQ(jumps[1]["body"], "bearer_token=a%2Bb%2Fc&target_client_id=&target_redirect_uri=" + redirect +
                                  "&target_scope=&target_response_type=&locale=en_US&client_id=PexoraInstaller_v1_0");
  EXPECT_EQ(FakeServices::RequestHeader(jumps[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(FakeServices::RequestHeader(jumps[0], "X-UMA-ClientId"), "PexoraInstaller_v1_0");
}

// The result tells nothing about success: it is true for a good answer, for a 503 and even when no
// request is made. A caller has to judge by the reply.
TEST_F(IdentityServiceIntegration, SocialSignInPostsTheProviderAndHandsBackAnyReply) {
  IdentityScenario scenario;
  scenario.SocialAuth({IdentityScenario::JsonAnswer({{"internal_url", "i"}, {"external_url", "e"}}),
                       IdentityScenario::Answer(503, "down")});
  Start(scenario);
  UMAUserProfile profile;
  std::string reply;
  EXPECT_TRUE(profile.getSocialProvidersAuth("face&book", "en_US", "ctx", reply));
  // nlohmann::json keeps the keys of an object sorted, so external_url comes first although the
  // scenario names it second.
  EXPECT_EQ(reply, R"({"external_url":"e","internal_url":"i"})");
  EXPECT_TRUE(profile.getSocialProvidersAuth("google", "en_US", "", reply));
  EXPECT_EQ(reply, "down");
  // A provider name that is not UTF-8 sends nothing, and the "down" left in reply by the call
  // before is cleared. That is why only two posts are counted below.
  EXPECT_TRUE(profile.getSocialProvidersAuth("bad\xff", "en_US", "", reply));
  EXPECT_EQ(reply, "");

  std::vector<json> posts = Requests(IdentityScenario::kAuthorizePath);
  ASSERT_EQ(posts.size(), 2u);
  std::string url;
  profile.buildAuthorizeUrl(url, "en_US", "ctx", false);
  // The expected query is taken from buildAuthorizeUrl, from its question mark on, with the two
  // social fields added. The test thus checks that both requests share their base without
  // repeating it here.
  EXPECT_EQ("?" + posts[0]["query"].get<std::string>(),
            url.substr(url.find('?')) + "&idp_flow=social.deep_link.desktop&provider_id=face%26book");
  EXPECT_EQ(posts[0]["method"], "POST");
  EXPECT_EQ(posts[0]["body"], "");
  EXPECT_EQ(FakeServices::RequestHeader(posts[0], "X-UMA-ClientId"), "PexoraInstaller_v1_0");
  // The second post was made with an empty context.
  EXPECT_EQ(posts[1]["query"].get<std::string>().find("create_account"), std::string::npos);
}

TEST_F(IdentityServiceIntegration, TheSignInPageRedirectsToTheRedirectBaseWithTheDeviceToken) {
  Start(IdentityScenario());
  IdentityScenario scenario;
  // The fake page is told to redirect to the same base that the profile class names, so the check
  // below compares against one source.
  scenario.Authorize(UMAUserProfile::getSignInRedirectBase(), "T-1");
  services_->SetScenario(scenario.Dump());
  UMAUserProfile profile;
  HTTPRequest request;
  profile.buildAuthorizeUrl(request.hostUrl, "en_US", "", false);
  request.method = "GET";
  request.timeoutSeconds = 20;
  HTTPConnector connector;
  std::map<std::string, std::string> headers;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(request, &headers, &body), kHTTPSuccess);
  // The connector hands back the redirect itself instead of following it, which lets the caller
  // read the device token from the Location header.
  EXPECT_EQ(connector.getHTTPStatusCode(), 302);
  EXPECT_EQ(headers["Location"], UMAUserProfile::getSignInRedirectBase() + "?device_token=T-1");
}

// The status separates three outcomes: 1 when the host name cannot be resolved, 2 when the proxy
// does not accept the credentials, and 0 otherwise. A server error gives 0 because the service was
// reached, and its body is still kept as the reply. A stall past the time-out also gives 0, with
// an empty reply.
TEST_F(IdentityServiceIntegration, TheNetworkCheckTellsNetworkProxyAndReachableApart) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> settings;
    json answer;
    json proxy;
    std::pair<std::string, std::string> contextProxy;
    int32_t status;
    std::string reply;
  };
  Start(IdentityScenario());
  // Remembered because one case replaces the host with a name that does not resolve; the end of
  // each round puts this one back.
  const std::string host = "127.0.0.1:" + std::to_string(services_->Port("https"));
  const std::string proxy = services_->Url("proxy");
  const json basic = {{"auth", "basic"}, {"user", "pu"}, {"password", "pp"}};
  const std::vector<Case> cases = {
      {"reachable", {}, IdentityScenario::JsonAnswer({{"providers", json::array()}}), nullptr, {}, 0,
       R"({"providers":[]})"},
      {"server error", {}, IdentityScenario::Answer(500, "err"), nullptr, {}, 0, "err"},
      {"unresolvable host", {{"identity.host.PROD", "no-such-host.invalid"}}, IdentityScenario::Answer(200, "x"),
       nullptr, {}, 1, ""},
      {"proxy wants credentials", {{"proxy", proxy}}, IdentityScenario::Answer(200, "ok"), basic, {}, 2, ""},
      {"proxy refuses credentials", {{"proxy", proxy}}, IdentityScenario::Answer(200, "ok"), basic,
       {"pu", "wrong"}, 2, ""},
      {"proxy takes the context's credentials", {{"proxy", proxy}}, IdentityScenario::Answer(200, "ok"), basic,
       {"pu", "pp"}, 0, "ok"},
      {"stall past the time-out", {{"identity.providers_timeout_s", "1"}},
       {{"status", 200}, {"stall", true}, {"stall_ms", 5000}}, nullptr, {}, 0, ""},
  };
  for (const Case& c : cases) {
    for (const auto& [key, value] : c.settings) root_.Set(key, value);
    IdentityScenario scenario;
    scenario.Providers({c.answer});
    if (!c.proxy.is_null()) scenario.Proxy(c.proxy);
    services_->SetScenario(scenario.Dump());
    // Set in every round, so the cases without credentials clear those of the case before.
    context_.context->setProxyCredentials(c.contextProxy.first, c.contextProxy.second);
    UMAUserProfile profile;
    // Credentials set on the profile must have no effect here. If they were used, the case in
    // which the proxy takes the context's pu and pp would end with status 2.
    profile.setProxyCredentials("not", "these");
    // The call returns true even in the cases where the host or the proxy stops the check, so the
    // outcome has to be read from the status and the reply.
    ASSERT_TRUE(profile.getSocialProvidersList(true)) << c.what;
    EXPECT_EQ(profile.getNetworkStatus(), c.status) << c.what;
    EXPECT_EQ(profile.getSocialProvidersReply(), c.reply) << c.what;
    // Undoes what a case may have changed, so each one starts from the direct connection, the fake
    // host and the default time-out.
    root_.Set("identity.host.PROD", host);
    root_.Set("proxy", "direct");
    root_.Set("identity.providers_timeout_s", "");
  }
  std::vector<json> checks = Requests(IdentityScenario::kProvidersPath);
  // No exact count is expected, since a case that fails at the name lookup or at the proxy never
  // gets as far as this route. The first request is the one from the reachable case.
  ASSERT_FALSE(checks.empty());
  // Ten characters is the length of "device_id=". The value behind it is left out of the
  // comparison.
  EXPECT_EQ(checks[0]["query"].get<std::string>().substr(0, 10), "device_id=");
  EXPECT_NE(checks[0]["query"].get<std::string>().find("&client_id=PexoraInstaller_v1_0"), std::string::npos);
  EXPECT_EQ(FakeServices::RequestHeader(checks[0], "X-UMA-ClientId"), "PexoraInstaller_v1_0");
}

TEST_F(IdentityServiceIntegration, ANewCheckWaitsForTheRunningOne) {
  IdentityScenario scenario;
  // The first answer is held back for 300 ms, so the second check is asked for while the first is
  // still under way.
  scenario.Providers({{{"status", 200}, {"body", "slow"}, {"delay_ms", 300}}, IdentityScenario::Answer(200, "fast")});
  Start(scenario);
  UMAUserProfile profile;
  ASSERT_TRUE(profile.getSocialProvidersList(true));
  ASSERT_TRUE(profile.getSocialProvidersList(true));
  EXPECT_EQ(profile.getNetworkStatus(), 0);
  // The reply of the later check must win. If the two ran side by side, the slow answer could
  // arrive last and replace it; if the second were dropped, the reply would be "slow" and only one
  // request would be counted.
  EXPECT_EQ(profile.getSocialProvidersReply(), "fast");
  EXPECT_EQ(Requests(IdentityScenario::kProvidersPath).size(), 2u);
}

// Sends every kind of secret through the calls that use it, then searches both logs. The values
// made up for this test all contain the word SECRET, so one search covers the access token, the
// device token and the proxy password; the client secret needs a search of its own.
TEST_F(IdentityServiceIntegration, NoTokenSecretOrPasswordReachesALog) {
  // Capturing begins before the services and the profile exist, so messages from their setup are
  // searched too.
  testing_support::UtilityLogCapture utilityLog;
  IdentityScenario scenario;
  scenario.TokenProfile("u@x", "SECRET-ACCESS-TOKEN").OrganizationIds({"a"})
      .JumpToken({IdentityScenario::JsonAnswer({{"jump", "https://j.test/?go=1"}})})
      .Providers({IdentityScenario::Answer(200, "p")})
      .SocialAuth({IdentityScenario::Answer(200, "s")});
  Start(scenario);
  root_.Set("proxy", services_->Url("proxy"));
  // The proxy asks for a password, so the requests have to carry it and it has a chance to show up
  // in a log.
  services_->SetScenario(
      IdentityScenario(scenario).Proxy({{"auth", "basic"}, {"user", "pu"}, {"password", "SECRET-PROXY-PW"}}).Dump());
  context_.context->setProxyCredentials("pu", "SECRET-PROXY-PW");
  UMAUserProfile profile;
  profile.setProxyCredentials("pu", "SECRET-PROXY-PW");
  profile.setDeviceToken("SECRET-DEVICE-TOKEN");
  ASSERT_TRUE(profile.initWithDeviceToken());
  std::string out, reply;
  ASSERT_TRUE(profile.getJumpUrl("https://l.test/", "folio", "en_US", out));
  profile.getSocialProvidersAuth("p", "en_US", "", reply);
  profile.getSocialProvidersList(true);
  // Together with the organisation id below, this shows that the requests got through the proxy
  // and the secrets were really in use.
  EXPECT_EQ(profile.getNetworkStatus(), 0);
  EXPECT_EQ(profile.getOrgIds(), "a");

  std::vector<std::string> lines = context_.log->Messages();
  for (const auto& l : utilityLog.lines()) lines.push_back(l.message);
  // An empty log would pass the search below without proving anything.
  EXPECT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    for (const char* secret : {"SECRET", kSecret}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
