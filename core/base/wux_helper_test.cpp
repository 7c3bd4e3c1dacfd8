/*
 * Runs WUXHelper end to end against fake HTTP and proxy services whose content lies under a
 * temporary root. Tests that fetch describe their routes as a JSON scenario, download through the
 * helper, then check the body and result along with traces such as error codes and log lines. The
 * fixture records the engine's messages, which show where a download was written even though its
 * folder is gone by then. Comparing the temporary folder's entries before and after proves the
 * cleanup.
 */
#include "core/base/wux_helper.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "core/base/context_test_support.h"
#include "download/engine_logger.h"
#include "testing/fake_services.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"

namespace {

using testing_support::FakeServices;

class WUXHelperIntegration : public ::testing::Test {
 protected:
  WUXHelperIntegration() { EngineLogger::replaceForTesting(&engine_); }
  // Runs before the members are destroyed, so the engine stops using engine_ while it still
  // exists.
  ~WUXHelperIntegration() override { EngineLogger::replaceForTesting(nullptr); }

  // Both arguments are raw JSON: routes holds comma-separated route objects, and an empty proxy
  // leaves the key out. A route for /a with an empty download object gives
  // {"routes":[{"path":"/a","download":{}}]}.
  void Serve(const std::string& routes, const std::string& proxy = "") {
    fake_.SetScenario(R"({"routes":[)" + routes + "]" + (proxy.empty() ? "" : R"(,"proxy":)" + proxy) + "}");
  }
  static std::string Route(const std::string& path, const std::string& download) {
    return R"({"path":")" + path + R"(","download":)" + download + "}";
  }
  FETInputStruct Request(const std::string& path) const {
    FETInputStruct in;
    in.serverfullpath = fake_.Url() + path;
    in.preferences.customHeaders["X-Api-Key"] = "kiv-test";
    return in;
  }
  // What lies in the temporary folder.
  std::set<std::string> TempEntries() const {
    // The dot entries are kept; they appear in both snapshots and so don't disturb a comparison. A
    // folder that cannot be opened gives an empty set.
    std::set<std::string> out;
    if (DIR* d = opendir(root_.Path("/tmp").c_str())) {
      while (dirent* e = readdir(d)) out.insert(e->d_name);
      closedir(d);
    }
    return out;
  }
  // The engine's "Going to download the file at <folder>/<name>" targets.
  std::vector<std::string> Targets() const {
    const std::string prefix = "Going to download the file at ";
    std::vector<std::string> out;
    for (const std::string& m : engine_.Messages()) {
      if (m.rfind(prefix, 0) == 0) out.push_back(m.substr(prefix.size()));
    }
    return out;
  }

  // Declared before fake_ and srv_, whose initialisers call root_.dir(); it is also destroyed
  // after them.
  testing_support::TempRoot root_{{"proxy", "direct"},
                                  {"download.file_retry_ms", "1"},
                                  {"download.size_probe_retry_ms", "1"},
                                  {"download.close_terminate_checks", "5"}};
  FakeServices fake_{root_.dir() + "/fake"};
  core_test::ContextWithLog log_;
  testing_support::RecordingLogger engine_;
  std::string srv_ = root_.dir() + "/srv";
};

TEST_F(WUXHelperIntegration, DownloadBeforeInitWritesNothing) {
  const std::set<std::string> before = TempEntries();
  WUXHelper helper;
  std::string body = "untouched";
  // The literal pins the value of FET_NOT_INITIALIZED. download checks for it before making a
  // folder, hence the unchanged snapshot.
  EXPECT_EQ(helper.download(body), -4);
  EXPECT_EQ(body, "untouched");
  EXPECT_EQ(TempEntries(), before);
  EXPECT_TRUE(Targets().empty());
}

TEST_F(WUXHelperIntegration, FetchHandsBackTheBodyAndLeavesNothingBehind) {
  // 22 bytes of JSON and 307200 of filler make 307222 bytes, so a truncated body would be noticed.
  const std::string data = "{\"features\":[\"a\",\"b\"]}" + std::string(300 * 1024, 'x');
  testing_support::WriteFile(srv_ + "/features.json", data);
  Serve(Route("/v3/features", R"({"file":")" + srv_ + "/features.json\"}"));
  const std::set<std::string> before = TempEntries();
  WUXHelper helper;
  {
    FETInputStruct request = Request("/v3/features");
    ASSERT_EQ(helper.init(request), 0);
  }  // the caller's record may go
  std::string body;
  ASSERT_EQ(helper.download(body), 0);
  EXPECT_TRUE(body == data);
  // Starting from 1 proves that getErrorCodes really writes the zeros.
  int type = 1, extended = 1;
  helper.getErrorCodes(&type, &extended);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(extended, 0);
  EXPECT_EQ(TempEntries(), before);
  auto requests = fake_.Requests("http");
  ASSERT_FALSE(requests.empty());
  // One download may take several requests, a size probe for example, and the caller's header has
  // to be on each of them.
  for (const auto& r : requests) {
    bool sent = false;
    for (const auto& h : r["headers"]) sent = sent || (h[0] == "X-Api-Key" && h[1] == "kiv-test");
    EXPECT_TRUE(sent) << r.dump();
  }
  // The engine wrote into a private folder of the temporary folder.
  ASSERT_EQ(Targets().size(), 1u);
  EXPECT_EQ(Targets()[0].rfind(root_.Path("/tmp/"), 0), 0u) << Targets()[0];
}

