/*
 * Checks the HTTP layer and the cookie jar against scripted local servers, looking at what went
 * over the wire as well as at what came back. The plain tests need no server. The fixture tests
 * call Start for the services and then Open, which builds preferences, session and communicator,
 * and judge the result through ReadAll, ErrorOf and the server's request log. A bad status or a
 * broken answer to a GET shows up while it is read, so those tests expect initHttpDownload to
 * succeed and ReadAll to return false. Preferences and scenarios are often changed between these
 * steps, and the order matters.
 */
#include "download/http_communicator.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "download/cookie_jar.h"
#include "download/engine_test_support.h"
#include "testing/fake_services.h"
#include "testing/temp_root.h"

namespace {

using FETHTTPCommunicator::HttpCommunicator;
using testing_support::FakeServices;
using testing_support::TempRoot;

// A refused URL is recorded as a failure but does not end the test: the ASSERT macros need a
// function returning void, so the caller goes on with whatever init left in prefs.
DownloadPreferences Prefs(const std::string& url, const FETPrefStruct& p = {}) {
  FETInputStruct in;
  in.serverfullpath = url;
  in.targetFolder = "/tmp";
  in.targetFileName = "file.bin";
  in.preferences = p;
  DownloadPreferences prefs;
  EXPECT_TRUE(prefs.init(in)) << url;
  return prefs;
}

// A port is dropped only when it is the scheme's own, so 80 vanishes after http but stays after
// https. In "100%.bin" the percent sign is followed by ".b", which is not two hex digits, so it
// becomes %25, while %2F is kept because decoding it would add a path separator. Bytes above ASCII
// are escaped one by one: the two bytes of the accented letter give %C3%A9. The query's ?, = and &
// pass unchanged.
TEST(HttpCommunicatorTest, BuildsUrlsWithPortsAndEscapes) {
  struct Case {
    const char* url;
    const char* built;
  };
  const Case cases[] = {
      {"http://h.example/a/b.bin", "http://h.example/a/b.bin"},
      {"http://h.example:80/a", "http://h.example/a"},
      {"https://h.example:443/a", "https://h.example/a"},
      {"https://h.example:80/a", "https://h.example:80/a"},
      {"http://h.example:8080/a", "http://h.example:8080/a"},
      {"http://h.example/my%20file.bin", "http://h.example/my%20file.bin"},
      {"http://h.example/my file.bin", "http://h.example/my%20file.bin"},
      {"http://h.example/a%2Fb%3Fc%26d.bin", "http://h.example/a%2Fb%3Fc%26d.bin"},  // escapes stay escapes
      {"http://h.example/100%.bin", "http://h.example/100%25.bin"},
      {"http://h.example/caf\xc3\xa9.bin?x=1&y=2", "http://h.example/caf%C3%A9.bin?x=1&y=2"},
      {"http://h.example/a\"<b>.bin", "http://h.example/a%22%3Cb%3E.bin"},
  };
  for (const Case& c : cases) {
    DownloadPreferences prefs = Prefs(c.url);
    // Building a URL needs only the preferences, so a null session and no call to init will do
    // here.
    HttpCommunicator comm(nullptr, &prefs);
    EXPECT_EQ(comm.buildUrl("", "", true), c.built) << c.url;
  }
}

// An operation outside the span between init and stopDownload must return false and leave
// kErrNotInitialized, rather than touch a session that is not there. The port in the URL is never
// contacted by the calls made here.
TEST(HttpCommunicatorTest, OperationsBeforeInitOrAfterStopAreNotInitialised) {
  DownloadPreferences prefs = Prefs("http://127.0.0.1:1/f.bin");
  HttpCommunicator comm(nullptr, &prefs);
  uint64_t size = 7;
  EXPECT_FALSE(comm.getRemoteFileSize(size));
  DownloadError e;
  comm.getLastError(e);
  EXPECT_EQ(e.kind, kErrNotInitialized);
  EXPECT_FALSE(comm.initHttpDownload());

  HttpSession session;
  FETErrorInfo err;
  ASSERT_TRUE(session.init(&prefs, err));
  EXPECT_TRUE(comm.init(&session, &prefs));
  EXPECT_TRUE(comm.stopDownload());
  EXPECT_TRUE(comm.stopDownload());  // the second returns at once
  EXPECT_FALSE(comm.initHttpDownload(0, 1));
  // getLastError copies, so e must be fetched again to see the error of the latest call.
  comm.getLastError(e);
  EXPECT_EQ(e.kind, kErrNotInitialized);

  // A null preferences pointer is reported through err with both a type and a text, and not by a
  // crash.
  EXPECT_FALSE(HttpSession().init(nullptr, err));
  EXPECT_EQ(err.errorType, ERROR_INVALID_CONFIGURATION);
  EXPECT_EQ(err.errorMessage, "Input preference is null");
}

// The jar's header form is name=value; for each cookie, with no space between and in the order of
// storing. A cookie without Path gets the directory of the URL that set it, here /dir, and one
// without Domain stays with its exact host. For /dir/y over http that leaves sid, pref and wide:
// sec needs https, other names a foreign domain, and gone and old have expired.
TEST(CookieJarTest, SendsBackWhatMatchesInItsForm) {
  CookieJar jar;
  jar.store("http://a.example/dir/x", {"sid=1; Path=/", "pref=dark", "wide=w; Domain=.example",
                                       "sec=s; Secure; Path=/", "other=o; Domain=b.test",
                                       "gone=g; Max-Age=0", "old=o; Expires=Wed, 21 Oct 2015 07:28:00 GMT"});
  EXPECT_EQ(jar.headerFor("http://a.example/dir/y"), "sid=1;pref=dark;wide=w;");
  EXPECT_EQ(jar.headerFor("https://a.example/"), "sid=1;sec=s;");  // wide has the path /dir
  // Domain=.example makes wide valid for the sibling host, while sid and pref belong to a.example
  // alone.
  EXPECT_EQ(jar.headerFor("http://c.example/dir/"), "wide=w;");
  // The cookie naming b.test was refused when a.example tried to set it, so it is not sent even to
  // b.test itself.
  EXPECT_EQ(jar.headerFor("http://b.test/"), "");
  jar.store("http://a.example/", {"sid=2; Path=/"});  // replaces in place
  EXPECT_EQ(jar.headerFor("http://a.example/dir/y"), "sid=2;pref=dark;wide=w;");
  // An expired cookie with the same name, host and path removes the stored one, which is how a
  // server deletes a cookie.
  jar.store("http://a.example/", {"sid=x; Path=/; Max-Age=0"});
  EXPECT_EQ(jar.headerFor("http://a.example/dir/y"), "pref=dark;wide=w;");
}

// A bad attribute is ignored where a default can stand in for it, as with Domain, Path and
// Expires, but a Max-Age that is no number expires the cookie. 9223372036854775000 is only 807
// below the largest int64_t, so adding it to the current time unchecked would overflow. A control
// character discards the whole line, since a carriage return sent back in a Cookie header could
// start a header of its own.
TEST(CookieJarTest, MalformedSetCookieLinesStoreNothingOrJustTheSafePart) {
  struct Case {
    const char* line;
    const char* header;  // what the jar sends back afterwards
  };
  const Case cases[] = {
      {"", ""},
      {"=", ""},
      {"=value", ""},
      {"noequals", ""},
      {"a=b; Domain=", "a=b;"},
      {"a=b; Path=relative", "a=b;"},      // not a path: the default stays
      {"a=b; Max-Age=abc", ""},            // no number: expired at once
      {"a=b; Max-Age=9223372036854775000", "a=b;"},   // far future, not wrapped into the past
      {"a=b; Max-Age=99999999999999999999999", "a=b;"},
      {"a=b;;; ;", "a=b;"},
      {"a=b; Expires=garbage", "a=b;"},
      {"a=b; Domain=..", ""},
      {"a=b; Domain=evil.test", ""},
      {"a=b\rX-Injected: 1", ""},
      {"a\x01=b", ""},
  };
  for (const Case& c : cases) {
    // A fresh jar for each row keeps a cookie stored by one row from satisfying the next.
    CookieJar jar;
    jar.store("http://a.example/x", {c.line});
    EXPECT_EQ(jar.headerFor("http://a.example/x"), c.header) << c.line;
  }
}

// Holds one set of fake services and one communicator at a time. A test must call Start before
// Open, because Open asks the services for the listener's URL.
class HttpCommunicatorIntegration : public ::testing::Test {
 protected:
  // The shared jar outlives a test, and the tests use the same hosts, so a leftover cookie would
  // spoil checks such as the empty Cookie header on a first request.
  void SetUp() override { CookieJar::shared().clear(); }

