// The identity client's own decisions: environments, the sign-in URLs, the
// profile it keeps, the organisation walk, the jump request's parts.
#include "services/uma_user_profile.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/base/context_test_support.h"
#include "testing/temp_root.h"
#include "util/http_connector.h"
#include "util/json.h"
#include "util/json_utils.h"

namespace {

using testing_support::TempRoot;

// Kept in its percent-encoded form because the authorize test pastes it unchanged into the
// expected URL, so any change to the state's content or encoding shows up as a mismatch there.
constexpr const char* kState = "%7B%22ac%22%3A%22PXInstaller%22%2C%22av%22%3A%224.3.0.255%22%7D";
// Spelled out here instead of read from UMAUserProfile::kScope, so an accidental edit of the
// header's constant fails these tests.
constexpr const char* kScope =
    "openid,ZentuID,pexora,pexora_sdk,read_organizations,sao.pxe_private,additional_info.account_type";

// Members are built in declaration order, so the settings exist before the context. Profiles are
// locals of the test bodies and are therefore destroyed before both.
class UMAUserProfileTest : public ::testing::Test {
 protected:
  // Every environment has a host of its own, so picking the wrong row cannot go unnoticed. The STG
  // entry carries a port to show that host[:port] passes through whole.
  TempRoot root_{{"identity.host.PROD", "id-prod.test"},
                 {"identity.host.STG", "id-stg.test:8443"},
                 {"identity.host.DEV1", "id-dev1.test"},
                 {"identity.host.DEV2", "id-dev2.test"},
                 {"identity.host.QA1", "id-qa1.test"},
                 {"identity.host.QA2", "id-qa2.test"},
                 {"identity.redirect_host", "back.test"}};
  // Also captures log output; the organisations test reads it back through Messages().
  core_test::ContextWithLog context_;
};

TEST_F(UMAUserProfileTest, AFreshProfileIsProductionWithTwoDistinctDeviceValues) {
  UMAUserProfile profile;
  EXPECT_EQ(profile.getHost(), "https://id-prod.test");
  EXPECT_EQ(profile.getClientId(), "PexoraInstaller_v1_0");
  EXPECT_EQ(profile.getScope(), kScope);
  // getNetworkStatus() joins a running check first. None was started here, so the initial value
  // comes back.
  EXPECT_EQ(profile.getNetworkStatus(), UMAUserProfile::kNetworkNotFinished);
  // regex_match must cover the whole string, so a value with braces, dashes, lowercase digits or
  // another length fails.
  const std::regex hex32("[0-9A-F]{32}");
  EXPECT_TRUE(std::regex_match(profile.getDeviceId(), hex32)) << profile.getDeviceId();
  EXPECT_TRUE(std::regex_match(profile.getDeviceName(), hex32)) << profile.getDeviceName();
  EXPECT_NE(profile.getDeviceId(), profile.getDeviceName());
  // A second profile in the same process must get a different id, which shows the value is made
  // per object and not shared.
  UMAUserProfile other;
  EXPECT_NE(profile.getDeviceId(), other.getDeviceId());
  EXPECT_EQ(profile.getUserId(), "");
  EXPECT_EQ(profile.getAccessToken(), "");
  EXPECT_EQ(profile.getOrgIds(), "");
  EXPECT_EQ(profile.getSocialProvidersReply(), "");
}

TEST_F(UMAUserProfileTest, EnvironmentNamesSelectTheirRowExactlyAndOthersKeepTheLast) {
  struct Case {
    std::string name;
    // Starting from DEV2 and not from the constructor's PROD separates "kept the last host" from
    // "fell back to the default": for "QA3" the first would give id-dev2.test, the second
    // id-prod.test.
    std::string host;  // after switching from DEV2
  };
  // The last five names are near misses or unknown: wrong case, empty, an unlisted number, a
  // trailing space. None is trimmed or case-folded into a match.
  const std::vector<Case> cases = {
      {"PROD", "https://id-prod.test"},      {"PRODUCTION", "https://id-prod.test"},
      {"STG", "https://id-stg.test:8443"},   {"STAGE", "https://id-stg.test:8443"},
      {"DEV1", "https://id-dev1.test"},      {"DEV2", "https://id-dev2.test"},
      {"QA1", "https://id-qa1.test"},        {"QA2", "https://id-qa2.test"},
      {"stage", "https://id-dev2.test"},     {"prod", "https://id-dev2.test"},
      {"", "https://id-dev2.test"},          {"QA3", "https://id-dev2.test"},
      {"PROD ", "https://id-dev2.test"},
  };
  for (const Case& c : cases) {
    UMAUserProfile profile;
    profile.setEnvironment("DEV2");
    profile.setEnvironment(c.name);
    EXPECT_EQ(profile.getHost(), c.host) << "environment '" << c.name << "'";
    EXPECT_EQ(profile.getClientId(), "PexoraInstaller_v1_0") << c.name;
    EXPECT_EQ(profile.getScope(), kScope) << c.name;
  }
}

TEST_F(UMAUserProfileTest, UnsetHostsFallBackToTheBuiltInOnes) {
  // An empty setting counts as unset. It is changed before the profile is created and the
  // environment chosen, so the lookup sees the empty value.
  root_.Set("identity.host.QA1", "");
  UMAUserProfile profile;
  profile.setEnvironment("QA1");
  EXPECT_EQ(profile.getHost(), "https://identity-qa1.services.kiv.example");
}

TEST_F(UMAUserProfileTest, TheSignInRedirectBaseComesFromItsSetting) {
  EXPECT_EQ(UMAUserProfile::getSignInRedirectBase(), "https://back.test/");
  // The function is static and reads the setting on each call, so the second call sees the change
  // without a new profile.
  root_.Set("identity.redirect_host", "");
  EXPECT_EQ(UMAUserProfile::getSignInRedirectBase(), "https://signin-redirect.kiv.example/");
}

TEST_F(UMAUserProfileTest, AuthorizeUrlsCarryTheirKeysInOrder) {
  UMAUserProfile profile;
  // The device values are random per profile, so the expected text has to take them from the same
  // object. Scope commas and the redirect URI's colon and slashes appear unencoded in this URL.
  const std::string base = "https://id-prod.test/uma/authorize/v1/?client_id=PexoraInstaller_v1_0&state=" +
                           std::string(kState) + "&response_type=device&device_id=" +
                           profile.getDeviceId() + "&device_name=" + profile.getDeviceName() +
                           "&scope=" + kScope +
                           "&redirect_uri=https://back.test/&force_marketing_permission=true&locale=";
  struct Case {
    const char* what;
    std::string locale, ctxId;
    bool createAccount;
    std::string expected;
  };
  // The optional parts follow the locale in a fixed order, ctx_id before the account-creation
  // pair, and an empty context id adds no key at all.
  const std::vector<Case> cases = {
      {"plain", "en_US", "", false, base + "en_US"},
      {"context id", "fr_FR", "ctx-42", false, base + "fr_FR&ctx_id=ctx-42"},
      {"account creation", "en_US", "", true, base + "en_US&idp_flow=create_account&el=true"},
      {"both", "de_DE", "c1", true, base + "de_DE&ctx_id=c1&idp_flow=create_account&el=true"},
  };
  for (const Case& c : cases) {
    // Old content in the output string must be replaced, not appended to.
    std::string url = "left over";
    profile.buildAuthorizeUrl(url, c.locale, c.ctxId, c.createAccount);
    EXPECT_EQ(url, c.expected) << c.what;
  }
}

TEST_F(UMAUserProfileTest, TheProfileKeepsUserIdsTokenAndJsonOfAnObjectRoot) {
  struct Case {
    std::string json;
    std::string userId, shortUserId, accessToken, profileJson;
  };
  const std::vector<Case> cases = {
      {R"({"userId":"abc@KivID@x.y","access_token":"t1"})", "abc@KivID@x.y", "abc@KivID", "t1",
       "{\"access_token\":\"t1\",\"kivAppendedOrgIds\":null,\"userId\":\"abc@KivID@x.y\"}\n"},
      {R"({"userId":"plain","access_token":"t2","name":"N"})", "plain", "plain", "t2",
       "{\"access_token\":\"t2\",\"kivAppendedOrgIds\":null,\"name\":\"N\",\"userId\":\"plain\"}\n"},
      // Members the reads create are written back as null; wrong types read as absent.
      {R"({"other":1})", "", "", "",
       "{\"access_token\":null,\"kivAppendedOrgIds\":null,\"other\":1,\"userId\":null}\n"},
      {R"({"USERID":{"a":1},"Access_Token":["x"]})", "", "", "",
       "{\"Access_Token\":[\"x\"],\"kivAppendedOrgIds\":null,\"USERID\":{\"a\":1}}\n"},
      // Ids already appended: the text is kept as it came.
      {R"({"userId":"u@d","access_token":"t3","kivAppendedOrgIds":["o1"]})", "u@d", "u", "t3",
       R"({"userId":"u@d","access_token":"t3","kivAppendedOrgIds":["o1"]})"},
      // Not an array: replaced like a missing member.
      {R"({"userId":"u","access_token":"t4","kivAppendedOrgIds":"o1"})", "u", "u", "t4",
       "{\"access_token\":\"t4\",\"kivAppendedOrgIds\":null,\"userId\":\"u\"}\n"},
  };
  for (const Case& c : cases) {
    UMAUserProfile profile;
    // Passing false for fetchOrgs keeps the test from sending an organisations request.
    profile.setUserProfile(c.json, false);
    EXPECT_EQ(profile.getUserId(), c.userId) << c.json;
    EXPECT_EQ(profile.getShortUserId(), c.shortUserId) << c.json;
    EXPECT_EQ(profile.getAccessToken(), c.accessToken) << c.json;
    EXPECT_EQ(profile.getProfileJson(), c.profileJson) << c.json;
    // Holds even for the case whose JSON already lists "o1": ids found in the incoming text are
    // not taken over as the profile's own.
    EXPECT_EQ(profile.getOrgIds(), "") << c.json;
  }
}

TEST_F(UMAUserProfileTest, AProfileThatIsNoObjectKeepsOnlyItsText) {
  // Covers text that does not parse, valid JSON with an array, string or number as root, and an
  // object cut off in the middle.
  for (const std::string text : {"not json", "[1,2]", "\"text\"", "7", "{\"userId\":"}) {
    UMAUserProfile profile;
    profile.setUserProfile(R"({"userId":"first@x","access_token":"t"})", false);
    // The second call meets a filled profile, so the checks below can tell fields left alone from
    // fields cleared.
    profile.setUserProfile(text, false);
    EXPECT_EQ(profile.getProfileJson(), text);
    EXPECT_EQ(profile.getUserId(), "first@x") << text;
    EXPECT_EQ(profile.getShortUserId(), "first") << text;
    EXPECT_EQ(profile.getAccessToken(), "t") << text;
  }
  UMAUserProfile profile;
  profile.setUserProfile(R"({"userId":"kept"})", false);
  // Empty input differs from the other bad inputs: even the stored text stays, so the JSON checked
  // below is still that of the first call.
  profile.setUserProfile("", false);
  EXPECT_EQ(profile.getUserId(), "kept");
  EXPECT_EQ(profile.getProfileJson(), "{\"access_token\":null,\"kivAppendedOrgIds\":null,\"userId\":\"kept\"}\n");
}

TEST_F(UMAUserProfileTest, OrganisationRepliesGiveTheIdentsOfOrgRefObjects) {
  struct Case {
    std::string body;
    bool parses;
    std::string orgIds;
  };
  // Only the exact path from the root or from an array element counts, and here case matters,
  // unlike in the profile's members. An orgRef below "other", or in a list held by "orgs", is
  // passed over, while an array directly inside an array is entered. The numeric ident 7 adds an
  // empty id, hence the leading comma in ",c".
  const std::vector<Case> cases = {
      {R"([{"orgRef":{"ident":"a"}},{"orgRef":{"ident":"b"}}])", true, "a,b"},
      {R"([{"orgRef":["x"]},{"orgRef":{"ident":"b"}}])", true, "b"},
      // A non-text ident still counts, as an empty id.
      {R"([{"orgRef":{"ident":7}},{"orgRef":{"ident":"c"}}])", true, ",c"},
      {R"([{"orgRef":{"ident":null}}])", true, ""},
      {R"([{"ORGREF":{"ident":"a"}},{"orgRef":{"IDENT":"b"}}])", true, ""},
      {R"({"orgRef":{"ident":"top"}})", true, "top"},
      {R"([[{"orgRef":{"ident":"deep"}}]])", true, "deep"},
      {R"([{"orgRef":{"ident":"a","name":"n"},"other":{"orgRef":{"ident":"no"}}}])", true, "a"},
      {R"({"orgs":[{"orgRef":{"ident":"no"}}]})", true, ""},
      {R"([])", true, ""},
      {"not json", false, ""},
  };
  for (const Case& c : cases) {
    UMAUserProfile profile;
    EXPECT_EQ(profile.parseUMAOrganizationsAPIResponse(c.body), c.parses) << c.body;
    // Also runs after the reply that failed to parse, showing that it left no ids behind.
    profile.setUserProfile(R"({"userId":"u","access_token":"t"})", false);
    EXPECT_EQ(profile.getOrgIds(), c.orgIds) << c.body;
  }
  // One warning for the whole table: only "not json" is reported, while an empty array or a reply
  // without matching ids counts as parsed.
  EXPECT_EQ(context_.Messages(30, "UMAUserProfile"),
            std::vector<std::string>{"parseUMAOrganizationsAPIResponse: Not able to parse json payload"});
}

TEST_F(UMAUserProfileTest, KnownOrganisationsAreAppendedToTheProfileJson) {
  UMAUserProfile profile;
  // The ids must be known before the profile arrives, since setUserProfile writes them into the
  // JSON it stores. The array then takes the place of the null seen without ids, in the order of
  // the reply.
  profile.parseUMAOrganizationsAPIResponse(R"([{"orgRef":{"ident":"a"}},{"orgRef":{"ident":"b"}}])");
  profile.setUserProfile(R"({"userId":"u","access_token":"t"})", false);
  EXPECT_EQ(profile.getOrgIds(), "a,b");
  EXPECT_EQ(profile.getOrgIdList(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(profile.getProfileJson(),
            "{\"access_token\":\"t\",\"kivAppendedOrgIds\":[\"a\",\"b\"],\"userId\":\"u\"}\n");
}

TEST_F(UMAUserProfileTest, TheJumpRedirectIsQueryJoinedAndEncoded) {
  UMAUserProfile profile;
  // The token contains "&" and "=", which would split the form body if they went in raw; the
  // expected body has to%26ken%3D.
  profile.setUserProfile(R"({"userId":"u","access_token":"to&ken="})", false);
  struct Case {
    std::string url;
    std::string redirect;  // encoded
  };
  // The joiner is "?" when the URL has none, nothing when its first "?" is the last character, and
  // "&" otherwise. So "p?" gets no extra sign, but "p?a?" gets "&" because its query began
  // earlier. Encoding comes after joining, which turns that "&" into %26.
  const std::vector<Case> cases = {
      {"https://s.test/p", "https%3A%2F%2Fs.test%2Fp%3Fmv%3Dproduct%26mv2%3Dzpxc"},
      {"https://s.test/p?a=1", "https%3A%2F%2Fs.test%2Fp%3Fa%3D1%26mv%3Dproduct%26mv2%3Dzpxc"},
      {"https://s.test/p?", "https%3A%2F%2Fs.test%2Fp%3Fmv%3Dproduct%26mv2%3Dzpxc"},
      {"https://s.test/p?a?", "https%3A%2F%2Fs.test%2Fp%3Fa%3F%26mv%3Dproduct%26mv2%3Dzpxc"},
  };
  for (const Case& c : cases) {
    std::string body;
    ASSERT_TRUE(profile.buildJumpTokenRequestBody(body, "T", c.url, "S", "R", "en_US")) << c.url;
    EXPECT_EQ(body, "bearer_token=to%26ken%3D&target_client_id=T&target_redirect_uri=" + c.redirect +
                        "&target_scope=S&target_response_type=R&locale=en_US&client_id=PexoraInstaller_v1_0")
        << c.url;
  }
  // The byte 0xff never occurs in UTF-8, so the build is refused, and the caller's string must
  // keep its earlier content instead of a half-built body.
  std::string body = "kept";
  EXPECT_FALSE(profile.buildJumpTokenRequestBody(body, "T", "https://s.test/\xff", "S", "R", "en_US"));
  EXPECT_EQ(body, "kept");
}

TEST_F(UMAUserProfileTest, TheClientIdIsQueryJoinedToAJumpUrl) {
  UMAUserProfile profile;
  // Follows the same joining rule as the jump redirect, except that an empty URL stays empty and
  // does not become a bare query.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"https://j.test/x", "https://j.test/x?client_id=PexoraInstaller_v1_0"},
      {"https://j.test/x?t=1", "https://j.test/x?t=1&client_id=PexoraInstaller_v1_0"},
      {"https://j.test/x?", "https://j.test/x?client_id=PexoraInstaller_v1_0"},
  };
  for (const auto& [in, expected] : cases) {
    std::string url = in;
    profile.appendClientIdToUrl(url);
    EXPECT_EQ(url, expected) << in;
  }
}

TEST_F(UMAUserProfileTest, ConnectorResultsMapToNetworkStatuses) {
  // Only some failures mean there is no network. A timeout, an expired certificate or an HTTP
  // error such as 404 or 500 still maps to 0, reachable, and both proxy results share status 2.
  const std::vector<std::pair<int32_t, int32_t>> cases = {
      {kHTTPSuccess, 0},           {kHTTPTimeout, 0},         {kHTTPInvalidArguments, 0},
      {kHTTPCancelled, 1},         {kHTTPStreamPosix, 0},     {kHTTPStreamNetDB, 1},
      {kHTTPStreamNetServices, 0}, {kHTTPStreamHTTP, 1},      {kHTTPStreamOther, 0},
      {kHTTPCertificateExpired, 0}, {404, 0},                 {500, 0},
      {kHTTPProxyAuthRequired, 2}, {kHTTPProxyAuthFailed, 2},
  };
  for (const auto& [result, status] : cases) {
    // The mapping is static, so the table runs without a profile, a thread or a request.
    EXPECT_EQ(UMAUserProfile::NetworkStatusOf(result), status) << "connector result " << result;
  }
}

}  // namespace
