// The survey calls against the fake fulfilment, audience and beacon routes.
#include "services/survey_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/base/context_test_support.h"
#include "services/service_request.h"
#include "services/uma_user_profile.h"
#include "testing/fake_services.h"
#include "testing/identity_scenario.h"
#include "testing/temp_root.h"

namespace {

using nlohmann::json;
using testing_support::FakeServices;
using testing_support::IdentityScenario;
using testing_support::TempRoot;

// The product code's lower-case form, "phsp", is the member name the cases use for this product.
// The extra text goes in as further elements, such as a visitor id.
std::string Config(const std::string& extra = "") {
  return "<config><sapCode>PHSP</sapCode><productName>Photo Kit</productName>"
         "<environment>PROD</environment>" + extra + "</config>";
}

// Gives each test a fake server, a context and a signed-in profile. A test that talks to the
// server first scripts the replies with Answer, then runs a SurveyManager and looks at its state
// or at the recorded requests.
class SurveyIntegration : public ::testing::Test {
 protected:
  SurveyIntegration() {
    services_ = std::make_unique<FakeServices>(root_.dir() + "/services");
    IdentityScenario::UseFakeServices(root_, *services_);
    context_.context->config.initWithConfigXml(Config());
    context_.context->locale = "en_US";
    context_.context->userProfile = &profile_;
    // The "&" and "@" in the user id must be escaped in a query, so a missing encoding shows. The
    // short id read back from it is "u&1@KivID".
    profile_.setUserProfile(R"({"userId":"u&1@KivID@kiv.test","access_token":"tok-9"})", false);
  }
  // profile_ is declared after context_ and so is destroyed first; the context must not keep a
  // pointer to it.
  ~SurveyIntegration() override { context_.context->userProfile = nullptr; }

  void Answer(std::vector<json> fetch) const {
    IdentityScenario scenario;
    scenario.SurveyContextFetch(std::move(fetch))
        .SurveyContextStore({IdentityScenario::Answer(200, "{}")})
        .Audience({IdentityScenario::Answer(200, "")})
        .Beacon({IdentityScenario::Answer(200, "")});
    services_->SetScenario(scenario.Dump());
  }
  static json Context(const std::string& data) {
    return IdentityScenario::Answer(200, IdentityScenario::ContextResponse(data));
  }

