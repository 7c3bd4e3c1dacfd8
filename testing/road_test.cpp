// The road's set-up, run as root for the test user: the machine's layout and
// owners, the signatures, the image attached by the user with the image
// tool, the install-manager library laying the maker's files down from the
// road's control file, and the services answering every route of the road.
#include "testing/road.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/context_test_support.h"
#include "core/base/vek_interface.h"
#include "fakes/libs/vek/vek_control.h"
#include "platform/child_process.h"
#include "platform/disk_image.h"
#include "platform/helper_socket.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "testing/code_sign_chain.h"
#include "testing/fake_journal.h"
#include "testing/fake_privileged_helper.h"
#include "testing/fake_services.h"
#include "testing/package_builder.h"
#include "testing/start_as_user.h"
#include "util/file_utils.h"
#include "util/path_utils.h"
#include "util/signature_check.h"
#include "util/string_utils.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ReadFile;
using testing_support::Road;
using testing_support::RoadPaths;

// getCANameChain answers zero when it could read the chain, so only a chain that was really read
// is judged. A file without a signature gives false here, which the tests rely on for the build's
// own copies.
bool SignedByMaker(const std::string& path) {
  std::string chain;
  return !getCANameChain(path, chain) && isSignedByMaker(chain);
}

// Runs the image tool as the road's user; its exit code.
int ImageToolAsUser(const Road& road, const std::vector<std::string>& args, std::string* output = nullptr) {
  // The test process itself stays root and only the tool runs as the user. A null output is for
  // callers that need nothing but the exit code.
  return testing_support::RunAsUser(platform::ToolPath("hdiutil"), args, road.user(), output);
}

// All tests of the suite share one road, built once. A test that changes it has to put it back, as
// the altered configuration and the attached image are; the files the library lays down stay for
// the tests after it.
class RoadSetupIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves road_ null, which SetUp takes as the sign to skip. Nothing is built on
    // a machine that cannot run the road.
    if (geteuid() != 0 || testing_support::TestUserName().empty()) return;
    // The list must exist before the road, because the onStep callback writes through this pointer
    // while SetUp runs.
    steps_ = new std::vector<std::string>;
    road_ = new Road({.installProgram = KIV_INSTALL_PROGRAM,
                      .onStep = [](const std::string& step) { steps_->push_back(step); }});
    // The result is kept instead of asserted here, so that each test fails with the road's own
    // error text.
    ok_ = road_->SetUp();
  }
  static void TearDownTestSuite() {
    // The road goes before the list its callback writes to. After a skipped set-up both pointers
    // are null and the deletes do nothing.
    delete road_;
    road_ = nullptr;
    delete steps_;
    steps_ = nullptr;
  }
  void SetUp() override {
    // Two cases are kept apart: no road at all skips the test, a road whose set-up failed fails
    // it.
    if (road_ == nullptr) GTEST_SKIP() << "needs root and KIV_TEST_USER (scripts/test-user.sh)";
    ASSERT_TRUE(ok_) << road_->error();
  }

  // Static because the test framework makes a new fixture object for each test, while the road has
  // to outlast them.
  static Road* road_;
  static bool ok_;
  static std::vector<std::string>* steps_;
};
Road* RoadSetupIntegration::road_ = nullptr;
bool RoadSetupIntegration::ok_ = false;
std::vector<std::string>* RoadSetupIntegration::steps_ = nullptr;

TEST_F(RoadSetupIntegration, EachStepIsReportedInOrder) {
  std::vector<std::string> prefixes;
  // Only the text before the first colon is compared, so "image: some path" counts as "image". A
  // step without a colon is kept whole, since find then gives npos and substr runs to the end.
  for (const std::string& step : *steps_) prefixes.push_back(step.substr(0, step.find(':')));
  // The whole list is compared, so a missing, repeated or swapped step fails as well as an unknown
  // one.
  EXPECT_EQ(prefixes, (std::vector<std::string>{"machine", "bundle", "image", "signed configuration",
                                                "install-manager package", "services", "privileged helper",
                                                "driver"}));
}