  // The services live until the fixture is destroyed, so the returned reference can be used for
  // the whole test, for instance to swap the scenario or read the log.
  FakeServices& Start(const std::string& scenario) {
    services_ = std::make_unique<FakeServices>(root_.dir() + "/services", scenario);
    return *services_;
  }
  // A communicator for a path on a listener, made ready.
  HttpCommunicator& Open(const std::string& path, const FETPrefStruct& p = {}, const std::string& listener = "http") {
    // Each call replaces the objects of the previous one, so a communicator reference from an
    // earlier Open must not be used afterwards. Tests that open several finish with one before
    // opening the next.
    prefs_ = std::make_unique<DownloadPreferences>(Prefs(services_->Url(listener) + path, p));
    session_ = std::make_unique<HttpSession>();
    FETErrorInfo err;
    session_->init(prefs_.get(), err);
    comm_ = std::make_unique<HttpCommunicator>(session_.get(), prefs_.get());
    comm_->init(session_.get(), prefs_.get());
    return *comm_;
  }
  // Reads the open GET to its end; false when it failed.
  static bool ReadAll(HttpCommunicator& c, std::string* out) {
    // The buffer is smaller than the larger bodies, so they take many reads: 3000000 bytes need at
    // least 429 reads of 7000. The limit of 10000 rounds ends a transfer that keeps answering
    // kReadMore without getting anywhere, and counts it as failed.
    std::vector<char> storage(7000);
    char* buf = storage.data();
    for (int i = 0; i < 10000; ++i) {
      uint32_t n = 0;
      int32_t s = c.downloadRemainingData(buf, n, uint32_t(storage.size()));
      // Append before looking at the status: kReadComplete may come with the last bytes. n is set
      // to 0 for each round, so a read that delivers nothing adds nothing.
      out->append(buf, n);
      if (s == FETHTTPCommunicator::kReadComplete) return true;
      if (s != FETHTTPCommunicator::kReadMore) return false;
    }
    return false;
  }
  // Returns a copy, which stays valid after the next Open has replaced the communicator.
  DownloadError ErrorOf(HttpCommunicator& c) {
    DownloadError e;
    c.getLastError(e);
    return e;
  }
  // The value of the first header of a logged request with that name, or "(none)".
  static std::string Logged(const nlohmann::json& entry, const std::string& name) {
    // Names are compared without regard to case, as HTTP requires. "(none)" tells a missing header
    // from one sent with an empty value, a difference the Cookie checks depend on.
    for (const auto& h : entry["headers"]) {
      if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
    }
    return "(none)";
  }

