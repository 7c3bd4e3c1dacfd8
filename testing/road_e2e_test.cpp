// The whole road, run for real: as root, with the UI process as the test
// user on an Xvfb of the road's, the elevated child started by the fake
// privileged helper, and the driver clicking through the page. Each test
// checks the road's steps in the logs, the fakes' journals and the file
// system, and that the run left nothing behind. The road runner program is
// run as the demo runs it, and with a display of the user's own.
#include <dirent.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/workflow_locks.h"
#include "platform/child_process.h"
#include "platform/settings.h"
#include "platform/users.h"
#include "testing/fake_journal.h"
#include "testing/fake_services.h"
#include "testing/road.h"
#include "testing/start_as_user.h"
#include "testing/temp_root.h"
#include "util/inter_process_lock.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ReadFile;
using testing_support::ReadJournal;
using testing_support::Road;
using testing_support::RoadPaths;
using testing_support::RoadSummary;
using testing_support::RoadVariant;

bool CanRun() { return geteuid() == 0 && !testing_support::TestUserName().empty(); }

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Whether `wanted` appears in `seen` in this order, others between.
bool InOrder(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
  auto at = seen.begin();
  for (const std::string& item : wanted) {
    at = std::find(at, seen.end(), item);
    if (at == seen.end()) return false;
    ++at;
  }
  return true;
}

bool Contains(const std::vector<std::string>& seen, const std::string& item) {
  return std::find(seen.begin(), seen.end(), item) != seen.end();
}

// What an installer that missed its root would leave in the machine's own
// shared folders: channel FIFOs and GUID-named folders, made since `since`.
std::set<std::string> OutsideTheRoot(time_t since) {
  static const std::regex kGuid("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}.*");
  std::set<std::string> out;
  for (const char* folder : {"/tmp", "/var/tmp", "/dev/shm"}) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) continue;
    while (dirent* entry = readdir(dir)) {
      const std::string path = std::string(folder) + "/" + entry->d_name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 || st.st_ctime < since) continue;
      if (S_ISFIFO(st.st_mode) || std::regex_match(entry->d_name, kGuid)) out.insert(path);
    }
    closedir(dir);
  }
  // Nor a macOS home in the real ones.
  if (struct stat st; lstat("/root/Library", &st) == 0 && st.st_ctime >= since) out.insert("/root/Library");
  return out;
}

// The low 24 bits of the System V keys ftok gives for the road's lock
// folder and its logs; those the kernel still holds.
std::vector<std::string> SemaphoresOf(const testing_support::TempRoot& root) {
  std::set<uint32_t> bits;
  std::vector<std::string> paths = {root.ipcKeyPath()};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root.root(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().string().find("/Library/Logs/") != std::string::npos) paths.push_back(it->path().string());
  }
  for (const std::string& path : paths) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      bits.insert(((static_cast<uint32_t>(st.st_dev) & 0xffu) << 16) | (static_cast<uint32_t>(st.st_ino) & 0xffffu));
    }
  }
  std::vector<std::string> held;
  std::ifstream in("/proc/sysvipc/sem");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    long long key = 0;
    if (sscanf(line.c_str(), "%lld", &key) != 1) continue;
    if (bits.count(static_cast<uint32_t>(key) & 0xffffffu)) held.push_back(line);
  }
  return held;
}

std::vector<std::string> FifosIn(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_fifo(ec)) out.push_back(entry.path().string());
  }
  return out;
}

// A PNG with more than one colour in it.
bool ShowsSomething(const std::string& png) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (image == nullptr) return false;
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  const int stride = gdk_pixbuf_get_rowstride(image), channels = gdk_pixbuf_get_n_channels(image);
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  std::set<uint32_t> colours;
  for (int y = 0; y < height && colours.size() < 8; y += 7) {
    for (int x = 0; x < width && colours.size() < 8; x += 7) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
    }
  }
  g_object_unref(image);
  return width >= 400 && height >= 300 && colours.size() >= 8;
}

int PercentOf(const std::string& text) {
  std::smatch m;
  return std::regex_search(text, m, std::regex("[0-9]+")) ? std::stoi(m.str()) : -1;
}

