/*
 * Runs the installation workflow between Core, the provisioning applet and the apps panel, and
 * answers the requests that come back. The start loads Core, records the license, fetches the
 * service data and hands over to the panel; the end undoes the loads in reverse. Outgoing messages
 * pass through SendMessage into a function Core exports, and incoming ones arrive at
 * coreMessageCallback, which finds the manager in the context. Panel progress is rescaled to
 * follow the manager's own steps. stateLock guards changes of the run state, dataLock the fetched
 * data and progressLock the progress callback.
 */
#include "applets/pxim_message_manager.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "applets/applet_document.h"
#include "applets/apps_panel_interface.h"
#include "applets/sdk/applet_messaging.h"
#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "services/uma_user_profile.h"
#include "util/command_line_parser.h"
#include "util/json.h"
#include "util/json_utils.h"
#include "util/path_utils.h"
#include "util/string_utils.h"
#include "util/xml_parser.h"

namespace {

constexpr const char* kModule = "PXIMMessageManager";
constexpr const char* kCoreFile = "/Core/Core.dylib";
// Special folders: the one holding the bundle, the older application
// manager's, the shared desktop components, the hub application's.
constexpr int kBundleHolderFolder = 17;
constexpr int kAppManagerFolder = 24;
constexpr int kDesktopCommonFolder = 29;
constexpr int kHubFolder = 30;

constexpr const char* kProvisioningID = "PRV_Native";
constexpr const char* kProvisioningVersion = "3.0";
constexpr const char* kAnalyticsID = "Analytics_CoreExt";
constexpr const char* kAnalyticsVersion = "1.0";
constexpr const char* kClientID = "PexoraInstaller_v1_0";

std::string SpecialFolder(int id) {
  std::string path;
  PathUtils::GetSpecialFolderPath(id, path);
  return path;
}

// Where Core.dylib is looked for, in order; the first is taken only when
// something exists there.
std::vector<std::string> CoreLibraryCandidates() {
  // For a bundle at "/Volumes/X/Install.app" the holding folder is "/Volumes/X", its parent
  // "/Volumes", and the candidate "/Volumes/Core/Core.dylib".
  std::string beside = SpecialFolder(kBundleHolderFolder);
  PathUtils::GetParentPath(beside);
  PathUtils::AppendPathComponent(beside, kCoreFile);
  std::string shared = SpecialFolder(kDesktopCommonFolder);
  PathUtils::AppendPathComponent(shared, kCoreFile);
  return {beside, shared};
}

// Owner ids handed to the checked open: running as user 501 gives {0, 501}, running as root gives
// {0} without a duplicate.
std::vector<uid_t> AcceptedOwners() {
  std::vector<uid_t> owners{0};
  if (geteuid() != 0) owners.push_back(geteuid());
  return owners;
}

// Names an open descriptor as a path through /proc; the name works only while the descriptor stays
// open in this process.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The path the kernel knows the opened file by.
std::string RealPathOf(int fd) {
  char buf[PATH_MAX + 1];
  // readlink does not terminate the text, so the returned length marks its end; a failure gives -1
  // and with it an empty string.
  ssize_t n = readlink(DescriptorPath(fd).c_str(), buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Opens `path` through the checked open and loads it from that descriptor.
bool LoadChecked(NativeLibrary& library, const std::string& path, std::string& realPath,
                 std::string& why) {
  // The open and the load share one descriptor, so the file loaded is the one opened here even if
  // the path is replaced in between.
  int fd = platform::OpenOwnedFileNoFollow(path, AcceptedOwners());
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  realPath = RealPathOf(fd);
  // An empty real path counts as a failed load, because corePath is taken from it and written into
  // Core's start document.
  bool loaded = !realPath.empty() && library.Load(DescriptorPath(fd));
  // Has to come after Load, since the /proc name stops resolving once the descriptor is closed.
  close(fd);
  if (!loaded) why = "it does not load";
  return loaded;
}

XMLNodeHandle Root(XMLParser& xml, const char* text) {
  XMLNodeHandle root = nullptr;
  if (!xml.initWithXMLString(text) || !xml.getRootNode(root)) return nullptr;
  return root;
}

// A null parent gives null, so a chain of additions can be checked once, at its last node.
XMLNodeHandle AddChild(XMLParser& xml, const std::string& name, const std::string& text,
                       XMLNodeHandle parent) {
  XMLNodeHandle node = nullptr;
  if (!parent || !xml.addChildToNode(name, text, parent, node)) return nullptr;
  return node;
}

// The document Core is initialised with; "" when it cannot be built.
std::string ApplicationXml(const std::string& corePath) {
  // ok gathers the outcome of the steps, and one failure anywhere makes the whole result empty, so
  // Core is not given a partial document.
  XMLParser doc;
  XMLNodeHandle app = Root(doc, "<Application/>");
  if (!app) return std::string();
  bool ok = doc.addAttributeToNode(app, "ApplicationID", "NEV") &&
            doc.addAttributeToNode(app, "AllowMultipleInstances", "0") &&
            doc.addAttributeToNode(app, "IsServiceInstance", "0") &&
            AddChild(doc, "CorePath", corePath, app);
  XMLNodeHandle vekPaths = AddChild(doc, "VekPaths", "", app);
  ok = ok && vekPaths && AddChild(doc, "VekPath", SpecialFolder(kAppManagerFolder), vekPaths) &&
       AddChild(doc, "VekPath", SpecialFolder(kHubFolder), vekPaths) &&
       AddChild(doc, "VekPath", SpecialFolder(kDesktopCommonFolder), vekPaths) &&
       AddChild(doc, "PrimaryVekPath", SpecialFolder(kDesktopCommonFolder), vekPaths);

  XMLParser listDoc;
  XMLNodeHandle list = Root(listDoc, "<coreExtensions/>");
  ok = ok && list;
  for (const char* name : {"LocManager", "Analytics", "K7Prefs", "ElevationManager"}) {
    // Each extension is built in a document of its own and joined to the list; the finished list
    // joins the application element after the loop.
    XMLParser extensionDoc;
    XMLNodeHandle extension = Root(extensionDoc, "<coreExtension/>");
    ok = ok && extension && AddChild(extensionDoc, "name", name, extension) &&
         AddChild(extensionDoc, "version", "1.0", extension) &&
         listDoc.addChildToNode(extension, list);
  }
  ok = ok && doc.addChildToNode(list, app);

  XMLNodeHandle roles = AddChild(doc, "AppletRoles", "", app);
  // If the outer element failed, its null handle makes this one null too, so testing role covers
  // both.
  XMLNodeHandle role = AddChild(doc, "AppletRole", "", roles);
  ok = ok && role && AddChild(doc, "Role", "Container", role) && AddChild(doc, "AppletID", "ProcessExe", role);

  std::string text;
  if (!ok || !doc.getXMLString(text)) return std::string();
  return text;
}

// Text as XML character data: "&", "<" and ">" escaped.
std::string XmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// A string member of the profile JSON; any other type reads as "".
std::string ProfileText(const Json::Value& profile, const char* key) {
  std::string utf8, native;
  JsonUtils::GetString(profile, key, utf8);
  StringUtils::utilUTF8ToNative(utf8, native);
  return native;
}

}  // namespace

// The panel client gets a callback into reportProgress, so its records are rescaled before the
// workflow sees them.
PXIMMessageManager::PXIMMessageManager()
    : appsPanel(std::make_unique<AppsPanelInterface>(
          *this, [this](ProductProgressInfo& record) { reportProgress(&record); })) {
  appletID = "PXIM";
  appletVersion = "1.0";
  StringUtils::utilGenerateUUID(appletInstanceID);
  // The braces have to go before the registration below, which uses this id as its key.
  StringUtils::ReplaceAll(appletInstanceID, "{", "");
  StringUtils::ReplaceAll(appletInstanceID, "}", "");
  VasaSDK::registerAppletMessageManager(appletInstanceID, this);
}

PXIMMessageManager::~PXIMMessageManager() {
  Unregister();
  // The panel's extraction thread reports through this manager.
  appsPanel.reset();
}

// Skips reportProgress, because the manager's steps of 1 to 10 are already on the final scale.
void PXIMMessageManager::sendStep(float progress) {
  ProductProgressInfo record;
  record.type = kProductProgressStep;
  record.progress = progress;
  forwardProgress(&record);
}

// Returns 1 only when Core cannot be loaded. Trouble in the applet, license or fetch steps does
// not stop the run, and a cancelled run returns 0.
int PXIMMessageManager::startPXIMWorkflow() {
  bootstrapperLog(10, kModule, "", "Starting PXIM workflow.");
  {
    std::lock_guard<std::mutex> guard(stateLock);
    // A cancel that came before the start holds: the run ends at its first check.
    if (state != kPximStateCancelled) state = kPximStateRunning;
  }
  bootstrapperLog(10, kModule, "", "Initializing Core library.");
  if (!initCoreLibrary()) {
    bootstrapperLog(50, kModule, "", "Some error occured in initializing Core library.");
    return 1;
  }
  bootstrapperLog(10, kModule, "", "Loading provisioning library.");
  // The instance id filled in here is needed again by unloadApplet in endPXIMWorkflow.
  if (!VasaSDK::loadApplet(kProvisioningID, kProvisioningVersion, provisioningInstanceId))
    bootstrapperLog(40, kModule, "", "Some error occured in loading Provisioning Applet.");
  sendStep(1);

  ApplicationContext* context = ApplicationContext::getInstance();
  // Without a profile both texts are empty: the license step then returns at once and the requests
  // carry no Authorization header.
  const UMAUserProfile* profile = context->userProfile;
  const std::string userId = profile ? profile->getUserId() : std::string();
  const std::string token = profile ? profile->getAccessToken() : std::string();
  recordLicenseAgreement(userId, context->locale);

  bootstrapperLog(10, kModule, "", "Getting FES data for the user.");
  const std::string bearer = token.empty() ? std::string() : "Bearer " + token;
  fetchFeaturesData(bearer);
  sendStep(2);
  bootstrapperLog(10, kModule, "", "Getting product data.");
  fetchUserProducts(bearer, userId);
  // The requests above block, so a cancel may have come meanwhile. It is checked here and once
  // more before the panel loads; a later one is caught by handOver.
  if (state == kPximStateCancelled) return 0;
  sendStep(3);

  CommandLineParser arguments;
  arguments.setArgument("appletID", kAppsPanelAppletID);
  arguments.setArgument("helperBridgeName", context->installHelperPipeName);
  std::string commandLine;
  arguments.toXML(commandLine);
  VasaSDK::sendCoreMessage(this, "ProcessCommandLine", commandLine);
  const std::string version = VasaSDK::sendCoreMessage(this, "GetCurrentApplicationVersion", "");
  // Core's text goes in as character data, whatever it holds.
  VasaSDK::sendCoreMessage(this, "SetZPXVersion", "<zpxVersion>" + XmlText(version) + "</zpxVersion>");
  VasaSDK::sendCoreMessage(this, "SetPersonGuid", "");
  sendAnalyticsGlobalParams();
  if (state == kPximStateCancelled) return 0;

  appsPanel->loadAppsPanel();
  appsPanel->startProductInstall();
  std::string userContext;
  {
    // Copied out so that dataLock is not held during the send: a call back from Core into
    // HandleMessage may need the same lock.
    std::lock_guard<std::mutex> guard(dataLock);
    userContext = featuresData;
  }
  VasaSDK::sendAppletMessage(this, kAppsPanelAppletID, kAppsPanelAppletVersion, "UserContextData", userContext);
  handOver();

  // A negative setting is raised to 0, which means no pause between the steps.
  const auto wait = std::chrono::milliseconds(
      std::max<int64_t>(0, platform::Settings::Get().Int(kProgressStepSetting, kProgressStepDefaultMs)));
  // Fills the time until the panel first reports. The steps end at 10, the value that a panel
  // progress of 0 is rescaled to.
  for (int step = 4; step <= 10; ++step) {
    if (appsPanel->hasReported() || stepsStopped()) break;
    sendStep(static_cast<float>(step));
    // A cancel or the end cuts the wait short: a quit joins this thread.
    std::unique_lock<std::mutex> lock(stateLock);
    // The predicate makes a stop that came before the wait count as well, and a spurious wake-up
    // does not shorten the step.
    stepsWake.wait_for(lock, wait, [this] { return runStopped; });
  }
  return 0;
}

bool PXIMMessageManager::stepsStopped() {
  std::lock_guard<std::mutex> guard(stateLock);
  return runStopped;
}

// Sets the flag under the mutex the step loop waits with, so a stop cannot slip in between the
// loop's test and its sleep.
void PXIMMessageManager::stopProgressSteps() {
  std::lock_guard<std::mutex> guard(stateLock);
  runStopped = true;
  stepsWake.notify_all();
}

// Passes on a cancel exactly once. One that takes stateLock before the exchange is only remembered
// and is sent from here; one that comes after finds the state handed over, and sendUserResponse
// sends it to the panel itself.
void PXIMMessageManager::handOver() {
  int before;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    before = state.exchange(kPximStateHandedOver);
  }
  if (before != kPximStateCancelled) return;
  bootstrapperLog(30, kModule, "", "Sending the cancel that came while the Apps Panel was loading.");
  AppsPanelCommandArgs cancel;
  cancel.command = "cancel";
  appsPanel->sendUserResponse(&cancel, "");
}

// Before the hand-over the call returns 1: a cancel is remembered in state, and other commands are
// dropped. A cancel also ends the step loop, whichever state the run is in.
int PXIMMessageManager::sendUserResponse(const AppsPanelCommandArgs* args) {
  // Null arguments or a null command count as no cancel.
  const bool cancel = args && args->command && std::strcmp(args->command, "cancel") == 0;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    if (cancel) {
      runStopped = true;
      stepsWake.notify_all();
    }
    if (state != kPximStateHandedOver) {
      if (cancel) state = kPximStateCancelled;
      return 1;
    }
  }
  // Reached only after the guard's scope has ended, so stateLock is not held while the panel
  // handles the command.
  return appsPanel->sendUserResponse(args, "");
}

