/*
 * Drives HTTPConnector against real sockets: closed or clogged loopback ports first, then a
 * FakeServices instance that plays web server, TLS listeners and proxy from a JSON scenario. Each
 * test sends requests through the connector and checks both ends, meaning the result code, status,
 * headers and body handed back, and the request log the fake kept. The base fixture points the
 * library-wide log hook at a process-wide list, so tests can also check what was logged or kept
 * out of the log. The fixtures build on one another, and a scenario has to be started before a
 * test can address the fake or route through its proxy. The cancel tests run the exchange on a
 * second thread and send the cancel message from a forked child.
 */
#include "util/http_connector.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <sstream>
#include <set>
#include <thread>

#include "testing/fake_services.h"
#include "testing/scoped_environment.h"
#include "testing/temp_root.h"
#include "util/logger.h"

namespace {

using Headers = std::map<std::string, std::string>;
using testing_support::FakeServices;
using testing_support::TempRoot;

// Everything the connector logs through the library-wide hook.
std::vector<std::string>& Captured() {
  // Lives until the process ends and is shared by every test, which is why SetUp empties it. It
  // has no lock, so tests read it only after the exchange has returned.
  static std::vector<std::string> lines;
  return lines;
}

// Matches the signature of the library's log hook; the four unnamed strings are dropped. A line is
// stored as the level, a space and the formatted text. Text past 8191 characters is cut, and
// vsnprintf still terminates it.
int CaptureLog(int level, const char*, const char*, const char*, const char*, const char* format, ...) {
  char buf[8192];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  Captured().push_back(std::to_string(level) + " " + buf);
  return 0;
}

// Finds a substring in any line logged since SetUp, so in a test with several cases a hit may come
// from an earlier case, while a negative check covers all of them.
bool LogHas(const std::string& text) {
  for (const auto& l : Captured()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

class HTTPConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Captured().clear();
    // The hook is a global: TearDown sets it back to null so that nothing logged between tests
    // reaches CaptureLog.
    TeskUtils::gLogFunction = CaptureLog;
  }
  void TearDown() override { TeskUtils::gLogFunction = nullptr; }

  // Puts the whole URL in hostUrl and leaves path empty and port 0, so nothing is appended to it.
  // Tests change single fields of the returned copy.
  static HTTPRequest Get(const std::string& url, int timeout = 10) {
    HTTPRequest r;
    r.hostUrl = url;
    r.method = "GET";
    r.timeoutSeconds = timeout;
    return r;
  }

  // Settings shared by the tests: no proxy, and the fake services' own CA as trust root, without
  // which their good HTTPS listener would not verify. Tests that need other values overwrite them
  // through Set.
  TempRoot root_{{"proxy", "direct"}, {"tls_ca_file", FakeServices::CaFile()}};
};

// Three kinds of refusal are told apart: unusable arguments, a request that cannot be started
// (wrong scheme, malformed URL, line break in the method), and a time limit of zero or less, which
// counts as already run out. In each case the caller's body and headers must stay as they were.
TEST_F(HTTPConnectorTest, RefusesWhatItCannotSend) {
  struct Case {
    const char* url;
    const char* method;
    int timeout;
    HTTPResultCode expected;
  };
  const Case cases[] = {
      {"", "GET", 5, kHTTPInvalidArguments},
      {"http://127.0.0.1:1/", "", 5, kHTTPInvalidArguments},
      {"ftp://127.0.0.1/x", "GET", 5, kHTTPCancelled},
      {"file:///etc/passwd", "GET", 5, kHTTPCancelled},
      {"http://exa mple/", "GET", 5, kHTTPCancelled},
      {"not a url", "GET", 5, kHTTPCancelled},
      {"http://127.0.0.1:1/", "GET\r\nX: y", 5, kHTTPCancelled},
      {"http://127.0.0.1:1/", "GET", 0, kHTTPTimeout},
      {"http://127.0.0.1:1/", "GET", -3, kHTTPTimeout},
  };
  for (const Case& c : cases) {
    // A new connector for each case, so the status of 0 checked below is the initial value and not
    // one left by the case before.
    HTTPConnector connector;
    HTTPRequest r = Get(c.url, c.timeout);
    r.method = c.method;
    std::string body = "untouched";
    Headers headers{{"kept", "1"}};
    EXPECT_EQ(connector.SendHTTPRequest(r, &headers, &body), c.expected) << c.url << " " << c.method;
    EXPECT_EQ(body, "untouched");
    EXPECT_EQ(headers.size(), 1u);
    EXPECT_EQ(connector.getHTTPStatusCode(), 0);
  }
  EXPECT_TRUE(LogHas("Invalid arguments to SendHTTPRequest"));
}

// An empty password is accepted, an empty user name is not. Setting credentials sends nothing, so
// the status remains 0.
TEST_F(HTTPConnectorTest, KeepsProxyCredentialsOnlyWithAUserName) {
  HTTPConnector connector;
  EXPECT_FALSE(connector.setProxyCredentials("", "pw"));
  EXPECT_TRUE(LogHas("Empty userName while setting proxy credentials for HTTP request"));
  EXPECT_TRUE(connector.setProxyCredentials("alice", ""));
  EXPECT_FALSE(connector.setProxyCredentials("", "other"));
  EXPECT_EQ(connector.getHTTPStatusCode(), 0);
}

// A TCP socket bound to a free loopback port, and its address.
int BoundLoopbackSocket(sockaddr_in* a) {
  // The address is zeroed, so bind sees port 0 and the kernel picks a free port; getsockname then
  // writes the chosen port back into *a. The caller owns the returned descriptor and decides
  // whether to listen on it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(a), sizeof *a), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(a), &len);
  return fd;
}

TEST_F(HTTPConnectorTest, TimeRunningOutWhileConnectingIsATimeOut) {
  // A listener that never accepts, its queue filled: the next connection
  // attempt is left unanswered.
  sockaddr_in a;
  int fd = BoundLoopbackSocket(&a);
  // A backlog of 0 leaves room for hardly any pending connection, so the four fillers below are
  // enough to use it up.
  ASSERT_EQ(listen(fd, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a filler that finds the queue full would otherwise hang in connect
    // itself. The return value of connect is not needed: a pending attempt serves as well as a
    // completed one.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  // Gives the fillers time to settle in the queue before the connector tries, so that its attempt
  // is the one left waiting until the 1 second limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  HTTPConnector connector;
  std::string body = "kept";
  EXPECT_EQ(connector.SendHTTPRequest(Get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", 1),
                                      nullptr, &body),
            kHTTPTimeout);
  EXPECT_EQ(body, "kept");
  for (int c : fillers) close(c);
  close(fd);
}

// A refused connection is reported in the Posix domain and a failed name lookup in the NetDB
// domain. The top-level name "invalid" is reserved and never resolves, so the second request fails
// at the lookup.
TEST_F(HTTPConnectorTest, RefusedConnectionAndUnknownHostAreStreamErrorsOfTheirDomains) {
  // A port nothing listens on: bind one, note it, close it again.
  sockaddr_in a;
  // Only the descriptor is closed; the address in a keeps the port number, and connecting to it is
  // refused.
  close(BoundLoopbackSocket(&a));
  HTTPConnector connector;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(Get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"),
                                      nullptr, &body),
            kHTTPStreamPosix);
  // Generous: a resolver without a network may wait for its servers first.
  EXPECT_EQ(connector.SendHTTPRequest(Get("http://no-such-host.invalid/", 60), nullptr, &body), kHTTPStreamNetDB);
}

class HTTPConnectorIntegration : public HTTPConnectorTest {
 protected:
  // Starts the fake with the given scenario and keeps it for the rest of the test. Url and
  // UseProxy depend on it, so this call comes first.
  FakeServices& Services(const std::string& scenario) {
    services_ = std::make_unique<FakeServices>(root_.dir() + "/services", scenario);
    return *services_;
  }
  // Dereferences services_, so Services must have run. Connectors used after this call send
  // through the fake proxy.
  void UseProxy() { root_.Set("proxy", services_->Url("proxy")); }
  // The log stores headers as a list of [name, value] pairs, which keeps duplicates and their
  // order. Name and value are compared exactly, case included.
  static bool HasHeader(const nlohmann::json& entry, const std::string& name, const std::string& value) {
    for (const auto& h : entry["headers"]) {
      if (h[0] == name && h[1] == value) return true;
    }
    return false;
  }
  static bool HasHeaderNamed(const nlohmann::json& entry, const std::string& name) {
    for (const auto& h : entry["headers"]) {
      if (h[0] == name) return true;
    }
    return false;
  }
  // Declared in the derived class, so it is destroyed before root_, whose directory the services
  // were given.
  std::unique_ptr<FakeServices> services_;
};

// Only 400 to 599 come back as the result itself; 302 and 699 lie outside that range and give 0,
// with the real number available from getHTTPStatusCode. An answer without a body leaves the
// caller's string alone, hence "before" for the 204.
TEST_F(HTTPConnectorIntegration, ReturnsStatusHeadersAndBodyOfEachAnswer) {
  auto& s = Services(R"({"routes":[
      {"path":"/ok","status":200,"body":"hello","headers":[["X-Reply","1"]]},
      {"path":"/missing","status":404,"body":"nope"},
      {"path":"/server-error","status":503,"body":"busy"},
      {"path":"/redirect","status":302,"body":"moved","headers":[["Location","/ok"]]},
      {"path":"/teapot","status":699,"body":"odd"},
      {"path":"/empty","status":204}]})");
  struct Case {
    const char* path;
    int result;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/ok", 0, 200, "hello"},
      {"/missing", 404, 404, "nope"},
      {"/server-error", 503, 503, "busy"},
      {"/redirect", 0, 302, "moved"},  // not followed
      {"/teapot", 0, 699, "odd"},
      {"/empty", 0, 204, "before"},    // no body: the string keeps what it had
  };
  for (const Case& c : cases) {
    HTTPConnector connector;
    Headers headers;
    std::string body = "before";
    EXPECT_EQ(connector.SendHTTPRequest(Get(s.Url() + c.path), &headers, &body), c.result) << c.path;
    EXPECT_EQ(connector.getHTTPStatusCode(), c.status) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
    EXPECT_FALSE(headers.empty());
  }
  EXPECT_EQ(s.Requests("http").size(), std::size(cases));  // the redirect was not followed
  // This extra request comes after the count above, so the count covers just the table: six cases,
  // six requests.
  HTTPConnector connector;
  Headers headers;
  std::string body;
  connector.SendHTTPRequest(Get(s.Url() + "/ok"), &headers, &body);
  EXPECT_EQ(headers["X-Reply"], "1");
}

