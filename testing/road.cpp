/*
 * Lays out a throwaway macOS-like machine below a temporary root, so that the real installer
 * program can run from its disk image against fake services, libraries and helpers. SetUp runs the
 * steps one after another and stops at the first that fails, whose reason Fail keeps in error_.
 * The steps share the temporary root with its settings file, the signing chain, the package and
 * the services. What the programs under test must find is passed to them through Set, and what the
 * fakes should do through the control files of WriteControl. The chosen variant changes single
 * steps: a tampered library, a slower installation to cancel, dead host names or a proxy that
 * wants credentials.
 */
#include "testing/road.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/fd_io.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "platform/users.h"
#include "testing/code_sign_chain.h"
#include "testing/config_signer.h"
#include "testing/disk_image_builder.h"
#include "testing/fake_privileged_helper.h"
#include "testing/fake_services.h"
#include "testing/identity_scenario.h"
#include "testing/package_builder.h"
#include "testing/start_as_user.h"
#include "util/path_utils.h"

#if !defined(KIV_BUNDLE_RESOURCES) || !defined(KIV_FAKE_HUB) || !defined(KIV_FAKE_VEK_NEW) || \
    !defined(KIV_FAKE_CORE) || !defined(KIV_FAKE_APPS_PANEL) || !defined(KIV_APPS_PANEL_SCENARIOS) || \
    !defined(KIV_FAKE_UMALIB) || !defined(KIV_FAKE_WENDRA) || !defined(KIV_FAKE_INSTALL_HELPER) || \
    !defined(KIV_ROAD_DRIVER)
#error "testing links the paths of the bundle and of the fakes"
#endif

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The versions the applications list names: the install-manager package is
// the newer fake library, so a machine without one downloads it.
constexpr char kHubVersion[] = "5.1.0.7";

// A loopback port nothing listens on (bound, then let go).
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  // The address's port is still 0, so the kernel picks a free one and getsockname tells which.
  // Since listen is never called and the socket is closed below, a connection to that port is
  // refused unless another process takes it in the meantime. If either call fails the result stays
  // -1.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// An empty file is a success and gives an empty `out`; a file that cannot be opened gives false
// and leaves `out` as it was. Binary mode keeps the bytes as they are, which signed libraries and
// images need.
bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Copies a file root keeps to itself (outside the root), with a mode.
bool CopyPrivate(const std::string& from, const std::string& to, mode_t mode) {
  std::error_code ec;
  // Unlike CreateFile, this overwrites a file already there. The chmod sets the wanted mode
  // whatever the source's mode was, so a program built without its execute bit still runs.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return !ec && chmod(to.c_str(), mode) == 0;
}

// A new file of the road's, made without following a link, for its owner.
bool CreateFile(const std::string& path, mode_t mode, uid_t owner, gid_t group, const std::string& data) {
  bool created = false;
  // O_EXCL makes a name that is already taken a failure, a link included, so nothing laid down
  // earlier is ever overwritten. The owner is given with the opening, and `created` confirms that
  // the file is new.
  int fd = platform::OpenFileNoFollow(path, O_WRONLY | O_CREAT | O_EXCL, mode, owner, group, &created);
  bool ok = fd >= 0 && created && platform::WriteFully(fd, data);
  if (fd >= 0) close(fd);
  return ok;
}

json Answer(int status, const std::string& contentType, const std::string& body) {
  // The headers are an array of pairs, [["Content-Type","text/plain"]] for example. Without
  // json::array the braces would become an object, and Scenario could not append a second pair in
  // the same form.
  return {{"status", status}, {"headers", json::array({{"Content-Type", contentType}})}, {"body", body}};
}

// The launch agent the hub installation leaves, as a property list.
std::string LaunchAgentPlist() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n"
             "  <key>Label</key>\n  <string>com.zentu.ZentuPexora</string>\n"
             "  <key>ProgramArguments</key>\n  <array>\n    <string>") +
         RoadPaths::kHubExecutable +
         "</string>\n    <string>--silent</string>\n  </array>\n"
         "  <key>RunAtLoad</key>\n  <true/>\n</dict>\n</plist>\n";
}

