#include "applets/pxim_message_manager.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "applets/apps_panel_interface.h"
#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "platform/safe_fs.h"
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

std::string SpecialFolder(int id) {
  std::string path;
  PathUtils::GetSpecialFolderPath(id, path);
  return path;
}

// Where Core.dylib is looked for, in order; the first is taken only when
// something exists there.
std::vector<std::string> CoreLibraryCandidates() {
  std::string beside = SpecialFolder(kBundleHolderFolder);
  PathUtils::GetParentPath(beside);
  PathUtils::AppendPathComponent(beside, kCoreFile);
  std::string shared = SpecialFolder(kDesktopCommonFolder);
  PathUtils::AppendPathComponent(shared, kCoreFile);
  return {beside, shared};
}

std::vector<uid_t> AcceptedOwners() {
  std::vector<uid_t> owners{0};
  if (geteuid() != 0) owners.push_back(geteuid());
  return owners;
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The path the kernel knows the opened file by.
std::string RealPathOf(int fd) {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(DescriptorPath(fd).c_str(), buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Opens `path` through the checked open and loads it from that descriptor.
bool LoadChecked(NativeLibrary& library, const std::string& path, std::string& realPath,
                 std::string& why) {
  int fd = platform::OpenOwnedFileNoFollow(path, AcceptedOwners());
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  realPath = RealPathOf(fd);
  bool loaded = !realPath.empty() && library.Load(DescriptorPath(fd));
  close(fd);
  if (!loaded) why = "it does not load";
  return loaded;
}

XMLNodeHandle Root(XMLParser& xml, const char* text) {
  XMLNodeHandle root = nullptr;
  if (!xml.initWithXMLString(text) || !xml.getRootNode(root)) return nullptr;
  return root;
}

XMLNodeHandle AddChild(XMLParser& xml, const std::string& name, const std::string& text,
                       XMLNodeHandle parent) {
  XMLNodeHandle node = nullptr;
  if (!parent || !xml.addChildToNode(name, text, parent, node)) return nullptr;
  return node;
}

// The document Core is initialised with; "" when it cannot be built.
std::string ApplicationXml(const std::string& corePath) {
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
    XMLParser extensionDoc;
    XMLNodeHandle extension = Root(extensionDoc, "<coreExtension/>");
    ok = ok && extension && AddChild(extensionDoc, "name", name, extension) &&
         AddChild(extensionDoc, "version", "1.0", extension) &&
         listDoc.addChildToNode(extension, list);
  }
  ok = ok && doc.addChildToNode(list, app);

  XMLNodeHandle roles = AddChild(doc, "AppletRoles", "", app);
  XMLNodeHandle role = AddChild(doc, "AppletRole", "", roles);
  ok = ok && role && AddChild(doc, "Role", "Container", role) && AddChild(doc, "AppletID", "ProcessExe", role);

  std::string text;
  if (!ok || !doc.getXMLString(text)) return std::string();
  return text;
}

}  // namespace

PXIMMessageManager::PXIMMessageManager() : appsPanel(std::make_unique<AppsPanelInterface>()) {
  appletID = "PXIM";
  appletVersion = "1.0";
  StringUtils::utilGenerateUUID(appletInstanceID);
  StringUtils::ReplaceAll(appletInstanceID, "{", "");
  StringUtils::ReplaceAll(appletInstanceID, "}", "");
  VasaSDK::registerAppletMessageManager(appletInstanceID, this);
}

PXIMMessageManager::~PXIMMessageManager() { Unregister(); }

bool PXIMMessageManager::HandleMessage(const CoreMessage*, VasaSDK::AppletMessageOutput*) {
  return false;
}

std::string PXIMMessageManager::SendMessage(VasaSDK::MessageObject& message) {
  if (message.senderAppletID.empty()) message.senderAppletID = appletID;
  if (message.senderAppletVersion.empty()) message.senderAppletVersion = appletVersion;
  if (message.senderInstanceID.empty()) message.senderInstanceID = appletInstanceID;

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
  std::string copy(reply);
  if (freeReply) freeReply(reply);
  return copy;
}

int PXIMMessageManager::reportProgress(ProductProgressInfo* record) {
  if (!record) return 0;
  record->progress = record->progress * 90.0f / 100.0f + 10.0f;
  forwardProgress(record);
  return 0;
}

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

bool PXIMMessageManager::loadCoreLibrary() {
  const std::vector<std::string> candidates = CoreLibraryCandidates();
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& path = candidates[i];
    const bool last = i + 1 == candidates.size();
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

  const std::string xml = ApplicationXml(corePath);
  auto initialize = reinterpret_cast<CoreInitializeFn>(coreLibrary.GetSymbol(CORE_EXPORT_INITIALIZE));
  ContainerCallbacks callbacks{nullptr, &coreMessageCallback, gBootstrapperLogFunction, nullptr, nullptr};
  const int result = initialize ? initialize(xml.c_str(), &callbacks) : 0;
  if (result != CORE_STATUS_SUCCESS)
    bootstrapperLog(40, kModule, "2", "Error during initializing Core and Core Extensions!");
  // Once loaded, the installation goes on whatever initialize answered.
  return true;
}

void PXIMMessageManager::finalizeCoreLibrary() {
  if (!coreLibrary.IsLoaded()) return;
  auto finalize = reinterpret_cast<CoreFinalizeFn>(coreLibrary.GetSymbol(CORE_EXPORT_FINALIZE));
  const int result = finalize ? finalize("") : 0;
  if (result != CORE_STATUS_SUCCESS)
    bootstrapperLog(40, kModule, "2", "Error during finalize Core and Core Extensions!");
  coreLibrary.Unload();
}

extern "C" char* coreMessageCallback(const CoreMessage* message, FreeFn* freeReply) {
  VasaSDK::AppletMessageOutput output;
  PXIMMessageManager* manager = ApplicationContext::getInstance()->productInstallManager;
  if (manager && message) manager->HandleMessage(message, &output);
  // Core only reads the reply; a non-empty one comes back through freeReply.
  return const_cast<char*>(output.toCText(freeReply));
}