// The connector holds no server credentials here, so there is nothing to retry with: the server
// sees one request, and the caller gets the 401 together with its body.
TEST_F(HTTPConnectorIntegration, ServerDemandIsAnsweredOnceWithItsStatus) {
  auto& s = Services(R"({"routes":[{"path":"/secure","status":401,
      "headers":[["WWW-Authenticate","Basic realm=\"x\""]],"body":"who"}]})");
  HTTPConnector connector;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(Get(s.Url() + "/secure"), nullptr, &body), 401);
  EXPECT_EQ(body, "who");
  EXPECT_EQ(s.Requests("http").size(), 1u);
}

TEST_F(HTTPConnectorIntegration, PortIsWrittenBetweenHostAndPath) {
  auto& s = Services(R"({"routes":[{"path":"/p","body":"port"}]})");
  HTTPConnector connector;
  HTTPRequest r = Get("http://127.0.0.1");
  r.port = s.Port("http");
  r.path = "/p?x=1";
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(r, nullptr, &body), 0);
  EXPECT_EQ(body, "port");
  ASSERT_EQ(s.Requests("http").size(), 1u);
  EXPECT_EQ(s.Requests("http")[0]["query"], "x=1");
}

TEST_F(HTTPConnectorIntegration, SendsDefaultHeadersAndBodiesAsTheMethodWants) {
  auto& s = Services(R"({"routes":[{"path":"/h","method":"*","body":"ok"}]})");
  struct Case {
    const char* method;
    std::string body;
    bool compressed;
    Headers headers;
    std::vector<std::pair<std::string, std::string>> present;
    std::vector<std::string> absent;
    std::string sentBody;
  };
  // Defaults apply unless the caller names the same header, as with "Mine". A body goes out only
  // with POST and PUT, and an empty one brings no Content-Length. Header values holding a
  // non-ASCII byte, a line break or a NUL cause the whole header to be left out, so "X-Injected"
  // never appears as a header of its own. The std::string with length 3 is needed to carry the
  // NUL, since a plain literal would end at "a".
  const Case cases[] = {
      {"GET", "", false, {},
       {{"User-Agent", "Pexora"}, {"Connection", "close"}, {"Content-Type", "text/xml; charset=utf-8"}},
       {"Accept-Encoding", "Content-Length"}, ""},
      {"GET", "ignored", true, {{"User-Agent", "Mine"}},
       {{"User-Agent", "Mine"}, {"Accept-Encoding", "compress, gzip"}}, {"Content-Length"}, ""},
      {"POST", "", false, {}, {}, {"Content-Length"}, ""},
      {"POST", "twelve bytes", false, {{"Content-Type", "application/json"}},
       {{"Content-Length", "12"}, {"Content-Type", "application/json"}}, {}, "twelve bytes"},
      {"PUT", "<a/>", false, {}, {{"Content-Length", "4"}}, {}, "<a/>"},
      {"DELETE", "body", false, {{"X-Ascii", "caf\xc3\xa9"}, {"X-Split", "a\r\nX-Injected: 1"}, {"X-Nul", std::string("a\0b", 3)}},
       {}, {"X-Ascii", "X-Split", "X-Injected", "X-Nul", "Content-Length"}, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    HTTPConnector connector;
    HTTPRequest r = Get(s.Url() + "/h");
    r.method = c.method;
    r.body = c.body;
    r.acceptCompressed = c.compressed;
    r.headers = c.headers;
    std::string body;
    ASSERT_EQ(connector.SendHTTPRequest(r, nullptr, &body), 0) << i;
    auto log = s.Requests("http");
    // The log grows over the whole test, so after case i it holds i + 1 entries and the last one
    // belongs to this case.
    ASSERT_EQ(log.size(), i + 1);
    const auto& entry = log.back();
    EXPECT_EQ(entry["method"], c.method);
    for (const auto& [n, v] : c.present) EXPECT_TRUE(HasHeader(entry, n, v)) << i << " " << n;
    for (const auto& n : c.absent) EXPECT_FALSE(HasHeaderNamed(entry, n)) << i << " " << n;
    EXPECT_EQ(entry["body"], c.sentBody) << i;
    // Counts the Content-Length headers instead of only looking for one, since HasHeader would
    // also pass with two. For "twelve bytes" there must be exactly one, with value 12.
    int lengths = 0;
    for (const auto& h : entry["headers"]) lengths += h[0] == "Content-Length";
    EXPECT_EQ(lengths, c.sentBody.empty() ? 0 : 1) << i;  // ours, and not libcurl's besides
  }
}

// The caller's map compares names by case, so "content-type" does not replace the default
// "Content-Type"; both are sent, the default first.
TEST_F(HTTPConnectorIntegration, SameNameInOtherCaseGoesAfterTheDefault) {
  auto& s = Services(R"({"routes":[{"path":"/h","body":"ok"}]})");
  HTTPConnector connector;
  HTTPRequest r = Get(s.Url() + "/h");
  r.headers = {{"content-type", "application/x-mine"}};
  std::string body;
  ASSERT_EQ(connector.SendHTTPRequest(r, nullptr, &body), 0);
  std::vector<std::string> values;
  // Kept in a named variable because a range-for over an element of the returned temporary would
  // outlive that temporary. The comparison below ignores case so that both spellings are
  // collected, in the order sent.
  const auto log = s.Requests("http");
  for (const auto& h : log.at(0)["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), "Content-Type") == 0) values.push_back(h[1]);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"text/xml; charset=utf-8", "application/x-mine"}));
}

// Whether the body is inflated depends on the response headers, which are read only when the
// caller passes a map. With null the raw gzip stream comes back, recognised by its first two bytes
// 0x1f 0x8b.
TEST_F(HTTPConnectorIntegration, GzipBodyIsInflatedOnlyWithAHeaderMap) {
  auto& s = Services(R"({"routes":[{"path":"/z","body":"inflated text, inflated text","gzip":true},
      {"path":"/fake-gzip","body":"not gzip at all","headers":[["Content-Encoding","x-gzip"]]}]})");
  HTTPConnector connector;
  Headers headers;
  std::string body;
  ASSERT_EQ(connector.SendHTTPRequest(Get(s.Url() + "/z"), &headers, &body), 0);
  EXPECT_EQ(body, "inflated text, inflated text");
  EXPECT_EQ(headers["Content-Encoding"], "gzip");

  std::string raw;
  ASSERT_EQ(connector.SendHTTPRequest(Get(s.Url() + "/z"), nullptr, &raw), 0);
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(uint8_t(raw[0]), 0x1f);
  EXPECT_EQ(uint8_t(raw[1]), 0x8b);

  // The header claims gzip but the body is plain text: inflating fails, the failure is logged, and
  // the caller still gets the body as received with a result of 0.
  Headers h2;
  std::string bad;
  EXPECT_EQ(connector.SendHTTPRequest(Get(s.Url() + "/fake-gzip"), &h2, &bad), 0);
  EXPECT_EQ(bad, "not gzip at all");
  EXPECT_TRUE(LogHas("Some error occured in unzip"));
}

// The first request leaves status 404 in the connector. The two that follow get no answer at all,
// so they must leave that status, the old body and the old header map in place. A caller therefore
// cannot read the status as belonging to the last call without looking at the result too.
TEST_F(HTTPConnectorIntegration, SilenceTimesOutAndAnUnansweredCloseIsAStreamError) {
  auto& s = Services(R"({"routes":[{"path":"/404","status":404},{"path":"/silent","stall":true},
      {"path":"/close","close":true}]})");
  HTTPConnector connector;
  std::string body;
  ASSERT_EQ(connector.SendHTTPRequest(Get(s.Url() + "/404"), nullptr, &body), 404);
  Headers headers{{"old", "1"}};
  body = "old body";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connector.SendHTTPRequest(Get(s.Url() + "/silent", 1), &headers, &body), kHTTPTimeout);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the 1 second limit was really waited for, the upper one that it
  // ended the exchange and nothing slower did.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(body, "old body");
  EXPECT_EQ(headers, (Headers{{"old", "1"}}));
  EXPECT_EQ(connector.getHTTPStatusCode(), 404);

  EXPECT_EQ(connector.SendHTTPRequest(Get(s.Url() + "/close"), &headers, &body), kHTTPStreamOther);
  EXPECT_EQ(body, "old body");
  EXPECT_EQ(connector.getHTTPStatusCode(), 404);
}

