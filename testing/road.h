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
//
// Journals of the fakes (and of the launch-agent tool) lie in <dir>/journals,
// each owned by the user whose process writes it; control files in <dir>/controls, root's. Key material
// of the run's chain stays in a folder only root can read; the trust anchor
// the installer reads is a copy beside it. Stop (and the destructor) ends
// only the services and the helper this object started, each by its pid.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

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

class Road {
 public:
  struct Options {
    std::string installProgram;  // the Install program of the build
    std::string user;            // the console user; empty: the test user
    std::string locale = "en_US";
    std::function<void(const std::string& step)> onStep;
  };

  // The product the road's image installs: ours, not the test code.
  static constexpr const char* kProductCode = "NMBD";
  static constexpr const char* kProductName = "Nimbus Draw";
  static constexpr const char* kProductVersion = "1.0.0";
  static constexpr const char* kImageName = "NimbusDraw_Installer";  // + ".dmg"; the volume's name
  static constexpr const char* kPackagePrefix = "/packages/pxnev/";
  static constexpr const char* kDeviceToken = "road-device-token";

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
  // Ends the services and the helper this object started.
  void Stop();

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
};

}  // namespace testing_support
