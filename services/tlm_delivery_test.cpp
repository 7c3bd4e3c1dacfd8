// The event-tracking client against the fake event service over HTTPS.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "services/tlm_interface.h"
#include "services/tlm_test_support.h"
#include "services/workflow_id_file.h"
#include "testing/fake_services.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"
#include "util/xml_parser.h"

namespace {

using testing_support::FakeServices;
using testing_support::RecordingLogger;
using testing_support::TempRoot;

using tlm_test::kEventRoute;
using tlm_test::OwnUserName;

// A body that does not parse, or has no such element, gives an empty string, so the comparison
// with a real GUID fails as an ordinary expectation.
std::string PostedGuid(const std::string& body) {
  XMLParser doc;
  std::string guid;
  if (doc.initWithXMLString(body)) doc.stringValueForXQuery("/eventList/HostedServicesEvent/eventGuid", guid);
  return guid;
}

std::string Value(const std::string& body, const std::string& query) {
  XMLParser doc;
  std::string value;
  if (doc.initWithXMLString(body)) doc.stringValueForXQuery(query, value);
  return value;
}

// Each test gets its own platform, fake service and started client. Members are destroyed in
// reverse order of declaration, so the service goes before the temporary root whose directory it
// was given, and TearDown has already stopped the sender while the logger and the service still
// exist.
class TLMDeliveryIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pins local time to UTC so that the offset in the stamps does not depend on the machine.
    // tzset makes the C library take up the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
    services_ = std::make_unique<FakeServices>(root_.dir() + "/services", kEventRoute);
    // The service's port is known only once it runs, and tlm_init fixes the endpoint, so this
    // setting has to be written between the two.
    root_.Set("tlm.host.default", "127.0.0.1:" + std::to_string(services_->Port("https")));
    tlm_init(&log_, TLM_ENV_DEFAULT, nullptr, nullptr);
    ASSERT_EQ(tlm_registerClientApp(&client_, "app", "1.0", "pre"), TLM_SUCCESS);
  }
  // Runs even when an assertion in SetUp or in the test has failed. A test that has already shut
  // the client down is fine too, since tlm_shutdown without a client does nothing.
  void TearDown() override {
    tlm_shutdown();
    unsetenv("TZ");
    tzset();
  }

  // Returns the very pointer tlm_createEvent gave, because an event is found by address. Passing a
  // copy of the text to a later call would not find it. With no argument the event has no user
  // GUID.
  const char* NewEvent(const char* userGuid = nullptr) {
    const char* event = nullptr;
    EXPECT_EQ(tlm_createEvent(&event, "CODE", "SUB", userGuid, nullptr, nullptr, nullptr), TLM_SUCCESS);
    return event;
  }
  std::vector<nlohmann::json> Posts() const { return services_->Requests("https"); }

  TempRoot root_{{"proxy", "direct"}, {"tls_ca_file", FakeServices::CaFile()},
                 {"console_user", OwnUserName()}, {"tlm.post_timeout_s", "10"}};
  std::unique_ptr<FakeServices> services_;
  RecordingLogger log_;
  const char* client_ = nullptr;
};

