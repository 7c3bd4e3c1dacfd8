/*
 * The code map is checked by itself first; the other tests run whole downloads against local fake
 * services, inside a world that holds the application context, the workflow manager and a recorder
 * of page messages. A test serves its routes, may change the proxy or the service URL, runs a
 * download and compares the result, the files, the raised errors and the log lines. Raised errors
 * are not returned by the downloader, so they are read back from the workflow's UI record. The
 * last test puts the real list entries into the workflow and drives its step through success and
 * failure.
 */
#include "core/asset_downloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "core/workflow_test_support.h"
#include "core/base/vek_interface.h"
#include "package/pdm_logger.h"
#include "testing/fake_services.h"
#include "testing/package_builder.h"
#include "testing/temp_root.h"

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// WorkflowError and outside the unnamed one. A mismatch then prints as {213, not recoverable}
// instead of raw bytes.
void PrintTo(const WorkflowError& e, std::ostream* out) {
  *out << "{" << e.code << (e.recoverable ? ", recoverable}" : ", not recoverable}");
}

namespace {

using testing_support::FakeServices;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr char kModule[] = "AssetDownloader";
constexpr char kServicePath[] = "/zentu-dsv-external/core/v1/applications";
constexpr char kQuery[] = "name=Pexora&name=PXNEV&osVersion=10.9.5&platform=osx10";

// The manager's codes stand as plain numbers, so renumbering one of its constants fails here. Each
// is tried with both retryable values, because the flag must pass through whatever the code.
TEST(AssetDownloaderErrorMap, EveryPackageManagerCodeGivesItsWorkflowError) {
  struct Case {
    int32_t pdmCode;
    int32_t workflowCode;
  } cases[] = {
      {0, 0},
      {-3, VEK_STATUS_DOWNLOAD_DATA_VALIDATION_ERROR},
      {-4, VEK_STATUS_DOWNLOAD_HTTP_INVALID_URL},
      {-8, VEK_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED},
      {-10, VEK_STATUS_DOWNLOAD_INVALID_CONFIGURATION},
      {-15, VEK_STATUS_DOWNLOAD_HTTP_BYTE_RANGE_NOT_SUPPORTED},
      {-20, VEK_STATUS_DOWNLOAD_WRITE_PERMISSION},
      {-30, VEK_STATUS_DOWNLOAD_OUTPUT_DISK_FULL},
      {-45, VEK_STATUS_DOWNLOAD_SERVER_UNRESPONSIVE},
      {-50, VEK_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE},
      {-60, VEK_STATUS_DOWNLOAD_DOWNLOAD_INVALID_FILE_ERROR},
      {-190, VEK_STATUS_DOWNLOAD_FILE_HANDLING_ERROR},
      {-220, VEK_STATUS_DOWNLOAD_SIGN_CHECK_ERROR},
      {-230, VEK_STATUS_FILE_EXTRACTION_ERROR},
      // Codes of the package manager and engine outside the table.
      {-100, VEK_STATUS_DOWNLOAD_ERROR},
      {-210, VEK_STATUS_DOWNLOAD_ERROR},
      {-7, VEK_STATUS_DOWNLOAD_ERROR},
      {-1, VEK_STATUS_DOWNLOAD_ERROR},
      {1, VEK_STATUS_DOWNLOAD_ERROR},
      {214, VEK_STATUS_DOWNLOAD_ERROR},
  };
  for (const Case& c : cases) {
    for (bool retryable : {false, true}) {
      EXPECT_EQ(workflowErrorForPdmError(PdmErrorInfo(c.pdmCode, retryable, "")),
                (WorkflowError{c.workflowCode, retryable}))
          << c.pdmCode << (retryable ? " retryable" : "");
    }
  }
  // The table above uses the same workflow names as the code under test and would not notice a
  // changed value, so two of them are pinned as numbers.
  EXPECT_EQ(VEK_STATUS_DOWNLOAD_ERROR, 201);
  EXPECT_EQ(VEK_STATUS_FILE_EXTRACTION_ERROR, 46);
}

class AssetDownloaderIntegration : public ::testing::Test {
 protected:
  // Points the service URL at the fake and puts a default list on disk, but sets no route: a test
  // calls Serve before it expects a download to succeed.
  AssetDownloaderIntegration() {
    world_.setRole(true, true);
    context().config.setProperty("packageServiceUrl", fake_.Url() + kServicePath);
    WriteFile(srv_ + "/applications.xml", kList);
  }
  // The manager's logger is a singleton and outlives the fixture. It is detached here, while the
  // world with the recording logger still exists, as members are destroyed only after this body.
  ~AssetDownloaderIntegration() override { PDMLogger::getInstance().setLogger(nullptr, ""); }