  TempRoot root_;
  core_test::ContextWithLog context_;
  std::unique_ptr<FakeServices> services_;
  UMAUserProfile profile_;
};

// Each row gives a fetch reply and the result, fields and answer document it must lead to: 2 needs
// a skill for "phsp", 1 any other context data, 0 no data or a failed exchange.
TEST_F(SurveyIntegration, TheStoredContextTellsWhetherTheSurveyWasAnswered) {
  struct Case {
    const char* what;
    json answer;
    int result;
    std::string purpose, job, skill;
    bool keepsAnswerJson;
  };
  const std::string full = R"({"purpose":"a","job":"b","phsp":{"skill":"c"}})";
  // In the odd text row, the empty pieces, the bare "job" and the valueless "purpose=" are
  // skipped, "job=b=x" gives b, "other" matches no field and the last piece sets purpose to a. The
  // text form has no skill, so "skill=c" in the row before it changes nothing and the result is 1.
  const std::vector<Case> cases = {
      {"all three", Context(full), 2, "a", "b", "c", true},
      {"no product member", Context(R"({"purpose":"a","job":"b","other":{"skill":"c"}})"), 1, "a", "b", "", true},
      {"product member in other letters", Context(R"({"purpose":"a","job":"b","PhSp":{"skill":"c"}})"), 2, "a", "b",
       "c", true},
      {"product member null", Context(R"({"purpose":"a","phsp":null})"), 1, "a", "", "", true},
      {"product member a text", Context(R"({"job":"b","phsp":"c"})"), 1, "", "b", "", true},
      {"empty skill", Context(R"({"job":"b","phsp":{"skill":""}})"), 1, "", "b", "", true},
      {"answers of the wrong type", Context(R"({"job":["b"],"purpose":{"x":1},"phsp":{"skill":7}})"), 1, "", "",
       "", true},
      {"text form", Context("job=b:purpose=a:skill=c"), 1, "a", "b", "", false},
      {"text form, odd pieces", Context("::job:purpose=:job=b=x:other=1:purpose=a"), 1, "a", "b", "", false},
      {"JSON that is no object", Context("[\"job=b\"]"), 1, "", "", "", false},
      {"empty context data", Context(""), 0, "", "", "", false},
      {"no context data", IdentityScenario::Answer(200, "<context-response/>"), 0, "", "", "", false},
      {"not XML", IdentityScenario::Answer(200, "{\"context\":1}"), 0, "", "", "", false},
      {"failed", IdentityScenario::Answer(500, IdentityScenario::ContextResponse(full)), 0, "", "", "", false},
      {"connection closed", {{"status", 200}, {"close", true}}, 0, "", "", "", false},
  };
  for (const Case& c : cases) {
    Answer({c.answer});
    // A new manager per row, since one kept across rows could carry earlier answers over.
    SurveyManager survey;
    EXPECT_EQ(survey.fetchSurveyContext(), c.result) << c.what;
    EXPECT_EQ(survey.getContextKey(), "phsp") << c.what;
    EXPECT_EQ(survey.getPurpose(), c.purpose) << c.what;
    EXPECT_EQ(survey.getJob(), c.job) << c.what;
    EXPECT_EQ(survey.getSkill(), c.skill) << c.what;
    EXPECT_EQ(!survey.getAnswerJson().empty(), c.keepsAnswerJson) << c.what;
  }
  // The recorded requests survive a change of scenario, so there is one fetch per row. The first
  // stands for the rest, as the request does not depend on the reply.
  std::vector<json> fetches = services_->Requests("https");
  ASSERT_EQ(fetches.size(), cases.size());
  EXPECT_EQ(fetches[0]["method"], "GET");
  EXPECT_EQ(fetches[0]["path"], IdentityScenario::kContextPath);
  EXPECT_EQ(fetches[0]["query"], "producerId=pxui_survey");
  EXPECT_EQ(FakeServices::RequestHeader(fetches[0], "Authorization"), "Bearer tok-9");
  EXPECT_EQ(FakeServices::RequestHeader(fetches[0], "x-zentu-app-id"), "pxui_survey");
  EXPECT_EQ(FakeServices::RequestHeader(fetches[0], "Accept"), "application/xml");
}

// Runs fetch and merge for each row and compares the whole document, so member order and the final
// newline count as well.
TEST_F(SurveyIntegration, ThePagesAnswersAreMergedIntoTheStoredOnes) {
  struct Case {
    const char* what;
    json context;
    std::string data;
    std::string answerJson;
    std::string job;
  };
  const std::string page = R"({"skill":"s","job":"j","purpose":"p"})";
  // An empty text counts as missing: with "job":"" stored, the page's "j" is taken, while the
  // stored version "2.0" stays. A stored "PHSP" member matches the key "phsp", so no second
  // product member appears. With the text form nothing is stored as JSON, and the document is
  // built from the fields alone.
  const std::vector<Case> cases = {
      {"nothing stored", IdentityScenario::Answer(404, ""), page,
       "{\"job\":\"j\",\"phsp\":{\"skill\":\"s\"},\"purpose\":\"p\",\"version\":\"1.0\"}\n", "j"},
      {"the context's job wins", Context(R"({"job":"b","purpose":"a"})"), page,
       "{\"job\":\"b\",\"phsp\":{\"skill\":\"s\"},\"purpose\":\"a\",\"version\":\"1.0\"}\n", "b"},
      {"members kept, version too", Context(R"({"version":"2.0","other":[1],"job":""})"), page,
       "{\"job\":\"j\",\"other\":[1],\"phsp\":{\"skill\":\"s\"},\"purpose\":\"p\",\"version\":\"2.0\"}\n", "j"},
      {"product member kept", Context(R"({"PHSP":{"skill":"old","level":2}})"), page,
       "{\"job\":\"j\",\"PHSP\":{\"level\":2,\"skill\":\"old\"},\"purpose\":\"p\",\"version\":\"1.0\"}\n", "j"},
      {"no skill and no product member", Context(R"({"purpose":"a"})"), R"({"job":"j"})",
       "{\"job\":\"j\",\"phsp\":null,\"purpose\":\"a\",\"version\":\"1.0\"}\n", "j"},
      {"text form", Context("job=b:purpose=a"), R"({"skill":"s"})",
       "{\"job\":\"b\",\"phsp\":{\"skill\":\"s\"},\"purpose\":\"a\",\"version\":\"1.0\"}\n", "b"},
      {"empty values", IdentityScenario::Answer(404, ""), R"({"skill":"","job":""})",
       "{\"phsp\":null,\"version\":\"1.0\"}\n", ""},
  };
  for (const Case& c : cases) {
    Answer({c.context});
    SurveyManager survey;
    // Called even for the 404 rows, because it sets the key under which the skill is written.
    survey.fetchSurveyContext();
    survey.setSurveyAnswers(c.data);
    EXPECT_EQ(survey.getAnswerJson(), c.answerJson) << c.what;
    EXPECT_EQ(survey.getJob(), c.job) << c.what;
  }
}

TEST_F(SurveyIntegration, EmptyPageDataIsLoggedAndChangesNothing) {
  Answer({Context(R"({"job":"b"})")});
  SurveyManager survey;
  survey.fetchSurveyContext();
  survey.setSurveyAnswers("");
  // The same text without a version or newline shows that the document was not written again.
  EXPECT_EQ(survey.getAnswerJson(), R"({"job":"b"})");
  EXPECT_EQ(context_.Messages(40, "SurveyManager"), std::vector<std::string>{"No survey data found."});
}

TEST_F(SurveyIntegration, ASubmissionGoesToTheAudienceTheStoreAndTheBeaconInOrder) {
  // The stored purpose "a b" must win over the page's "x" in all three submitted requests.
  Answer({Context(R"({"purpose":"a b"})")});
  {
    SurveyManager survey;
    survey.fetchSurveyContext();
    survey.setSurveyAnswers(R"({"skill":"pro","job":"art&design","purpose":"x"})");
    survey.submitSurvey();
  }  // joins the beacon
  std::vector<json> requests = services_->Requests("https");
  // Index 0 is the fetch, then come audience, store and beacon. The count is asserted first, since
  // the indexes below rely on it.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1]["method"], "GET");
  EXPECT_EQ(requests[1]["path"], IdentityScenario::kAudiencePath);
  // The leading "&" follows from the "/event?&" in the URL. In the values "&" becomes %26, "@" %40
  // and a space %20.
  EXPECT_EQ(requests[1]["query"],
            "&d_dpid=813&d_dpuuid=u%261%40KivID&skill=pro&job=art%26design&purpose=a%20b&product=Photo%20Kit");

  EXPECT_EQ(requests[2]["method"], "POST");
  EXPECT_EQ(requests[2]["path"], IdentityScenario::kContextPath);
  EXPECT_EQ(requests[2]["query"], "");
  const std::string answerJson =
      "{\"job\":\"art&design\",\"phsp\":{\"skill\":\"pro\"},\"purpose\":\"a b\",\"version\":\"1.0\"}\n";
  // The answer document is a text inside the body, so its quotes and its own newline are escaped;
  // the last newline belongs to the outer document.
  EXPECT_EQ(requests[2]["body"],
            R"({"context-data":"{\"job\":\"art&design\",\"phsp\":{\"skill\":\"pro\"},\"purpose\":\"a b\",)"
            R"(\"version\":\"1.0\"}\n","context-key":"u&1@KivID@kiv.test","delete-on-access":false})"
            "\n");
  EXPECT_EQ(json::parse(requests[2]["body"].get<std::string>())["context-data"], answerJson);
  EXPECT_EQ(FakeServices::RequestHeader(requests[2], "Authorization"), "Bearer tok-9");
  EXPECT_EQ(FakeServices::RequestHeader(requests[2], "x-zentu-app-id"), "pxui_survey");
  EXPECT_EQ(FakeServices::RequestHeader(requests[2], "Content-Type"), "application/json");