// The product catalogue of our product: one version for 10.13 and later,
// a build for every language, a compatibility script that passes.
std::string Catalogue(const std::string& requirementsUrl) {
  // The platform id "osx10-64" and the lower bound 10.13.0 are also in ProductDescription, as are
  // the product's code and version. Change them in both places, or the image and the catalogue
  // describe different products.
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<channels><channel name=\"pxm\"><products>\n"
             "<product id=\"") +
         Road::kProductCode + "\" version=\"" + Road::kProductVersion +
         "\">\n"
         "  <custom-data>\n"
         "    <custom-entry key=\"compatibilityCheckScript\"><value>function checkCompatibility(client, "
         "hardware) { return JSON.stringify({checkResult: \"success\"}); }</value></custom-entry>\n"
         "    <custom-entry key=\"systemRequirementURL\"><value>" +
         requirementsUrl +
         "</value></custom-entry>\n"
         "  </custom-data>\n"
         "  <platforms><platform id=\"osx10-64\">\n"
         "    <languageSet><locales><locale name=\"mul\"/></locales></languageSet>\n"
         "    <systemCompatibility><operatingSystem><range>10.13.0-</range></operatingSystem>"
         "</systemCompatibility>\n"
         "  </platform></platforms>\n"
         "</product>\n"
         "</products></channel></channels>\n";
}

// The applications list: the install-manager package at the fake's package
// route and the hub application.
std::string ApplicationsList(const std::string& secureBase, const std::string& manifestUrl) {
  // KIV_FAKE_VEK_NEW_VERSION is joined to its neighbours at compile time, so it must be a string
  // literal. BuildInstallManagerPackage writes the same macro into the package, which keeps the
  // listed and the delivered version equal. The secure and the plain base are both the HTTPS one,
  // so either choice reaches the same listener.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<applications>"
         "<cdn><secure>" +
         secureBase + "</secure><plain>" + secureBase +
         "</plain></cdn>"
         "<application><name>PXNEV</name><packageSets><packageSet><packages><package>"
         "<version>" KIV_FAKE_VEK_NEW_VERSION "</version><manifestUrl>" +
         manifestUrl +
         "</manifestUrl><assetSize>2400000</assetSize></package></packages></packageSet></packageSets>"
         "</application>"
         "<application><name>Pexora</name><version>" +
         kHubVersion +
         "</version><packageSets><packageSet><packages><package><assetSize>180000000</assetSize>"
         "</package></packages></packageSet></packageSets></application>"
         "<metaData><countryCode>US</countryCode></metaData></applications>\n";
}

}  // namespace

json RoadVekControl(const RoadMakerFiles& files) {
  json steps = json::array({
      {{"after_ms", 200}, {"percent", 0}, {"event", 1}},
      {{"after_ms", 300}, {"percent", 20}},
      {{"after_ms", 300}, {"percent", 45}},
      {{"after_ms", 300}, {"percent", 70}, {"event", 2}},
      {{"after_ms", 200}, {"percent", 75}, {"event", 5}},
      {{"after_ms", 300}, {"percent", 90}},
      {{"after_ms", 300}, {"percent", 100}},
  });
  // Each row pairs a source path with its destination and its mode as octal text. The sources are
  // pointers into `files`, which outlives the table, so no path is copied until its entry is made.
  const std::pair<const std::string*, std::pair<const char*, const char*>> laid[] = {
      {&files.hub, {RoadPaths::kHubExecutable, "0755"}},
      {&files.installHelper, {RoadPaths::kInstallHelper, "0755"}},
      {&files.coreLibrary, {"/Library/Application Support/Zentu/Zentu Desktop Common/Core/Core.dylib", "0755"}},
      {&files.appsPanel,
       {"/Library/Application Support/Zentu/Zentu Desktop Common/Core/AppsPanel_BL.dylib", "0755"}},
      {&files.vekLibrary, {RoadPaths::kVekLibrary, "0755"}},
      {&files.identityLibrary, {RoadPaths::kIdentityLibrary, "0755"}},
      {&files.messagingLibrary, {RoadPaths::kMessagingLibrary, "0755"}},
      {&files.launchAgent, {RoadPaths::kLaunchAgent, "0644"}},
  };
  json list = json::array();
  for (const auto& [source, where] : laid) {
    // A caller may leave a source empty, and then that file is missing from the list instead of
    // being named with no source.
    if (source->empty()) continue;
    list.push_back({{"source", *source}, {"destination", where.first}, {"owner", "root"}, {"mode", where.second}});
  }
  return {{"events", steps},
          {"status", 0},
          {"status_xml",
           std::string("<install_result><tlm_params><param name=\"hubVersion\">") + kHubVersion +
               "</param></tlm_params></install_result>"},
          {"files", list}};
}

// Only keeps the options; nothing is made on disk before SetUp.
Road::Road(Options options) : options_(std::move(options)) {}