// An answer that breaks off or cannot be parsed must not leak partial data: "abc" is 3 of the 10
// promised bytes and is discarded, and "zz" is no hexadecimal chunk size. Both give the HTTP
// domain, and the status stays 0 although a 200 line arrived. Without a valid status line the
// result is kHTTPStreamOther.
TEST_F(HTTPConnectorIntegration, MalformedAnswersAreStreamErrors) {
  struct Case {
    const char* raw;
    HTTPResultCode expected;
    int status;  // what getHTTPStatusCode shows afterwards
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", kHTTPStreamHTTP, 0},  // short body
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", kHTTPStreamHTTP, 0},
      {"HTTP/1.1 abc OK\r\n\r\n", kHTTPStreamOther, 0},      // no status line: no header
      {"no status line at all\r\n\r\n", kHTTPStreamOther, 0},
      // Cut inside the header: a status but an incomplete header, whose
      // fields are not read.
      {"HTTP/1.1 200 OK\r\nContent-Le", kHTTPSuccess, 200},
  };
  auto& s = Services("{}");
  for (const Case& c : cases) {
    // The innermost pairs form one object and the braces around it make an array with that single
    // route, the same shape as the JSON text in the other tests. Building it this way also escapes
    // the line breaks in c.raw.
    nlohmann::json scenario = {{"routes", {{{"path", "/raw"}, {"raw", c.raw}}}}};
    s.SetScenario(scenario.dump());
    HTTPConnector connector;
    Headers headers;
    std::string body = "kept";
    EXPECT_EQ(connector.SendHTTPRequest(Get(s.Url() + "/raw"), &headers, &body), c.expected) << c.raw;
    EXPECT_EQ(body, "kept") << c.raw;
    EXPECT_TRUE(headers.empty()) << c.raw;
    EXPECT_EQ(connector.getHTTPStatusCode(), c.status) << c.raw;
  }
  EXPECT_TRUE(LogHas("Response Header is not complete."));
}