int PXIMMessageManager::getProductInfo(char** launchPath) { return appsPanel->getProductInfo(launchPath); }

// Core goes last because SendMessage works only while its library is loaded. A failed unload of
// the provisioning applet is logged and does not keep Core from being finalized.
int PXIMMessageManager::endPXIMWorkflow() {
  stopProgressSteps();
  appsPanel->unloadAppsPanel();
  if (!VasaSDK::unloadApplet(kProvisioningID, kProvisioningVersion, provisioningInstanceId))
    bootstrapperLog(40, kModule, "", "Unloading the Provisioning Applet failed.");
  finalizeCoreLibrary();
  return 0;
}

// Opens a session, sends the agreement in it and closes it with a commit. True means the
// agreement's answer held a success element; trouble while closing is logged but does not change
// the result.
bool PXIMMessageManager::recordLicenseAgreement(const std::string& userId, const std::string& locale) {
  if (userId.empty()) return false;
  auto send = [this](const char* command, AppletDocument& request) {
    return VasaSDK::sendAppletMessage(this, kProvisioningID, kProvisioningVersion, command, request.text());
  };

  bootstrapperLog(30, kModule, "", "Opening TeskLib session");
  AppletDocument open("<qlxArgs></qlxArgs>");
  open.add("appName", "TeskLibSessionForSetLicenseAgreement");
  const std::string opened = send("qlx_openSession", open);
  XMLParser openReply;
  if (!openReply.initWithXMLString(opened)) {
    bootstrapperLog(50, kModule, "", "Unable to open QLXSession!");
    return false;
  }
  const std::string session = TextAt(openReply, "//result/session");
  // The later requests refer to the session by this key, so without it there is nothing to
  // continue or to close.
  if (session.empty()) {
    bootstrapperLog(50, kModule, "", "openQLXSession did not return proper sessionID. Return value is %s",
                    opened.c_str());
    return false;
  }
  // The session key itself never reaches the log.
  bootstrapperLog(20, kModule, "", "Opened TeskLib session.");
  bootstrapperLog(30, kModule, "", "Performing setLicenseAgreement...");

  AppletDocument agreement("<qlxArgs></qlxArgs>");
  agreement.add("session", session);
  agreement.add("licenseAgreementType", "1");
  agreement.add("licenseAgreementPhase", "0");
  agreement.add("version", "1000");
  agreement.add("dguid", userId);
  agreement.add("locale", locale);
  const std::string answered = send("qlx_setLicenseAgreementInformation", agreement);
  bool recorded = false;
  XMLParser answer;
  if (!answer.initWithXMLString(answered)) {
    bootstrapperLog(50, kModule, "", "Recived empty response while performing 'setLicenseAgreement'");
  } else if (answer.nodeExistsXQuery("//success")) {
    bootstrapperLog(30, kModule, "", "setLicenseAgreement returned => %s", answered.c_str());
    recorded = true;
  } else {
    bootstrapperLog(40, kModule, "", "setLicenseAgreement returned => %s", answered.c_str());
  }

  // Reached after a refused or unreadable answer too, so that an opened session also gets its
  // close request.
  AppletDocument close("<qlxArgs></qlxArgs>");
  close.add("session", session);
  close.add("commit", "1");
  const std::string closed = send("qlx_closeSession", close);
  XMLParser closeReply;
  if (!closeReply.initWithXMLString(closed))
    bootstrapperLog(50, kModule, "", "Unable to close QLXSession!");
  else if (closeReply.nodeExistsXQuery("//result"))
    bootstrapperLog(30, kModule, "", "Closed TeskLib session.");
  else
    bootstrapperLog(50, kModule, "", "closeQLXSession did not return result tag. Return value is %s", closed.c_str());
  return recorded;
}

