// The road: one whole installer run on a machine made for it, against the
// fakes. This is the set-up half, run as root; each step reports itself
// through the step callback as it is reached:
//
//   MakeMachine       a temporary root laid out as a user's machine: the
//                     console user owns their home <root>/Users/<user>,
//                     <root>/Volumes and the image tool's state
//                     <root>/var/db/hdiutil; everything else, the settings
//                     file included, is root's. Authorization is granted
//                     without asking (the road always has the fake helper).
//   AssembleBundle    Install.app, outside the root: the given Install
//                     program as Contents/MacOS/Install, signed with the
//                     maker's leaf of a code-signing chain made for this run,
//                     and the bundle's resources in Contents/Resources.
//   AssembleImage     our image format holding Install.app, with a product
//                     description of our own as its "ProductDetails" entry,
//                     in the user's Downloads folder, the user's.
//   LayDownSignedConfiguration
//                     K7Config.xml and K7Config.sig in special folder 30,
//                     signed with a key made for this run (ConfigSigner),
//                     whose public half the settings name.
//   BuildInstallManagerPackage
//                     the package of the signed install-manager library, and
//                     the library's control file, which lays the maker's files
//                     down as on a real machine (RoadVekControl).
//   StartServices     the fake services, with an answer on every route of the
//                     road, and the settings that point the installer at them.
//   StartHelper       the fake privileged helper, as root.
//   LayDownDriver     the driver, the tester library HTMLViewTester.dylib,
//                     root's in special folder 18, with its control file.
//
// Then the run (Run, or its steps one by one), still as root:
//
//   StartDisplay      the display the UI process shows on: the one given,
//                     or an Xvfb of the road's whose cookie the user gets as
//                     a copy of their own.
//   AttachImage       the user attaches the image with the image tool.
//   StartInstaller    Install from the volume, as the user, in an
//                     environment of its own below the root.
//   WaitForEnd        reports each step of the road as the logs, the
//                     journals, the services and the driver show it, until
//                     the installer and every process of the road have ended.
//
// Journals of the fakes (and of the launch-agent tool) lie in <dir>/journals,
// each owned by the user whose process writes it; control files in <dir>/controls, root's. Key material
// of the run's chain stays in a folder only root can read; the trust anchor
// the installer reads is a copy beside it. Stop (and the destructor) ends
// only the services, the helper and the Xvfb this object started, each by
// its pid (and the installer only when it outlives the run's time limit),
// then removes the semaphore sets on the root's ipc_key_path and the FIFOs
// the installer leaves in <root>/tmp.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/temp_root.h"