// The one entry in the proxy's log proves that the request took the route given in http_proxy. The
// connector logs the proxy as host and port, without the scheme.
TEST_F(HTTPConnectorIntegration, ProxyComesFromTheEnvironmentWithoutASetting) {
  auto& s = Services(R"({"routes":[{"path":"/env","body":"via env"}]})");
  root_.Set("proxy", "");
  std::string body;
  {
    testing_support::ScopedEnvironment env({"http_proxy", "no_proxy", "NO_PROXY"});
    env.Set("http_proxy", s.Url("proxy"));
    HTTPConnector connector;
    EXPECT_EQ(connector.SendHTTPRequest(Get(s.Url() + "/env"), nullptr, &body), 0);
  }
  EXPECT_EQ(body, "via env");
  EXPECT_EQ(s.Requests("proxy").size(), 1u);
  EXPECT_TRUE(LogHas("Proxy Detected - Direct (http)"));
  EXPECT_TRUE(LogHas("Proxy URL: 127.0.0.1:" + std::to_string(s.Port("proxy"))));
}

// A self-signed certificate counts as an unknown root, just like one from an untrusted issuer; a
// certificate whose issuer cannot be found has a code of its own.
TEST_F(HTTPConnectorIntegration, EachCertificateFixtureGivesItsCode) {
  auto& s = Services(R"({"routes":[{"path":"/","body":"tls"}]})");
  struct Case {
    const char* listener;
    HTTPResultCode expected;
  };
  const Case cases[] = {
      {"https", kHTTPSuccess},
      {"https_expired", kHTTPCertificateExpired},
      {"https_untrusted", kHTTPCertificateUnknownRoot},
      {"https_selfsigned", kHTTPCertificateUnknownRoot},
      {"https_noissuer", kHTTPCertificateNoRoot},
  };
  for (const Case& c : cases) {
    HTTPConnector connector;
    std::string body;
    EXPECT_EQ(connector.SendHTTPRequest(Get(s.Url(c.listener) + "/"), nullptr, &body), c.expected)
        << c.listener;
  }
  // Without the test root the trusted fixture is trusted no more.
  root_.Set("tls_ca_file", "/nonexistent/ca.pem");
  HTTPConnector connector;
  std::string body;
  // Only success is ruled out here; which certificate or stream code an unreadable CA file leads
  // to is left open.
  EXPECT_NE(connector.SendHTTPRequest(Get(s.Url("https") + "/"), nullptr, &body), kHTTPSuccess);
}