TEST_F(RoadSetupIntegration, TheMachineIsTheUsersWhereMacOSMakesItSoAndRootsElsewhere) {
  const uid_t user = road_->uid();
  struct Case {
    std::string path;
    uid_t owner;
    mode_t mode;
  };
  testing_support::TempRoot& root = road_->root();
  // The user owns the home folder, the mount folder, the image tool's state and the image; root
  // owns the shared folders, the settings and the signing chain. The journals are split too: hub,
  // core and launchctl are the user's, vek and install_helper are root's.
  const std::vector<Case> cases = {
      {road_->home(), user, 0755},
      {road_->home() + "/Downloads", user, 0755},
      {road_->home() + "/Library", user, 0700},
      {root.Path("/Volumes"), user, 0755},
      {root.Path("/var/db/hdiutil"), user, 0755},
      {road_->imagePath(), user, 0644},
      {root.root(), 0, 0755},
      {root.Path("/Applications"), 0, 0755},
      {root.Path("/Applications/Utilities"), 0, 0755},
      {root.Path("/Library/Application Support/Zentu"), 0, 0755},
      {root.Path("/Library/LaunchAgents"), 0, 0755},
      {root.Path("/var/root"), 0, 0700},
      {root.Path("/tmp"), 0, 01777},
      {root.settingsFile(), 0, 0644},
      {root.dir() + "/chain", 0, 0700},
      {root.dir() + "/trust-anchor.pem", 0, 0644},
      {road_->JournalPath("hub"), user, 0644},
      {road_->JournalPath("core"), user, 0644},
      {road_->JournalPath("launchctl"), user, 0644},
      {road_->JournalPath("vek"), 0, 0644},
      {road_->JournalPath("install_helper"), 0, 0644},
      {road_->ControlPath("vek"), 0, 0644},
      {road_->bundlePath() + "/Contents/MacOS/Install", 0, 0755},
  };
  for (const Case& c : cases) {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link would be judged by its own owner and
    // mode, not by its target's. The assertion stops the test before an unfilled st is read.
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_uid, c.owner) << c.path;
    // The mask drops the file type and keeps the set-id and sticky bits beside the permissions: a
    // directory with mode 041777 gives 01777, as expected of /tmp.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
  // A setting that is absent becomes the empty string through value_or and fails the comparison
  // with a readable message.
  const platform::Settings& settings = platform::Settings::Get();
  EXPECT_EQ(settings.Find("console_user").value_or(""), road_->user());
  EXPECT_EQ(settings.Find("elevation.authorization").value_or(""), "grant");
  EXPECT_EQ(settings.Find("codesign.trust_anchor").value_or(""), root.dir() + "/trust-anchor.pem");
  // The machine's folders, as the installer finds them.
  std::string folder;
  // The trailing slash is part of the expected folder, so callers can append a name directly.
  PathUtils::GetSpecialFolderPath(30, folder);
  EXPECT_EQ(folder, platform::Resolve("/Applications/Utilities/Zentu Pexora/"));
  PathUtils::GetSpecialFolderPath(29, folder);
  EXPECT_EQ(folder, platform::Resolve(RoadPaths::kDesktopCommon));
}

