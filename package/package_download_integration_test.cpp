// Whole package operations through the C interface against the fake server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <mutex>
#include <string>
#include <vector>

#include "package/file_downloader.h"
#include "package/pdm_interface.h"
#include "package/pdm_logger.h"
#include "package/validator.h"
#include "platform/child_process.h"
#include "testing/code_sign_chain.h"
#include "testing/fake_services.h"
#include "testing/package_builder.h"
#include "testing/recording_logger.h"
#include "testing/temp_root.h"

namespace {

using testing_support::FakeServices;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Segment size of the validation data, far below the downloader's default of 2 MiB to suit test
// content of about 300 KiB.
constexpr uint32_t kSegment = 64 * 1024;

// Progress values and the lines logged, from the manager's and the engine's threads.
class Client : public zentu::PackageDownloadManager::IPdmIntercept, public testing_support::RecordingLogger {
 public:
  // The type of data depends on the event, so the cast to PdmStatus comes only after the event is
  // known to be progress.
  int intercept(int* event, void* data, int) override {
    std::lock_guard<std::mutex> hold(mutex);
    if (*event == PdmEvent_Progress) progress.push_back(static_cast<PdmStatus*>(data)->progress);
    return 0;
  }
  void LogV(int32_t level, const char* module, const char* context, const char* format, va_list args) override {
    std::lock_guard<std::mutex> hold(mutex);
    RecordingLogger::LogV(level, module, context, format, args);
  }
  // Takes the lock itself, and std::mutex is not recursive, so a caller must not already hold it.
  bool Logged(const std::string& message) {
    std::lock_guard<std::mutex> hold(mutex);
    for (const auto& l : lines) {
      if (l.message == message) return true;
    }
    return false;
  }
  // Guards progress and the inherited lines. Tests that read either directly take it too, since
  // the manager's threads may still be running after an operation has ended.
  std::mutex mutex;
  std::vector<int> progress;
};

class PackageDownloadIntegration : public testing::Test {
 protected:
  PackageDownloadIntegration() {
    PDMLogger::getInstance().setLogger(&client, "Bootstrapper");
    mkdir(srv.c_str(), 0755);
  }
  // The manager goes first because its threads call into client; only then is the logger detached,
  // and the members are destroyed last. The handle is still set here when a test leaves it to the
  // fixture or a failed assertion ends it early.
  ~PackageDownloadIntegration() override {
    if (handle) destroyPackageDownloadManager(&handle);
    PDMLogger::getInstance().setLogger(nullptr, "");
  }

  // A ZIP asset with its validation data and manifest in the served folder;
  // the routes serve them below /pkg.
  // The package folder is served as it stands; `validationRoute` and the
  // asset's `assetExtra` fields replace what the folder gives for those.
  std::string MakePackage(const std::string& validationRoute = "", const std::string& kind = "ZIP",
                          const std::string& assetExtra = "") {
    // The asset keeps its name for either kind, so the routes stay the same.
    testing_support::PackageBuilder package(
        srv, kind == "DMG" ? testing_support::PackageBuilder::Kind::kDiskImage
                           : testing_support::PackageBuilder::Kind::kZip);
    package.SegmentSize(kSegment)
        .File("app/lib.bin", FakeServices::Blob(300 * 1024, 3))
        .File("app/readme.txt", "hello");
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a string.
    EXPECT_TRUE(package.Build());
    // Kept for type 2 operations, which receive the manifest text itself instead of downloading
    // it.
    manifest = package.manifest();
    std::string routes;
    // Replacement routes go ahead of the package's own routes for the same path. Each ends in a
    // comma because the package's routes follow in the same JSON list.
    if (!validationRoute.empty()) routes += validationRoute + ",";
    if (!assetExtra.empty()) routes += Route("/pkg/app.zip", package.assetPath(), assetExtra) + ",";
    return routes + package.Route("/pkg/");
  }
  // The extra text is pasted in as raw JSON and must begin with a comma, as the status 404 field
  // further down does. Paths are not escaped, so they must not contain quotes or backslashes.
  static std::string Route(const std::string& path, const std::string& file, const std::string& extra = "") {
    return R"({"path":")" + path + R"(","download":{"file":")" + file + "\"" + extra + "}}";
  }
  void Serve(const std::string& routes) { fake.SetScenario(R"({"routes":[)" + routes + "]}"); }