// Redaction touches the log alone: the caller's body keeps its token. The percent sign in "50%25"
// is doubled for the log, and both signs are still there after CaptureLog has formatted the line.
TEST_F(HTTPConnectorIntegration, UrlAndBodyAreLoggedRedacted) {
  auto& s = Services(R"({"routes":[{"path":"/t","body":"{\"access_token\":\"BODYSECRET\",\"n\":1}"}]})");
  HTTPConnector connector;
  std::string body;
  ASSERT_EQ(connector.SendHTTPRequest(Get(s.Url() + "/t?access_token=URLSECRET&pct=50%25"), nullptr, &body), 0);
  EXPECT_TRUE(LogHas("URL: " + s.Url() + "/t?access_token=[redacted]&pct=50%%25"));
  EXPECT_TRUE(LogHas("RESPONSE Message- \n {\"access_token\":\"[redacted]\",\"n\":1}"));
  EXPECT_FALSE(LogHas("URLSECRET"));
  EXPECT_FALSE(LogHas("BODYSECRET"));
  EXPECT_EQ(body, "{\"access_token\":\"BODYSECRET\",\"n\":1}");
}

// The first attempt goes out without credentials and draws the 407. Right ones succeed on the
// second request; wrong ones are sent twice, giving three requests of which two carry credentials.
// Without a user there is one retry, and then the exchange is given up. The result is
// kHTTPProxyAuthFailed while the status still shows 407.
TEST_F(HTTPConnectorIntegration, BasicProxyIsAnsweredAtMostTwice) {
  auto& s = Services(R"({"routes":[{"path":"/via","body":"through"}],
      "proxy":{"auth":"basic","user":"alice","password":"right"}})");
  UseProxy();
  struct Case {
    const char* user;
    const char* password;
    int result;
    size_t requests;
    size_t withCredentials;
    int status;
  };
  const Case cases[] = {
      {"alice", "right", 0, 2, 1, 200},
      {"alice", "wrong", kHTTPProxyAuthFailed, 3, 2, 407},
      {nullptr, nullptr, kHTTPProxyAuthFailed, 2, 1, 407},  // no user: one try with nothing
  };
  for (const Case& c : cases) {
    s.SetScenario(R"({"routes":[{"path":"/via","body":"through"}],
        "proxy":{"auth":"basic","user":"alice","password":"right"}})");
    // Read after the scenario is set, so that the difference below counts this case's requests
    // only.
    size_t before = s.Requests("proxy").size();
    HTTPConnector connector;
    if (c.user) connector.setProxyCredentials(c.user, c.password);
    // Unlike a time-out, an answered 407 does replace the caller's data: the stale header goes and
    // the body becomes that of the final answer.
    Headers headers{{"stale", "x"}};
    std::string body = "stale";
    EXPECT_EQ(connector.SendHTTPRequest(Get(s.Url() + "/via"), &headers, &body), c.result);
    EXPECT_EQ(connector.getHTTPStatusCode(), c.status);
    auto log = s.Requests("proxy");
    ASSERT_EQ(log.size() - before, c.requests) << (c.user ? c.password : "none");
    size_t withCredentials = 0;
    for (size_t i = before; i < log.size(); ++i) withCredentials += log[i].contains("auth");
    EXPECT_EQ(withCredentials, c.withCredentials);
    EXPECT_EQ(headers.count("stale"), 0u);  // emptied before the retry
    EXPECT_EQ(body, c.result == 0 ? "through" : "proxy authentication required");
  }
  EXPECT_FALSE(LogHas("right"));
  EXPECT_FALSE(LogHas("wrong"));
}

