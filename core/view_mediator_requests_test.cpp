// The page's requests that go out to the web: the SMS link as the fake
// notification service receives it, and the URLs the browser opens for the
// carousel and the media library's search, with the identity service's jump
// route and the analytics event.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/view_mediator_test_support.h"
#include "services/uma_user_profile.h"
#include "testing/fake_services.h"
#include "testing/identity_scenario.h"
#include "util/log_redaction.h"

namespace {

using core_test::BrowserRecorder;
using core_test::DispatchingMediator;
using core_test::EventService;
using testing_support::FakeServices;
using testing_support::IdentityScenario;
using json = nlohmann::json;

// Puts a fake web service, a dispatching mediator and a user profile behind one application
// context. The context holds plain pointers to `view` and `profile`, so a message given to `view`
// reaches the real request code with this profile and the locale en_US.
class RequestWorld {
 public:
  explicit RequestWorld(const std::string& scenario) : services(world.root.dir() + "/web", scenario) {
    world.app()->viewMediator = &view;
    world.app()->userProfile = &profile;
    world.app()->locale = "en_US";
    world.root.Set("service.notification.production", services.Url("https"));
  }
  // Members are destroyed in reverse order, so `profile` goes before `world`. Clearing the pointer
  // first keeps the context from holding a dead profile while the world is torn down.
  ~RequestWorld() { world.app()->userProfile = nullptr; }

  void signIn(const std::string& accessToken) {
    profile.setUserProfile(json{{"userId", "u@x.test"}, {"access_token", accessToken}}.dump(), false);
  }
  // The service's records are not cleared between calls, so the result covers the whole test so
  // far and callers compare running totals. A record without a path counts as "" and does not
  // match a real route.
  std::vector<json> requests(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : services.Requests("https")) {
      if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }

  // Declared before `services`, whose constructor argument reads `world.root.dir()`; members are
  // initialised in declaration order.
  core_test::WorkflowWorld world{core_test::MediatorSettings()};
  DispatchingMediator view;
  UMAUserProfile profile;
  FakeServices services;
};

// One POST route whose answers are handed out in the order given: with {201, 200} the first SMS
// gets 201 and the second 200.
std::string SmsRoute(std::vector<json> answers) {
  return json{{"routes", json::array({{{"method", "POST"}, {"path", "/nfy/v1/sms"}, {"answers", answers}}})}}.dump();
}

// The comparison is byte for byte, so this spells out the declaration, the two-space indents and
// the last newline. The values go in as they are: a caller expecting "<555>" must pass
// "&lt;555&gt;".
std::string SmsXml(const std::string& phone, const std::string& app) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<send-sms-request>\n  <phone-number>" + phone +
         "</phone-number>\n  <locale>en_US</locale>\n  <template-name>com.zentu.kiv.v1:mobile.application." + app +
         "</template-name>\n</send-sms-request>\n";
}