  // Requests start out direct; the proxy tests overwrite the setting later. The CA file is what
  // lets the https listener's certificate be verified.
  TempRoot root_{{"proxy", "direct"}, {"tls_ca_file", FakeServices::CaFile()}};
  download_testing::EngineLines log_;
  // Members are destroyed in reverse order, so the communicator goes before the session and the
  // preferences it holds raw pointers to, and the services go after all three.
  std::unique_ptr<FakeServices> services_;
  std::unique_ptr<DownloadPreferences> prefs_;
  std::unique_ptr<HttpSession> session_;
  std::unique_ptr<HttpCommunicator> comm_;
};

// The HEAD stores the two cookies and the GET after it sends them back, which shows that the jar
// is filled from answers to HEAD as well. Range ends are inclusive, so 10 to 19 is ten bytes, the
// same as substr(10, 10).
TEST_F(HttpCommunicatorIntegration, SendsHeadersInOrderAndCookiesBack) {
  auto& s = Start(R"({"routes":[{"path":"/f.bin","download":{"blob":{"size":5000,"seed":1},
      "set_cookie":["sid=abc; Path=/","lang=en; Path=/"]}}]})");
  FETPrefStruct p;
  p.customHeaders = {{"X-B", "2"}, {"X-A", "1"}};
  HttpCommunicator& c = Open("/f.bin", p);
  uint64_t size = 0;
  ASSERT_TRUE(c.getRemoteFileSize(size));
  EXPECT_EQ(size, 5000u);
  ASSERT_TRUE(c.initHttpDownload(10, 19));
  std::string body;
  ASSERT_TRUE(ReadAll(c, &body));
  EXPECT_EQ(body, FakeServices::Blob(5000, 1).substr(10, 10));

  auto log = s.Requests("http");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "HEAD");
  EXPECT_EQ(Logged(log[0], "Cookie"), "");  // sent, empty, on the first request
  EXPECT_EQ(Logged(log[1], "Cookie"), "sid=abc;lang=en;");
  EXPECT_EQ(Logged(log[1], "User-Agent"), "Pexora");
  // Only the headers under test are collected, since others such as Host are sent as well. X-B is
  // given first but goes out after X-A, so the order in which custom headers are listed is not the
  // order on the wire.
  std::vector<std::string> order;
  for (const auto& h : log[1]["headers"]) {
    std::string n = h[0];
    if (n == "Cookie" || n == "User-Agent" || n == "Range" || n == "X-A" || n == "X-B") order.push_back(n);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Cookie", "User-Agent", "Range", "X-A", "X-B"}));
  EXPECT_EQ(Logged(log[1], "Range"), "bytes=10-19");
}

// A custom header replaces the engine's own of the same name. One whose value holds a line break
// is dropped whole: neither the header nor the line hidden in its value may reach the server.
TEST_F(HttpCommunicatorIntegration, ExtraHeadersTakeThePlaceOfTheEngines) {
  auto& s = Start(R"({"routes":[{"path":"/f","download":{"blob":{"size":10}}}]})");
  FETPrefStruct p;
  p.customHeaders = {{"User-Agent", "Custom"}, {"X-Bad", "a\r\nX-Injected: 1"}};
  HttpCommunicator& c = Open("/f", p);
  uint64_t size = 0;
  ASSERT_TRUE(c.getRemoteFileSize(size));
  auto log = s.Requests("http");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(Logged(log[0], "User-Agent"), "Custom");
  EXPECT_EQ(Logged(log[0], "X-Bad"), "(none)");
  EXPECT_EQ(Logged(log[0], "X-Injected"), "(none)");
}