  EXPECT_EQ(requests[3]["method"], "GET");
  const std::string beacon = requests[3]["path"].get<std::string>() + "?" + requests[3]["query"].get<std::string>();
  // The beacon id differs per call, so a pattern matches it; the rest is fixed text, with the
  // locale "en_US" and the product name in lower case.
  EXPECT_TRUE(std::regex_match(
      beacon, std::regex("/b/ss/kivinstallerprod/1/1\\.6/[0-9A-F]{32}\\?AQB=1"
                         "&pageName=KIV:DownloadCenter:DownloadSurvey:OnSubmit:photo%20kit&ch=KIV&server=KIV&c3=KIV"
                         "&c4=en_us&c5=en_us:KIV:DownloadCenter:DownloadSurvey:OnSubmit:photo%20kit"
                         "&v12=u%261%40KivID&v31=job=art%26design:skill=pro:purpose=a%20b&AQE=1")))
      << beacon;
  // The access token went out in request headers and must not show up in a log line.
  for (const std::string& line : context_.log->Messages()) EXPECT_EQ(line.find("tok-9"), std::string::npos) << line;
}

TEST_F(SurveyIntegration, BeaconsCarryTheOptionalPartsOnlyWhenKnown) {
  struct Case {
    const char* what;
    std::string config;
    bool onLoad;
    std::string expected;  // after the beacon id
  };
  const std::string page = "KIV:DownloadCenter:DownloadSurvey:";
  const std::string tail = "&ch=KIV&server=KIV&c3=KIV&c4=en_us&c5=en_us:";
  const std::vector<Case> cases = {
      {"on load, nothing optional", Config(), true,
       "?AQB=1&pageName=" + page + "OnLoad:photo%20kit" + tail + page + "OnLoad:photo%20kit&v12=u%261%40KivID&AQE=1"},
      {"visitor id", Config("<mid>M1</mid>"), true,
       "?AQB=1&mid=M1&pageName=" + page + "OnLoad:photo%20kit" + tail + page +
           "OnLoad:photo%20kit&v12=u%261%40KivID&AQE=1"},
      {"analytics id", Config("<aid>A1</aid>"), true,
       "?AQB=1&aid=A1&pageName=" + page + "OnLoad:photo%20kit" + tail + page +
           "OnLoad:photo%20kit&v12=u%261%40KivID&AQE=1"},
      {"both ids, submitted", Config("<mid>M1</mid><aid>A1</aid>"), false,
       "?AQB=1&mid=M1&aid=A1&pageName=" + page + "OnSubmit:photo%20kit" + tail + page +
           "OnSubmit:photo%20kit&v12=u%261%40KivID&v31=job=:skill=:purpose=&AQE=1"},
  };
  for (const Case& c : cases) {
    context_.context->config.initWithConfigXml(c.config);
    SurveyManager survey;
    // No fetch ran and no answers were given, so the submitted row has empty job, skill and
    // purpose values.
    const std::string url = survey.buildSurveyBeaconUrl(c.onLoad);
    const std::string prefix = "https://127.0.0.1:" + std::to_string(services_->Port("https")) +
                               "/b/ss/kivinstallerprod/1/1.6/";
    ASSERT_EQ(url.substr(0, prefix.size()), prefix) << c.what;
    EXPECT_TRUE(std::regex_match(url.substr(prefix.size(), 32), std::regex("[0-9A-F]{32}"))) << url;
    EXPECT_EQ(url.substr(prefix.size() + 32), c.expected) << c.what;
  }
  // This configuration has no product name, so the page name ends in ":" directly before "&ch".
  // "STG" picks the other suites, and 2.1 replaces the default version 1.6.
  context_.context->config.initWithConfigXml(
      "<config><environment>STG</environment><UsageMeterVersion>2.1</UsageMeterVersion></config>");
  root_.Set("survey.report_suites.other", "suiteA,suiteB");
  SurveyManager survey;
  EXPECT_NE(survey.buildSurveyBeaconUrl(true).find("/b/ss/suiteA,suiteB/1/2.1/"), std::string::npos);
  EXPECT_NE(survey.buildSurveyBeaconUrl(true).find(":OnLoad:&ch=KIV"), std::string::npos);
}