void PXIMMessageManager::sendAnalyticsGlobalParams() {
  AppletDocument params("<analyticsParams/>");
  params.add("webContext", ApplicationContext::getInstance()->config.getContextParams());
  params.add("source", "KIV");
  params.add("ZPXC_NEV_Version", kBootstrapperVersion);
  const std::string text = params.text();
  bootstrapperLog(10, kModule, "", "Sending message to Analytics Manager => %s", text.c_str());
  VasaSDK::sendAppletMessage(this, kAnalyticsID, kAnalyticsVersion, "zpxc.analytics.tlm.addGlobalParams", text);
}

// On false the output is untouched, and HandleMessage still counts the request as answered, with
// an empty text. A profile without an access token is treated like none at all.
bool PXIMMessageManager::buildUserProfileXml(VasaSDK::AppletMessageOutput& output) {
  const UMAUserProfile* user = ApplicationContext::getInstance()->userProfile;
  std::string utf8;
  StringUtils::utilNativeToUTF8(user ? user->getProfileJson() : std::string(), utf8);
  Json::Value profile;
  if (!JsonUtils::Parse(utf8, profile)) return false;

  const std::string userId = ProfileText(profile, "userId");
  // Splits at the last "@": "A1B2C3@ZentuID" gives the guid "A1B2C3". An id without one gives an
  // empty guid, not the whole id.
  const size_t at = userId.rfind('@');
  const std::string userGuid = at == std::string::npos ? std::string() : userId.substr(0, at);
  const std::string accessToken = ProfileText(profile, "access_token");
  if (accessToken.empty()) return false;

  AppletDocument doc("<profileData></profileData>");
  doc.add("Name", ProfileText(profile, "name"));
  doc.add("Email", ProfileText(profile, "email"));
  doc.add("UserID", userId);
  doc.add("UserGuid", userGuid);
  doc.add("FirstName", ProfileText(profile, "first_name"));
  doc.add("LastName", ProfileText(profile, "last_name"));
  doc.add("DisplayName", ProfileText(profile, "displayName"));
  doc.add("CountryCode", ProfileText(profile, "countryCode"));
  doc.add("MrktPermEmail", ProfileText(profile, "mrktPermEmail"));
  doc.add("MrktPerm", ProfileText(profile, "mrktPerm"));
  doc.add("AccessToken", accessToken);
  doc.add("RefreshToken", ProfileText(profile, "refresh_token"));
  doc.add("AccountType", ProfileText(profile, "account_type"));
  const Json::Value* orgs = JsonUtils::Member(profile, "kivAppendedOrgIds");
  // A missing, empty or non-array member leaves the element out altogether. An entry that is not a
  // string still gets an OrgID, an empty one, so the count matches the array.
  if (orgs && orgs->isArray() && orgs->size() > 0) {
    XMLNodeHandle list = doc.add("OrgIDs", "");
    for (Json::ArrayIndex i = 0; i < orgs->size(); ++i) {
      const Json::Value& entry = (*orgs)[i];
      doc.add("OrgID", entry.isString() ? entry.asString() : std::string(), list);
    }
  }
  std::string text = doc.text();
  if (text.empty()) return false;
  output.text = std::move(text);
  return true;
}

