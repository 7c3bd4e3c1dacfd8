/*
 * Checks the fake services at two levels. Some tests call the parsers for scenarios, NTLM
 * messages, Base64 and posted events directly. The integration tests start the services with a
 * scenario under a temporary root, send requests with httplib to the "http" port, and compare the
 * answers and in places the request log. The answers depend on how many requests a route has had,
 * so the order of the calls within a test matters. Timing checks set lower bounds only, since a
 * slow machine can only add time.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "fakes/services/ntlm.h"
#include "fakes/services/scenario.h"
#include "fakes/services/wire.h"
#include "testing/fake_services.h"
#include "testing/temp_root.h"

namespace fake_services {
namespace {

// Covers both ways to write a route: with an "answers" list, and with the answer's fields in the
// route itself, which then become its single first answer. Bad input must come back as false and
// not as an exception.
TEST(ScenarioTest, ParsesAnswersAndRejectsWrongTypes) {
  Scenario s;
  std::string error;
  ASSERT_TRUE(ParseScenario(R"({"routes":[{"path":"/a","answers":[{"status":404},{"body":"x",
      "headers":[["B","2"],["A","1"]]}]},{"method":"POST","path":"/p","prefix":true,"close":true}],
      "proxy":{"auth":"ntlm","user":"u","domain":"D"}})", &s, &error)) << error;
  ASSERT_EQ(s.routes.size(), 2u);
  EXPECT_EQ(s.routes[0].answers[0].status, 404);
  // Headers keep the order of the scenario, here B before A, so they are compared as a list.
  EXPECT_EQ(s.routes[0].answers[1].headers, (HeaderList{{"B", "2"}, {"A", "1"}}));
  EXPECT_TRUE(s.routes[1].prefix);
  EXPECT_TRUE(s.routes[1].answers[0].close);
  EXPECT_EQ(s.proxy.auth, "ntlm");

  // In turn: broken JSON, a route without a path, a path that is a number, and a status that is a
  // string.
  for (const char* bad : {"{", R"({"routes":[{"status":200}]})", R"({"routes":[{"path":1}]})",
                          R"({"routes":[{"path":"/","status":"x"}]})"}) {
    EXPECT_FALSE(ParseScenario(bad, &s, &error)) << bad;
  }
}

// Builds the 8-byte little-endian descriptor that NTLM messages use for a field: the length twice,
// as used and allocated size, then the offset from the start of the message. Length 10 at offset
// 72 gives 0a 00 0a 00 48 00 00 00.
std::string SecurityBuffer(uint16_t len, uint32_t offset) {
  std::string b;
  b.push_back(char(len & 0xff));
  b.push_back(char(len >> 8));
  b.push_back(char(len & 0xff));
  b.push_back(char(len >> 8));
  for (int i = 0; i < 4; ++i) b.push_back(char((offset >> (8 * i)) & 0xff));
  return b;
}

// Widens ASCII to little-endian UTF-16 by adding a zero byte after each character, so "CORP" takes
// 8 bytes. Other characters would come out wrong.
std::string Utf16(const std::string& s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Builds a message by hand, reads it back, then damages it in two ways that the parser must
// refuse.
TEST(NtlmTest, ReadsDomainAndUserOfAnAuthenticateMessage) {
  std::string domain = Utf16("CORP"), user = Utf16("alice"), ws = Utf16("WS");
  // The explicit length keeps the terminating zero, which belongs to the signature.
  std::string m("NTLMSSP\0", 8);
  m += std::string("\x03\0\0\0", 4);
  // The payload starts after the fixed part: 8 bytes of signature, 4 of type, six descriptors of 8
  // and 4 of flags make 64. The domain then lies at 64, the user at 72 and the workstation at 82,
  // and the message ends at 86.
  uint32_t off = 64;
  m += SecurityBuffer(0, off) + SecurityBuffer(0, off);  // LM and NT responses
  m += SecurityBuffer(uint16_t(domain.size()), off);
  m += SecurityBuffer(uint16_t(user.size()), off + uint32_t(domain.size()));
  m += SecurityBuffer(uint16_t(ws.size()), off + uint32_t(domain.size() + user.size()));
  m += SecurityBuffer(0, off);  // session key
  m += std::string("\x01\0\0\0", 4);  // flags: unicode
  m += domain + user + ws;
  NtlmIdentity id;
  ASSERT_TRUE(ParseNtlmAuthenticate(m, &id));
  EXPECT_EQ(id.domain, "CORP");
  EXPECT_EQ(id.user, "alice");
  EXPECT_EQ(id.workstation, "WS");

  std::string pointsOutside = m;
  // The user's descriptor starts at byte 36 and its offset at byte 40, so this changes the offset
  // from 72 to 127, beyond the 86 bytes there are.
  pointsOutside[40] = '\x7f';  // user offset far past the end
  EXPECT_FALSE(ParseNtlmAuthenticate(pointsOutside, &id));
  // Cuts the message inside its fixed part, just before the user's offset.
  EXPECT_FALSE(ParseNtlmAuthenticate(m.substr(0, 40), &id));
  EXPECT_EQ(NtlmMessageType(NtlmChallenge()), 2);
}

TEST(Base64Test, RoundTripsAndRejectsBadText) {
  std::string out;
  // Lengths 0 to 3 cover each padding case, and the last sample shows that zero and high bytes
  // survive.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", std::string("\0\xff\x10", 3)}) {
    ASSERT_TRUE(Base64Decode(Base64Encode(s), &out));
    EXPECT_EQ(out, s);
  }
  // Three characters are no complete group of four.
  EXPECT_FALSE(Base64Decode("abc", &out));
}

// A route steps through its answers and then stays on the last one, so the third request gets "ok"
// again. A request that matches no route is answered 404 and logged too, which makes four entries.
TEST(FakeServicesIntegration, AnswersInTurnAndLogsEveryRequest) {
  testing_support::TempRoot root;
  testing_support::FakeServices services(root.dir() + "/services", R"({"routes":[
      {"path":"/seq","answers":[{"status":503,"body":"busy"},{"status":200,"body":"ok"}]}]})");
  httplib::Client client("127.0.0.1", services.Port("http"));
  auto first = client.Get("/seq?x=1", {{"X-One", "1"}});
  auto second = client.Get("/seq");
  auto third = client.Get("/seq");
  auto missing = client.Get("/none");
  ASSERT_TRUE(first && second && third && missing);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(second->body, "ok");
  EXPECT_EQ(third->body, "ok");
  EXPECT_EQ(missing->status, 404);
  auto log = services.Requests("http");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["path"], "/seq");
  EXPECT_EQ(log[0]["query"], "x=1");
  // The client adds headers of its own, so the test searches for its header instead of expecting a
  // position.
  bool sawHeader = false;
  for (auto& h : log[0]["headers"]) sawHeader |= h[0] == "X-One" && h[1] == "1";
  EXPECT_TRUE(sawHeader);

  // A new scenario starts the answers again.
  services.SetScenario(R"({"routes":[{"path":"/seq","status":201}]})");
  auto fresh = client.Get("/seq");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 201);
}

}  // namespace
}  // namespace fake_services

namespace fake_services {
namespace {

// Each test must call Start with its own scenario before it uses the client, which is null until
// then. Members are destroyed in reverse order: the client first, then the services, and last the
// root whose directory the services were given.
class DownloadRoutesIntegration : public ::testing::Test {
 protected:
  void Start(const std::string& scenario) {
    services_ = std::make_unique<testing_support::FakeServices>(root_.dir() + "/services", scenario);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", services_->Port("http"));
  }
  testing_support::TempRoot root_;
  std::unique_ptr<testing_support::FakeServices> services_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DownloadRoutesIntegration, ServesWholeFilesRangesAndHeads) {
  Start(R"({"routes":[{"path":"/f","download":{"blob":{"size":100000,"seed":3},"etag":"\"v1\"",
      "set_cookie":["sid=abc; Path=/"]}}]})");
  const std::string blob = testing_support::FakeServices::Blob(100000, 3);
  auto head = client_->Head("/f");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "100000");
  EXPECT_EQ(head->get_header_value("ETag"), "\"v1\"");
  EXPECT_EQ(head->get_header_value("Set-Cookie"), "sid=abc; Path=/");
  // A HEAD answer promises the full length but carries no body.
  EXPECT_TRUE(head->body.empty());

  auto whole = client_->Get("/f");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, blob);

  // An empty contentRange means the header must be absent, as httplib returns an empty string for
  // a header it doesn't find.
  struct Case {
    const char* range;
    int status;
    std::string body;
    const char* contentRange;
  };
  // The last byte of the blob is 99999. A suffix of 5 therefore starts at 99995, an end of 200000
  // is clamped to 99999, and a start of 100000 is just past the end and gets 416. A unit other
  // than bytes is ignored, and the whole file is sent.
  const Case cases[] = {
      {"bytes=99998-99999", 206, blob.substr(99998), "bytes 99998-99999/100000"},
      {"bytes=10-", 206, blob.substr(10), "bytes 10-99999/100000"},
      {"bytes=-5", 206, blob.substr(99995), "bytes 99995-99999/100000"},
      {"bytes=0-0", 206, blob.substr(0, 1), "bytes 0-0/100000"},
      {"bytes=99990-200000", 206, blob.substr(99990), "bytes 99990-99999/100000"},
      {"bytes=100000-", 416, "", "bytes */100000"},
      {"bytes=1-2,5-6", 200, blob, ""},  // several ranges: the whole file
      {"items=1-2", 200, blob, ""},
  };
  for (const Case& c : cases) {
    auto r = client_->Get("/f", {{"Range", c.range}});
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(r->body, c.body) << c.range;
    EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange) << c.range;
  }
}