  ApplicationContext& context() { return *world_.app(); }
  // Takes one or more route objects already joined by commas. An empty proxy leaves the proxy key
  // out altogether rather than sending an empty value.
  void Serve(const std::string& routes, const std::string& proxy = "") {
    fake_.SetScenario(R"({"routes":[)" + routes + "]" + (proxy.empty() ? "" : R"(,"proxy":)" + proxy) + "}");
  }
  // The extra text is pasted into the download object right after the file name, so it has to
  // begin with a comma, as in ,"status":404.
  std::string ListRoute(const std::string& extra = "") const {
    return R"({"path":")" + std::string(kServicePath) + R"(","download":{"file":")" + srv_ +
           "/applications.xml\"" + extra + "}}";
  }
  // A package of two files served below /nev/.
  testing_support::PackageBuilder Package() {
    testing_support::PackageBuilder p(srv_ + "/nev");
    // The blob's size and second argument are repeated where the extracted file is compared, so
    // they must change together.
    p.File("lib/ZentuVEK.dylib", FakeServices::Blob(200 * 1024, 7)).File("lib/version.txt", "3.2.0.5");
    EXPECT_TRUE(p.Build());
    return p;
  }
  static constexpr char kProxy[] = R"({"auth":"basic","user":"alice","password":"s3cret"})";

  // The workflow errors raised since the last call: the record's code and
  // flag at each alert the page was sent (a recoverable 212 prompts for
  // proxy credentials instead).
  std::vector<WorkflowError> Raised() {
    std::vector<WorkflowError> out;
    for (const core_test::ViewMessage& m : world_.mediator.messages()) {
      if (m.message != "showErrorAlert" && m.message != "showProxyAlert") continue;
      // The record is read now and not when the alert was sent. Two alerts before one call would
      // therefore give two entries with the same, latest error.
      WorkflowUIState record = world_.workflow->uiStateSnapshot();
      EXPECT_EQ(record.uiAction, UIAction_AlertPending);
      EXPECT_EQ(m.message == "showProxyAlert", record.errorCode == 212 && record.recoverable);
      out.push_back({record.errorCode, record.recoverable != 0});
    }
    // Emptying the recorder lets a loop over cases see just the alerts of the current case. It
    // also discards other page messages, so check those before calling this.
    world_.mediator.clear();
    return out;
  }
  // This part's own lines, not the package manager's, which share the logger
  // and its columns.
  std::vector<std::string> Lines(int level) const {
    std::vector<std::string> out;
    for (const auto& l : log_.lines) {
      if (l.level == level && l.moduleColumn == kModule && l.context == "Bootstrapper") out.push_back(l.message);
    }
    return out;
  }

  // The downloader does not parse the list, so a short one will do; it is compared byte for byte
  // after the download.
  static constexpr char kList[] = "<applications><application><name>PXNEV</name></application></applications>";
  // The members below depend on this order: root_ and log_ refer into world_, and fake_ and srv_
  // take their folders from root_. The OS version set here is the one kQuery expects, so the two
  // must change together.
  core_test::WorkflowWorld world_{{{"os_version", "10.9.5"},
                                   {"proxy", "direct"},
                                   {"package.step_ms", "10"},
                                   {"download.file_retry_ms", "1"},
                                   {"download.size_probe_retry_ms", "1"},
                                   {"download.close_terminate_checks", "5"}}};
  testing_support::TempRoot& root_ = world_.root;
  testing_support::RecordingLogger& log_ = *world_.context.log;
  FakeServices fake_{root_.dir() + "/fake"};
  std::string srv_ = root_.dir() + "/srv";
};