// Looks up the list id first and the phase within it, both read from the request. A miss at either
// level gives an empty text, and find keeps unknown ids from being added to the map.
std::string PXIMMessageManager::actionsFor(const std::string& data) {
  std::lock_guard<std::mutex> guard(dataLock);
  if (appsActions.empty()) return std::string();
  XMLParser xml;
  if (!xml.initWithXMLString(data)) return std::string();
  auto list = appsActions.find(TextAt(xml, "//data/actionListID"));
  if (list == appsActions.end()) return std::string();
  auto phase = list->second.find(TextAt(xml, "//data/phase"));
  return phase == list->second.end() ? std::string() : phase->second;
}

// True means the message was taken, even if the reply is empty. The named commands are tested
// before the sender, so the panel's own requests are answered here and its other messages go to
// handleAppsPanelMessage.
bool PXIMMessageManager::HandleMessage(const CoreMessage* message, VasaSDK::AppletMessageOutput* output) {
  if (!message || !output) return false;
  const VasaSDK::MessageObject m = VasaSDK::MessageObject::fromCoreMessage(*message);
  if (m.command == "GetUserProfileXml") {
    buildUserProfileXml(*output);
    return true;
  }
  if (m.command == "getDataforService") {
    XMLParser xml;
    if (xml.initWithXMLString(m.data) && TextAt(xml, "/Service/name") == "product") {
      bootstrapperLog(30, kModule, "", "Sending product data to apps panel");
      // Held for the copy, because the workflow thread may be storing a new products answer.
      std::lock_guard<std::mutex> guard(dataLock);
      output->text = productsData;
    }
    return true;
  }
  if (m.command == "getUMAClientID") {
    output->text = kClientID;
    return true;
  }
  if (m.command == "GetActionsForId") {
    output->text = actionsFor(m.data);
    return true;
  }
  if (m.senderAppletID == kAppsPanelAppletID) {
    appsPanel->handleAppsPanelMessage(m.command, m.data);
    return true;
  }
  return false;
}