class RoadE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanRun()) GTEST_SKIP() << "needs root and KIV_TEST_USER (scripts/test-user.sh)";
    started_ = time(nullptr);
  }

  // One whole run of the variant; `whileEnded` runs once the installer has
  // ended, before the road stops what it started.
  void RunRoad(RoadVariant variant, const std::function<void()>& whileEnded = nullptr) {
    Road::Options options;
    options.installProgram = KIV_INSTALL_PROGRAM;
    options.variant = variant;
    options.timeoutSeconds = 300;
    options.onStep = [this](const std::string& step) { steps_.push_back(step); };
    road_ = std::make_unique<Road>(options);
    ASSERT_TRUE(road_->SetUp()) << road_->error();
    ran_ = road_->Run();
    if (whileEnded) whileEnded();
    summary_ = road_->Summary();
    requests_ = road_->services()->Requests();
    road_->Stop();
  }

  std::string Trace() const { return "steps:\n" + Joined(steps_); }

  std::vector<json> Journal(const std::string& fake) const { return ReadJournal(road_->JournalPath(fake)); }

  // Paths the fake services were asked for, the proxy's own lines left out.
  std::vector<std::string> RequestedPaths() const {
    std::vector<std::string> out;
    for (const json& request : requests_) {
      if (request.value("server", "") != "proxy") out.push_back(request.value("path", ""));
    }
    return out;
  }

  bool Requested(const std::string& path) const { return Contains(RequestedPaths(), path); }

  std::vector<std::string> Screens() const {
    std::vector<std::string> out;
    for (const RoadSummary::Screen& screen : summary_.screens) out.push_back(screen.screen + "/" + screen.alert);
    return out;
  }

  const RoadSummary::Screen* Shown(const std::string& screen, const std::string& alert = "none") const {
    for (const RoadSummary::Screen& s : summary_.screens) {
      if (s.screen == screen && s.alert == alert) return &s;
    }
    return nullptr;
  }

  // Every log file of the installer's, whole.
  std::string AllLogs() const {
    std::string text = road_->InstallerOutput();
    for (const std::string& log : summary_.logFiles) text += ReadFile(log);
    return text;
  }

  bool HubInstalled() const { return fs::exists(road_->root().Path(RoadPaths::kHubExecutable)); }

  // The UI process ended with 0 and nothing of the run is left: no process,
  // no semaphore set, no FIFO, nothing outside the root.
  void ExpectEndedAndNothingLeft() {
    EXPECT_EQ(summary_.installerStatus, 0) << Trace();
    EXPECT_TRUE(summary_.leftovers.empty()) << Joined(summary_.leftovers);
    EXPECT_TRUE(road_->ProcessesOfTheRoad().empty()) << Joined(road_->ProcessesOfTheRoad());
    EXPECT_TRUE(SemaphoresOf(road_->root()).empty()) << Joined(SemaphoresOf(road_->root()));
    EXPECT_TRUE(FifosIn(road_->root().Path("/tmp")).empty()) << Joined(FifosIn(road_->root().Path("/tmp")));
    std::set<std::string> outside = OutsideTheRoot(started_);
    EXPECT_TRUE(outside.empty()) << Joined({outside.begin(), outside.end()});
  }

  time_t started_ = 0;
  std::unique_ptr<Road> road_;
  bool ran_ = false;
  RoadSummary summary_;
  std::vector<json> requests_;
  std::vector<std::string> steps_;
};