TEST_F(HttpCommunicatorIntegration, WholeFilesArriveAsServedAndGzipStaysCompressed) {
  Start(R"({"routes":[{"path":"/big","download":{"blob":{"size":3000000,"seed":9}}},
      {"path":"/gz","download":{"blob":{"size":4000,"seed":2},"gzip":true}},
      {"path":"/nolength","raw":"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"}]})");
  HttpCommunicator& c = Open("/big");
  ASSERT_TRUE(c.initHttpDownload());
  std::string body;
  ASSERT_TRUE(ReadAll(c, &body));
  EXPECT_EQ(body.size(), 3000000u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of three million
  // bytes.
  EXPECT_TRUE(body == FakeServices::Blob(3000000, 9));

  HttpCommunicator& g = Open("/gz");
  ASSERT_TRUE(g.initHttpDownload());
  std::string gz;
  ASSERT_TRUE(ReadAll(g, &gz));
  ASSERT_GE(gz.size(), 2u);
  // 0x1f is the first byte of the gzip signature, so seeing it proves that the body was not
  // decompressed on the way.
  EXPECT_EQ(uint8_t(gz[0]), 0x1f);  // the engine inflates it itself
  std::string enc;
  g.getResponseHeader("content-encoding", enc);
  EXPECT_EQ(enc, "gzip");

  HttpCommunicator& n = Open("/nolength");
  // Starts at 99 so that the 0 found afterwards must have been written by the call; an answer
  // without Content-Length is a success of unknown size.
  uint64_t size = 99;
  ASSERT_TRUE(n.getRemoteFileSize(size));
  EXPECT_EQ(size, 0u);
}

// The same status can mean different things to the caller: 503 is intermittent with several
// streams, asks for a back-off with a single stream, and is an ordinary HTTP error when noRetrial
// is set. 408 on a single stream loses its back-off under noRetrial in the same way, and 429 backs
// off only on a single stream.
TEST_F(HttpCommunicatorIntegration, StatusesMapToTheirKinds) {
  struct Case {
    int status;
    bool single;
    bool noRetrial;
    int32_t kind;
  };
  const Case cases[] = {
      {401, false, false, kErrServerAuth},   {403, false, false, kErrHttpOther},
      {404, false, false, kErrNotFound},     {407, false, false, kErrProxyAuth},
      {408, false, false, kErrTimeout},      {408, true, false, kErrBackoff},
      {408, true, true, kErrHttpOther},      {429, true, false, kErrBackoff},
      {429, false, false, kErrHttpOther},    {429, true, true, kErrHttpOther},
      {500, false, false, kErrHttpOther},    {502, true, false, kErrHttpOther},
      {503, false, false, kErrIntermittent}, {503, true, false, kErrBackoff},
      {503, false, true, kErrHttpOther},     {504, false, false, kErrIntermittent},
      {504, true, false, kErrBackoff},       {302, false, false, kErrHttpOther},  // no Location
  };
  auto& s = Start("{}");
  for (const Case& c : cases) {
    s.SetScenario(R"({"routes":[{"path":"/s","download":{"blob":{"size":10},"status":)" +
                  std::to_string(c.status) + "}}]}");
    HttpCommunicator& comm = Open("/s");
    // Set after Open, which works because the communicator keeps a pointer to these preferences
    // and looks at them when it maps the status.
    prefs_->singleStream = c.single;
    prefs_->noRetrial = c.noRetrial;
    // Opening the GET succeeds even for an error status; the status is judged during the first
    // reads.
    ASSERT_TRUE(comm.initHttpDownload());
    std::string body;
    EXPECT_FALSE(ReadAll(comm, &body)) << c.status;
    EXPECT_TRUE(body.empty()) << c.status;  // an error page's body is never handed out
    DownloadError e = ErrorOf(comm);
    EXPECT_EQ(e.kind, c.kind) << c.status << " single " << c.single << " noRetrial " << c.noRetrial;
    EXPECT_EQ(e.code, c.status);
    EXPECT_EQ(comm.statusCode(), c.status);
  }
  EXPECT_TRUE(log_.Has("50 The error has come and the http error code is - 503"));
}