TEST_F(TLMDeliveryIntegration, PostsTheEventListWithTheStampLastAndTheCallersIdKept) {
  const char* event = NewEvent("USER-1");
  // The handle's text is the event's GUID, which the posted document must carry.
  const std::string guid = event;
  // The second "b" replaces the first and moves to the end, so b, a, nevWorkflowID, b, e&< is
  // posted as a, nevWorkflowID, b=3, e&<. The caller's TimeStamp gives way to the client's own,
  // which comes after them all.
  for (auto [name, value] : {std::pair{"b", "1"}, {"a", "2"}, {"TimeStamp", "the caller's"},
                             {"nevWorkflowID", "{GIVEN}"}, {"b", "3"}, {"e&<", ""}}) {
    ASSERT_EQ(tlm_addEventProperty(event, name, value), TLM_SUCCESS);
  }
  // A synchronous send has finished its post when it returns, so the request log can be read
  // without waiting.
  ASSERT_EQ(tlm_sendEvent(client_, event, TLM_SEND_SYNC), TLM_SUCCESS);

  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["method"], "POST");
  EXPECT_EQ(posts[0]["path"], "/hsmessaging/rest");
  EXPECT_EQ(posts[0]["query"], "");
  bool xmlType = false;
  for (const auto& h : posts[0]["headers"]) xmlType |= h[0] == "Content-Type" && h[1] == "text/xml; charset=utf-8";
  EXPECT_TRUE(xmlType);
  const std::string body = posts[0]["body"];
  const std::string stamp = Value(body, "/eventList/HostedServicesEvent/eventDts");
  // 23 characters of date and time plus 6 of offset. Being an assertion, it also keeps substr(23)
  // from throwing on a shorter text.
  ASSERT_EQ(stamp.size(), 29u) << body;
  EXPECT_EQ(stamp.substr(23), "+00:00");
  // Comparing the whole document pins element order, indentation and escaping at once. It also
  // shows that the null fields leave no element, that an empty value becomes a self-closing one,
  // and that eventDts and the TimeStamp parameter are the same text.
  EXPECT_EQ(body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<eventList>\n"
            "  <HostedServicesEvent>\n"
            "    <eventGuid>" + guid + "</eventGuid>\n"
            "    <eventDts>" + stamp + "</eventDts>\n"
            "    <eventCode>CODE</eventCode>\n"
            "    <eventSubCode>SUB</eventSubCode>\n"
            "    <eventSource>pre.app.1.0</eventSource>\n"
            "    <userGuid>USER-1</userGuid>\n"
            "    <eventParamData>\n"
            "      <eventParam name=\"a\">2</eventParam>\n"
            "      <eventParam name=\"nevWorkflowID\">{GIVEN}</eventParam>\n"
            "      <eventParam name=\"b\">3</eventParam>\n"
            "      <eventParam name=\"e&amp;&lt;\"/>\n"
            "      <eventParam name=\"TimeStamp\">" + stamp + "</eventParam>\n"
            "    </eventParamData>\n"
            "  </HostedServicesEvent>\n"
            "</eventList>\n");
  EXPECT_TRUE(log_.Has(tesk::kLogDebug, "Events sent successfully. Response Guid Matched"));
}

TEST_F(TLMDeliveryIntegration, TheStampCarriesTheLocalOffset) {
  // POSIX counts offsets west of Greenwich as positive, so "EET-2" must come out as +02:00. The
  // zone changes after tlm_init, so an offset remembered from start-up would fail here.
  setenv("TZ", "EET-2", 1);  // two hours east of UTC, no summer time
  tzset();
  ASSERT_EQ(tlm_sendEvent(client_, NewEvent(), TLM_SEND_SYNC), TLM_SUCCESS);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  const std::string stamp = Value(posts[0]["body"], "/eventList/HostedServicesEvent/eventDts");
  ASSERT_EQ(stamp.size(), 29u);
  EXPECT_EQ(stamp.substr(23), "+02:00");
  EXPECT_EQ(Value(posts[0]["body"], "//eventParam[@name='TimeStamp']"), stamp);
}

