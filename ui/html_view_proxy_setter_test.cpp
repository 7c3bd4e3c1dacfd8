/*
 * Sends the proxy credentials request against local fake services and checks what the proxy saw,
 * what the web site saw and what was logged. The fixture's settings put the fake proxy in front of
 * the fake HTTPS site, so a request has to get its tunnel past the NTLM challenge before the site
 * hears of it. The call under test blocks until the request has ended, so the records are read
 * right after it. The last test swaps the proxy for a silent socket to reach the time-out.
 */
#include "ui/html_view_proxy_setter.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "core/base/context_test_support.h"
#include "testing/fake_services.h"
#include "testing/temp_root.h"
#include "util/string_utils.h"

namespace {

using testing_support::FakeServices;
using testing_support::TempRoot;

std::string Scenario() {
  return R"({"routes": [{"method": "GET", "path": "/", "answers": [{"status": 200, "body": "home"}]}],
             "proxy": {"auth": "ntlm", "user": "bob", "domain": "DOM"}})";
}

class HtmlViewProxySetterIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Together these route the request: through the fake proxy, to the fake HTTPS site, with the
    // test CA as a root so that the site's certificate verifies.
    root.Set("proxy", fake.Url("proxy"));
    root.Set("tls_ca_file", FakeServices::CaFile());
    root.Set("service.website.production", fake.Url("https"));
  }
  // The proxy's log: each request's target and parsed credentials.
  std::vector<std::string> ProxySaw() const {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests("proxy")) {
      std::string entry = r.value("method", "") + " " + r.value("target", "");
      if (r.contains("auth")) {
        const auto& a = r["auth"];
        entry += " " + a.value("scheme", "") + " " + std::to_string(a.value("message", 0));
        if (a.contains("domain")) entry += " " + a["domain"].get<std::string>() + "\\" + a.value("user", "");
      }
      out.push_back(entry);
    }
    return out;
  }

  // The fake services work below this root's directory, so the root is declared first and
  // destroyed last.
  TempRoot root;
  core_test::ContextWithLog context;
  FakeServices fake{root.dir() + "/fake", Scenario()};
};

TEST_F(HtmlViewProxySetterIntegration, OnlyADomainUserMakesTheRequest) {
  // An empty name, a name without a domain and one with a forward slash: none holds a backslash.
  for (const char* user : {"", "bob", "DOM/bob"}) {
    setHtmlViewProxyCredentials(user, "pw");
    EXPECT_TRUE(fake.Requests().empty()) << user;
  }
  EXPECT_TRUE(context.Messages(30, "HtmlViewProxySetter").empty());
}

TEST_F(HtmlViewProxySetterIntegration, TheNtlmProxySeesTheDomainAndTheUserAndTheCallEndsOnTheAnswer) {
  setHtmlViewProxyCredentials("DOM\\bob", "secret-pw");
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(fake.Port("https"));
  // The handshake takes three tries at the same tunnel: without credentials, with message 1, and
  // with message 3, which names the domain and the user.
  EXPECT_EQ(ProxySaw(), (std::vector<std::string>{tunnel, tunnel + " NTLM 1", tunnel + " NTLM 3 DOM\\bob"}));
  size_t homes = 0;
  for (const auto& r : fake.Requests("https")) homes += r.value("path", "") == "/" ? 1 : 0;
  // The page is asked for once although the tunnel took three tries, since the site hears nothing
  // until the proxy has accepted.
  EXPECT_EQ(homes, 1u);
  EXPECT_EQ(context.Messages(30, "HtmlViewProxySetter"),
            std::vector<std::string>{"The proxy credentials request ended with 0 (HTTP status 200)"});
  for (const auto& line : context.log->Messages()) EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;

  // The setter's own record of the answer.
  HtmlViewProxySetter setter;
  setter.setProxyUsername("DOM\\bob", "secret-pw");
  EXPECT_TRUE(setter.credentialsAdded());
}

// The web site's own challenge gets no credential of the pair: it is the
// proxy's alone, and the site's 401 is the answer that ends the wait.
TEST_F(HtmlViewProxySetterIntegration, TheWebSitesOwnChallengeGetsNoCredentialOfThePair) {
  fake.SetScenario(R"({"routes": [{"method": "GET", "path": "/",
                       "answers": [{"status": 401, "headers": [["WWW-Authenticate", "Basic realm=\"site\""]]}]}],
                       "proxy": {"auth": "ntlm", "user": "bob", "domain": "DOM"}})");
  HtmlViewProxySetter setter;
  setter.setProxyUsername("DOM\\bob", "secret-pw");
  EXPECT_TRUE(setter.credentialsAdded());
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(fake.Port("https"));
  // Shows that the pair was in use on this request, so its absence at the site means something.
  EXPECT_EQ(ProxySaw().back(), tunnel + " NTLM 3 DOM\\bob");
  const auto site = fake.Requests("https");
  ASSERT_FALSE(site.empty());
  for (const auto& r : site) {
    std::string sent = FakeServices::RequestHeader(r, "Authorization"), decoded;
    // Basic credentials are Base64 text, so the pair would not show in the raw header and has to
    // be decoded first.
    if (sent.rfind("Basic ", 0) == 0) {
      bool ok = false;
      Base64Decode(sent.begin() + 6, sent.end(), std::back_inserter(decoded), ok);
    }
    EXPECT_EQ(decoded.find("bob"), std::string::npos) << sent;
    EXPECT_EQ(decoded.find("secret-pw"), std::string::npos) << sent;
  }
  EXPECT_EQ(context.Messages(30, "HtmlViewProxySetter"),
            std::vector<std::string>{"The proxy credentials request ended with 401 (HTTP status 401)"});
}

// A proxy that takes the connection and never answers: the call ends after
// the wait (601 steps), shortened here.
TEST_F(HtmlViewProxySetterIntegration, WithoutAnAnswerTheCallEndsAfterTheWait) {
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections up to the backlog without an accept, so the client connects
  // and then hears nothing.
  ASSERT_EQ(listen(silent, 4), 0);
  socklen_t len = sizeof addr;
  // The socket was bound to port 0; this reads back the port the kernel chose.
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  root.Set("proxy", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  root.Set("ui.proxy_priming_step_ms", "2");

  HtmlViewProxySetter setter;
  const auto start = std::chrono::steady_clock::now();
  setter.setProxyUsername("DOM\\bob", "pw");
  const auto waited = std::chrono::steady_clock::now() - start;
  close(silent);
  EXPECT_FALSE(setter.credentialsAdded());
  // 601 steps of 2 ms are 1202 ms; rounded up to whole seconds the time-out is 2 s, so this lower
  // bound holds.
  EXPECT_GE(waited, std::chrono::milliseconds(601 * 2));
  EXPECT_EQ(context.Messages(30, "HtmlViewProxySetter"),
            std::vector<std::string>{"The proxy credentials request ended with 2 (HTTP status 0)"});
}

}  // namespace