TEST_F(RoadE2e, TheWholeRoadInstallsTheHubApplicationAndThenTheProduct) {
  RunRoad(RoadVariant::kWhole);
  ASSERT_TRUE(ran_) << road_->error() << "\n" << Trace();
  platform::UserInfo user;
  ASSERT_TRUE(platform::UserByName(road_->user(), &user));

  // The UI process's log in the user's home, the child's in root's.
  struct stat st;
  ASSERT_EQ(lstat(road_->InstallerLog().c_str(), &st), 0) << road_->InstallerLog();
  EXPECT_EQ(st.st_uid, user.uid);
  ASSERT_EQ(lstat(road_->ChildLog().c_str(), &st), 0) << road_->ChildLog();
  EXPECT_EQ(st.st_uid, 0u);
  const std::string uiLog = ReadFile(road_->InstallerLog());
  const std::string childLog = ReadFile(road_->ChildLog());

  // The helper started the child as root, from the volume, with one argument.
  std::vector<json> started;
  for (const json& line : Journal("helper")) {
    if (line.value("event", "") == "request" && line.value("verdict", "") == "started") started.push_back(line);
  }
  ASSERT_EQ(started.size(), 1u) << Trace();
  EXPECT_EQ(started[0].value("caller_uid", -1), static_cast<int>(user.uid));
  const std::string request = started[0].value("request", "");
  std::smatch args;
  const std::string cmdArgs = std::regex_search(request, args, std::regex("<cmdArgs>([\\s\\S]*)</cmdArgs>")) ? args[1].str() : "";
  EXPECT_TRUE(std::regex_match(cmdArgs, std::regex("\\s*<cmdArg>--pipename=[0-9A-F-]{36}</cmdArg>\\s*"))) << request;
  EXPECT_NE(request.find("<processPath>" + road_->volumePath() + "/Install.app/Contents/MacOS/Install</processPath>"),
            std::string::npos)
      << request;

  // The catalogue, identity, applications-list and package requests.
  for (const std::string& path : {std::string("/zentu-dsv-external/core/v4/products/all"), std::string("/uma/token/v1"),
                                  std::string("/zentu-dsv-external/core/v1/applications"),
                                  std::string(Road::kPackagePrefix) + "manifest.xml"}) {
    EXPECT_TRUE(Requested(path)) << path << "\n" << Joined(RequestedPaths());
  }

  // The library checked and loaded as root, and the hub application in place.
  EXPECT_NE(childLog.find("VEK validation successful"), std::string::npos);
  std::vector<json> vek = Journal("vek");
  ASSERT_FALSE(vek.empty());
  EXPECT_EQ(vek[0].value("call", ""), "load");
  EXPECT_EQ(vek[0].value("uid", -1), 0);
  EXPECT_EQ(vek.back().value("call", ""), "end");
  EXPECT_EQ(vek.back().value("status", -1), 0);
  ASSERT_TRUE(HubInstalled());
  EXPECT_EQ(summary_.hubApplication, road_->root().Path(RoadPaths::kHubApp));

  // Both install helpers started; the second one's handshake is the UI
  // process's, under the name it chose.
  std::set<int> helpers;
  bool uiHandshake = false;
  for (const json& line : Journal("install_helper")) {
    if (line.value("event", "") == "open") helpers.insert(line.value("pid", 0));
    if (line.value("event", "") == "received" && line.contains("authPid") &&
        line.value("authPid", "") == std::to_string(road_->installerPid()) && line.value("tokenAccepted", false)) {
      uiHandshake = true;
    }
  }
  EXPECT_EQ(helpers.size(), 2u);
  EXPECT_TRUE(uiHandshake) << ReadFile(road_->JournalPath("install_helper"));

  // Core and the apps panel in order, and the product's progress rising on
  // the page.
  std::vector<std::string> core;
  for (const json& line : Journal("core")) {
    std::string entry = line.value("source", "") + ":" + line.value("call", "");
    if (line.value("call", "") == "received" || line.value("call", "") == "sent") entry += ":" + line.value("command", "");
    core.push_back(entry);
  }
  EXPECT_TRUE(InOrder(core, {"core:initialize", "apps_panel:init", "apps_panel:received:UserContextData",
                             "apps_panel:sent:UpdateUI", "core:finalize"}))
      << Joined(core);
  std::vector<int> shown;
  for (const std::string& text : summary_.progress) shown.push_back(PercentOf(text));
  ASSERT_GE(shown.size(), 3u) << Joined(summary_.progress);
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << Joined(summary_.progress);
  EXPECT_GE(shown.back(), 90) << Joined(summary_.progress);

  // The hub application's recorded arguments and the launch-agent record.
  ASSERT_EQ(summary_.hubStarts.size(), 1u);
  const std::vector<std::string>& hub = summary_.hubStarts[0];
  ASSERT_EQ(hub.size(), 4u) << Joined(hub);
  EXPECT_EQ(hub[0], "--showwindow=false");
  EXPECT_TRUE(std::regex_match(hub[1], std::regex("--helperBridgeName=[0-9A-F-]{36}"))) << hub[1];
  EXPECT_EQ(hub[2].rfind("--nevWorkflowID=", 0), 0u) << hub[2];
  EXPECT_EQ(hub[3].rfind("--nevInstallerWorkflowID=", 0), 0u) << hub[3];
  std::vector<json> agent = Journal("launchctl");
  ASSERT_EQ(agent.size(), 1u);
  ASSERT_EQ(agent[0]["arguments"].size(), 4u) << agent[0].dump();
  EXPECT_EQ(agent[0]["arguments"][0], "load");
  EXPECT_EQ(agent[0]["arguments"][1], "-w");
  EXPECT_EQ(agent[0]["arguments"][2], "-F");
  EXPECT_EQ(fs::weakly_canonical(agent[0]["arguments"][3].get<std::string>()),
            fs::weakly_canonical(road_->root().Path(RoadPaths::kLaunchAgent)));
  EXPECT_EQ(agent[0].value("user", ""), road_->user());

  // The analytics events, in order.
  EXPECT_TRUE(InOrder(summary_.events,
                      {"nev-launch", "nev-workflow-start", "nev-security-prompt", "nev-security-prompt-yes",
                       "nev-ui-launch", "nev-welcome", "nev-welcome-signIn-clicked", "nev-login", "nev-pii-notice",
                       "nev-pii-notice-continue", "ZPXC_BOOTSTRAP_DL_START", "ZPXC_BOOTSTRAP_DL_END",
                       "ZPXC_BOOTSTRAP_INSTALL_START", "ZPXC_BOOTSTRAP_INSTALL_END", "nev-product-launch"}))
      << Joined(summary_.events);

  // The welcome, main-with-progress and launching screens, each a snapshot.
  EXPECT_TRUE(InOrder(Screens(), {"welcome/none", "pii/none", "main/none", "launching/none"})) << Joined(Screens());
  for (const char* screen : {"welcome", "main", "launching"}) {
    const RoadSummary::Screen* seen = Shown(screen);
    ASSERT_NE(seen, nullptr) << screen << "\n" << Joined(Screens());
    EXPECT_TRUE(ShowsSomething(seen->snapshot)) << seen->snapshot;
  }

  // The image detached by the installer's temporary copy.
  std::string listing;
  ASSERT_EQ(testing_support::RunAsUser(platform::ToolPath("hdiutil"), {"info", "-plist"}, road_->user(), &listing), 0);
  EXPECT_EQ(listing.find(road_->imagePath()), std::string::npos) << listing;
  EXPECT_FALSE(fs::exists(road_->volumePath()));
  EXPECT_NE(uiLog.find("Workflow end"), std::string::npos);

  ExpectEndedAndNothingLeft();
}