TEST_F(DownloadRoutesIntegration, ServesThePackageFilesOfAFolder) {
  const std::string folder = root_.dir() + "/pkg";
  testing_support::WriteFile(folder + "/manifest.xml", "<manifest/>");
  testing_support::WriteFile(folder + "/assets/app.zip", "zip bytes");
  // Lies beside the served folder, where the two climbing paths below would reach it if the server
  // followed them.
  testing_support::WriteFile(root_.dir() + "/secret.txt", "outside");
  // The raw string is closed and reopened to insert the folder, which is known only at run time.
  Start(R"({"routes":[{"path":"/pkg/","prefix":true,"download":{"folder":")" + folder + R"("}}]})");
  // A null body leaves the text of a 404 answer unchecked. A doubled slash still finds its file,
  // while the bare folder path names no file and gets 404.
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/pkg/manifest.xml", 200, "<manifest/>"},
      {"/pkg/assets/app.zip", 200, "zip bytes"},
      {"/pkg//assets/app.zip", 200, "zip bytes"},
      {"/pkg/missing.xml", 404, nullptr},
      {"/pkg/", 404, nullptr},
      {"/pkg/../secret.txt", 404, nullptr},
      {"/pkg/assets/../../secret.txt", 404, nullptr},
  };
  for (const Case& c : cases) {
    auto r = client_->Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    if (c.body) {
      EXPECT_EQ(r->body, c.body) << c.path;
    }
  }
  // Files of a folder take ranges as blobs do: "zip bytes" from offset 4 is "bytes".
  auto range = client_->Get("/pkg/assets/app.zip", {{"Range", "bytes=4-"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "bytes");
}

// Each route carries one fault setting, and the requests to it run in the order its counter needs.
TEST_F(DownloadRoutesIntegration, FaultsFollowTheSpecAndTheRequestNumber) {
  Start(R"({"routes":[
      {"path":"/ignore","download":{"blob":{"size":1000},"ignore_range":true}},
      {"path":"/probe","download":{"blob":{"size":1000},"probe_only":true}},
      {"path":"/nometa","download":{"blob":{"size":10},"etag":null}},
      {"path":"/etag","download":{"blob":{"size":10},"etag":"\"a\"","etag_change_after":1}},
      {"path":"/gz","download":{"blob":{"size":5000},"gzip":true}},
      {"path":"/numbered","download":{"blob":{"size":10},"faults":{
          "2":{"status":503,"headers":[["Retry-After","45"]]},
          "3":{"status":302,"headers":[["Location","/numbered"]]}}}}]})");
  auto r = client_->Get("/ignore", {{"Range", "bytes=0-1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 1000u);
  // A route that ignores ranges must not advertise them either.
  EXPECT_FALSE(r->has_header("Accept-Ranges"));

  // With probe_only, a range of two bytes is honoured, but one of 500 bytes gets the whole file
  // with status 200.
  r = client_->Get("/probe", {{"Range", "bytes=998-999"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  r = client_->Get("/probe", {{"Range", "bytes=0-499"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 1000u);

  r = client_->Head("/nometa");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_header("ETag"));

  // HEAD requests count too: after one request the tag changes, and the suffix goes inside its
  // quotes.
  auto first = client_->Head("/etag");
  auto second = client_->Head("/etag");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get_header_value("ETag"), "\"a\"");
  EXPECT_EQ(second->get_header_value("ETag"), "\"a-changed\"");

  httplib::Headers noDecode = {{"Accept-Encoding", "gzip"}};
  r = client_->Get("/gz", noDecode);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
  // The route names no seed, so the expected content is that of seed 0.
  EXPECT_EQ(r->body, testing_support::FakeServices::Blob(5000, 0));  // httplib inflated it

  // If the client followed the redirect, it would hide the 302 and use up the fourth request of
  // the same path.
  client_->set_follow_location(false);
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    auto n = client_->Get("/numbered");
    ASSERT_TRUE(n);
    statuses.push_back(n->status);
    if (n->status == 503) {
      EXPECT_EQ(n->get_header_value("Retry-After"), "45");
    }
  }
  // Fault numbers count requests from 1, and each applies to that one request: the first and
  // fourth get the plain download.
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 302, 200}));
}

// A body that ends before its Content-Length must reach the client as a failed request, not as a
// shorter success.
TEST_F(DownloadRoutesIntegration, CutsBodiesShortAndThrottles) {
  Start(R"({"routes":[
      {"path":"/short","download":{"blob":{"size":1000},"short_body":100}},
      {"path":"/drop","download":{"blob":{"size":1000},"drop_after":300}},
      {"path":"/slow","download":{"blob":{"size":20000},"throttle_bps":100000}}]})");
  // The promised length stands, so a client sees the body end early.
  EXPECT_FALSE(client_->Get("/short"));
  // The connection is dropped after 300 of the 1000 promised bytes.
  EXPECT_FALSE(client_->Get("/drop"));

  auto start = std::chrono::steady_clock::now();
  auto slow = client_->Get("/slow");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body.size(), 20000u);
  // The full time would be 0.2 s, and the bound leaves 50 ms of slack.
  EXPECT_GE(took, std::chrono::milliseconds(150));  // 20 kB at 100 kB/s
}

