/*
 * Connects one applet to its container. Init takes in the callbacks and the identity, binds the
 * container commands and enters the manager in a mutex-guarded, process-wide map from instance id
 * to manager. Incoming messages then pass through the handler tables in HandleMessage until one
 * takes the command, while SendMessage goes the other way through the container's callback. A
 * container message manager has to be set before Init, since the container commands are bound only
 * if it is there.
 */
#include "applets/sdk/applet_message_manager.h"

#include <map>
#include <mutex>

#include "util/hardware_utils.h"
#include "util/xml_parser.h"

namespace VasaSDK {

namespace {

constexpr const char* kComponent = "Bootstrapper";
constexpr const char* kModule = "AppletMessageManager";
constexpr int kDebug = 20;

struct Registry {
  std::mutex lock;
  std::map<std::string, AppletMessageManager*> managers;  // not owned
  ~Registry();
};

// Set once the registry is gone at exit (or at the unload of a library built
// on the SDK), so a manager destroyed later finds nothing instead of freed
// memory. Constant-initialised, so valid for as long as the code is.
bool gRegistryGone = false;

Registry::~Registry() { gRegistryGone = true; }

// The function-local static is built on the first call. After its destructor has run, the flag
// turns the result into null, so each caller checks for null before touching the lock.
Registry* TheRegistry() {
  static Registry registry;
  return gRegistryGone ? nullptr : &registry;
}

std::string TextOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

void ReadField(XMLParser& xml, const char* query, std::string& field) {
  // Reading into a local first leaves the field as it was when the query finds nothing.
  std::string value;
  if (xml.stringValueForXQuery(query, value)) field = value;
}

}  // namespace

AppletMessageManager::~AppletMessageManager() { delete containerMessageManager; }

bool AppletMessageManager::Init(const char* commandLineXml, const ContainerCallbacks* callbacks) {
  // The words are copied one by one, so the caller's struct need not outlive this call. Null keeps
  // the callbacks of an earlier Init.
  if (callbacks) {
    containerCallbacks.messageCallback = callbacks->messageCallback;
    containerCallbacks.logFunction = callbacks->logFunction;
    containerCallbacks.reserved2 = callbacks->reserved2;
    containerCallbacks.reserved3 = callbacks->reserved3;
  }

  XMLParser xml;
  xml.initWithXMLString(TextOrEmpty(commandLineXml));  // unparsable: every read finds nothing
  ReadField(xml, "//CommandLineArguments/appletID", appletID);
  ReadField(xml, "//CommandLineArguments/appletVersion", appletVersion);
  ReadField(xml, "//CommandLineArguments/appletInstanceID", appletInstanceID);
  ReadField(xml, "//CommandLineArguments/appletDIR", appletDIR);
  // Unlike the identity fields, this flag is decided anew by each Init: a missing node leaves the
  // local empty, which compares unequal to "1" and gives false.
  std::string highDpi;
  xml.stringValueForXQuery("//CommandLineArguments/isHighDPI", highDpi);
  isHighDPI = highDpi == "1";

  if (containerMessageManager) {
    containerHandlers.add("Init", &ContainerMessageManager::Init);
    containerHandlers.add("OnUIQuit", &ContainerMessageManager::OnUIQuit);
    containerHandlers.add("ShowView", &ContainerMessageManager::ShowView);
    containerHandlers.add("GetMenuList", &ContainerMessageManager::GetMenuList);
    containerHandlers.add("ContainerMenuItemClicked", &ContainerMessageManager::ContainerMenuItemClicked);
    containerHandlers.add("UserContextData", &ContainerMessageManager::UserContextData);
    containerHandlers.add("SignInComplete", &ContainerMessageManager::SignInComplete);
    containerHandlers.add("SigningOut", &ContainerMessageManager::SigningOut);
    containerHandlers.add("TrayNotificationClicked", &ContainerMessageManager::TrayNotificationClicked);
  }

  // Comes last because the key is the instance id just read, and the container commands are bound
  // by the time a lookup can find this manager.
  registerAppletMessageManager(appletInstanceID, this);
  return true;
}

bool AppletMessageManager::Unregister() { return unregisterAppletMessageManager(appletInstanceID); }

bool AppletMessageManager::HandleMessage(const CoreMessage* message, AppletMessageOutput* output) {
  if (!message) return false;
  // Handlers write through a reference, so a null output gets a throwaway object and the command
  // is still dispatched.
  AppletMessageOutput scratch;
  AppletMessageOutput& out = output ? *output : scratch;
  const std::string command = TextOrEmpty(message->command);
  const std::string data = TextOrEmpty(message->data);

  bool taken = false;
  if (containerMessageManager)
    taken = containerHandlers.invoke(command, data, out, containerMessageManager);
  if (!taken) taken = stringHandlers.invoke(command, data, out, this);
  if (!taken) taken = stringHandlers.invokeBound(command, data, out);
  if (!taken) {
    // The message object is built only after the string tables have declined the command.
    MessageObject whole = MessageObject::fromCoreMessage(*message);
    taken = messageHandlers.invoke(command, whole, out, this);
  }
  if (!taken && HardwareUtils::gProgramLogFunction) {
    HardwareUtils::gProgramLogFunction(kDebug, kComponent, kModule, "", "MethodNotFound",
                                       "WARN: %s message is not defined", command.c_str());
  }
  return taken;
}

std::string AppletMessageManager::SendMessage(MessageObject& message) {
  // The fields are filled in the caller's object, and before the callback check, so they change
  // even when nothing is sent.
  if (message.senderAppletID.empty()) message.senderAppletID = appletID;
  if (message.senderAppletVersion.empty()) message.senderAppletVersion = appletVersion;
  if (message.senderInstanceID.empty()) message.senderInstanceID = appletInstanceID;
  if (!containerCallbacks.messageCallback) return std::string();

  FreeFn freeReply = nullptr;
  char* reply = containerCallbacks.messageCallback(message.toCoreMessage(), &freeReply);
  if (!reply) return std::string();
  // The text must be copied before the free function releases the buffer. A free function left
  // null means the reply is not released here.
  std::string copy(reply);
  if (freeReply) freeReply(reply);
  return copy;
}

AppletMessageManager* findAppletMessageManager(const char* instanceID) {
  Registry* r = TheRegistry();
  if (!r) return nullptr;
  std::lock_guard<std::mutex> guard(r->lock);
  // The map is sorted by key, so begin() holds the smallest id: with "B1" and "A7" entered, null
  // or "" yields the manager under "A7".
  if (!instanceID || !*instanceID)
    return r->managers.empty() ? nullptr : r->managers.begin()->second;
  auto it = r->managers.find(instanceID);
  return it == r->managers.end() ? nullptr : it->second;
}

void registerAppletMessageManager(const std::string& instanceID, AppletMessageManager* manager) {
  Registry* r = TheRegistry();
  if (!r) return;
  std::lock_guard<std::mutex> guard(r->lock);
  r->managers[instanceID] = manager;
}

bool unregisterAppletMessageManager(const std::string& instanceID) {
  Registry* r = TheRegistry();
  if (!r) return false;
  std::lock_guard<std::mutex> guard(r->lock);
  return r->managers.erase(instanceID) > 0;
}

}  // namespace VasaSDK