Road::~Road() { Stop(); }


// Returns false so that a step can end with `return Fail(...)` or `ok || Fail(...)`. A later call
// replaces the earlier message.
bool Road::Fail(const std::string& what) {
  error_ = what;
  return false;
}

void Road::Step(const std::string& what) {
  if (options_.onStep) options_.onStep(what);
}

void Road::Set(const std::string& key, const std::string& value) {
  // The settings file belongs to root but is read by the user's processes too. Its mode is put
  // right after each write, so it stays readable even if the write made the file anew.
  root_->Set(key, value);
  chmod(root_->settingsFile().c_str(), 0644);
}

// These paths hang on root_ and user_, so they may be asked for only once MakeMachine has set
// both. Those made with Path() lie inside the machine's tree, as the programs see it. Those made
// with dir(), such as dir() + "/journals/hub.jsonl" for "hub", are the test's own and lie outside
// it.
std::string Road::home() const { return root_->Path("/Users/" + user_); }
std::string Road::imagePath() const { return home() + "/Downloads/" + kImageName + ".dmg"; }
std::string Road::volumePath() const { return root_->Path(std::string("/Volumes/") + kImageName); }
std::string Road::hubFolder() const { return root_->Path("/Applications/Utilities/Zentu Pexora"); }
std::string Road::JournalPath(const std::string& fake) const { return root_->dir() + "/journals/" + fake + ".jsonl"; }
std::string Road::ControlPath(const std::string& fake) const { return root_->dir() + "/controls/" + fake + ".json"; }

// A folder below the root: the user's, or root's.
bool Road::MakeFolder(const std::string& path, mode_t mode, bool users) {
  if (!platform::MakeFoldersNoFollow(path, mode, users ? uid_ : 0, users ? gid_ : 0)) {
    return Fail("cannot make " + path + ": " + strerror(errno));
  }
  // Making the folder is not enough: the umask can take bits away (01777 under umask 022 becomes
  // 01755), and a folder that was already there may have another owner. Both are therefore set
  // explicitly, through a descriptor opened without following a link, so that a link at the path
  // cannot turn the change to another folder.
  int fd = platform::OpenFolderNoFollow(path);
  if (fd < 0) return Fail("cannot open " + path + ": " + strerror(errno));
  bool ok = fchown(fd, users ? uid_ : 0, users ? gid_ : 0) == 0 && fchmod(fd, mode) == 0;
  close(fd);
  return ok || Fail("cannot set the owner of " + path);
}

// An empty journal the writing process can append to.
bool Road::MakeJournal(const std::string& fake, bool users) {
  // The journals folder is root's with mode 0755, so a process of the user's could not make its
  // own file there. The file is made beforehand and given to whoever writes it; without this the
  // fakes run as the user would have nowhere to log.
  const std::string path = JournalPath(fake);
  if (!CreateFile(path, 0644, users ? uid_ : 0, users ? gid_ : 0, "")) return Fail("cannot make " + path);
  // The setting is "fake.hub.journal" for "hub", but "launchctl.journal" without the prefix for
  // "launchctl".
  Set(fake == "launchctl" ? "launchctl.journal" : "fake." + fake + ".journal", path);
  return true;
}

bool Road::WriteControl(const std::string& fake, const json& control, bool named) {
  // The file is root's and readable by everyone, so the user's processes can follow it but not
  // change it. As CreateFile refuses an existing name, a fake's control can be written once per
  // machine. With `named` false no setting points to it, and another control has to name it.
  const std::string path = ControlPath(fake);
  if (!CreateFile(path, 0644, 0, 0, control.dump(2) + "\n")) return Fail("cannot write " + path);
  if (named) Set("fake." + fake + ".control", path);
  return true;
}

bool Road::SetUp() {
  // The order carries dependencies. MakeMachine gives the root, the user and the journals that the
  // later steps use. AssembleBundle makes the signing chain, which BuildInstallManagerPackage
  // needs again, and the bundle, which AssembleImage packs. The package must be built before
  // StartServices, because Scenario asks it for its route.
  return MakeMachine() && AssembleBundle() && AssembleImage() && LayDownSignedConfiguration() &&
         BuildInstallManagerPackage() && StartServices() && StartHelper() && LayDownDriver();
}