// Holds the beacon's exchange open inside the send hook, to show that the caller goes on meanwhile
// and that the destructor waits.
TEST_F(SurveyIntegration, ABeaconGoesOutWhileTheCallerGoesOnAndIsJoinedAtTheEnd) {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, release = false, finished = false;
  HTTPRequest seen;
  // The hook captures this test's locals by reference and runs on the beacon's thread, so the
  // mutex guards them and the thread must be joined before they go.
  services_internal::SetSendHookForTesting([&](const HTTPRequest& request, std::string*) {
    std::unique_lock<std::mutex> wait(lock);
    seen = request;
    entered = true;
    changed.notify_all();
    // Waiting gives up the lock, which lets the test thread look at the flags; the limit of 30
    // seconds keeps a failure from hanging.
    changed.wait_for(wait, std::chrono::seconds(30), [&] { return release; });
    finished = true;
    return kHTTPSuccess;
  });
  {
    SurveyManager survey;
    survey.sendSurveyBeacon(true);
    {
      std::unique_lock<std::mutex> wait(lock);
      ASSERT_TRUE(changed.wait_for(wait, std::chrono::seconds(30), [&] { return entered; }));
      EXPECT_FALSE(finished);  // the caller is here while the beacon is out
      release = true;
      changed.notify_all();
    }
  }
  // Read without the lock: the join has ended the only other thread that uses it.
  EXPECT_TRUE(finished);  // the destructor waited for it
  services_internal::SetSendHookForTesting(nullptr);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.timeoutSeconds, 10);
  EXPECT_EQ(seen.hostUrl.find("https://127.0.0.1:"), 0u);
  // A beacon carries no access token, unlike the fetch and the store.
  EXPECT_TRUE(seen.headers.empty());
}

TEST_F(SurveyIntegration, AnswersThatAreNotUtf8AreNotSent) {
  Answer({IdentityScenario::Answer(404, "")});
  {
    SurveyManager survey;
    survey.fetchSurveyContext();
    // The byte 0xFF occurs in no UTF-8 text, so encoding the job fails and both the audience event
    // and the beacon are dropped whole.
    survey.setSurveyAnswers("{\"skill\":\"s\",\"job\":\"bad\xff\",\"purpose\":\"p\"}");
    survey.sendAudienceEvent();
    survey.sendSurveyBeacon(false);
    EXPECT_EQ(survey.buildSurveyBeaconUrl(false), "");
  }
  std::vector<json> requests = services_->Requests("https");
  ASSERT_EQ(requests.size(), 1u);  // the fetch only
  EXPECT_EQ(requests[0]["path"], IdentityScenario::kContextPath);
}

}  // namespace