TEST_F(AssetDownloaderIntegration, PackageServiceIsAskedForBothApplicationsOnThisOsVersion) {
  EXPECT_EQ(AssetDownloader::buildPackageServiceUrl(), fake_.Url() + kServicePath + "?" + kQuery);
  // The full URL is expected in the log, so redaction must leave these query pairs as they are.
  EXPECT_TRUE(log_.Has(tesk::kLogInfo, "The resolved URL for package service is " + fake_.Url() +
                                                kServicePath + "?" + kQuery));
  Serve(ListRoute());
  std::string path;
  ASSERT_TRUE(AssetDownloader().downloadApplicationsXml(path));
  size_t asked = 0;
  for (const auto& r : fake_.Requests("http")) {
    EXPECT_EQ(r["path"], kServicePath);
    EXPECT_EQ(r["query"], kQuery);
    ++asked;
  }
  // Without a single request the loop above would check nothing and still pass.
  EXPECT_GT(asked, 0u);
}

TEST_F(AssetDownloaderIntegration, ApplicationsListLandsInTheExtractionFolder) {
  Serve(ListRoute());
  const std::string folder = ApplicationContext::getTempExtractionDir();
  ASSERT_FALSE(folder.empty());
  std::string path;
  testing::internal::CaptureStdout();
  bool ok = AssetDownloader().downloadApplicationsXml(path);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  // This relies on the context returning the same folder on repeated calls.
  EXPECT_EQ(path, folder + "/applications.xml");
  EXPECT_EQ(ReadFile(path), kList);
  EXPECT_TRUE(Raised().empty());
  // Every progress report is one whole line.
  EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)Progress of PDM is 100\n"))) << out;
  // The whole output must match, so any other text, or two reports run together on one line, fails
  // the test. The optional minus sign admits a negative progress value.
  EXPECT_TRUE(std::regex_match(out, std::regex("(Progress of PDM is -?[0-9]+\n)+"))) << out;
}