  PdmInitData Init(int type, const std::string& url, const std::string& location) {
    PdmInitData d;
    d.operationType = type;
    d.initiatorUrl = url;
    d.operationLocation = location;
    // Signature checks are off unless a test turns them on, so the unsigned packages built here
    // can pass.
    d.verifySignature = 0;
    d.intercept = &client;
    d.enginePreferences.threadCount = 2;
    return d;
  }
  // Starts the operation and waits for it to stop.
  PdmStatus Run(const PdmInitData& d, int seconds = 30) {
    // Puts a new manager into the shared handle, so a test that runs several operations destroys
    // the previous one first.
    createPackageDownloadManager(&handle);
    EXPECT_EQ(initPackageDownloadManager(&handle, d), 0);
    EXPECT_EQ(startPackageDownloadManager(&handle), 0);
    return WaitForEnd(seconds);
  }
  // Polls every 10 ms until one of the end states is set: 32 for success, 2 or 4 for failure. On a
  // timeout the last status is returned, so the caller's check of the state fails instead of the
  // test hanging.
  PdmStatus WaitForEnd(int seconds) {
    PdmStatus s;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
      usleep(10000);
      getPackageDownloadManagerStatus(&handle, &s);
    } while ((s.state & (2 | 4 | 32)) == 0 && std::chrono::steady_clock::now() < until);
    return s;
  }
  PdmErrorInfo Error() {
    PdmErrorInfo e;
    getPackageDownloadManagerError(&handle, &e);
    return e;
  }
  // Folders in the temporary folder (the GUID folders of type 0 runs).
  std::vector<std::string> TempFolders() {
    std::vector<std::string> out;
    if (DIR* d = opendir(root.Path("/tmp").c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // The text form of a GUID has 36 characters with its first hyphen at index 8. This also
        // skips the two dot entries and unrelated files.
        if (n.size() == 36 && n[8] == '-') out.push_back(n);
      }
      closedir(d);
    }
    return out;
  }
  // Counts exact path matches over the fake server's whole request log, so a test with several
  // runs must subtract the count from before. Requests by other methods are left out.
  size_t Gets(const std::string& path) {
    size_t n = 0;
    for (const auto& r : fake.Requests()) {
      if (r["method"] == "GET" && r["path"] == path) ++n;
    }
    return n;
  }

  // Short steps and retry delays keep the runs quick. The root is declared first because the
  // server, the folders and the output path below are initialised from it, and so it is also
  // destroyed last.
  testing_support::TempRoot root{{"package.step_ms", "10"},
                                 {"download.file_retry_ms", "1"},
                                 {"download.size_probe_retry_ms", "1"},
                                 {"download.close_terminate_checks", "5"}};
  FakeServices fake{root.dir() + "/fake"};
  std::string srv = root.dir() + "/srv";
  std::string out = root.Path("/Applications/Out");
  std::string manifest;
  Client client;
  PdmHandle handle = nullptr;
};