bool Road::MakeMachine() {
  // Files are given to two owners, root and the test user, and only root can do that.
  if (geteuid() != 0) return Fail("the road is set up as root");
  user_ = options_.user.empty() ? TestUserName() : options_.user;
  platform::UserInfo info;
  if (user_.empty() || !platform::UserByName(user_, &info)) return Fail("no such user: '" + user_ + "'");
  // With root as the user both owners would be the same, and the run would no longer show whether
  // a process without privileges copes.
  if (info.uid == 0) return Fail("the road's user may not be root");
  // The locale names a dictionary and goes into the signed configuration.
  if (options_.locale.empty() ||
      options_.locale.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_") != std::string::npos) {
    // With letters and underscores only, the value needs no escaping in the signed XML and cannot
    // lead out of a folder as part of a path. "en_US" passes; "en-US", "../x" and an empty string
    // do not.
    return Fail("not a locale: '" + options_.locale + "'");
  }
  uid_ = info.uid;
  gid_ = info.gid;

  root_ = std::make_unique<TempRoot>(std::map<std::string, std::string>{
      {"console_user", user_},
      {"locale", options_.locale},
      // The road always has the fake helper; the user was asked already.
      {"elevation.authorization", "grant"},
      // The long waits of a run, shortened.
      {"applets.progress_step_ms", "500"},
      {"applets.extraction_tick_ms", "1000"},
      {"workflow.after_launch_wait_ms", "1000"},
      {"workflow.after_launch_wait_dawr_ms", "1000"},
      {"temp_copy.parent_poll_ms", "200"},
      {"temp_copy.product_round_ms", "500"},
      {"temp_copy.notification_wait_ms", "1000"},
      // The install helpers wait for peers the fakes never are (Core, the hub
      // application): they end on their own bound, well after the run needs them.
      {"fake.install_helper.time_limit_ms", "45000"},
  });
  // The first settings went in through the constructor and not through Set, so the mode has to be
  // set here as well.
  chmod(root_->settingsFile().c_str(), 0644);
  Step("machine: " + root_->root() + " for " + user_);

  // Root's folders of a macOS machine, then the user's.
  for (const char* folder : {"/Applications/Utilities", "/Library/Application Support/Zentu", "/Library/LaunchAgents",
                             "/Library/Preferences", "/Library/Logs", "/var/db", "/var/run"}) {
    if (!MakeFolder(root_->Path(folder), 0755, false)) return false;
  }
  // Every user may write here, but the sticky bit lets a user remove only their own files.
  if (!MakeFolder(root_->Path("/Users/Shared"), 01777, false)) return false;
  if (!MakeFolder(root_->Path("/var/root"), 0700, false)) return false;
  // Root's /Users, made along with /Users/Shared, and /var/db exist by now, so making the user's
  // folders below them cannot hand these parents to the user. The home comes before its subfolders
  // for the same reason: each level gets its owner and mode by its own call. Only Library is
  // closed to others, with 0700.
  for (const std::string& folder : {home(), home() + "/Downloads", home() + "/Library", root_->Path("/Volumes"),
                                    root_->Path("/var/db/hdiutil")}) {
    if (!MakeFolder(folder, folder == home() + "/Library" ? 0700 : 0755, true)) return false;
  }
  // These folders lie outside the machine's tree and stay root's, so the user's processes can read
  // the controls but not replace them.
  for (const char* folder : {"/journals", "/controls", "/maker", "/logs"}) {
    if (!MakeFolder(root_->dir() + folder, 0755, false)) return false;
  }
  // The driver's snapshots, and the UI process's runtime folder.
  if (!MakeFolder(root_->dir() + "/snapshots", 0755, true)) return false;
  if (!MakeFolder(root_->dir() + "/run", 0700, true)) return false;
  // Written by the user's processes: the UI process (and the driver in it),
  // the hub application, the temporary copy, the launch-agent tool it runs.
  for (const char* fake : {"hub", "core", "umalib", "wendra", "launchctl", "tester"}) {
    if (!MakeJournal(fake, true)) return false;
  }
  // Written by root's: the elevated child and the install helpers it starts.
  for (const char* fake : {"vek", "install_helper", "helper"}) {
    if (!MakeJournal(fake, false)) return false;
  }
  return true;
}