std::string PXIMMessageManager::SendMessage(VasaSDK::MessageObject& message) {
  // Only empty sender fields are filled in, so a message that already names its sender keeps it.
  if (message.senderAppletID.empty()) message.senderAppletID = appletID;
  if (message.senderAppletVersion.empty()) message.senderAppletVersion = appletVersion;
  if (message.senderInstanceID.empty()) message.senderInstanceID = appletInstanceID;

  // Looked up for each message, so a send before Core is loaded or after it is unloaded ends in a
  // warning and an empty reply.
  auto process = reinterpret_cast<CoreProcessMessageFn>(coreLibrary.GetSymbol(CORE_EXPORT_PROCESS_MESSAGE));
  if (!process) {
    bootstrapperLog(40, kModule, "", "Message '%s' not sent: %s", message.command.c_str(),
                    coreLibrary.IsLoaded() ? "the Core library has no processMessage"
                                           : "the Core library is not loaded");
    return std::string();
  }
  FreeFn freeReply = nullptr;
  char* reply = process(message.toCoreMessage(), &freeReply);
  if (!reply) return std::string();
  // The text belongs to Core, so it is copied before the release function that Core handed back is
  // called on it; copying later would read freed memory.
  std::string copy(reply);
  if (freeReply) freeReply(reply);
  return copy;
}

