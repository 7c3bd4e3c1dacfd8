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

}  // namespace