// The default maximum lets 45 seconds back off but not 61. A wait that is too long becomes a plain
// HTTP error, yet retryAfter still reports the 61 the server asked for. Without the header the
// back-off stands with 0 seconds.
TEST_F(HttpCommunicatorIntegration, RetryAfterIsReadAndCappedForBackOff) {
  struct Case {
    const char* retryAfter;  // null: no header
    int32_t kind;
    uint32_t seconds;
  };
  const Case cases[] = {{"45", kErrBackoff, 45}, {"61", kErrHttpOther, 61}, {nullptr, kErrBackoff, 0}};
  auto& s = Start("{}");
  for (const Case& c : cases) {
    std::string headers = c.retryAfter ? std::string(R"(,"headers":[["Retry-After",")") + c.retryAfter + "\"]]" : "";
    s.SetScenario(R"({"routes":[{"path":"/r","download":{"blob":{"size":10},"status":429)" + headers + "}}]}");
    HttpCommunicator& comm = Open("/r");
    prefs_->singleStream = 1;
    ASSERT_TRUE(comm.initHttpDownload());
    std::string body;
    EXPECT_FALSE(ReadAll(comm, &body));
    DownloadError e = ErrorOf(comm);
    EXPECT_EQ(e.kind, c.kind) << (c.retryAfter ? c.retryAfter : "none");
    EXPECT_EQ(e.retryAfter, c.seconds) << (c.retryAfter ? c.retryAfter : "none");
  }
}

// 4294967297 is 2^32 + 1, which leaves 1 when cut to 32 bits; it must be held at INT32_MAX
// instead, far above the maximum of 60. UINT32_MAX taken as a signed int would be -1, and then
// even a wait of 30 would count as too long.
TEST_F(HttpCommunicatorIntegration, RetryAfterAndItsMaximumBeyondTheIntRange) {
  struct Case {
    const char* retryAfter;
    uint32_t maximum;
    int32_t kind;
    uint32_t seconds;
  };
  const Case cases[] = {
      // Read as atoi reads it, this would be a wait of 1 second.
      {"4294967297", 60, kErrHttpOther, INT32_MAX},
      // A maximum past the int range still lets a short wait back off.
      {"30", UINT32_MAX, kErrBackoff, 30},
  };
  auto& s = Start("{}");
  for (const Case& c : cases) {
    s.SetScenario(std::string(R"({"routes":[{"path":"/r","download":{"blob":{"size":10},"status":429,)") +
                  R"("headers":[["Retry-After",")" + c.retryAfter + "\"]]}}]}");
    HttpCommunicator& comm = Open("/r");
    prefs_->singleStream = 1;
    prefs_->maxRetryAfter = c.maximum;
    ASSERT_TRUE(comm.initHttpDownload());
    std::string body;
    EXPECT_FALSE(ReadAll(comm, &body));
    DownloadError e = ErrorOf(comm);
    EXPECT_EQ(e.kind, c.kind) << c.retryAfter;
    EXPECT_EQ(e.retryAfter, c.seconds) << c.retryAfter;
  }
}

// The probe asks for two bytes, which a file of 0 or 1 byte does not have, so the answer is true
// without a request.
TEST_F(HttpCommunicatorIntegration, ProbeTakesTinyFilesForRangeCapableWithoutAsking) {
  auto& s = Start(R"({"routes":[{"path":"/one","download":{"blob":{"size":1}}}]})");
  HttpCommunicator& comm = Open("/one");
  uint64_t size = 0;
  ASSERT_TRUE(comm.getRemoteFileSize(size));
  ASSERT_EQ(size, 1u);
  for (uint64_t n : {0, 1}) EXPECT_TRUE(comm.checkByteRangeAcceptanceByServer(n, false)) << n;
  EXPECT_EQ(s.Requests("http").size(), 1u);  // the size request only
}

// A server that ignores Range sends the file from its first byte, so a piece meant for a later
// offset would be filled with the wrong data. An answer of the wrong length is refused too, even
// where ranges seem to be supported.
TEST_F(HttpCommunicatorIntegration, ProbeAcceptsOnlyATwoByte206) {
  Start(R"({"routes":[
      {"path":"/ranges","download":{"blob":{"size":1000}}},
      {"path":"/noranges","download":{"blob":{"size":1000},"ignore_range":true}},
      {"path":"/length","download":{"blob":{"size":1000},"wrong_length":3}}]})");
  struct Case {
    const char* path;
    bool accepted;
  };
  for (const Case& c : {Case{"/ranges", true}, Case{"/noranges", false}, Case{"/length", false}}) {
    HttpCommunicator& comm = Open(c.path);
    EXPECT_EQ(comm.checkByteRangeAcceptanceByServer(1000, true), c.accepted) << c.path;
  }
}