namespace testing_support {

class CodeSignChain;
class ConfigSigner;
class FakePrivilegedHelper;
class FakeServices;
class PackageBuilder;

// The maker's files on a machine where the hub application is installed, as
// macOS paths below the root.
struct RoadPaths {
  // Special folder 30 + "ZPX/Pexora.app".
  static constexpr const char* kHubApp = "/Applications/Utilities/Zentu Pexora/ZPX/Pexora.app";
  static constexpr const char* kHubExecutable =
      "/Applications/Utilities/Zentu Pexora/ZPX/Pexora.app/Contents/MacOS/Pexora";
  // Special folder 29.
  static constexpr const char* kDesktopCommon = "/Library/Application Support/Zentu/Zentu Desktop Common";
  static constexpr const char* kInstallHelper =
      "/Library/Application Support/Zentu/Zentu Desktop Common/ElevationManager/Zentu Installer";
  static constexpr const char* kCoreFolder = "/Library/Application Support/Zentu/Zentu Desktop Common/Core";
  static constexpr const char* kVekLibrary =
      "/Library/Application Support/Zentu/Zentu Desktop Common/Core/ZentuVEK.dylib";
  // The messaging library the relaunched copy loads after the product quits.
  static constexpr const char* kMessagingLibrary =
      "/Library/Application Support/Zentu/Zentu Desktop Common/TPX/WendraWrapper.dylib";
  // Special folder 24 + "Q4/UMALib.dylib": the identity library.
  static constexpr const char* kIdentityLibrary = "/Applications/Utilities/Kor Manager/Q4/UMALib.dylib";
  static constexpr const char* kLaunchAgent = "/Library/LaunchAgents/com.zentu.ZentuPexora.plist";
};

// Where the maker's files come from (the build's fakes, signed copies where
// the installer checks a signature). An empty source leaves its file out.
struct RoadMakerFiles {
  std::string hub;               // the hub application's executable
  std::string installHelper;     // "Zentu Installer", signed by the maker
  std::string coreLibrary;       // Core.dylib
  std::string appsPanel;         // AppsPanel_BL.dylib, beside Core
  std::string vekLibrary;        // ZentuVEK.dylib, signed by the maker
  std::string identityLibrary;   // UMALib.dylib
  std::string messagingLibrary;  // WendraWrapper.dylib
  std::string launchAgent;       // the launch agent's property list
};

// The install-manager library's control file (fakes/libs/vek/vek_control.h)
// for the road: the hub installation's progress from 0 to 100, status 0, a
// status text, and the maker's files, root's: programs and libraries 0755,
// the launch agent 0644.
nlohmann::json RoadVekControl(const RoadMakerFiles& files);

// What the road differs in from the whole road.
enum class RoadVariant {
  kWhole,
  kNetworkAbsent,              // no service's host name resolves
  kProxyCredentials,           // everything goes through the fake proxy, which asks for Basic
  kTamperedLibrary,            // the install-manager library is altered after signing
  kCancelDuringProductInstall, // the driver cancels, and confirms, while the product installs
};

// What a run showed, read back from the driver's record, the services and
// the journals.
struct RoadSummary {
  struct Screen {
    std::string screen;    // the page's screen ("welcome", "main", ...)
    std::string alert;     // the alert shown over it, "none" without one
    std::string snapshot;  // the PNG of the main view; empty when none was taken
    std::string title;     // the alert's title and error-code text, as shown
    std::string code;
  };
  std::vector<Screen> screens;
  std::vector<std::string> progress;  // the page's percentage texts as shown, in order
  std::vector<std::string> events;    // each event the event service received: its eventType, else its eventCode
  std::string hubApplication;         // where the hub application is; empty when it is not
  std::vector<std::vector<std::string>> hubStarts;  // each start of the hub: its arguments
  std::vector<std::vector<std::string>> launchAgent;  // each call of the launch-agent tool
  std::string root;                   // the temporary root (its folder)
  std::vector<std::string> logFiles;  // the log files below the root
  int installerStatus = -1;           // the UI process's exit status; -1 when it did not end
  std::vector<std::string> leftovers; // processes of the road still running at the end
};

std::string FormatRoadSummary(const RoadSummary& summary);

class Road {
 public:
  struct Options {
    std::string installProgram{};  // the Install program of the build
    std::string user{};            // the console user; empty: the test user
    std::string locale = "en_US";
    std::function<void(const std::string& step)> onStep{};
    RoadVariant variant = RoadVariant::kWhole;
    // The display the UI process shows on, and its cookie file, which the
    // user can read; no display: an Xvfb of the road's.
    std::string display{};
    std::string xauthority{};
    // The driver only records; the clicks are the user's.
    bool manual = false;
    // How long the installer may run before it is ended.
    int timeoutSeconds = 600;
    // Asked while the road waits: true ends the installer at once, as the
    // time limit does (the runner's answer to an interrupt).
    std::function<bool()> stopRequested{};
  };

  // The product the road's image installs: ours, not the test code.
  static constexpr const char* kProductCode = "NMBD";
  static constexpr const char* kProductName = "Nimbus Draw";
  static constexpr const char* kProductVersion = "1.0.0";
  static constexpr const char* kImageName = "NimbusDraw_Installer";  // + ".dmg"; the volume's name
  static constexpr const char* kPackagePrefix = "/packages/pxnev/";
  static constexpr const char* kDeviceToken = "road-device-token";
  // What the fake proxy of the proxy variant asks for.
  static constexpr const char* kProxyUser = "road-proxy-user";
  static constexpr const char* kProxyPassword = "road-proxy-pass-5e1f";