TEST_F(TLMDeliveryIntegration, AnEmptyWorkflowIdIsReplacedByTheFilesAndAnEventWithoutFieldsHasParameterDataOnly) {
  const char* event = NewEvent();
  ASSERT_EQ(tlm_addEventProperty(event, "nevWorkflowID", ""), TLM_SUCCESS);
  ASSERT_EQ(tlm_sendEvent(client_, event, TLM_SEND_SYNC), TLM_SUCCESS);
  const char* bare = NewEvent();
  ASSERT_EQ(tlm_sendEvent(client_, bare, TLM_SEND_SYNC), TLM_SUCCESS);

  std::string file = testing_support::ReadFile(WorkflowIdFilePath(kNevWorkflowId));
  // The file's text goes whole into the expected document below, so a missing or empty file has to
  // stop the test here.
  ASSERT_EQ(file.size(), 38u);
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& post : posts) {
    const std::string body = post["body"];
    const std::string stamp = Value(body, "/eventList/HostedServicesEvent/eventDts");
    // Here the id follows the stamp, unlike an id given by the caller, which keeps its place
    // before it. Both events must end alike: an empty id counts as none.
    EXPECT_EQ(body.substr(body.find("    <eventParamData>")),
              "    <eventParamData>\n"
              "      <eventParam name=\"TimeStamp\">" + stamp + "</eventParam>\n"
              "      <eventParam name=\"nevWorkflowID\">" + file + "</eventParam>\n"
              "    </eventParamData>\n"
              "  </HostedServicesEvent>\n"
              "</eventList>\n");
    EXPECT_EQ(body.find("<userGuid>"), std::string::npos);
  }
}

// In the cases with two posts the service repeats the same unsatisfying answer, yet the result is
// still success: after one retry the event is given up without an error. An HTTP error status
// fails at once with a single post.
TEST_F(TLMDeliveryIntegration, OnlyAMissingOrWrongAcknowledgementIsRetriedOnceASecondLater) {
  struct Case {
    const char* what;
    std::string route;
    size_t posts;
    int result;
  };
  // An unfinished JSON text: each case appends its answer and closes the route, the array and the
  // object.
  const std::string route = R"({"routes":[{"method":"POST","path":"/hsmessaging/rest",)";
  const Case cases[] = {
      {"matching", route + R"("event_tracking":{"ack":"guid"}}]})", 1, TLM_SUCCESS},
      {"other letter case", route + R"("event_tracking":{"ack":"other_case"}}]})", 2, TLM_SUCCESS},
      {"not xml", route + R"("status":200,"body":"thanks"}]})", 2, TLM_SUCCESS},
      {"no EventAck", route + R"("status":200,"body":"<EventListAck/>"}]})", 2, TLM_SUCCESS},
      {"another GUID", route + R"("status":200,"body":"<EventListAck><EventAck eventGuid=\"x\"/></EventListAck>"}]})",
       2, TLM_SUCCESS},
      {"server error", route + R"("status":500,"body":"down"}]})", 1, TLM_ERROR},
      {"refused document", route + R"("status":400,"body":"bad"}]})", 1, TLM_ERROR},
  };
  for (const Case& c : cases) {
    services_->SetScenario(c.route);
    // The request log keeps growing from case to case, so posts are counted from here. After the
    // first case, for instance, before is 1 and two more posts make 3.
    size_t before = Posts().size();
    const char* event = NewEvent();
    std::string guid = event;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tlm_sendEvent(client_, event, TLM_SEND_SYNC), c.result) << c.what;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto posts = Posts();
    ASSERT_EQ(posts.size() - before, c.posts) << c.what;
    // A retry must repeat the event under the same GUID, not create a new one.
    for (size_t i = before; i < posts.size(); ++i) EXPECT_EQ(PostedGuid(posts[i]["body"]), guid) << c.what;
    if (c.posts == 2) {
      // The lower bound proves the pause between the two posts. The upper one stays below the 10
      // second post timeout, so an attempt that ran into it would show.
      EXPECT_GE(seconds, 1.0) << c.what;
      EXPECT_LT(seconds, 8.0) << c.what;
    }
  }
  EXPECT_TRUE(log_.Has(tesk::kLogInfo, "Events sent successfully but response didn't come; trying once again..."));
  EXPECT_TRUE(log_.Has(tesk::kLogInfo, "Retrial also failed; Ignoring this event..."));
  EXPECT_TRUE(log_.Has(tesk::kLogError, "SendEvent failed. HTTPConnectorResponse is : 500"));
}