TEST_F(PackageDownloadIntegration, ManifestPackageIsExtractedWithRisingProgress) {
  Serve(MakePackage());
  PdmStatus s = Run(Init(0, fake.Url() + "/pkg/manifest.xml", out));
  ASSERT_EQ(s.state, 32u) << Error().details;
  EXPECT_EQ(s.progress, 100);
  // The size in the status comes from the manifest, so this also checks that the manifest states
  // the real size of the served asset.
  EXPECT_EQ(s.assetSize, static_cast<int64_t>(ReadFile(srv + "/app.zip").size()));
  EXPECT_EQ(ReadFile(out + "/app/readme.txt"), "hello");
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300 KiB of binary data.
  EXPECT_TRUE(ReadFile(out + "/app/lib.bin") == FakeServices::Blob(300 * 1024, 3));
  // Copied under the lock, so the checks below work on a list that the manager's threads cannot
  // change.
  std::vector<int> p;
  {
    std::lock_guard<std::mutex> hold(client.mutex);
    p = client.progress;
  }
  // Strictly greater: a repeated value fails as well as a falling one.
  for (size_t i = 1; i < p.size(); ++i) EXPECT_GT(p[i], p[i - 1]);
  // Progress stands at 5 once the manifest is in, at 10 after the validation data, at 80 when the
  // asset is downloaded and at 100 after extraction. The failure tests below stop at 5 and 80
  // accordingly.
  for (int mark : {5, 10, 80, 100}) EXPECT_NE(std::find(p.begin(), p.end(), mark), p.end()) << mark;
  // The states finish in order, each once.
  std::vector<std::string> expected = {"DOWNLOAD_ASSET_MANIFEST done", "Pasring manifest state done",
                                       "DOWNLOAD_ASSET_VALIDATION state done", "validation parsing done done",
                                       "Download Start app", "Asset download state done", "Download END app",
                                       "Extraction Start app", "asset execution state done", "Extraction End app"};
  // Only the expected messages are picked from the log, in the order they came. Comparing the
  // whole list then catches a missing, repeated or misplaced state, while other lines do not
  // matter. The texts must match the logged ones letter for letter.
  std::vector<std::string> seen;
  {
    std::lock_guard<std::mutex> hold(client.mutex);
    for (const auto& l : client.lines) {
      if (std::find(expected.begin(), expected.end(), l.message) != expected.end()) seen.push_back(l.message);
    }
  }
  EXPECT_EQ(seen, expected);
  // The single-stream manifest and validation downloads show no percent of their own.
  for (int v : p) EXPECT_FALSE((v > 0 && v < 5) || (v > 5 && v < 10)) << v;
  // The temporary folder outlives the finished operation with the manifest still in it; destroying
  // the manager removes it but leaves the extracted output alone.
  ASSERT_EQ(TempFolders().size(), 1u);
  const std::string guidFolder = root.Path("/tmp/") + TempFolders()[0];
  EXPECT_EQ(access((guidFolder + "/manifest.xml").c_str(), F_OK), 0);
  struct stat st {};
  // With lstat a symbolic link in the folder's place would be seen as a link and fail the
  // directory check.
  ASSERT_EQ(lstat(guidFolder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask includes the set-id and sticky bits, so the mode must be exactly owner-only.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  destroyPackageDownloadManager(&handle);
  EXPECT_TRUE(TempFolders().empty());
  EXPECT_EQ(ReadFile(out + "/app/readme.txt"), "hello");
}

TEST_F(PackageDownloadIntegration, DiskImagePackageIsCopiedOut) {
  Serve(MakePackage("", "DMG"));
  PdmStatus s = Run(Init(0, fake.Url() + "/pkg/manifest.xml", out));
  ASSERT_EQ(s.state, 32u) << Error().details;
  // The same content checks as for the ZIP package: the kind of container must make no difference
  // to what lands in the output folder.
  EXPECT_EQ(ReadFile(out + "/app/readme.txt"), "hello");
  EXPECT_TRUE(ReadFile(out + "/app/lib.bin") == FakeServices::Blob(300 * 1024, 3));
}

TEST_F(PackageDownloadIntegration, FailedExtractionIsFatal) {
  // Valid validation data for bytes that are no archive.
  std::string routes = MakePackage();
  // The replacement has the old file's size, so the size in the manifest still holds. With the
  // validation data rebuilt from it below, the segments pass as well, and extraction is the step
  // that fails.
  WriteFile(srv + "/app.zip", FakeServices::Blob(ReadFile(srv + "/app.zip").size(), 4));
  MD5Validator v;
  ASSERT_TRUE(v.buildFromDataFile(srv + "/app.zip", srv + "/validation.xml", kSegment));
  Serve(routes);
  PdmStatus s = Run(Init(0, fake.Url() + "/pkg/manifest.xml", out));
  EXPECT_EQ(s.state, 4u);
  EXPECT_EQ(Error().code, -230);
  EXPECT_EQ(Error().details, "P:-230");
  // The asset was downloaded and validated, so progress stays at the mark reached before
  // extraction.
  EXPECT_EQ(s.progress, 80);
}

TEST_F(PackageDownloadIntegration, ManifestDataReusesAValidLocalAssetAndReplacesACorruptOne) {
  Serve(MakePackage());
  const std::string good = ReadFile(srv + "/app.zip");
  std::string corrupt = good;
  // One changed byte in the middle leaves the size as it was, so only the digests can reveal this
  // copy. The partial copy of 1000 bytes covers the case where the size is wrong too.
  corrupt[corrupt.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    std::string local;
    size_t gets;
  } cases[] = {{"valid copy", good, 0}, {"corrupt copy", corrupt, 1}, {"partial copy", good.substr(0, 1000), 1}};
  for (const Case& c : cases) {
    // Clears the files extracted by the previous row, which would otherwise satisfy the content
    // check.
    testing_support::RemoveTree(out);
    WriteFile(out + "/app.zip", c.local);
    size_t before = Gets("/pkg/app.zip");
    PdmInitData d = Init(2, fake.Url() + "/pkg/manifest.xml", out);
    d.initiatorData = manifest;
    PdmStatus s = Run(d);
    ASSERT_EQ(s.state, 32u) << c.what << " " << Error().details;
    // Only whether the asset was fetched is compared, not how often, since one download may take
    // more than one GET.
    EXPECT_EQ(Gets("/pkg/app.zip") - before > 0, c.gets > 0) << c.what;
    EXPECT_TRUE(ReadFile(out + "/app.zip") == good) << c.what;
    EXPECT_EQ(ReadFile(out + "/app/readme.txt"), "hello") << c.what;
    EXPECT_EQ(s.progress, 100) << c.what;
    destroyPackageDownloadManager(&handle);
  }
  EXPECT_TRUE(client.Logged("Asset is already downloaded and validated at '" + out + "/app.zip'"));
}

TEST_F(PackageDownloadIntegration, CorruptSegmentIsRejectedAndFetchedAgain) {
  // The asset route's third answer (after the size probe) comes from a corrupt copy.
  Serve(MakePackage("", "ZIP", R"(,"faults":{"3":{"file":")" + srv + R"(/bad.zip"}})"));
  // XOR with a constant other than zero changes each byte and keeps the length, so whichever range
  // the third answer covers, its digest cannot match. The file only has to exist before the
  // operation starts, not when the route is set.
  std::string bad = ReadFile(srv + "/app.zip");
  for (char& ch : bad) ch = static_cast<char>(ch ^ 0x5a);
  WriteFile(srv + "/bad.zip", bad);
  PdmStatus s = Run(Init(0, fake.Url() + "/pkg/manifest.xml", out));
  ASSERT_EQ(s.state, 32u) << Error().details;
  EXPECT_TRUE(ReadFile(out + "/app/lib.bin") == FakeServices::Blob(300 * 1024, 3));
  // The segment's number is left open, as the test does not fix which part of the asset the third
  // answer carries. The intact library file above shows that the rejected part was fetched again.
  bool rejected = false;
  {
    std::lock_guard<std::mutex> hold(client.mutex);
    for (const auto& l : client.lines) {
      if (l.message.find(" is Invalid") != std::string::npos && l.module == "PDMWorkflowManager") rejected = true;
    }
  }
  EXPECT_TRUE(rejected);
}

TEST_F(PackageDownloadIntegration, MissingValidationDataEndsWithTheMappedError) {
  Serve(MakePackage(Route("/pkg/validation.xml", "/nonexistent", R"(,"status":404)")));
  PdmStatus s = Run(Init(0, fake.Url() + "/pkg/manifest.xml", out));
  // Either failed state is accepted; the code, details and URL below are what this test pins down.
  ASSERT_TRUE(s.state == 2u || s.state == 4u) << s.state;
  PdmErrorInfo e = Error();
  EXPECT_EQ(e.code, -4);
  // The P part repeats the error code, and PS carries the HTTP status that the route was told to
  // answer with.
  EXPECT_EQ(e.details, "P:-4,PS:404,G:-4");
  EXPECT_EQ(e.url, fake.Url() + "/pkg/validation.xml");
  // The manifest was done but the validation data were not, so progress is still 5 and the asset
  // was not requested.
  EXPECT_EQ(s.progress, 5);
  EXPECT_EQ(Gets("/pkg/app.zip"), 0u);

  // Once the data are there, a new start goes on from the failed download.
  Serve(MakePackage());
  // The same handle is started again without a new init. The single GET for the manifest and the
  // single temporary folder show that the finished step was kept, not repeated.
  ASSERT_EQ(startPackageDownloadManager(&handle), 0);
  s = WaitForEnd(30);
  ASSERT_EQ(s.state, 32u) << Error().details;
  EXPECT_EQ(ReadFile(out + "/app/readme.txt"), "hello");
  EXPECT_EQ(Gets("/pkg/manifest.xml"), 1u);
  EXPECT_EQ(TempFolders().size(), 1u);
  destroyPackageDownloadManager(&handle);
  EXPECT_TRUE(TempFolders().empty());
}

TEST_F(PackageDownloadIntegration, SingleFileSignatureIsRequiredWhenAsked) {
  testing_support::CodeSignChain certs(root.dir());
  // Puts the settings that go with the generated certificates into this test's root before an
  // operation runs, so that the maker identity is the one accepted.
  for (const auto& [key, value] : certs.settings()) root.Set(key, value);
  // The three files start from the same bytes, so the results can differ only by signature:
  // accepted identity, another identity, or none.
  WriteFile(srv + "/signed.bin", FakeServices::Blob(200 * 1024, 5));
  ASSERT_TRUE(testing_support::CodeSignChain::Sign(srv + "/signed.bin", certs.makerIdentity()));
  WriteFile(srv + "/other.bin", FakeServices::Blob(200 * 1024, 5));
  ASSERT_TRUE(testing_support::CodeSignChain::Sign(srv + "/other.bin", certs.otherIdentity()));
  WriteFile(srv + "/plain.bin", FakeServices::Blob(200 * 1024, 5));
  Serve(Route("/f/signed.bin", srv + "/signed.bin") + "," + Route("/f/plain.bin", srv + "/plain.bin") + "," +
        Route("/f/other.bin", srv + "/other.bin"));
  struct Case {
    const char* name;
    uint8_t verify;
    uint32_t state;
  } cases[] = {{"signed.bin", 1, 32}, {"plain.bin", 1, 4}, {"other.bin", 1, 4}, {"plain.bin", 0, 32}};
  // The plain file appears twice: refused with the check on, accepted with it off. A valid
  // signature by the other identity is refused just like a missing one.
  for (const Case& c : cases) {
    std::string folder = out + "/" + std::to_string(c.verify);
    // The query must not become part of the local file name; the comparison below reads the file
    // under its bare name.
    PdmInitData d = Init(1, fake.Url() + "/f/" + c.name + "?t=1", folder);
    d.verifySignature = c.verify;
    PdmStatus s = Run(d);
    EXPECT_EQ(s.state, c.state) << c.name << c.verify;
    if (c.state == 4) {
      // A bad signature is final: the code is -220 and the error is not marked retryable.
      EXPECT_EQ(Error().code, -220) << c.name;
      EXPECT_EQ(Error().retryable, 0) << c.name;
    } else {
      EXPECT_EQ(s.progress, 100);
      EXPECT_TRUE(ReadFile(folder + "/" + c.name) == ReadFile(srv + "/" + c.name)) << c.name;
    }
    destroyPackageDownloadManager(&handle);
  }
  EXPECT_TRUE(client.Logged("KOR Helper: Process certificate didnt match to Zentu certificate!"));
}

TEST_F(PackageDownloadIntegration, DestroyDuringADownloadIsQuickAndCleansUp) {
  // The asset comes slowly.
  Serve(MakePackage("", "ZIP", R"(,"total_bps":65536)"));
  createPackageDownloadManager(&handle);
  ASSERT_EQ(initPackageDownloadManager(&handle, Init(0, fake.Url() + "/pkg/manifest.xml", out)), 0);
  ASSERT_EQ(startPackageDownloadManager(&handle), 0);
  // A start while the operation is already running is refused with 30 and leaves the run as it is.
  EXPECT_EQ(startPackageDownloadManager(&handle), 30);
  PdmStatus s;
  // Waits at most 1000 times 10 ms, about ten seconds, for progress to pass 10, the point where
  // the asset download begins. The checks below then make sure that the manager is destroyed in
  // mid-download, with state 16 and progress still under 80.
  for (int i = 0; i < 1000 && s.progress < 11; ++i) {
    usleep(10000);
    getPackageDownloadManagerStatus(&handle, &s);
  }
  ASSERT_GE(s.progress, 10);
  ASSERT_LT(s.progress, 80);
  ASSERT_EQ(s.state, 16u);
  ASSERT_EQ(TempFolders().size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  destroyPackageDownloadManager(&handle);
  // The bound covers closing the engine's open transfers, so destroying must not wait for the slow
  // asset to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(TempFolders().empty());
  // The unfinished download must also give up its hold on the engine library, or the count would
  // stay above zero.
  EXPECT_EQ(FileDownloader::libraryReferences(), 0);
}

TEST_F(PackageDownloadIntegration, AssetUrlWithoutAFileNameIsRefused) {
  Serve(MakePackage());
  // Type 2: the manifest's asset path names a folder; nothing is deleted or fetched.
  std::string text = manifest;
  // The 8 characters of "/app.zip" are replaced, so the path ends in a slash and a file name
  // appears only in the query, where it must not be picked up.
  text.replace(text.find("/app.zip"), 8, "/?x=app.zip");
  PdmInitData d = Init(2, fake.Url() + "/pkg/manifest.xml", out);
  d.initiatorData = text;
  // Created beforehand because, with an empty file name, the local asset path would be this folder
  // itself. That it still exists afterwards shows it was not removed as a stale copy.
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  PdmStatus s = Run(d);
  EXPECT_EQ(s.state, 4u);
  EXPECT_EQ(Error().code, -3);
  EXPECT_EQ(Error().details, "P:-3");
  EXPECT_EQ(access(out.c_str(), F_OK), 0);
  destroyPackageDownloadManager(&handle);

  // Type 1: start refuses it.
  createPackageDownloadManager(&handle);
  ASSERT_EQ(initPackageDownloadManager(&handle, Init(1, fake.Url() + "/pkg/", out)), 0);
  // Here the URL is known from the start, so the refusal comes back at once as -1 and there is no
  // end state to wait for.
  EXPECT_EQ(startPackageDownloadManager(&handle), -1);
  EXPECT_EQ(access(out.c_str(), F_OK), 0);
  EXPECT_EQ(Gets("/pkg/"), 0u);
}

TEST_F(PackageDownloadIntegration, DriverRunsOnePackageFromTheTerminal) {
  Serve(MakePackage());
  // The driver is a separate program from the build folder, so this run covers its arguments,
  // output and exit status as well as the download.
  const std::string driver = std::string(KIV_BUILD_DIR) + "/bench/package_driver";
  // Exit status 0 is a finished package, 1 a failed operation and 2 wrong usage, which here
  // includes asking for type 2. The failing download gets its own folder, so it cannot disturb the
  // output checked at the end.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string shown;
  } cases[] = {
      {{fake.Url() + "/pkg/manifest.xml", out}, 0, "100% of"},
      {{fake.Url() + "/pkg/missing.xml", out + "2"}, 1, "failed: code -4"},
      {{"--type", "2", fake.Url() + "/pkg/manifest.xml", out}, 2, "usage"},
  };
  for (const Case& c : cases) {
    // Starts at -1, which no row expects, so a status that was not filled in cannot pass for
    // success.
    int status = -1;
    std::string output;
    ASSERT_TRUE(platform::RunTool(driver, c.args, &status, &output, true));
    EXPECT_EQ(status, c.status) << output;
    EXPECT_NE(output.find(c.shown), std::string::npos) << output;
  }
  EXPECT_EQ(ReadFile(out + "/app/readme.txt"), "hello");
}

}  // namespace