// Covers the different ways download can fail. With singleStream set the start succeeds and the
// polling loop meets the failure, giving -999; without it the start itself fails and its
// FET_FAILED is passed on. In the last case run succeeds but the file cannot be read as text, so
// the result is -999 while the error type stays ERROR_NONE.
TEST_F(WUXHelperIntegration, FailedFetchesGiveTheEnginesErrorAndLeaveNothingBehind) {
  testing_support::WriteFile(srv_ + "/r.json", std::string(200 * 1024, 'r'));
  const std::string file = R"("file":")" + srv_ + R"(/r.json")";
  constexpr char kProxy[] = R"({"auth":"basic","user":"alice","password":"s3cret"})";
  struct Case {
    const char* what;
    std::string download, proxy;
    bool singleStream;  // no size probe: the answer comes while the download runs
    int result, errorType;
  } cases[] = {
      {"not found", "{" + file + R"(,"status":404})", "", true, WUXHelper::kDownloadFailed, ERROR_HTTP_INVALID_URL},
      {"proxy demanding credentials", "{" + file + "}", kProxy, true, WUXHelper::kDownloadFailed,
       ERROR_PROXY_AUTHENTICATION_REQUIRED},
      // Refused by the size probe, the start fails with the engine's code.
      {"not found at the probe", "{" + file + R"(,"status":404})", "", false, FET_FAILED, ERROR_HTTP_INVALID_URL},
      {"proxy at the probe", "{" + file + "}", kProxy, false, FET_FAILED, ERROR_PROXY_AUTHENTICATION_REQUIRED},
      {"body that is no text", R"({"blob":{"size":1000,"seed":1}})", "", true, WUXHelper::kDownloadFailed,
       ERROR_NONE},
  };
  const std::set<std::string> before = TempEntries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(Route("/r", c.download), c.proxy);
    // Set for every case, so that the proxy of one case doesn't carry over into the next.
    root_.Set("proxy", c.proxy.empty() ? "direct" : fake_.Url("proxy"));
    WUXHelper helper;
    FETInputStruct request = Request("/r");
    request.preferences.isSingleStreamFileDownload = c.singleStream;
    ASSERT_EQ(helper.init(request), 0);
    std::string body = "untouched";
    EXPECT_EQ(helper.download(body), c.result);
    EXPECT_EQ(body, "untouched");
    int type = 0, extended = 0;
    helper.getErrorCodes(&type, &extended);
    EXPECT_EQ(type, c.errorType);
    EXPECT_EQ(TempEntries(), before);
    // This line is logged only when the start fails, which tells the probe cases from those
    // failing during polling.
    EXPECT_EQ(log_.log->Has(tesk::kLogError, "Failed to start the download operation. Error code - -1"),
              c.result == FET_FAILED);
    // Emptied so that a line logged by one case cannot satisfy the check of a later one.
    log_.log->lines.clear();
  }
  // The proxy's password must not show up in any engine message, whichever case produced it.
  for (const std::string& m : engine_.Messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST_F(WUXHelperIntegration, TwoCyclesOfOneInstanceUseTwoFiles) {
  testing_support::WriteFile(srv_ + "/a.xml", "<a/>");
  testing_support::WriteFile(srv_ + "/b.xml", "<b/>");
  Serve(Route("/a", R"({"file":")" + srv_ + R"(/a.xml"})") + "," + Route("/b", R"({"file":")" + srv_ + R"(/b.xml"})"));
  const std::set<std::string> before = TempEntries();
  WUXHelper helper;
  std::string first, second;
  ASSERT_EQ(helper.init(Request("/a")), 0);
  ASSERT_EQ(helper.download(first), 0);
  // The second init closes the first downloader and replaces the whole request, including the
  // target that the first download filled in.
  ASSERT_EQ(helper.init(Request("/b")), 0);
  ASSERT_EQ(helper.download(second), 0);
  EXPECT_EQ(first, "<a/>");
  EXPECT_EQ(second, "<b/>");
  std::vector<std::string> targets = Targets();
  ASSERT_EQ(targets.size(), 2u);
  // Equal targets would mean that the second download reused the first one's folder and file name.
  EXPECT_NE(targets[0], targets[1]);
  EXPECT_EQ(TempEntries(), before);
}

TEST_F(WUXHelperIntegration, InstancesOnSeveralThreadsShareOneEngineReference) {
  testing_support::WriteFile(srv_ + "/c.json", "{\"c\":1}");
  Serve(Route("/c", R"({"file":")" + srv_ + R"(/c.json"})"));
  const std::set<std::string> before = TempEntries();
  // Released at once, so that several find no reference yet.
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // -100 is neither success nor a result the helper itself defines, so an unwritten slot stands
  // out.
  std::vector<int> results(kThreads, -100);
  std::vector<std::string> bodies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it. The vectors are shared by
    // reference without a lock, as each thread writes only its own element and they are read after
    // the joins.
    threads.emplace_back([&, i] {
      WUXHelper helper;
      start.arrive_and_wait();
      results[i] = helper.init(Request("/c"));
      // Skipped after a failed init, so that init's code is reported and not replaced by -4.
      if (results[i] == 0) results[i] = helper.download(bodies[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], 0) << i;
    EXPECT_EQ(bodies[i], "{\"c\":1}") << i;
  }
  EXPECT_EQ(TempEntries(), before);
  // The engine logs each reference it makes; a later test in this process
  // finds the one made earlier and makes none.
  size_t made = 0;
  // Each comparison adds 0 or 1, which counts the messages equal to the banner.
  for (const std::string& m : engine_.Messages()) made += m == "*******************start of Download****************";
  EXPECT_LE(made, 1u);
}

}  // namespace