bool Road::AssembleBundle() {
  Step("bundle: Install.app signed for this run");
  // The run's chain; its keys stay with root.
  const std::string keys = root_->dir() + "/chain";
  if (!MakeFolder(keys, 0700, false)) return false;
  chain_ = std::make_unique<CodeSignChain>(keys);
  const std::string anchor = root_->dir() + "/trust-anchor.pem";
  // The chain's folder is closed to everyone but root, so the user's processes could not read the
  // anchor there. They get a copy outside it, and the loop below points codesign.trust_anchor to
  // that copy while the chain's other settings pass unchanged.
  if (!CopyPrivate(chain_->anchorsPath(), anchor, 0644)) return Fail("cannot copy the trust anchor");
  for (const auto& [key, value] : chain_->settings()) Set(key, key == "codesign.trust_anchor" ? anchor : value);

  bundle_ = root_->dir() + "/stage/Install.app";
  std::error_code ec;
  fs::create_directories(bundle_ + "/Contents/MacOS", ec);
  if (ec) return Fail("cannot make " + bundle_);
  const std::string program = bundle_ + "/Contents/MacOS/Install";
  // The build's program is copied first and the copy signed, so the build's own file stays
  // untouched and each run carries the signature of its own chain.
  if (!CopyPrivate(options_.installProgram, program, 0755)) return Fail("cannot copy " + options_.installProgram);
  if (!CodeSignChain::Sign(program, chain_->makerIdentity())) return Fail("cannot sign " + program);
  fs::copy(KIV_BUNDLE_RESOURCES, bundle_ + "/Contents/Resources", fs::copy_options::recursive, ec);
  if (ec) return Fail("cannot copy the bundle's resources: " + ec.message());
  return true;
}

std::string Road::ProductDescription() {
  // Every value at the ends of this tree is a string, "true" and "420000000" included, so a reader
  // must not expect JSON booleans or numbers.
  json description = {
      {"sapcode", kProductCode},
      {"version", kProductVersion},
      {"productName", kProductName},
      {"environment", "PROD"},
      {"contextID", "kiv_installer"},
      {"showAuth", "true"},
      {"showSurvey", "true"},
      {"showPII", "true"},
      {"iconInProgressBar", "true"},
      {"contextParams",
       {{"userGuid", ""}, {"mid", "road-visitor"}, {"aid", "road-analytics"}, {"UsageMeterVersion", "1.6"},
        {"kivExp", "default"}}},
      {"architectures", {{"osx10-64", {{"minimumSupportedOSVersion", "10.13.0"}, {"productSize", "420000000"}}}}},
  };
  return description.dump();
}