TEST(SendSmsIntegration, TheRequestAsTheServiceGetsItAndTheAnswersToThePage) {
  RequestWorld w(SmsRoute({IdentityScenario::Answer(201, R"({"id":"m-1","access_token":"leak"})"),
                           IdentityScenario::Answer(200, "{}")}));

  // Not signed in: no Authorization header at all.
  w.view.processMessageFromView("sendSMS", R"({"phoneNumber":"+1 <555> & 7","mobileApp":"photo"})");
  auto sent = w.requests("/nfy/v1/sms");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0].value("query", ""), "");
  // Each recorded header is a name and value pair, so h[0] is the name. Counting names tells a
  // header that was left out from one sent with an empty value.
  std::vector<std::string> names;
  for (const auto& h : sent[0]["headers"]) names.push_back(h[0]);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Authorization"), 0);
  for (const auto& [name, value] : std::map<std::string, std::string>{{"x-zentu-app-id", "PexoraInstaller_v1_0"},
                                                                      {"Accept", "application/json"},
                                                                      {"Content-Type", "application/xml"},
                                                                      {"x-api-key", "PexoraInstaller_v1_0"}}) {
    EXPECT_EQ(FakeServices::RequestHeader(sent[0], name), value) << name;
  }
  EXPECT_EQ(sent[0]["body"], SmsXml("+1 &lt;555&gt; &amp; 7", "photo"));
  EXPECT_EQ(w.view.names(), std::vector<std::string>{"sendSMSResponse"});
  // The JSON writer puts the members in alphabetical order and ends with a newline, hence
  // "responseCode" before "status" whatever order the code set them in.
  EXPECT_EQ(w.view.dataOf("sendSMSResponse"),
            std::vector<std::string>{"{\"responseCode\":\"201\",\"status\":\"success\"}\n"});
  // The answer's body is logged through the redaction.
  auto lines = w.world.context.Messages(30, "ViewMediatorBase");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ctx response " + TeskUtils::RedactForLog(R"({"id":"m-1","access_token":"leak"})"));
  // The line above runs the same redaction on both sides and would pass even if that changed
  // nothing. This check shows that the token is really gone.
  EXPECT_EQ(lines[0].find("leak"), std::string::npos);

  // Signed in: the bearer token; 200 is no success. An empty application
  // name ends the template name with its full stop.
  w.signIn("tok-1");
  // Clears what the page was sent, not what the service recorded: `dataOf` then holds just the
  // second answer, while the request count goes on to 2.
  w.view.clear();
  // The phone number is a JSON number here and reaches the XML as the text "5550100"; the absent
  // "mobileApp" becomes an empty text.
  w.view.processMessageFromView("sendSMS", R"({"phoneNumber":5550100})");
  sent = w.requests("/nfy/v1/sms");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(FakeServices::RequestHeader(sent[1], "Authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[1]["body"], SmsXml("5550100", ""));
  EXPECT_EQ(w.view.dataOf("sendSMSResponse"),
            std::vector<std::string>{"{\"responseCode\":\"200\",\"status\":\"error\"}\n"});
}

TEST(SendSmsIntegration, NoServerBadDataAndValuesXmlCannotCarry) {
  RequestWorld w(SmsRoute({IdentityScenario::Answer(201, "")}));
  // The rows stop at different steps. Text that does not parse returns before the page is
  // answered, so `answers` is empty. A value that parses but cannot go into XML is answered with
  // status 0, and the service sees no request.
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::string> answers;  // to the page
    size_t requests;                   // the service got, in all
  } cases[] = {
      {"not JSON", "phoneNumber=5", {}, 0},
      {"a control character", R"({"phoneNumber":"5\u0001","mobileApp":"photo"})",
       {"{\"responseCode\":\"0\",\"status\":\"error\"}\n"}, 0},
      {"invalid UTF-8", "{\"phoneNumber\":\"5\",\"mobileApp\":\"ph\xff\"}",
       {"{\"responseCode\":\"0\",\"status\":\"error\"}\n"}, 0},
      {"JSON that is no object sends empty texts", "[]", {"{\"responseCode\":\"201\",\"status\":\"success\"}\n"}, 1},
  };
  for (const Case& c : cases) {
    w.view.clear();
    w.view.processMessageFromView("sendSMS", c.data);
    EXPECT_EQ(w.view.dataOf("sendSMSResponse"), c.answers) << c.what;
    EXPECT_EQ(w.requests("/nfy/v1/sms").size(), c.requests) << c.what;
  }

  // Nothing listens: no status, "0".
  w.world.root.Set("service.notification.production", "https://127.0.0.1:1");
  w.view.clear();
  w.view.processMessageFromView("sendSMS", R"({"phoneNumber":"5","mobileApp":"photo"})");
  EXPECT_EQ(w.view.dataOf("sendSMSResponse"),
            std::vector<std::string>{"{\"responseCode\":\"0\",\"status\":\"error\"}\n"});
}

TEST(SendSmsIntegration, TheRequestGoesThroughTheProxyWithTheContextsPair) {
  json scenario = json::parse(SmsRoute({IdentityScenario::Answer(201, "")}));
  // The fake services take the scenario in their constructor, so the proxy part has to be added
  // before `RequestWorld` is made.
  scenario["proxy"] = {{"auth", "basic"}, {"user", "pu"}, {"password", "pw"}};
  RequestWorld w(scenario.dump());
  w.world.root.Set("proxy", w.services.Url("proxy"));
  // `sendSmsRequest` copies this pair from the context into its connector; the fake proxy expects
  // the same "pu" and "pw".
  w.world.app()->setProxyCredentials("pu", "pw");
  w.view.processMessageFromView("sendSMS", R"({"phoneNumber":"5","mobileApp":"photo"})");
  EXPECT_EQ(w.view.dataOf("sendSMSResponse"),
            std::vector<std::string>{"{\"responseCode\":\"201\",\"status\":\"success\"}\n"});
  bool authenticated = false;
  // The proxy may also record a request that carried no credentials, so one record with the right
  // user and an accepted password is enough.
  for (const auto& r : w.services.Requests("proxy")) {
    if (r.contains("auth") && r["auth"].value("user", "") == "pu" && r["auth"].value("password_ok", false)) {
      authenticated = true;
    }
  }
  EXPECT_TRUE(authenticated);
}

const std::string kTracking = "mv=product&mv2=zpxc";
// The search text stands here just as the page sent it. Encoding it a second time would turn "%20"
// into "%2520".
const std::string kSearch = "https://www.kiv.example/go/search_folio_panel?k=red%20car%26more&sso_inbound=1"
                            "&locale=en_US&x-product=PexoraInstaller_v1_0";