// The user name is split at the backslash: "CORP\bob" gives domain CORP and user bob, and either
// half may be empty. An empty half is still sent as such, and the proxy turns it down.
TEST_F(HTTPConnectorIntegration, NtlmProxyGetsDomainAndUserButNeverThePassword) {
  auto& s = Services(R"({"routes":[{"path":"/n","body":"ntlm ok"}],
      "proxy":{"auth":"ntlm","user":"bob","domain":"CORP"}})");
  UseProxy();
  struct Case {
    const char* userName;
    int result;
    const char* domain;
    const char* user;
  };
  const Case cases[] = {
      {"CORP\\bob", 0, "CORP", "bob"},
      {"\\bob", kHTTPProxyAuthFailed, "", "bob"},      // empty domain: this proxy wants one
      {"CORP\\", kHTTPProxyAuthFailed, "CORP", ""},     // empty user, all the rest the domain
  };
  for (const Case& c : cases) {
    size_t before = s.Requests("proxy").size();
    HTTPConnector connector;
    connector.setProxyCredentials(c.userName, "pa55-w0rd");
    std::string body;
    EXPECT_EQ(connector.SendHTTPRequest(Get(s.Url() + "/n"), nullptr, &body), c.result) << c.userName;
    if (c.result == 0) {
      EXPECT_EQ(body, "ntlm ok");
    }
    bool sawIdentity = false;
    auto log = s.Requests("proxy");
    for (size_t i = before; i < log.size(); ++i) {
      if (!log[i].contains("auth")) continue;
      const auto& auth = log[i]["auth"];
      // NTLM takes several messages, and the third is the one that carries domain and user.
      // Requests without an "auth" entry are skipped, and an entry without a message number counts
      // as 0.
      if (auth.value("message", 0) == 3) {
        sawIdentity = true;
        EXPECT_EQ(auth["domain"], c.domain) << c.userName;
        EXPECT_EQ(auth["user"], c.user) << c.userName;
      }
    }
    // Without this check a case in which no third message was sent would pass, since the
    // comparisons above would not have run.
    EXPECT_TRUE(sawIdentity) << c.userName;
  }
  EXPECT_FALSE(LogHas("pa55-w0rd"));
}