bool Road::AssembleImage() {
  Step("image: " + imagePath());
  DiskImageBuilder image;
  std::error_code ec;
  // Names in the image are taken relative to the folder holding the bundle, so they start with
  // "Install.app/": the program becomes "Install.app/Contents/MacOS/Install".
  const std::string top = fs::path(bundle_).parent_path().string();
  // The iterator below starts with the folder's contents and never yields the folder itself, so it
  // is added by hand.
  image.Folder("Install.app/");
  // A folder comes before what it contains, so the image gets its entries parents first. An error
  // while walking ends the loop and not the program, which is why `ec` is looked at once more
  // after it; otherwise a half-read bundle would be packed as if it were whole.
  for (auto it = fs::recursive_directory_iterator(bundle_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = fs::relative(it->path(), top).string();
    if (it->is_directory()) {
      image.Folder(name + "/");
      continue;
    }
    std::string data;
    if (!ReadWhole(it->path().string(), data)) return Fail("cannot read " + it->path().string());
    // Only the owner's execute bit decides, and other permissions are evened out: a file with 0700
    // is packed as 0100755 and one with 0600 as 0100644. The leading 0100000 marks a regular file.
    bool executable = (fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
    image.File(name, data, executable ? 0100755 : 0100644);
  }
  if (ec) return Fail("cannot list " + bundle_ + ": " + ec.message());
  image.ProductDetails(ProductDescription());
  // Root builds the image in its own stage folder first. Only the finished bytes go to the user's
  // Downloads, where the user could have placed a link.
  const std::string staged = root_->dir() + "/stage/" + kImageName + ".dmg";
  std::string bytes;
  if (!image.Build(staged) || !ReadWhole(staged, bytes)) return Fail("cannot build the image");

  // Into the user's home, the user's, without following a link there.
  return CreateFile(imagePath(), 0644, uid_, gid_, bytes) || Fail("cannot write " + imagePath());
}

std::map<std::string, std::string> Road::SignedProperties(const std::string& locale) {
  // The map sorts by name, so the signed XML has actionList before locale on every run.
  return {{"actionList", "install"}, {"locale", locale}};
}

bool Road::LayDownSignedConfiguration() {
  Step("signed configuration: K7Config.xml with its signature, the run's key");
  signer_ = std::make_unique<ConfigSigner>();
  // The settings carry this run's key to the programs under test, so they have to come from the
  // same signer that signs below.
  for (const auto& [key, value] : signer_->settings()) Set(key, value);
  if (!MakeFolder(hubFolder(), 0755, false)) return false;
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<K7Config><config><namespace name=\"kiv.bootstrapper\">\n";
  for (const auto& [name, value] : SignedProperties(options_.locale)) {
    xml += "  <property name=\"" + name + "\">" + value + "</property>\n";
  }
  xml += "</namespace></config></K7Config>\n";
  const std::string path = hubFolder() + "/K7Config.xml";
  if (!CreateFile(path, 0644, 0, 0, xml)) return Fail("cannot write " + path);
  // The signature comes last, once the whole file is written; a later change to the XML would need
  // a new one.
  return signer_->SignConfig(path) || Fail("cannot sign " + path);
}

bool Road::BuildInstallManagerPackage() {
  Step("install-manager package: the signed library and the maker's files");
  const std::string maker = root_->dir() + "/maker";
  const std::string vek = maker + "/ZentuVEK.dylib";
  const std::string helper = maker + "/Zentu Installer";
  if (!CopyPrivate(KIV_FAKE_VEK_NEW, vek, 0755) || !CodeSignChain::Sign(vek, chain_->makerIdentity())) {
    return Fail("cannot sign the install-manager library");
  }
  // Read after signing, so the package holds the signed bytes. The tampered variant changes this
  // copy in memory alone, and the signed file at `vek`, which the maker's list names below, stays
  // whole. The XOR with 0x20 turns exactly one bit, 0x41 into 0x61 for example, so the byte
  // differs whatever it was. The validation data are computed from the changed bytes in Build.
  std::string library;
  if (!ReadWhole(vek, library)) return Fail("cannot read " + vek);
  if (options_.variant == RoadVariant::kTamperedLibrary) {
    // One byte of the signed content changed after signing: the package
    // still validates, the signature no longer holds.
    library[library.size() / 2] = static_cast<char>(library[library.size() / 2] ^ 0x20);
  }
  if (!CopyPrivate(KIV_FAKE_INSTALL_HELPER, helper, 0755) || !CodeSignChain::Sign(helper, chain_->makerIdentity())) {
    return Fail("cannot sign the install helper");
  }
  const std::string agent = maker + "/com.zentu.ZentuPexora.plist";
  if (!CreateFile(agent, 0644, 0, 0, LaunchAgentPlist())) return Fail("cannot write " + agent);

  package_ = std::make_unique<PackageBuilder>(root_->dir() + "/package");
  package_->File("ZentuVEK/ZentuVEK.vekx", std::string("<vekx version=\"") + KIV_FAKE_VEK_NEW_VERSION + "\"/>\n")
      .File("ZentuVEK/ZentuVEK.dylib", library, 0100755);
  if (!package_->Build()) return Fail("cannot build the install-manager package");

  // Filled by position, so the order has to follow the members of RoadMakerFiles. They are all
  // paths, and two of them swapped would still compile but lay the wrong file at a destination.
  RoadMakerFiles files{KIV_FAKE_HUB,   helper,          KIV_FAKE_CORE,   KIV_FAKE_APPS_PANEL,
                       vek,            KIV_FAKE_UMALIB, KIV_FAKE_WENDRA, agent};
  if (!WriteControl("vek", RoadVekControl(files))) return false;

  // The product installation: the shipped happy path's requests, for our product.
  std::string text;
  if (!ReadWhole(std::string(KIV_APPS_PANEL_SCENARIOS) + "/happy_path.json", text)) {
    return Fail("cannot read the apps panel's scenario");
  }
  // With exceptions off, broken text gives a discarded value, which is no object either, so one
  // check covers both cases.
  json panel = json::parse(text, nullptr, false);
  if (!panel.is_object()) return Fail("the apps panel's scenario is not JSON");
  // The product's own progress, slow enough to watch (and, in the cancel
  // variant, to cancel in the middle of).
  json& steps = panel["reactions"][0]["steps"];
  // The steps that send neither progress nor completion are kept in their order, and the product's
  // own progress is put after them. A step without "send" counts as an empty kind and is kept.
  json kept = json::array();
  for (const json& step : steps) {
    const std::string kind = step.value("send", "");
    if (kind != "progress" && kind != "complete") kept.push_back(step);
  }
  // Ten progress steps and the completion each carry this pause: 11 times 400 ms are 4.4 seconds,
  // and 11 times 1500 ms are 16.5 seconds in the cancel variant. The values 10 to 50 say
  // "Downloading", 60 to 100 "Installing".
  const int pause = options_.variant == RoadVariant::kCancelDuringProductInstall ? 1500 : 400;
  for (int value = 10; value <= 100; value += 10) {
    kept.push_back({{"after_ms", pause}, {"send", "progress"}, {"value", value},
                    {"text", value < 60 ? "Downloading" : "Installing"}});
  }
  kept.push_back({{"after_ms", pause}, {"send", "complete"}});
  // `steps` is a reference into `panel`, so this puts the new list into the scenario itself.
  steps = kept;
  panel["product_info"] = json::array(
      {{{"version", kProductVersion}, {"appLaunchPath", std::string("/Applications/") + kProductName + "/" +
                                                            kProductName + ".app"}}});
  // Core reads it from beside its own control file.
  if (!WriteControl("apps_panel", panel, false)) return false;
  if (!WriteControl("core", {{"apps_panel", "apps_panel.json"}})) return false;
  // No remembered user: the welcome screen shows.
  return WriteControl("umalib", {{"user_present", false}});
}

json Road::Scenario() const {
  // The answers hold absolute URLs with the listener's port, so the services must be running
  // before the scenario can be written.
  const std::string https = services_->Url("https");
  const std::string redirectBase = https + "/";
  IdentityScenario s;
  s.Authorize(redirectBase, kDeviceToken)
      .TokenProfile("road.user@kiv.test", "road-access-token", {{"name", "Road User"}, {"countryCode", "US"}})
      .OrganizationIds({"road-org"})
      .Providers({IdentityScenario::JsonAnswer(
          {{"providers", json::array({{{"id", "google"}, {"name", "Google"}}, {{"id", "apple"}, {"name", "Apple"}}})}})})
      .JumpToken({IdentityScenario::JsonAnswer({{"jump", https + "/jump/landing"}})})
      .SurveyContextFetch({IdentityScenario::Answer(404, "")})
      .SurveyContextStore({IdentityScenario::Answer(200, "{}")})
      .Audience({IdentityScenario::Answer(200, "")})
      .Beacon({IdentityScenario::Answer(200, "")});
  // Fulfilment: the catalogue, the applets' data, the applications list.
  s.Route("GET", "/zentu-dsv-external/core/v4/products/all",
          {Answer(200, "application/xml", Catalogue(https + "/requirements/nmbd"))})
      .Route("GET", "/zentu-dsv-external/core/v3/features",
             {Answer(200, "application/json", R"({"features":[{"name":"nimbus.sync","enabled":true}]})")})
      .Route("GET", "/zentu-dsv-external/core/v1/applications",
             {Answer(200, "application/xml", ApplicationsList(https, https + kPackagePrefix + "manifest.xml"))});
  // The notification service's text message, the web site's content page.
  s.Route("POST", "/nfy/v1/sms", {Answer(201, "application/json", R"({"status":"queued"})")});
  // The first card has every optional field, while the second leaves out the sign-in flag, the
  // type and the second link, so the page meets both forms.
  json cards = {{"cards",
                 {{{"cardID", "tour"},
                   {"title", std::string("Draw anything with ") + kProductName},
                   {"text", "Sketch, paint and share from one app. Take the five-minute tour."},
                   {"url", https + "/site/tour"},
                   {"isAuthenticationRequired", "true"},
                   {"type", "folio"},
                   {"learnMoreUrl", https + "/site/tour/more"}},
                  {{"cardID", "brushes"},
                   {"title", "Brushes that feel real"},
                   {"text", "Pressure, tilt and texture, on every device."},
                   {"url", https + "/site/brushes"}}}}};
  json content = Answer(200, "application/json", cards.dump());
  // This lets the page read the answer although it comes from another origin; without it the
  // browser engine would withhold the content from the script.
  content["headers"].push_back({"Access-Control-Allow-Origin", "*"});
  s.Route("GET", "/kiv/nmbd.html", {content});
  // From here on the scenario is plain JSON, and the routes that are ready as JSON text are
  // appended to it. The package's route uses the same kPackagePrefix as the manifest URL in the
  // applications list; if the two differed, the download would find no route.
  json out = s.ToJson();
  // The event service, and the install-manager package's folder.
  out["routes"].push_back(
      json::parse(R"({"method":"POST","path":"/hsmessaging/rest","event_tracking":{"ack":"guid"}})"));
  out["routes"].push_back(json::parse(package_->Route(kPackagePrefix)));
  return out;
}

bool Road::StartServices() {
  Step("services: the fake web services");
  const std::string dir = root_->dir() + "/services";
  services_ = std::make_unique<FakeServices>(dir);
  // Both listeners are needed: the page's content comes over plain HTTP, the other services over
  // HTTPS.
  if (services_->Port("https") <= 0 || services_->Port("http") <= 0) return Fail("the fake services did not start");
  scenario_ = Scenario();
  services_->SetScenario(scenario_.dump(2));
  IdentityScenario::UseFakeServices(*root_, *services_);
  // The "tlm.host" settings take a host and port without a scheme, while the "service" settings
  // take a whole URL.
  const std::string hostPort = "127.0.0.1:" + std::to_string(services_->Port("https"));
  // The page fetches its content itself, where only the main frame trusts
  // the test CA: the web site is the plain listener.
  for (const char* key : {"service.website.production", "service.website.stage"}) Set(key, services_->Url("http"));
  for (const char* key : {"service.notification.production", "service.notification.stage"}) {
    Set(key, services_->Url("https"));
  }
  for (const char* key : {"tlm.host.default", "tlm.host.dev", "tlm.host.qa", "tlm.host.stage"}) Set(key, hostPort);
  // The variants come after the ordinary settings because they set some of the same keys again,
  // and the last value has to win.
  if (options_.variant == RoadVariant::kNetworkAbsent) {
    // No service's name resolves, as on a machine without a network (the
    // reserved top-level name never does), and its port would be closed.
    const int port = ClosedPort();
    if (port <= 0) return Fail("no closed port for the absent network");
    const std::string nowhere = "network-absent.invalid:" + std::to_string(port);
    for (const char* row : {"PROD", "STG", "DEV1", "DEV2", "QA1", "QA2"}) Set(std::string("identity.host.") + row, nowhere);
    for (const char* key : {"identity.redirect_host", "survey.beacon_host", "tlm.host.default", "tlm.host.dev",
                            "tlm.host.qa", "tlm.host.stage"}) {
      Set(key, nowhere);
    }
    for (const char* key : {"service.fulfilment.production", "service.fulfilment.stage", "service.fulfilment.qe",
                            "survey.audience_base", "service.notification.production", "service.notification.stage"}) {
      Set(key, "https://" + nowhere);
    }
    for (const char* key : {"service.website.production", "service.website.stage"}) Set(key, "http://" + nowhere);
  }
  if (options_.variant == RoadVariant::kProxyCredentials) {
    // Every request of ours goes through the fake proxy, which asks for Basic.
    scenario_["proxy"] = {{"auth", "basic"}, {"user", kProxyUser}, {"password", kProxyPassword}};
    // The services have the scenario without a proxy by now, so the whole of it is handed over
    // again with the proxy part added.
    services_->SetScenario(scenario_.dump(2));
    Set("proxy", services_->Url("proxy"));
  }
  return true;
}

bool Road::LayDownDriver() {
  Step("driver: HTMLViewTester.dylib in special folder 18");
  json control = {{"manual", options_.manual}, {"snapshots", SnapshotFolder()}};
  // The driver gets the same user and password that the fake proxy asks for, so it can answer the
  // request for credentials.
  if (options_.variant == RoadVariant::kProxyCredentials) {
    control["proxy"] = {{"user", kProxyUser}, {"password", kProxyPassword}};
  }
  // Cancelled once the page shows the product's share of the progress.
  if (options_.variant == RoadVariant::kCancelDuringProductInstall) control["cancel_at_percent"] = 40;
  if (!WriteControl("tester", control)) return false;
  std::string library;
  if (!ReadWhole(KIV_ROAD_DRIVER, library)) return Fail(std::string("cannot read ") + KIV_ROAD_DRIVER);
  std::string folder;
  // The path comes from the lookup in PathUtils instead of being spelled out here, so the library
  // lands where that lookup leads. The folder and the library are root's, and the user's processes
  // can load the library but not replace it.
  PathUtils::GetSpecialFolderPath(18, folder);
  if (!MakeFolder(folder, 0755, false)) return false;
  const std::string path = folder + "/HTMLViewTester.dylib";
  return CreateFile(path, 0755, 0, 0, library) || Fail("cannot write " + path);
}

bool Road::StartHelper() {
  Step("privileged helper: started as root");
  // The helper works on the same temporary root, whose settings already name the "helper" journal
  // that MakeMachine made for root. A start that failed shows at once in running() and ends the
  // set-up here.
  helper_ = std::make_unique<FakePrivilegedHelper>(*root_);
  return helper_->running() || Fail("the fake privileged helper did not start");
}

}  // namespace testing_support