TEST_F(RoadSetupIntegration, TheBundleTheLibraryAndTheHelperAreSignedByTheMakerForThisRun) {
  // The first path lies in the assembled bundle, the other two in the run's maker folder, from
  // where the library is loaded later. All three have to be signed before anything is copied from
  // them.
  for (const std::string& path : {road_->bundlePath() + "/Contents/MacOS/Install",
                                  road_->root().dir() + "/maker/ZentuVEK.dylib",
                                  road_->root().dir() + "/maker/Zentu Installer"}) {
    EXPECT_TRUE(SignedByMaker(path)) << path;
  }
  // The build's own copies stay unsigned.
  EXPECT_FALSE(SignedByMaker(KIV_INSTALL_PROGRAM));
  // The bundle's resources are the assembled ones.
  for (const char* name : {"main.html", "main.js", "main.css", "main.ui", "config.xml", "AppIcon.png",
                           "Dictionary/en_US.json", "Dictionary/de_DE.json"}) {
    // The contents are compared in full against the assembled resources, with the name in the
    // message because one loop covers all the files.
    EXPECT_EQ(ReadFile(road_->bundlePath() + "/Contents/Resources/" + name),
              ReadFile(std::string(KIV_BUNDLE_RESOURCES) + "/" + name))
        << name;
  }
}