TEST(BrowserUrlIntegration, SearchesJumpsAndFallbacksOpenWhatTheyShould) {
  IdentityScenario scenario;
  // The two answers serve the two rows with "true", in order: the first gets a jump URL, the
  // second a 500 that forces the fallback. Moving those rows changes what each one tests.
  scenario.JumpToken({IdentityScenario::JsonAnswer({{"jump", "https://jump.test/go?t=1"}}),
                      IdentityScenario::Answer(500, "down")});
  RequestWorld w(scenario.Dump());
  IdentityScenario::UseFakeServices(w.world.root, w.services);
  w.profile.setEnvironment("PROD");
  w.signIn("tok-2");
  BrowserRecorder browser(w.world.root);
  EventService events(w.world.root);

  // The rows share one world, so `jumps` is a running total. `event` names just the parameters
  // worth checking in that row; an empty map means that no event may be posted.
  struct Case {
    const char* what;
    std::string message, data;
    std::vector<std::string> opened;
    size_t jumps;  // jump requests in all so far
    std::map<std::string, std::string> event;  // "" : none
  } cases[] = {
      {"a search beats url, and is used as the page encoded it", "searchFolioInBrowser",
       R"({"url":"https://c.test/card","searchQuery":"red%20car%26more","type":"folio","index":2,"cardID":"c7"})",
       {kSearch + "&" + kTracking}, 0,
       {{"open-url-type", "folio"}, {"nev-carousel-screen-url", kSearch}, {"authentication-required", ""},
        {"nev-carousel-screen-index", "2"}, {"nev-carousel-screen-id", "c7"}}},
      {"the other message builds the same search", "openUrlInBrowser", R"({"searchQuery":"red%20car%26more"})",
       {kSearch + "&" + kTracking}, 0,
       {{"nev-carousel-screen-url", kSearch}}},
      {"\"True\" asks for no jump", "openUrlInBrowser",
       R"({"url":"https://c.test/card","isAuthenticationRequired":"True","type":"folio"})",
       {"https://c.test/card?" + kTracking}, 0, {{"authentication-required", "True"}}},
      {"\"true\" opens the jump URL without tracking", "openUrlInBrowser",
       R"({"url":"https://c.test/card","isAuthenticationRequired":"true","type":"folio","cardID":"j"})",
       {"https://jump.test/go?t=1&client_id=PexoraInstaller_v1_0"}, 1,
       {{"nev-carousel-screen-url", "https://c.test/card"}, {"authentication-required", "true"},
        {"nev-carousel-screen-id", "j"}}},
      {"a failed jump falls back to the URL with tracking", "openUrlInBrowser",
       R"({"url":"https://c.test/card","isAuthenticationRequired":"true","type":"folio"})",
       {"https://c.test/card?" + kTracking}, 2, {{"nev-carousel-screen-url", "https://c.test/card"}}},
      {"an empty URL opens nothing but is reported", "openUrlInBrowser", R"({"index":"4"})", {}, 2,
       {{"nev-carousel-screen-url", ""}, {"nev-carousel-screen-index", "4"}}},
      {"not JSON does nothing", "openUrlInBrowser", "https://c.test/card", {}, 2, {}},
  };
  size_t seenLines = 0, seenEvents = 0;
  int marker = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    w.view.processMessageFromView(c.message, c.data);
    std::vector<std::string> lines;
    // A row that opens nothing gives no line to wait for, so a marker is opened after it and must
    // be the one new line. The number makes each marker unique; otherwise `Settle` could find an
    // earlier one and return at once.
    if (c.opened.empty()) {
      const std::string settled = "https://marker.test/" + std::to_string(++marker);
      browser.Settle(settled);
      lines = browser.Lines();
      EXPECT_EQ(std::vector<std::string>(lines.begin() + seenLines, lines.end()), std::vector<std::string>{settled});
    } else {
      // Waits for the total, not for this row's share: after two opened URLs, a row that opens one
      // waits for 3 lines. The comparison then starts at `seenLines`.
      lines = browser.WaitFor(seenLines + c.opened.size());
      EXPECT_EQ(std::vector<std::string>(lines.begin() + seenLines, lines.end()), c.opened);
    }
    seenLines = lines.size();
    EXPECT_EQ(w.requests(IdentityScenario::kJumpTokenPath).size(), c.jumps);

    auto posted = events.Flushed();
    // `Flushed` returns the events of earlier rows too, so the difference is this row's share. It
    // is asserted, not expected, because `posted.back()` below needs an event to exist.
    ASSERT_EQ(posted.size() - seenEvents, c.event.empty() ? 0u : 1u);
    if (!c.event.empty()) {
      EXPECT_EQ(posted.back().Param("eventType"), "open-url-in-browser");
      for (const auto& [name, value] : c.event) EXPECT_EQ(posted.back().Param(name), value) << name;
    }
    seenEvents = posted.size();
  }
  // The jump asked for the card's URL for the media library's client.
  auto jumps = w.requests(IdentityScenario::kJumpTokenPath);
  ASSERT_EQ(jumps.size(), 2u);
  // The body is form encoded, so the colon and slashes of the card's URL appear as %3A and %2F.
  EXPECT_NE(jumps[0]["body"].get<std::string>().find("target_redirect_uri=https%3A%2F%2Fc.test%2Fcard"),
            std::string::npos);
  EXPECT_NE(jumps[0]["body"].get<std::string>().find("target_client_id=ZentuFolioClient1"), std::string::npos);
}

}  // namespace