TEST_F(RoadE2e, WithTheNetworkAbsentTheAlertShowsAndNothingIsDownloadedOrInstalled) {
  RunRoad(RoadVariant::kNetworkAbsent);
  // The offline alert, before any screen of the road's.
  const RoadSummary::Screen* alert = Shown("spinner", "error");
  ASSERT_NE(alert, nullptr) << Joined(Screens()) << Trace();
  EXPECT_NE(alert->code.find("206"), std::string::npos) << alert->code;
  EXPECT_TRUE(ShowsSomething(alert->snapshot)) << alert->snapshot;
  EXPECT_EQ(Shown("main"), nullptr) << Joined(Screens());
  // Every address led nowhere: the services saw nothing.
  EXPECT_TRUE(requests_.empty()) << Joined(RequestedPaths());
  EXPECT_TRUE(Journal("vek").empty());
  EXPECT_FALSE(HubInstalled());
  EXPECT_TRUE(summary_.hubStarts.empty());
  ExpectEndedAndNothingLeft();
}

TEST_F(RoadE2e, ProxyCredentialsAreAskedForThenTheWholeRoadGoesThroughTheProxy) {
  RunRoad(RoadVariant::kProxyCredentials);
  ASSERT_TRUE(ran_) << road_->error() << "\n" << Trace();
  // The prompt first, then the whole road.
  const std::vector<std::string> screens = Screens();
  auto prompt = std::find_if(screens.begin(), screens.end(),
                             [](const std::string& s) { return s.find("/proxy") != std::string::npos; });
  ASSERT_NE(prompt, screens.end()) << Joined(screens);
  EXPECT_TRUE(InOrder({prompt, screens.end()}, {"main/none", "launching/none"})) << Joined(screens);
  EXPECT_TRUE(HubInstalled());
  EXPECT_EQ(summary_.hubStarts.size(), 1u);
  // The proxy was given the credentials, and every service went through it.
  bool accepted = false;
  size_t viaProxy = 0;
  for (const json& request : requests_) {
    if (request.value("server", "") != "proxy") continue;
    ++viaProxy;
    if (request.contains("auth") && request["auth"].value("scheme", "") == "Basic" &&
        request["auth"].value("user", "") == Road::kProxyUser && request["auth"].value("password_ok", false)) {
      accepted = true;
    }
  }
  EXPECT_TRUE(accepted);
  EXPECT_GT(viaProxy, 0u);
  // No log line of ours holds the password.
  EXPECT_EQ(AllLogs().find(Road::kProxyPassword), std::string::npos);
  ExpectEndedAndNothingLeft();
}