TEST_F(RoadSetupIntegration, TheUserAttachesTheImageAndFindsTheSignedBundleAndOurProduct) {
  // The product description, read from the image file as the installer reads it.
  int fd = open(road_->imagePath().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  platform::DiskImageLayout layout;
  // The layout gives the offset and length of the property list within the image. It needs an open
  // descriptor, while the text itself is cut from a full read of the file below.
  ASSERT_TRUE(platform::ReadDiskImageLayout(fd, &layout));
  close(fd);
  std::string image = ReadFile(road_->imagePath());
  std::string plist = image.substr(layout.plistOffset, layout.plistLength);
  size_t key = plist.find("<key>ProductDetails</key>");
  ASSERT_NE(key, std::string::npos);
  // The search starts at the key, so strings belonging to earlier keys are passed over. The 8 is
  // the length of "<string>": for <string>QUJD</string> the text cut out is QUJD.
  size_t from = plist.find("<string>", key) + 8;
  std::string encoded = plist.substr(from, plist.find("</string>", from) - from);
  unsigned char* bytes = nullptr;
  uint32_t length = 0;
  // The decoder allocates the buffer and hands it over through bytes; it is released with delete[]
  // once the JSON has been parsed.
  ASSERT_TRUE(StringUtils::utilDecodeBase64Data(encoded.c_str(), static_cast<int32_t>(encoded.size()), &bytes, length));
  // The string is built with the decoded length, so nothing depends on a terminating null in the
  // buffer.
  json description = json::parse(std::string(reinterpret_cast<char*>(bytes), length));
  delete[] bytes;
  EXPECT_EQ(description["sapcode"], "NMBD");
  // Parsed values are compared, not text, so spacing and the order of keys make no difference.
  EXPECT_EQ(description, json::parse(Road::ProductDescription()));

  // Attached by the user, as the installer's user does it.
  ASSERT_EQ(ImageToolAsUser(*road_, {"attach", road_->imagePath()}), 0);
  // The mount point is used three times: to reach the bundle, to find the image in the tool's
  // list, and to detach it.
  const std::string volume = road_->volumePath();
  const std::string program = volume + "/Install.app/Contents/MacOS/Install";
  struct stat st;
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(SignedByMaker(program));
  // Walking the source folder covers each regular file in it, also ones added later. The check
  // runs one way: a file found only in the mounted bundle is not noticed.
  for (const auto& entry : fs::recursive_directory_iterator(KIV_BUNDLE_RESOURCES)) {
    if (!entry.is_regular_file()) continue;
    // The relative name keeps subfolders, for instance Dictionary/de_DE.json, so it can be
    // appended to both resource folders.
    std::string name = fs::relative(entry.path(), KIV_BUNDLE_RESOURCES).string();
    EXPECT_EQ(ReadFile(volume + "/Install.app/Contents/Resources/" + name), ReadFile(entry.path())) << name;
  }
  std::string listing;
  ASSERT_EQ(ImageToolAsUser(*road_, {"info", "-plist"}, &listing), 0);
  // While attached, the tool's list has to name both the image file and its mount point. After
  // detaching, the image must be gone from the same list.
  EXPECT_NE(listing.find(road_->imagePath()), std::string::npos) << listing;
  EXPECT_NE(listing.find(volume), std::string::npos) << listing;

  // Detaching goes by the mount point, not by the image path. The mount folder itself has to
  // disappear too, which leaves the shared road as it was.
  ASSERT_EQ(ImageToolAsUser(*road_, {"detach", volume}), 0);
  EXPECT_FALSE(fs::exists(volume));
  ASSERT_EQ(ImageToolAsUser(*road_, {"info", "-plist"}, &listing), 0);
  EXPECT_EQ(listing.find(road_->imagePath()), std::string::npos) << listing;
}

TEST_F(RoadSetupIntegration, TheSignedConfigurationIsReadWithTheRunsKey) {
  // The names start with a slash because they are appended directly to the hub folder.
  for (const char* name : {"/K7Config.xml", "/K7Config.sig"}) {
    struct stat st;
    ASSERT_EQ(lstat((road_->hubFolder() + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
  }
  {
    // The installer's own reading: the signature first, then the properties.
    core_test::ContextWithLog log;
    EXPECT_TRUE(log.context->parseZpxConfigXml());
    EXPECT_EQ(log.context->config.getActionList(), "install");
    EXPECT_EQ(log.context->config.getLocale(), "en_US");
  }
  // A configuration altered after signing is refused.
  const std::string path = road_->hubFolder() + "/K7Config.xml";
  const std::string signedText = ReadFile(path);
  std::string altered = signedText;
  // Seven characters replace seven, so the file keeps its length and a single letter differs. A
  // check of size alone would not notice it.
  altered.replace(altered.find("install"), 7, "instal!");
  testing_support::WriteFile(path, altered);
  {
    core_test::ContextWithLog log;
    EXPECT_FALSE(log.context->parseZpxConfigXml());
    // The empty list shows that nothing was taken over from the refused file, not merely that the
    // call returned false.
    EXPECT_EQ(log.context->config.getActionList(), "");
  }
  // The signed text goes back because the other tests share this road.
  testing_support::WriteFile(path, signedText);
}

// The library answers every progress call with "go on".
InstallResponse GoOn(InstallProgressInfo*) { return INSTALL_RESPONSE_NONE; }

TEST_F(RoadSetupIntegration, TheLibraryLaysTheMakersFilesDownAsOnARealMachine) {
  fake_vek::Control control;
  std::string error;
  ASSERT_TRUE(fake_vek::ParseControlText(ReadFile(road_->ControlPath("vek")), &control, &error)) << error;
  std::vector<std::string> destinations;
  for (const auto& file : control.files) {
    // Destinations are collected in the order of the control file and compared as a whole, so the
    // order of the files counts as well as the set. Their number is used again at the end to check
    // the journal.
    destinations.push_back(file.destination);
    EXPECT_TRUE(fs::exists(file.source)) << file.source;
    // The owner is optional in a control entry. One left out becomes the empty string here and
    // fails, so each entry has to name root explicitly.
    EXPECT_EQ(file.owner.value_or(""), "root") << file.destination;
  }
  EXPECT_EQ(destinations, (std::vector<std::string>{
                              RoadPaths::kHubExecutable,
                              RoadPaths::kInstallHelper,
                              std::string(RoadPaths::kCoreFolder) + "/Core.dylib",
                              std::string(RoadPaths::kCoreFolder) + "/AppsPanel_BL.dylib",
                              RoadPaths::kVekLibrary,
                              RoadPaths::kIdentityLibrary,
                              RoadPaths::kMessagingLibrary,
                              RoadPaths::kLaunchAgent,
                          }));

  // The signed library itself plays the hub installation, as the child would.
  const std::string library = road_->root().dir() + "/maker/ZentuVEK.dylib";
  // RTLD_NOW binds every symbol at load, so an unresolved one fails here with dlerror's text and
  // not in the middle of the workflow. RTLD_LOCAL keeps the library's symbols from serving other
  // libraries loaded later.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto start = reinterpret_cast<VekStartWorkflowFunction>(dlsym(handle, "vek_startWorkflow"));
  ASSERT_NE(start, nullptr);
  // The braces zero the structure, so fields not set below are null or zero rather than leftover
  // memory.
  VekStartInfo info{};
  info.progressCallback = &GoOn;
  info.hubApplicationXml = "<application><name>Pexora</name></application>";
  info.proxyUserName = "";
  info.proxyPassword = "";
  VekStartOut out{};
  // The files are looked at only after this call has returned success. The function pointer is
  // dead once dlclose has run, so the call must come first.
  EXPECT_EQ(start(&info, &out), VEK_STATUS_SUCCESS);
  dlclose(handle);

  struct Laid {
    const char* path;
    mode_t mode;
  };
  // One file of each kind is enough here: programs and the library are 0755, the launch agent is
  // 0644 because it is only read.
  for (const Laid& laid : std::vector<Laid>{{RoadPaths::kHubExecutable, 0755},
                                            {RoadPaths::kInstallHelper, 0755},
                                            {RoadPaths::kVekLibrary, 0755},
                                            {RoadPaths::kLaunchAgent, 0644}}) {
    struct stat st;
    // RoadPaths holds the names as the machine knows them; platform::Resolve turns them into the
    // place where this run keeps the file.
    const std::string path = platform::Resolve(laid.path);
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_mode & 07777, laid.mode) << path;
  }
  // The install helper passes the checks the elevated child makes.
  const std::string helper = platform::Resolve(RoadPaths::kInstallHelper);
  // The list names the owners that are accepted, here only uid 0. The file is opened without
  // following a link, and a negative result means it was refused.
  int fd = platform::OpenOwnedFileNoFollow(helper, {0});
  EXPECT_GE(fd, 0) << strerror(errno);
  if (fd >= 0) close(fd);
  EXPECT_TRUE(SignedByMaker(helper));
  // Core with the apps panel beside it, and a library a second run copies.
  EXPECT_TRUE(fs::exists(platform::Resolve(std::string(RoadPaths::kCoreFolder) + "/AppsPanel_BL.dylib")));
  int version[4] = {};
  // The version is read from the installed copy, so it proves which library was laid down and not
  // just that a file exists.
  ASSERT_TRUE(FileUtils::GetDynamicLibraryVersion(platform::Resolve(RoadPaths::kVekLibrary), version, nullptr));
  EXPECT_EQ(std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]) + "." +
                std::to_string(version[3]),
            KIV_FAKE_VEK_NEW_VERSION);
  EXPECT_TRUE(SignedByMaker(platform::Resolve(RoadPaths::kVekLibrary)));
  // The agent has to name the hub by its machine path, not by the resolved one.
  EXPECT_NE(ReadFile(platform::Resolve(RoadPaths::kLaunchAgent)).find(RoadPaths::kHubExecutable), std::string::npos);
  // Nothing a user could have planted was followed: the journal lists each file.
  std::vector<json> files;
  for (const json& line : testing_support::ReadJournal(road_->JournalPath("vek"))) {
    // value() with a default passes over journal lines that have no "call" entry instead of
    // throwing.
    if (line.value("call", "") == "file") files.push_back(line);
  }
  // One journal line is expected for each control entry, so a file skipped or written twice shows
  // up in the count. A line without "ok" counts as failed.
  EXPECT_EQ(files.size(), destinations.size());
  for (const json& line : files) EXPECT_TRUE(line.value("ok", false)) << line.dump();
}

TEST_F(RoadSetupIntegration, TheServicesAnswerEveryRouteOfTheRoad) {
  testing_support::FakeServices* services = road_->services();
  ASSERT_NE(services, nullptr);
  httplib::Client client("127.0.0.1", services->Port("http"));
  // Redirects are left alone so that the sign-in page's 302 and its Location can be compared
  // below, instead of the client going on to the target.
  client.set_follow_location(false);
  std::vector<std::string> paths;
  // The scenario itself drives the requests. Routes come in three kinds: downloads, event
  // tracking, and the rest with prepared answers.
  for (const json& route : road_->scenario()["routes"]) {
    const std::string path = route["path"];
    paths.push_back(path);
    SCOPED_TRACE(path);
    // A download route's path is a prefix to which the file name is added. Both the manifest and
    // the archive must be exactly what the package builder made.
    if (route.contains("download")) {
      auto manifest = client.Get(path + "manifest.xml");
      // A false result means no reply came at all, so it is asserted before the reply is used.
      ASSERT_TRUE(manifest);
      EXPECT_EQ(manifest->status, 200);
      EXPECT_EQ(manifest->body, road_->package()->manifest());
      auto asset = client.Get(path + "app.zip");
      ASSERT_TRUE(asset);
      EXPECT_EQ(asset->body, ReadFile(road_->package()->assetPath()));
      continue;
    }
    if (route.contains("event_tracking")) {
      auto posted = client.Post(
          path, "<eventList><HostedServicesEvent><eventGuid>G-1</eventGuid></HostedServicesEvent></eventList>",
          "application/xml");
      ASSERT_TRUE(posted);
      EXPECT_EQ(posted->status, 200);
      // The identifier is sent as an element and has to come back as an attribute, which shows
      // that the service read the event and did not just echo the body.
      EXPECT_NE(posted->body.find("eventGuid=\"G-1\""), std::string::npos) << posted->body;
      continue;
    }
    // Only the first prepared answer is compared, since the loop sends one request to each route.
    const json& answer = route["answers"][0];
    // Anything other than POST is asked for with GET. An answer without a body is expected to come
    // back empty.
    auto got = route["method"] == "POST" ? client.Post(path, "{}", "application/json") : client.Get(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, answer["status"].get<int>());
    EXPECT_EQ(got->body, answer.value("body", ""));
  }
  // Identity, survey, catalogue, applets, applications list, package, events, text, content.
  for (const char* wanted : {"/uma/authorize/v1/", "/uma/token/v1", "/uma/organizations/v2", "/uma/social/v1/providers",
                             "/uma/jumptoken/v1", "/zentu-dsv-external/core/v2/context", "/event",
                             "/zentu-dsv-external/core/v4/products/all", "/zentu-dsv-external/core/v3/features",
                             "/zentu-dsv-external/core/v1/applications", Road::kPackagePrefix, "/hsmessaging/rest",
                             "/nfy/v1/sms", "/kiv/nmbd.html"}) {
    // The loop above proves only that the routes in the scenario work. A route dropped from the
    // scenario would go unnoticed there, so the ones the road needs are listed by name.
    EXPECT_NE(std::find(paths.begin(), paths.end(), wanted), paths.end()) << wanted;
  }
  // The sign-in page hands back the device token at once.
  auto signIn = client.Get("/uma/authorize/v1/");
  ASSERT_TRUE(signIn);
  EXPECT_EQ(signIn->status, 302);
  EXPECT_EQ(signIn->get_header_value("Location"),
            services->Url("https") + "/?device_token=" + Road::kDeviceToken);
  // The installer's clients reach the fake: the settings point there.
  const platform::Settings& settings = platform::Settings::Get();
  // Fulfilment is set to the https address and the website to the http one, so the certificate
  // file checked below has to fit the fake's https side.
  EXPECT_EQ(settings.Find("service.fulfilment.production").value_or(""), services->Url("https"));
  EXPECT_EQ(settings.Find("service.website.production").value_or(""), services->Url("http"));
  EXPECT_EQ(settings.Find("tls_ca_file").value_or(""), testing_support::FakeServices::CaFile());
}

TEST_F(RoadSetupIntegration, TheHelperRunsAsRootOnItsSocket) {
  ASSERT_NE(road_->helper(), nullptr);
  EXPECT_TRUE(road_->helper()->running());
  struct stat st;
  // lstat is used so that a link to a socket somewhere else would not pass as the helper's socket.
  ASSERT_EQ(lstat(platform::HelperSocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(road_->helper()->journalPath(), road_->JournalPath("helper"));
}

// This stands outside the fixture because it builds roads of its own; the first two cases need
// root but no test user.
TEST(RoadSetupTest, AUserThatIsNotThereOrRootIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "the road is set up as root";
  struct Case {
    std::string user, error;
  } cases[] = {
      {"no-such-user-kiv", "no such user: 'no-such-user-kiv'"},
      {"root", "the road's user may not be root"},
      {"", "not a locale: 'en_US\"/><x'"},
  };
  for (const Case& c : cases) {
    // An empty user marks the locale case. Road then falls back to the test user, as in the
    // suite's set-up, so the case is skipped when there is none.
    bool badLocale = c.user.empty();
    if (badLocale && testing_support::TestUserName().empty()) continue;
    // The locale carries a quote and a tag end, which would close an XML attribute if it were
    // written out unchecked. Each case calls MakeMachine alone, so the install program is just a
    // placeholder path.
    Road road({.installProgram = "/bin/true", .user = c.user, .locale = badLocale ? "en_US\"/><x" : "en_US"});
    EXPECT_FALSE(road.MakeMachine());
    EXPECT_EQ(road.error(), c.error);
  }
}

// What the demo and the road runner say when they cannot run the road: each
// refuses before it installs, builds or sets up anything.
TEST(RoadCommandsIntegration, AWrongStartIsRefusedWithHowToRunIt) {
  if (geteuid() != 0 || testing_support::TestUserName().empty()) {
    GTEST_SKIP() << "needs root and KIV_TEST_USER (scripts/test-user.sh)";
  }
  const std::string demo = std::string(KIV_SOURCE_DIR) + "/scripts/demo";
  const std::string user = testing_support::TestUserName();
  struct Case {
    std::string what, program;
    std::vector<std::string> args;
    // False means the command is started as root, so an argument is refused for its own sake and
    // not because of who runs it.
    bool asUser;
    int status;
    // Each of these texts has to appear somewhere in the output; the order and the text around
    // them are free.
    std::vector<std::string> said;
  } cases[] = {
      // No sudo here, or one that refuses the user without a terminal: the
      // road runs as root.
      {"demo as a user", demo, {}, true, 1, {"and the road runs as root", "How to run the demo:"}},
      {"demo, unknown argument", demo, {"--bogus"}, false, 2, {"unknown argument: --bogus", "How to run the demo:"}},
      {"demo --help", demo, {"--help"}, false, 0, {"How to run the demo:", "scripts/demo"}},
      {"runner as a user", KIV_ROAD_PROGRAM, {"--user=" + user}, true, 2, {"the road is run as root"}},
      {"runner, unknown argument", KIV_ROAD_PROGRAM, {"--bogus"}, false, 2, {"unknown argument: --bogus", "usage:"}},
      {"runner, a timeout that is no number", KIV_ROAD_PROGRAM, {"--timeout=1e9"}, false, 2, {"usage:"}},
  };
  for (const Case& c : cases) {
    // A small fixed environment keeps the caller's variables out of the result, and the home
    // folder does not exist, so no user's files can play a part.
    const std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/nonexistent", "LANG=C.UTF-8"};
    std::string output;
    const int status = testing_support::RunAsUser(c.program, c.args, c.asUser ? user : "root", &output, true, &env);
    // The exit code is compared exactly: help gives 0, a bad argument 2, and a start as the user 1
    // from the demo but 2 from the runner. The output is printed on failure to show which refusal
    // came instead.
    EXPECT_EQ(status, c.status) << c.what << "\n" << output;
    for (const std::string& text : c.said) EXPECT_NE(output.find(text), std::string::npos) << c.what << "\n" << output;
  }
}

}  // namespace
