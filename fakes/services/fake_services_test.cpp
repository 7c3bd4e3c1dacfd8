#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/services/ntlm.h"
#include "fakes/services/scenario.h"
#include "fakes/services/wire.h"
#include "testing/fake_services.h"
#include "testing/temp_root.h"

namespace fake_services {
namespace {

TEST(ScenarioTest, ParsesAnswersAndRejectsWrongTypes) {
  Scenario s;
  std::string error;
  ASSERT_TRUE(ParseScenario(R"({"routes":[{"path":"/a","answers":[{"status":404},{"body":"x",
      "headers":[["B","2"],["A","1"]]}]},{"method":"POST","path":"/p","prefix":true,"close":true}],
      "proxy":{"auth":"ntlm","user":"u","domain":"D"}})", &s, &error)) << error;
  ASSERT_EQ(s.routes.size(), 2u);
  EXPECT_EQ(s.routes[0].answers[0].status, 404);
  EXPECT_EQ(s.routes[0].answers[1].headers, (HeaderList{{"B", "2"}, {"A", "1"}}));
  EXPECT_TRUE(s.routes[1].prefix);
  EXPECT_TRUE(s.routes[1].answers[0].close);
  EXPECT_EQ(s.proxy.auth, "ntlm");

  for (const char* bad : {"{", R"({"routes":[{"status":200}]})", R"({"routes":[{"path":1}]})",
                          R"({"routes":[{"path":"/","status":"x"}]})"}) {
    EXPECT_FALSE(ParseScenario(bad, &s, &error)) << bad;
  }
}

std::string SecurityBuffer(uint16_t len, uint32_t offset) {
  std::string b;
  b.push_back(char(len & 0xff));
  b.push_back(char(len >> 8));
  b.push_back(char(len & 0xff));
  b.push_back(char(len >> 8));
  for (int i = 0; i < 4; ++i) b.push_back(char((offset >> (8 * i)) & 0xff));
  return b;
}

std::string Utf16(const std::string& s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(NtlmTest, ReadsDomainAndUserOfAnAuthenticateMessage) {
  std::string domain = Utf16("CORP"), user = Utf16("alice"), ws = Utf16("WS");
  std::string m("NTLMSSP\0", 8);
  m += std::string("\x03\0\0\0", 4);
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
  pointsOutside[40] = '\x7f';  // user offset far past the end
  EXPECT_FALSE(ParseNtlmAuthenticate(pointsOutside, &id));
  EXPECT_FALSE(ParseNtlmAuthenticate(m.substr(0, 40), &id));
  EXPECT_EQ(NtlmMessageType(NtlmChallenge()), 2);
}

TEST(Base64Test, RoundTripsAndRejectsBadText) {
  std::string out;
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", std::string("\0\xff\x10", 3)}) {
    ASSERT_TRUE(Base64Decode(Base64Encode(s), &out));
    EXPECT_EQ(out, s);
  }
  EXPECT_FALSE(Base64Decode("abc", &out));
}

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