// Maps the panel's 0 to 100 onto 10 to 100: 0 becomes 10, 50 becomes 55 and 100 stays 100. It
// changes the caller's record in place, so a record must pass through only once.
int PXIMMessageManager::reportProgress(ProductProgressInfo* record) {
  if (!record) return 0;
  record->progress = record->progress * 90.0f / 100.0f + 10.0f;
  forwardProgress(record);
  return 0;
}

// Replaces the callback for later records. A call that forwardProgress has already copied can
// still be running when this returns, so what the old function uses must outlive it.
void PXIMMessageManager::setProgressFunction(ProductProgressFunction function) {
  std::lock_guard<std::mutex> guard(progressLock);
  progressFunction = std::move(function);
}

int PXIMMessageManager::forwardProgress(ProductProgressInfo* record) {
  ProductProgressFunction function;
  {
    std::lock_guard<std::mutex> guard(progressLock);
    function = progressFunction;
  }
  // Called outside the lock: the workflow may answer through this manager.
  return function ? function(record) : 0;
}

// A first candidate that exists but does not load is logged, and the shared one is tried next.
bool PXIMMessageManager::loadCoreLibrary() {
  const std::vector<std::string> candidates = CoreLibraryCandidates();
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& path = candidates[i];
    const bool last = i + 1 == candidates.size();
    // The last candidate is tried without this test, so a library missing everywhere ends in a
    // logged error instead of a silent false.
    if (!last && !PathUtils::PathExists(path)) continue;
    std::string realPath, why;
    if (LoadChecked(coreLibrary, path, realPath, why)) {
      corePath = realPath;
      return true;
    }
    bootstrapperLog(40, kModule, "", "Core library at path '%s' not used: %s", path.c_str(), why.c_str());
    if (last) bootstrapperLog(50, kModule, "", "Unable to load core library at path '%s'", path.c_str());
  }
  return false;
}