TEST_F(HttpCommunicatorIntegration, RedirectsAreFollowedWithinTheRules) {
  auto& s = Start("{}");
  // The routes are set after the start because the Location of /down needs the http listener's
  // URL, which is known only once the services run.
  s.SetScenario(R"({"routes":[{"path":"/loop","status":302,"headers":[["Location","/loop"]]},
      {"path":"/hop","status":301,"headers":[["Location","/f"]]},
      {"path":"/down","status":302,"headers":[["Location",")" + s.Url("http") + R"(/f"]]},
      {"path":"/f","download":{"blob":{"size":100,"seed":4}}}]})");
  HttpCommunicator& hop = Open("/hop");
  ASSERT_TRUE(hop.initHttpDownload(0, 9));
  std::string body;
  ASSERT_TRUE(ReadAll(hop, &body));
  EXPECT_EQ(body, FakeServices::Blob(100, 4).substr(0, 10));
  EXPECT_EQ(Logged(s.Requests("http").back(), "Range"), "bytes=0-9");  // the range went along

  HttpCommunicator& loop = Open("/loop");
  ASSERT_TRUE(loop.initHttpDownload());
  // body still holds the bytes from the first part, as ReadAll only appends; from here on the
  // error is what counts.
  EXPECT_FALSE(ReadAll(loop, &body));
  EXPECT_EQ(ErrorOf(loop).kind, kErrRedirectLoop);
  EXPECT_EQ(ErrorOf(loop).message, "A loop was detected during redirection.");

  // From https down to http: refused, and the 302 itself is a fatal error.
  HttpCommunicator& down = Open("/down", {}, "https");
  ASSERT_TRUE(down.initHttpDownload());
  EXPECT_FALSE(ReadAll(down, &body));
  EXPECT_EQ(ErrorOf(down).kind, kErrHttpOther);
  EXPECT_EQ(ErrorOf(down).code, 302);
}

TEST_F(HttpCommunicatorIntegration, CredentialsStayWithTheirHostOnARedirect) {
  auto& s = Start("{}");
  // 127.0.0.1 and localhost are the same server under two host names.
  s.SetScenario(R"({"routes":[{"path":"/away","status":302,"headers":[["Location","http://localhost:)" +
                std::to_string(s.Port("http")) + R"(/f"]]},
      {"path":"/f","download":{"blob":{"size":10}}}]})");
  FETPrefStruct p;
  p.customHeaders = {{"Authorization", "Bearer t0k"}, {"Cookie", "mine=1"}, {"X-Keep", "1"}};
  HttpCommunicator& comm = Open("/away", p);
  ASSERT_TRUE(comm.initHttpDownload());
  std::string body;
  ASSERT_TRUE(ReadAll(comm, &body));
  auto log = s.Requests("http");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(Logged(log[0], "Authorization"), "Bearer t0k");
  EXPECT_EQ(Logged(log[0], "Cookie"), "mine=1");
  EXPECT_EQ(Logged(log[1], "Authorization"), "(none)");
  EXPECT_EQ(Logged(log[1], "Cookie"), "");  // the jar's, empty for this host
  EXPECT_EQ(Logged(log[1], "X-Keep"), "1");
}

TEST_F(HttpCommunicatorIntegration, UnreachableServersAndProxiesMapToTheirKinds) {
  Start("{}");
  // A port nothing listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address has port 0, so bind picks a free port and getsockname tells which. Once the
  // socket is closed, a connection to that port is refused at once.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  struct Case {
    const char* proxy;  // null: direct
    std::string url;
    int32_t kind;
    int32_t code;
  };
  // A name that does not resolve and a proxy that cannot be reached share one kind and differ in
  // their code. A refused direct connection carries the errno value itself. In the proxy row the
  // same closed port gives another kind, because it is the proxy and not the server that refused.
  const Case cases[] = {
      {nullptr, "http://" + closed + "/f", kErrConnection, ECONNREFUSED},
      {nullptr, "http://no-such-host.invalid/f", kErrServerUnreachable, 8},
      {"closed", "http://example.invalid/f", kErrServerUnreachable, -2094},
  };
  for (const Case& c : cases) {
    root_.Set("proxy", c.proxy ? "http://" + closed : "direct");
    // Built by hand instead of through Open, because these URLs belong to no listener. comm is
    // local to the loop body, so it is gone before the next round replaces the preferences and
    // session it points to.
    prefs_ = std::make_unique<DownloadPreferences>(Prefs(c.url));
    session_ = std::make_unique<HttpSession>();
    FETErrorInfo err;
    session_->init(prefs_.get(), err);
    HttpCommunicator comm(session_.get(), prefs_.get());
    comm.init(session_.get(), prefs_.get());
    uint64_t size = 0;
    EXPECT_FALSE(comm.getRemoteFileSize(size)) << c.url;
    EXPECT_EQ(ErrorOf(comm).kind, c.kind) << c.url;
    EXPECT_EQ(ErrorOf(comm).code, c.code) << c.url;
  }
}