TEST_F(TLMDeliveryIntegration, AStalledServerIsATimeOutWithoutASecondPost) {
  // Set after tlm_init and still expected to count. The 5 second stall outlasts it by far, so the
  // post has to time out.
  root_.Set("tlm.post_timeout_s", "1");
  services_->SetScenario(R"({"routes":[{"method":"POST","path":"/hsmessaging/rest","stall":true,"stall_ms":5000}]})");
  const char* event = NewEvent();
  EXPECT_EQ(tlm_sendEvent(client_, event, TLM_SEND_SYNC), TLM_POST_TIMEOUT);
  EXPECT_EQ(Posts().size(), 1u);
  // Left pending: the same handle may be sent again.
  services_->SetScenario(kEventRoute);
  EXPECT_EQ(tlm_sendEvent(client_, event, TLM_SEND_SYNC), TLM_SUCCESS);
  EXPECT_EQ(Posts().size(), 2u);
}

TEST_F(TLMDeliveryIntegration, AProxyThatWantsCredentialsFailsThePostUntilItGetsThem) {
  // Inserted at index 1, just after the opening brace, so "proxy" becomes a member beside
  // "routes".
  services_->SetScenario(std::string(kEventRoute).insert(1, R"("proxy":{"auth":"basic","user":"alice","password":"right"},)"));
  root_.Set("proxy", services_->Url("proxy"));
  const char* event = NewEvent();
  EXPECT_EQ(tlm_sendEvent(client_, event, TLM_SEND_SYNC), TLM_ERROR);
  // The refusal happens at the proxy, so nothing reaches the service. The failed synchronous send
  // leaves the event pending, which lets the same handle be sent again below.
  EXPECT_TRUE(Posts().empty());
  EXPECT_TRUE(log_.Has(tesk::kLogError, "SendEvent failed. HTTPConnectorResponse is : 191"));

  ASSERT_EQ(tlm_setProxyCredentials("alice", "right"), TLM_SUCCESS);
  EXPECT_EQ(tlm_sendEvent(client_, event, TLM_SEND_SYNC), TLM_SUCCESS);
  EXPECT_EQ(Posts().size(), 1u);
  // The password must not appear in any logged message, whether from the failed or the successful
  // send.
  for (const std::string& m : log_.Messages()) EXPECT_EQ(m.find("right"), std::string::npos) << m;
}

TEST_F(TLMDeliveryIntegration, ShutdownPostsEveryQueuedEventInOrderBeforeItReturns) {
  // With 300 ms for each answer, six posts take about 1.8 seconds while queueing returns at once,
  // so tlm_shutdown is called with events still waiting.
  services_->SetScenario(R"({"routes":[{"method":"POST","path":"/hsmessaging/rest","event_tracking":{},"delay_ms":300}]})");
  std::vector<std::string> guids;
  for (int i = 0; i < 6; ++i) {
    const char* event = NewEvent();
    // Copies the text, since tlm_shutdown frees the handles before the comparison.
    guids.push_back(event);
    ASSERT_EQ(tlm_addEventProperty(event, "n", std::to_string(i).c_str()), TLM_SUCCESS);
    ASSERT_EQ(tlm_sendEvent(client_, event, TLM_SEND_ASYNC), TLM_SUCCESS);
  }
  // Accepted, then dropped by the thread: nobody knows this registration.
  const char* stray = NewEvent();
  ASSERT_EQ(tlm_sendEvent("no-such-client", stray, TLM_SEND_ASYNC), TLM_SUCCESS);

  EXPECT_EQ(tlm_shutdown(), TLM_SUCCESS);
  auto posts = Posts();
  // Equal sizes also prove that the stray event was never posted.
  ASSERT_EQ(posts.size(), guids.size());
  for (size_t i = 0; i < guids.size(); ++i) EXPECT_EQ(PostedGuid(posts[i]["body"]), guids[i]) << i;
  EXPECT_TRUE(log_.Has(tesk::kLogInfo, "Async thread is completed. Now exiting from function."));
  // There is no client any more, and a second shutdown still reports success.
  EXPECT_EQ(tlm_shutdown(), TLM_SUCCESS);
}

}  // namespace