bool PXIMMessageManager::initCoreLibrary() {
  if (!loadCoreLibrary()) return false;

  // Uses the path the kernel reported for the opened file, which loadCoreLibrary stored, and not
  // the candidate's spelling.
  const std::string xml = ApplicationXml(corePath);
  auto initialize = reinterpret_cast<CoreInitializeFn>(coreLibrary.GetSymbol(CORE_EXPORT_INITIALIZE));
  // Core gets the message callback and the log function; the other slots stay null.
  ContainerCallbacks callbacks{nullptr, &coreMessageCallback, gBootstrapperLogFunction, nullptr, nullptr};
  const int result = initialize ? initialize(xml.c_str(), &callbacks) : 0;
  if (result != CORE_STATUS_SUCCESS)
    bootstrapperLog(40, kModule, "2", "Error during initializing Core and Core Extensions!");
  // Once loaded, the installation goes on whatever initialize answered.
  return true;
}

// Does nothing without a loaded library, so a run that failed at loading can still be ended.
// finalize is code inside the library and has to run before Unload, which follows even when
// finalize reports an error.
void PXIMMessageManager::finalizeCoreLibrary() {
  if (!coreLibrary.IsLoaded()) return;
  auto finalize = reinterpret_cast<CoreFinalizeFn>(coreLibrary.GetSymbol(CORE_EXPORT_FINALIZE));
  const int result = finalize ? finalize("") : 0;
  if (result != CORE_STATUS_SUCCESS)
    bootstrapperLog(40, kModule, "2", "Error during finalize Core and Core Extensions!");
  coreLibrary.Unload();
}

// A plain C function with no object passed in, so the manager is looked up in the context. Without
// a manager or a message, Core gets the reply made from an empty output.
extern "C" char* coreMessageCallback(const CoreMessage* message, FreeFn* freeReply) {
  VasaSDK::AppletMessageOutput output;
  PXIMMessageManager* manager = ApplicationContext::getInstance()->productInstallManager;
  if (manager && message) manager->HandleMessage(message, &output);
  // Core only reads the reply; a non-empty one comes back through freeReply.
  return const_cast<char*>(output.toCText(freeReply));
}