// The first half needs two requests that overlap: 30000 bytes at 40000 per second keep the first
// one busy for about 0.75 s, and the second has to arrive within that time.
TEST_F(DownloadRoutesIntegration, CapsConnectionsAndSharesTheTotalRate) {
  Start(R"({"routes":[{"path":"/capped","download":{"blob":{"size":30000},"throttle_bps":40000,
      "max_connections":1}},
      {"path":"/shared","download":{"blob":{"size":10000},"total_bps":100000}}]})");
  // While one connection is served, a second is refused.
  auto slow = std::async(std::launch::async, [&] {
    // Each side has its own client, so the two requests travel over separate connections.
    httplib::Client c("127.0.0.1", services_->Port("http"));
    return c.Get("/capped");
  });
  // The first is being served once the server has logged it.
  for (int i = 0; i < 500 && services_->Requests("http").empty(); ++i) {
    // Polls for at most 500 rounds of 5 ms, about 2.5 s, so a request that never arrives can't
    // hang the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  httplib::Client second("127.0.0.1", services_->Port("http"));
  auto refused = second.Get("/capped");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  // The refusal must not disturb the download already running, which still ends with 200.
  auto first = slow.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);

  // Two connections share 100 kB/s: 20 kB take about 0.2 s together.
  auto start = std::chrono::steady_clock::now();
  auto a = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", services_->Port("http"));
    return c.Get("/shared");
  });
  httplib::Client c("127.0.0.1", services_->Port("http"));
  auto b = c.Get("/shared");
  auto ra = a.get();
  ASSERT_TRUE(ra && b);
  EXPECT_EQ(ra->body.size() + b->body.size(), 20000u);
  // With a separate 100 kB/s for each connection, both would be done in about 0.1 s and miss this
  // bound.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

}  // namespace
}  // namespace fake_services