TEST_F(RoadE2e, ATamperedInstallManagerLibraryIsRefusedWithError42AndNotLoaded) {
  RunRoad(RoadVariant::kTamperedLibrary);
  EXPECT_TRUE(Requested(std::string(Road::kPackagePrefix) + "manifest.xml")) << Joined(RequestedPaths());
  bool error42 = false;
  for (const RoadSummary::Screen& screen : summary_.screens) {
    if (screen.alert == "error" && PercentOf(screen.code) == 42) error42 = true;
  }
  EXPECT_TRUE(error42) << Joined(Screens()) << Trace();
  // Refused at the signature, before any load.
  const std::string logs = AllLogs();
  EXPECT_NE(logs.find("could not get the CANameChain of the library"), std::string::npos) << logs << Trace();
  EXPECT_EQ(logs.find("VEK validation successful"), std::string::npos) << logs;
  // Never loaded, nothing laid down.
  EXPECT_TRUE(Journal("vek").empty()) << ReadFile(road_->JournalPath("vek"));
  EXPECT_FALSE(HubInstalled());
  EXPECT_TRUE(summary_.hubStarts.empty());
  ExpectEndedAndNothingLeft();
}

TEST_F(RoadE2e, CancellingDuringTheProductInstallStopsThePanelAndLaunchesNothing) {
  bool locksFree = false;
  RunRoad(RoadVariant::kCancelDuringProductInstall, [&] {
    // The workflow's shared locks on the road's key path are free again.
    locksFree = !isSimpleLockHeld(kBootstrapperLockId) && !isInterProcessLockBusy(kNevLockId) &&
                !isInterProcessLockBusy(kZpxInstallationLockId);
  });
  bool cancelled = false;
  for (const json& line : Journal("core")) {
    if (line.value("source", "") == "apps_panel" && line.value("call", "") == "received" &&
        line.value("command", "") == "UserAction" && line.contains("fields") && line["fields"].is_object() &&
        line["fields"].value("componentMode", "") == "cancel") {
      cancelled = true;
    }
  }
  EXPECT_TRUE(cancelled) << ReadFile(road_->JournalPath("core")) << Trace();
  EXPECT_TRUE(Contains(summary_.events, "nev-quit-clicked")) << Joined(summary_.events);
  EXPECT_NE(Shown("main", "quit"), nullptr) << Joined(Screens());
  EXPECT_TRUE(summary_.hubStarts.empty());
  EXPECT_TRUE(locksFree);
  EXPECT_EQ(ReadFile(road_->InstallerLog()).find("Failed to release"), std::string::npos);
  ExpectEndedAndNothingLeft();
}