// For https the proxy sees only CONNECT, refused once and then accepted. The real request travels
// inside the tunnel, so the server logs a single request and nothing of the refused attempt.
TEST_F(HTTPConnectorIntegration, HttpsGoesThroughTheProxyTunnel) {
  auto& s = Services(R"({"routes":[{"path":"/tls","body":"tunnelled"}],
      "proxy":{"auth":"basic","user":"alice","password":"right"}})");
  UseProxy();
  HTTPConnector connector;
  connector.setProxyCredentials("alice", "right");
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(Get(s.Url("https") + "/tls"), nullptr, &body), 0);
  EXPECT_EQ(body, "tunnelled");
  auto proxyLog = s.Requests("proxy");
  ASSERT_EQ(proxyLog.size(), 2u);
  EXPECT_EQ(proxyLog[0]["method"], "CONNECT");
  EXPECT_EQ(proxyLog[0]["answer"], 407);
  EXPECT_EQ(proxyLog[1]["answer"], 200);
  EXPECT_EQ(s.Requests("https").size(), 1u);
}

// The abstract socket names this process listens on that start with "prefix".
std::vector<std::string> OwnAbstractSockets(const std::string& prefix) {
  // Collects the inode numbers of this process's sockets, because /proc/net/unix lists the sockets
  // of other processes too and names no owner.
  std::set<std::string> inodes;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char link[64] = {};
      std::string p = std::string("/proc/self/fd/") + e->d_name;
      // readlink adds no terminator; the zeroed buffer and the byte held back supply it. For
      // "socket:[12345]", 14 characters long, the text after the first 8 and of length 14 - 9 = 5
      // is "12345".
      if (readlink(p.c_str(), link, sizeof link - 1) > 0 && std::strncmp(link, "socket:[", 8) == 0) {
        inodes.insert(std::string(link + 8, std::strlen(link) - 9));
      }
    }
    closedir(d);
  }
  std::vector<std::string> names;
  std::ifstream in("/proc/net/unix");
  std::string line;
  // Drops the line of column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, ref, proto, flags, type, st, inode, path;
    fields >> num >> ref >> proto >> flags >> type >> st >> inode;
    // Takes the rest of the line instead of using >>, which would stop at the space inside "Cancel
    // Port". Abstract names are shown with a leading "@", which is cut off below.
    std::getline(fields, path);
    size_t at = path.find('@');
    if (at == std::string::npos || !inodes.count(inode)) continue;
    std::string name = path.substr(at + 1);
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