// Two groups are told apart: a body that ends before its announced length is a connection failure,
// while an answer that breaks the HTTP format is unparsable. /chunk has a valid header but "zz" is
// no hexadecimal chunk size, and /cut ends in the middle of a header line.
TEST_F(HttpCommunicatorIntegration, FailuresOfTheConnectionMapByMeaning) {
  Start(R"({"routes":[{"path":"/drop","download":{"blob":{"size":100000},"drop_after":20000}},
      {"path":"/short","download":{"blob":{"size":100000},"short_body":20000}},
      {"path":"/garbage","raw":"not http at all\r\n\r\n"},
      {"path":"/chunk","raw":"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"path":"/status","raw":"HTTP/1.1 2x0 OK\r\n\r\n"},
      {"path":"/cut","raw":"HTTP/1.1 200 OK\r\nContent-Le"}]})");
  for (const char* path : {"/drop", "/short"}) {
    HttpCommunicator& c = Open(path);
    ASSERT_TRUE(c.initHttpDownload());
    std::string body;
    EXPECT_FALSE(ReadAll(c, &body)) << path;
    // What came is handed out first; a reset may take the last of it along.
    EXPECT_LE(body.size(), 20000u) << path;
    // The exact count is required only here, where every byte sent before the early end must still
    // reach the reader.
    if (std::string(path) == "/short") {
      EXPECT_EQ(body.size(), 20000u);
    }
    EXPECT_EQ(ErrorOf(c).kind, kErrConnection) << path;
  }
  for (const char* path : {"/garbage", "/chunk", "/status", "/cut"}) {
    HttpCommunicator& g = Open(path);
    ASSERT_TRUE(g.initHttpDownload());
    std::string body;
    EXPECT_FALSE(ReadAll(g, &body)) << path;
    EXPECT_TRUE(body.empty()) << path;
    EXPECT_EQ(ErrorOf(g).kind, kErrUnparsable) << path;
  }

  // No route for /f is needed, as the TLS handshake fails before a request is sent. The error kind
  // is the general one, so the log line is what shows that the certificate was the cause.
  HttpCommunicator& tls = Open("/f", {}, "https_untrusted");
  uint64_t size = 0;
  EXPECT_FALSE(tls.getRemoteFileSize(size));
  EXPECT_EQ(ErrorOf(tls).kind, kErrHttpOther);
  EXPECT_TRUE(log_.Has("50 CFReadStreamGetError returned kCFStreamErrorDomainSSL (3, 19)\n"));
}

// The first request carries no credentials and is answered with 407, so success takes 2 requests.
// With a wrong password two answers to the demand are tried, which makes 3, and then the proxy's
// refusal becomes the error. The proxy knows only "alice", so the first row passes only if the
// domain before the backslash is left out for Basic.
TEST_F(HttpCommunicatorIntegration, BasicProxyGetsTwoRoundsThenProxyAuthKind) {
  auto& s = Start(R"({"routes":[{"path":"/f","download":{"blob":{"size":100}}}],
      "proxy":{"auth":"basic","user":"alice","password":"right"}})");
  root_.Set("proxy", s.Url("proxy"));
  struct Case {
    const char* user;
    const char* password;
    bool ok;
    size_t requests;
  };
  for (const Case& c : {Case{"CORP\\alice", "right", true, 2}, Case{"alice", "wrong", false, 3}}) {
    // The log keeps growing over the cases, so each one counts only the entries added since this
    // point.
    size_t before = s.Requests("proxy").size();
    FETPrefStruct p;
    p.proxyUserName = c.user;
    p.proxyPassword = c.password;
    HttpCommunicator& comm = Open("/f", p);
    uint64_t size = 0;
    EXPECT_EQ(comm.getRemoteFileSize(size), c.ok) << c.password;
    EXPECT_EQ(s.Requests("proxy").size() - before, c.requests) << c.password;
    if (c.ok) {
      EXPECT_EQ(size, 100u);
    } else {
      EXPECT_EQ(ErrorOf(comm).kind, kErrProxyAuth);
    }
  }
  // The password must not turn up in any line the engine logged.
  for (const auto& l : log_.lines) EXPECT_EQ(l.find("right"), std::string::npos) << l;
}