// The road runner program, as scripts/demo starts it.
class RoadRunnerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanRun()) GTEST_SKIP() << "needs root and KIV_TEST_USER (scripts/test-user.sh)";
  }
  void TearDown() override {
    if (!kept_.empty()) testing_support::RemoveTree(kept_);
  }

  // Runs the program; its exit status and what it printed.
  int RunRoad(const std::vector<std::string>& args, std::string* output) {
    int status = -1;
    EXPECT_TRUE(platform::RunTool(KIV_ROAD_PROGRAM, args, &status, output, true));
    std::smatch root;
    if (std::regex_search(*output, root, std::regex("temporary root: (/\\S+)"))) kept_ = root[1].str();
    return status;
  }

  // The snapshots the summary names for the screens the issue shows.
  void ExpectScreensWithSnapshots(const std::string& output) {
    for (const char* screen : {"welcome", "main", "launching"}) {
      std::smatch png;
      ASSERT_TRUE(std::regex_search(output, png, std::regex(std::string("\\n    ") + screen + "  (/\\S+\\.png)")))
          << screen << "\n" << output;
      EXPECT_TRUE(ShowsSomething(png[1].str())) << png[1].str();
    }
  }

  std::string kept_;
};

TEST_F(RoadRunnerE2e, TheDemosCommandAsRootCompletesAWholeInstallUnderXvfb) {
  std::string output;
  EXPECT_EQ(RunRoad({"--user=" + testing_support::TestUserName()}, &output), 0) << output;
  EXPECT_NE(output.find("display: Xvfb :"), std::string::npos) << output;
  EXPECT_NE(output.find("installer ended with status 0"), std::string::npos) << output;
  EXPECT_NE(output.find("hub application: " + std::string("/")), std::string::npos) << output;
  EXPECT_NE(output.find("launchctl load -w -F"), std::string::npos) << output;
  EXPECT_EQ(output.find("processes of the road still running"), std::string::npos) << output;
  ExpectScreensWithSnapshots(output);
}

TEST_F(RoadRunnerE2e, GivenTheUsersOwnDisplayTheWindowShowsThere) {
  // An Xvfb of the user's, with a cookie only the user reads.
  testing_support::TempRoot display;
  platform::UserInfo user;
  ASSERT_TRUE(platform::UserByName(testing_support::TestUserName(), &user));
  const std::string cookie = display.dir() + "/user.auth";
  int status = -1;
  ASSERT_TRUE(platform::RunTool("/usr/bin/xauth", {"-q", "-f", cookie, "add", ":0", ".",
                                                   "0123456789abcdef0123456789abcdef"},
                                &status));
  ASSERT_EQ(chown(cookie.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(chmod(cookie.c_str(), 0600), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t xvfb = testing_support::StartAsUser("/usr/bin/Xvfb",
                                            {"-displayfd", std::to_string(fds[1]), "-auth", cookie, "-screen", "0",
                                             "1280x1024x24", "-nolisten", "tcp"},
                                            "", -1, -1);
  close(fds[1]);
  std::string number;
  char buffer[32];
  for (ssize_t n; number.find('\n') == std::string::npos && (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    number.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  ASSERT_GT(xvfb, 0);
  number = number.substr(0, number.find('\n'));
  ASSERT_FALSE(number.empty());
  // The cookie names the display the server took.
  ASSERT_TRUE(platform::RunTool("/usr/bin/xauth",
                                {"-q", "-f", cookie, "add", ":" + number, ".", "0123456789abcdef0123456789abcdef"},
                                &status));
  ASSERT_EQ(chown(cookie.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(chmod(cookie.c_str(), 0600), 0);

  std::string output;
  EXPECT_EQ(RunRoad({"--user=" + user.name, "--display=:" + number, "--xauthority=" + cookie}, &output), 0) << output;
  EXPECT_NE(output.find("display: :" + number + ", the user's"), std::string::npos) << output;
  EXPECT_EQ(output.find("display: Xvfb"), std::string::npos) << output;
  ExpectScreensWithSnapshots(output);

  kill(xvfb, SIGTERM);
  platform::WaitChild(xvfb, &status);
}

}  // namespace