// Sends the cancel message from a child process, as user `uid` (-1: ours).
void SendCancelFromChild(const std::string& name, int uid) {
  // Another thread is running the exchange at this moment, so the child keeps to system calls and
  // memcpy: a lock held by that thread, such as the allocator's, would never be released in the
  // child. It leaves through _exit so that the test program's exit handlers do not run twice.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (uid >= 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract name starts after a zero byte and is as long as the address length says, so len
    // counts that byte and the name but no padding; trailing zeros would make it a different name.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) _exit(4);
    int32_t id = HTTPConnector::kCancelMessageId;
    // A refused sender may find the connection closed already.
    (void)send(fd, &id, sizeof id, MSG_NOSIGNAL);
    char c;
    (void)read(fd, &c, 1);  // until the exchange closes its side
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
}

class HTTPCancelIntegration : public HTTPConnectorIntegration {
 protected:
  // Runs a stalled exchange and sends the cancel message as `uid` once its port is up.
  HTTPResultCode RunAndCancel(int uid, int timeout, std::chrono::milliseconds* took) {
    auto& s = *services_;
    HTTPConnector connector;
    auto start = std::chrono::steady_clock::now();
    // launch::async forces a thread of its own; a deferred call would start only at result.get(),
    // and the port would never appear. The references captured stay valid because get() is reached
    // before the function returns.
    auto result = std::async(std::launch::async, [&] {
      std::string body;
      return connector.SendHTTPRequest(Get(s.Url() + "/silent", timeout), nullptr, &body);
    });
    std::vector<std::string> ports;
    // Polls until the exchange has opened its port, for at least 400 times 5 ms, about 2 seconds.
    // Sending earlier would find nothing to connect to.
    for (int i = 0; i < 400 && ports.empty(); ++i) {
      ports = OwnAbstractSockets(HTTPConnector::kCancelPortPrefix);
      if (ports.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ports.size(), 1u);
    if (!ports.empty()) {
      // The name is the 11 characters of the prefix followed by a request id of 36, so 47 in all.
      EXPECT_EQ(ports[0].size(), std::strlen(HTTPConnector::kCancelPortPrefix) + 36);
      SendCancelFromChild(ports[0], uid);
    }
    HTTPResultCode r = result.get();
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return r;
  }
};

// With a limit of 20 seconds, ending in under 10 shows that the message stopped the exchange and
// not the clock. The request after it must not inherit the cancelled state.
TEST_F(HTTPCancelIntegration, CancelMessageEndsOnlyItsOwnExchange) {
  auto& s = Services(R"({"routes":[{"path":"/silent","stall":true}]})");
  std::chrono::milliseconds took{};
  EXPECT_EQ(RunAndCancel(-1, 20, &took), kHTTPCancelled);
  EXPECT_LT(took, std::chrono::seconds(10));

  // The next exchange that runs out of time reads as a time-out, not a cancel.
  HTTPConnector connector;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(Get(s.Url() + "/silent", 1), nullptr, &body), kHTTPTimeout);
}

// The child can switch to another user only when started as root. The message arrives but is
// disregarded, so the exchange runs its full 2 seconds and ends as a time-out.
TEST_F(HTTPCancelIntegration, CancelFromAnotherUserIsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  Services(R"({"routes":[{"path":"/silent","stall":true}]})");
  int uid = 65534;
  if (const char* name = std::getenv("KIV_TEST_USER")) {
    // A name that is not in the user database leaves the default uid in place.
    if (passwd* pw = getpwnam(name)) uid = int(pw->pw_uid);
  }
  std::chrono::milliseconds took{};
  EXPECT_EQ(RunAndCancel(uid, 2, &took), kHTTPTimeout);
  EXPECT_GE(took, std::chrono::milliseconds(1900));
}

}  // namespace