// The proxy sees nothing but CONNECT, since the GET travels encrypted inside the tunnel. The
// counts match those of plain http: 2 requests with the right password and 3 with the wrong one.
// The refusal appears only while reading, so initHttpDownload returns true in both cases.
TEST_F(HttpCommunicatorIntegration, HttpsGoesThroughTheProxyTunnelWithItsRounds) {
  auto& s = Start(R"({"routes":[{"path":"/f","download":{"blob":{"size":300,"seed":8}}}],
      "proxy":{"auth":"basic","user":"alice","password":"right"}})");
  root_.Set("proxy", s.Url("proxy"));
  for (const char* password : {"right", "wrong"}) {
    size_t before = s.Requests("proxy").size();
    FETPrefStruct p;
    p.proxyUserName = "alice";
    p.proxyPassword = password;
    HttpCommunicator& comm = Open("/f", p, "https");
    ASSERT_TRUE(comm.initHttpDownload());
    std::string body;
    bool ok = ReadAll(comm, &body);
    auto log = s.Requests("proxy");
    for (size_t i = before; i < log.size(); ++i) EXPECT_EQ(log[i]["method"], "CONNECT");
    if (std::string(password) == "right") {
      EXPECT_TRUE(ok);
      EXPECT_EQ(body, FakeServices::Blob(300, 8));
      EXPECT_EQ(log.size() - before, 2u);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(ErrorOf(comm).kind, kErrProxyAuth);
      EXPECT_EQ(log.size() - before, 3u);
    }
  }
}

// NTLM takes several messages, and the third names the domain and the user. "CORP\bob" must arrive
// there split at the backslash, unlike with Basic.
TEST_F(HttpCommunicatorIntegration, NtlmProxySeesDomainAndUser) {
  auto& s = Start(R"({"routes":[{"path":"/f","download":{"blob":{"size":64,"seed":5}}}],
      "proxy":{"auth":"ntlm","user":"bob","domain":"CORP"}})");
  root_.Set("proxy", s.Url("proxy"));
  for (const char* listener : {"http", "https"}) {  // forwarded, and through a tunnel
    size_t before = s.Requests("proxy").size();
    FETPrefStruct p;
    p.proxyUserName = "CORP\\bob";
    p.proxyPassword = "pa55";
    HttpCommunicator& comm = Open("/f", p, listener);
    ASSERT_TRUE(comm.initHttpDownload()) << listener;
    std::string body;
    ASSERT_TRUE(ReadAll(comm, &body)) << listener;
    EXPECT_EQ(body, FakeServices::Blob(64, 5)) << listener;
    // Without this flag the test would pass even if no third message was sent, because the checks
    // in the loop would never run.
    bool sawType3 = false;
    auto log = s.Requests("proxy");
    for (size_t i = before; i < log.size(); ++i) {
      const auto& e = log[i];
      // Entries without auth data are passed over, as are the earlier messages; a missing message
      // number reads as 0.
      if (!e.contains("auth") || e["auth"].value("message", 0) != 3) continue;
      sawType3 = true;
      EXPECT_EQ(e["auth"]["domain"], "CORP");
      EXPECT_EQ(e["auth"]["user"], "bob");
    }
    EXPECT_TRUE(sawType3) << listener;
  }
  for (const auto& l : log_.lines) EXPECT_EQ(l.find("pa55"), std::string::npos) << l;
}

// No proxy is set, so this 407 comes from the server itself. Answering it would hand the proxy
// password to a stranger, so the demand ends as an error after a single request.
TEST_F(HttpCommunicatorIntegration, AServerAsking407GetsNoProxyCredentials) {
  auto& s = Start(R"({"routes":[{"path":"/f","download":{"blob":{"size":10},"status":407,
      "headers":[["Proxy-Authenticate","Basic realm=\"x\""]]}}]})");
  FETPrefStruct p;
  p.proxyUserName = "alice";
  p.proxyPassword = "secret";
  HttpCommunicator& comm = Open("/f", p);
  uint64_t size = 0;
  EXPECT_FALSE(comm.getRemoteFileSize(size));
  EXPECT_EQ(ErrorOf(comm).kind, kErrProxyAuth);
  auto log = s.Requests("http");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(Logged(log[0], "Proxy-Authorization"), "(none)");
}

// The server sends its headers and then nothing, so the reader can only be released by the stop
// from the other thread. The pause of 300 ms gives it time to reach that wait.
TEST_F(HttpCommunicatorIntegration, StopEndsAWaitingReader) {
  Start(R"({"routes":[{"path":"/stall","download":{"blob":{"size":1000},"stall_after_headers":true}}]})");
  HttpCommunicator& comm = Open("/stall");
  ASSERT_TRUE(comm.initHttpDownload());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    comm.stopDownload();
  });
  std::vector<char> storage(100);
  char* buf = storage.data();
  uint32_t n = 0;
  auto start = std::chrono::steady_clock::now();
  // Starts as kReadMore to enter the loop; reads that time out with no bytes return the same value
  // and keep it going.
  int32_t status = FETHTTPCommunicator::kReadMore;
  while (status == FETHTTPCommunicator::kReadMore) status = comm.downloadRemainingData(buf, n, 100);
  // Joined before the checks, since destroying a thread that is still joinable ends the process,
  // and the thread uses comm by reference.
  stopper.join();
  // A read cut short by a stop ends as kReadFailed, and well within 5 seconds instead of waiting
  // for a stalled server.
  EXPECT_EQ(status, FETHTTPCommunicator::kReadFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