// A 404 must come out as {213, false} and a proxy that asks for credentials as {212, true}. The
// same proxy with the context's credentials filled in must let the download through, which shows
// that they reach the engine.
TEST_F(AssetDownloaderIntegration, ApplicationsListFailuresRaiseTheirMappedError) {
  struct Case {
    const char* what;
    std::string route, proxy, serviceUrl;
    bool withCredentials;
    WorkflowError raised;  // code 0: none, the download succeeds
  } cases[] = {
      {"not found", ListRoute(R"(,"status":404)"), "", "", false, {213, false}},
      {"proxy demanding credentials", ListRoute(), kProxy, "", false, {212, true}},
      {"proxy with the context's credentials", ListRoute(), kProxy, "", true, {0, false}},
      {"host that does not resolve", ListRoute(), "", "http://packages.kiv-test.invalid/apps", false, {206, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case sets its routes, proxy, credentials and service URL again, since all run on one
    // fixture. Otherwise the third case's credentials would still be there in the fourth.
    Serve(c.route, c.proxy);
    root_.Set("proxy", c.proxy.empty() ? "direct" : fake_.Url("proxy"));
    context().setProxyCredentials(c.withCredentials ? "alice" : "", c.withCredentials ? "s3cret" : "");
    context().config.setProperty("packageServiceUrl",
                                     c.serviceUrl.empty() ? fake_.Url() + kServicePath : c.serviceUrl);
    std::string path;
    EXPECT_EQ(AssetDownloader().downloadApplicationsXml(path), c.raised.code == 0);
    EXPECT_EQ(Raised(), c.raised.code == 0 ? std::vector<WorkflowError>{} : std::vector<WorkflowError>{c.raised});
    // The path is filled in on failure as well, so this holds for every case.
    EXPECT_EQ(path, ApplicationContext::getTempExtractionDir() + "/applications.xml");
  }
  // The log is not cleared between cases, so this covers the lines of all of them, including the
  // one where the password was in use.
  for (const std::string& m : log_.Messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST_F(AssetDownloaderIntegration, ALeftoverListIsDeletedBeforeTheDownload) {
  // With a 404 nothing writes the file anew, so if it is gone afterwards, the deletion before the
  // download removed it.
  Serve(ListRoute(R"(,"status":404)"));
  const std::string leftover = ApplicationContext::getTempExtractionDir() + "/applications.xml";
  WriteFile(leftover, "<applications>from an earlier run</applications>");
  std::string path;
  EXPECT_FALSE(AssetDownloader().downloadApplicationsXml(path));
  EXPECT_EQ(path, leftover);
  EXPECT_NE(access(leftover.c_str(), F_OK), 0);
}

// The package manager writes on the context's logger through the forwarding
// logger, so its lines take the log lock as the log function's do.
TEST_F(AssetDownloaderIntegration, ThePackageManagersLinesAreWrittenUnderTheLogLock) {
  testing_support::PackageBuilder package = Package();
  Serve(ListRoute() + "," + package.Route("/nev/"));
  const std::function<bool()> downloads[] = {
      [] {
        std::string path;
        return AssetDownloader().downloadApplicationsXml(path);
      },
      [&] { return AssetDownloader().downloadInstallManagerLibrary(fake_.Url() + "/nev/manifest.xml", root_.Path("/tmp/nev-out")); },
  };
  for (const auto& download : downloads) {
    // Each download gets a logger of its own, swapped in for the inner block only; the counts are
    // read after that block has ended.
    core_test::LockNotingLogger noting;
    {
      core_test::ScopedContextLogger swapped(context(), &noting);
      EXPECT_TRUE(download());
    }
    size_t managerLines = 0;
    // Lines with an empty context column are taken as the manager's, while the downloader's own
    // carry "Bootstrapper". At least one is required, or the lock check would say nothing about
    // the manager.
    for (const auto& line : noting.lines) managerLines += line.context.empty();
    EXPECT_GT(managerLines, 0u);
    EXPECT_EQ(noting.linesWithoutTheLock(), 0u) << "of " << noting.lines.size();
  }
}

// The empty folder makes init fail, so run leaves by its early branch: one fixed error, one log
// line, no polling and no request to the fake.
TEST_F(AssetDownloaderIntegration, NoExtractionFolderFailsAtOnceWithErrorOne) {
  // The temporary folder is a file: no extraction folder can be made.
  testing_support::RemoveTree(root_.Path("/tmp"));
  WriteFile(root_.Path("/tmp"), "");
  Serve(ListRoute());
  // Not empty at the start, so the check below proves that the call itself cleared it.
  std::string path = "unchanged";
  EXPECT_FALSE(AssetDownloader().downloadApplicationsXml(path));
  EXPECT_EQ(path, "");
  EXPECT_EQ(Raised(), (std::vector<WorkflowError>{{VEK_STATUS_ERROR, false}}));
  EXPECT_EQ(Lines(tesk::kLogError), std::vector<std::string>{"Failed to initialize applications xml asset downloader"});
  EXPECT_TRUE(fake_.Requests("http").empty());
}

TEST_F(AssetDownloaderIntegration, InstallManagerPackageIsExtractedOrFailsWithItsMappedError) {
  const std::string out = root_.Path("/tmp/nev-out");
  // A case may damage the package after it is built; a null function leaves it whole. With
  // validation data of the wrong size the manager stops with -3, which the map turns into workflow
  // error 214, while the log line keeps the manager's own -3.
  struct Case {
    const char* what;
    std::function<void(testing_support::PackageBuilder&)> spoil;
    std::string proxy;
    std::string manifestUrl;  // empty: the fake's
    WorkflowError raised;
    int level;
    std::string line;
  } cases[] = {
      {"whole package", nullptr, "", "", {0, false}, tesk::kLogInfo,
       "PDM completed with error in downloading VEK with error 0"},
      {"validation data of another size",
       [](testing_support::PackageBuilder& p) { ASSERT_TRUE(p.WriteValidationFor(std::string(1000, 'x'))); }, "", "",
       {214, false}, tesk::kLogError, "PDM stopped with fatal error in downloading VEK with error -3"},
      {"asset that is no archive",
       [](testing_support::PackageBuilder& p) { ASSERT_TRUE(p.ReplaceAsset(FakeServices::Blob(100 * 1024, 9))); }, "",
       "", {46, false}, tesk::kLogError, "PDM stopped with fatal error in downloading VEK with error -230"},
      {"proxy demanding credentials", nullptr, kProxy, "", {212, true}, tesk::kLogError,
       "PDM paused with error in downloading VEK with error -8"},
      {"host that does not resolve", nullptr, "", "http://cdn.kiv-test.invalid/nev/manifest.xml", {206, true},
       tesk::kLogError, "PDM paused with error in downloading VEK with error -50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log and the output folder are emptied for each case, so that files extracted by the
    // first case cannot hide a later failure.
    log_.lines.clear();
    testing_support::RemoveTree(out);
    // Built again each time because earlier cases damage files in the same folder. The damage has
    // to follow the build, which would otherwise replace it with good files.
    testing_support::PackageBuilder package = Package();
    if (c.spoil) c.spoil(package);
    Serve(package.Route("/nev/"), c.proxy);
    root_.Set("proxy", c.proxy.empty() ? "direct" : fake_.Url("proxy"));
    const std::string manifestUrl = c.manifestUrl.empty() ? fake_.Url() + "/nev/manifest.xml" : c.manifestUrl;
    EXPECT_EQ(AssetDownloader().downloadInstallManagerLibrary(manifestUrl, out), c.raised.code == 0);
    EXPECT_EQ(Raised(), c.raised.code == 0 ? std::vector<WorkflowError>{} : std::vector<WorkflowError>{c.raised});
    // Exactly one line is expected at this level, so the poll loop must report the stopping state
    // once and then leave.
    EXPECT_EQ(Lines(c.level), std::vector<std::string>{c.line});
    if (c.raised.code == 0) {
      EXPECT_EQ(ReadFile(out + "/lib/version.txt"), "3.2.0.5");
      // Compared inside EXPECT_TRUE, since EXPECT_EQ would print 200 KB of binary data on a
      // mismatch.
      EXPECT_TRUE(ReadFile(out + "/lib/ZentuVEK.dylib") == FakeServices::Blob(200 * 1024, 7));
    }
  }
}

}  // namespace

namespace {

TEST_F(AssetDownloaderIntegration, TheWorkflowsListStepDownloadsAndParsesThroughTheCore) {
  // The workflow's own entries, in place of the recorders.
  WorkflowManager defaults;
  world_.workflow->operations().downloadApplicationsXml = defaults.operations().downloadApplicationsXml;
  world_.workflow->operations().parseApplicationsXml = defaults.operations().parseApplicationsXml;
  WriteFile(srv_ + "/applications.xml",
            "<applications><application><name>PXNEV</name><packageSets><packageSet><packages><package>"
            "<version>3.2.0.5</version><manifestUrl>https://cdn.example/m.xml</manifestUrl><assetSize>0x10</assetSize>"
            "</package></packages></packageSet></packageSets></application><application><name>Pexora</name>"
            "<version>5.1.0.7</version></application></applications>");
  Serve(ListRoute());
  // The state selects the step to run, so it is set first; a successful step then moves it on by
  // itself.
  world_.workflow->setState(WFState_DownloadApplicationsXml);
  world_.workflow->runWorkflowStep();
  EXPECT_EQ(world_.workflow->uiStateSnapshot().state, WFState_LoadInstallManager);
  WorkflowManagerProbe probe(*world_.workflow);
  EXPECT_EQ(probe.applicationsXmlPath(), ApplicationContext::getTempExtractionDir() + "/applications.xml");
  EXPECT_EQ(probe.applicationInfo().nevManifestUrl, "https://cdn.example/m.xml");
  EXPECT_EQ(probe.applicationInfo().hubVersion, "5.1.0.7");
  // The list's asset size 0x10 is read as hexadecimal, 1 * 16 + 0 = 16, and goes to the page as
  // decimal text.
  EXPECT_EQ(world_.mediator.dataOf("updateZPXInstallWeightage"), std::vector<std::string>{R"({"zpxSize":"16"})"});
  // Has to come after the check of the page's size message, because Raised clears the recorder.
  EXPECT_TRUE(Raised().empty());

  // A list the service does not have: the state stays, its error pending.
  Serve(ListRoute(R"(,"status":404)"));
  // The first half moved the state on, so it is set back to run the same step again.
  world_.workflow->setState(WFState_DownloadApplicationsXml);
  world_.workflow->runWorkflowStep();
  EXPECT_EQ(world_.workflow->uiStateSnapshot().state, WFState_DownloadApplicationsXml);
  // The same outcome as the direct 404 case above, where the code is written as 213.
  EXPECT_EQ(Raised(), (std::vector<WorkflowError>{{VEK_STATUS_DOWNLOAD_HTTP_INVALID_URL, false}}));
}

}  // namespace