  explicit Road(Options options);
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // Every step in order; false at the first that fails (see error()).
  bool SetUp();
  bool MakeMachine();
  bool AssembleBundle();
  bool AssembleImage();
  bool LayDownSignedConfiguration();
  bool BuildInstallManagerPackage();
  bool StartServices();
  bool StartHelper();
  bool LayDownDriver();

  // The run, in order; false at the first step that fails (see error()).
  bool Run();
  bool StartDisplay();
  bool AttachImage();
  bool StartInstaller();
  // False when the installer did not end within the time limit (it is
  // ended then) or ended with a status other than 0.
  bool WaitForEnd();
  RoadSummary Summary() const;

  // Ends what this object started (services, helper, Xvfb) and removes the
  // semaphore sets and FIFOs the run left.
  void Stop();
  // The processes whose platform is this road's, but for those this object
  // started and runs: "pid program".
  std::vector<std::string> ProcessesOfTheRoad() const;

  const std::string& error() const { return error_; }
  TempRoot& root() { return *root_; }
  const std::string& user() const { return user_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // <root>/Users/<user>.
  std::string home() const;
  // The staged bundle, outside the root.
  const std::string& bundlePath() const { return bundle_; }
  // <home>/Downloads/<kImageName>.dmg.
  std::string imagePath() const;
  // Where the image tool mounts it: <root>/Volumes/<kImageName>.
  std::string volumePath() const;
  // Special folder 30, where the signed configuration lies.
  std::string hubFolder() const;
  // The signed configuration's properties (namespace "kiv.bootstrapper").
  static std::map<std::string, std::string> SignedProperties(const std::string& locale);
  const CodeSignChain& chain() const { return *chain_; }
  FakeServices* services() { return services_.get(); }
  FakePrivilegedHelper* helper() { return helper_.get(); }
  const PackageBuilder* package() const { return package_.get(); }
  pid_t installerPid() const { return installer_; }
  int installerStatus() const { return installerStatus_; }
  // The display the UI process was given, and its cookie file.
  const std::string& display() const { return display_; }
  // The driver's record (journal) and its snapshots' folder.
  std::string DriverJournal() const { return JournalPath("tester"); }
  std::string SnapshotFolder() const;
  // The UI process's log, and the elevated child's (root's).
  std::string InstallerLog() const;
  std::string ChildLog() const;
  // What the installer wrote to its standard output and error.
  std::string InstallerOutput() const;
  // The UI process's whole environment: its home, the display, runtime and
  // cache folders below the root, no session services.
  std::vector<std::string> InstallerEnvironment() const;
  // The road's files of a fake: journals/<name>.jsonl, controls/<name>.json.
  std::string JournalPath(const std::string& fake) const;
  std::string ControlPath(const std::string& fake) const;
  // The scenario the services play (after StartServices).
  const nlohmann::json& scenario() const { return scenario_; }

  // The product description the image carries, as JSON text.
  static std::string ProductDescription();

 private:
  bool Fail(const std::string& what);
  void Step(const std::string& what);
  // Sets a setting and keeps the file root's and readable by everyone.
  void Set(const std::string& key, const std::string& value);
  bool MakeFolder(const std::string& path, mode_t mode, bool users);
  bool MakeJournal(const std::string& fake, bool users);
  // controls/<fake>.json, named by the setting fake.<fake>.control when `named`.
  bool WriteControl(const std::string& fake, const nlohmann::json& control, bool named = true);
  nlohmann::json Scenario() const;
  void RemoveLeftFifos() const;

  Options options_;
  std::string error_;
  std::unique_ptr<TempRoot> root_;
  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string bundle_;
  std::unique_ptr<CodeSignChain> chain_;
  std::unique_ptr<ConfigSigner> signer_;
  std::unique_ptr<PackageBuilder> package_;
  std::unique_ptr<FakeServices> services_;
  std::unique_ptr<FakePrivilegedHelper> helper_;
  nlohmann::json scenario_;
  pid_t xvfb_ = -1;
  std::string display_;
  std::string xauthority_;
  pid_t installer_ = -1;
  bool installerReaped_ = false;
  int installerStatus_ = -1;
};

}  // namespace testing_support