namespace fake_services {
namespace {

// The GUID counts only at its full path in well-formed XML. Among the cases are the right event
// under the wrong root, an event without a GUID, and a document cut off after the GUID's text.
TEST(EventTrackingTest, ReadsThePostedGuidOnlyFromAnEventList) {
  struct Case {
    const char* body;
    const char* guid;
  };
  const Case cases[] = {
      {"<eventList><HostedServicesEvent><eventGuid>ab-1</eventGuid></HostedServicesEvent></eventList>",
       "ab-1"},
      {"<?xml version=\"1.0\"?>\n<eventList>\n  <HostedServicesEvent>\n    <eventCode>C</eventCode>\n"
       "    <eventGuid>x</eventGuid>\n  </HostedServicesEvent>\n</eventList>\n",
       "x"},
      {"<HostedServicesEvent><eventGuid>ab-1</eventGuid></HostedServicesEvent>", ""},
      {"<eventList><HostedServicesEvent/></eventList>", ""},
      {"<eventList><HostedServicesEvent><eventGuid>ab", ""},
      {"not xml", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PostedEventGuid(c.body), c.guid) << c.body;
}

// An empty entry is valid and means the plain acknowledgement.
TEST(EventTrackingTest, ScenarioTakesOnlyKnownAcknowledgements) {
  Scenario s;
  std::string error;
  ASSERT_TRUE(ParseScenario(R"({"routes":[{"path":"/e","event_tracking":{}},
      {"path":"/o","event_tracking":{"ack":"other_case"}}]})", &s, &error)) << error;
  // Both pointers are checked before the lines below dereference them.
  ASSERT_TRUE(s.routes[0].eventTracking && s.routes[1].eventTracking);
  EXPECT_FALSE(s.routes[0].eventTracking->otherCase);
  EXPECT_TRUE(s.routes[1].eventTracking->otherCase);
  // An unknown name and a value of the wrong type raise different exceptions in
  // ParseEventTracking, and ParseScenario must turn both into false.
  EXPECT_FALSE(ParseScenario(R"({"routes":[{"path":"/e","event_tracking":{"ack":"never"}}]})", &s, &error));
  EXPECT_FALSE(ParseScenario(R"({"routes":[{"path":"/e","event_tracking":{"ack":1}}]})", &s, &error));
}

// Follows a posted event through the running server, from the route's setting to the
// acknowledgement and the log.
TEST(FakeServicesIntegration, EventRouteAcknowledgesThePostedGuid) {
  testing_support::TempRoot root;
  testing_support::FakeServices services(root.dir() + "/services", R"({"routes":[
      {"method":"POST","path":"/hsmessaging/rest","event_tracking":{"ack":"guid"}},
      {"method":"POST","path":"/other","event_tracking":{"ack":"other_case"}}]})");
  httplib::Client client("127.0.0.1", services.Port("http"));
  const std::string posted =
      "<eventList><HostedServicesEvent><eventGuid>0a1b-c2</eventGuid></HostedServicesEvent></eventList>";
  auto same = client.Post("/hsmessaging/rest", posted, "text/xml");
  auto swapped = client.Post("/other", posted, "text/xml");
  // This is well-formed XML with the right root, so the 400 comes from the missing event alone.
  auto notAnEvent = client.Post("/hsmessaging/rest", "<eventList/>", "text/xml");
  ASSERT_TRUE(same && swapped && notAnEvent);
  EXPECT_EQ(same->status, 200);
  // Searches within the body because an XML declaration comes before the acknowledgement.
  EXPECT_NE(same->body.find("<EventListAck><EventAck eventGuid=\"0a1b-c2\"/></EventListAck>"),
            std::string::npos) << same->body;
  EXPECT_NE(swapped->body.find("eventGuid=\"0A1B-C2\""), std::string::npos) << swapped->body;
  EXPECT_EQ(notAnEvent->status, 400);
  auto log = services.Requests("http");
  ASSERT_EQ(log.size(), 3u);
  // The log keeps the body exactly as posted, and the refused request is logged as well.
  EXPECT_EQ(log[0]["body"], posted);
}

}  // namespace
}  // namespace fake_services
