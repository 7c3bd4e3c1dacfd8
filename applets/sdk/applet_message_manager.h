// The message manager of one applet (or of the container's own side): its
// identity, the container's callbacks, three handler tables, the dispatch of
// an incoming message and the send operation; and the process-wide registry
// of managers by instance id.
//
// Dispatch order of HandleMessage, the first that takes the command wins:
//   1. containerHandlers, on containerMessageManager (when one is set);
//   2. stringHandlers entries without an object, on this manager, with the data;
//   3. stringHandlers entries with an object of their own, on that object;
//   4. messageHandlers entries without an object, on this manager, with the
//      whole message.
// Nothing taken: a debug line through HardwareUtils::gProgramLogFunction and
// the output untouched.
//
// Threads: identity and tables are set before messages flow and only read
// afterwards; the registry has a lock of its own.
#pragma once

#include <string>

#include "applets/sdk/applet_message_output.h"
#include "applets/sdk/class_function_mapper.h"
#include "applets/sdk/container_message_manager.h"
#include "applets/sdk/core_interface.h"
#include "applets/sdk/message_object.h"

namespace VasaSDK {

// Words 2 to 5 of the container's ContainerCallbacks.
struct ContainerCallbackWords {
  CoreMessageCallback messageCallback = nullptr;
  CoreLogFunction logFunction = nullptr;
  void* reserved2 = nullptr;
  void* reserved3 = nullptr;
};

class AppletMessageManager {
 public:
  AppletMessageManager() = default;
  // Deletes an owned containerMessageManager; leaves the registry alone, so
  // a registered manager is unregistered first.
  virtual ~AppletMessageManager();
  AppletMessageManager(const AppletMessageManager&) = delete;
  AppletMessageManager& operator=(const AppletMessageManager&) = delete;

  // Takes the callbacks, the identity from the container's command-line XML
  // (//CommandLineArguments/appletID, appletVersion, appletInstanceID,
  // appletDIR; a missing one keeps its value; isHighDPI only for "1"), binds
  // the container commands and registers under appletInstanceID. Always true.
  virtual bool Init(const char* commandLineXml, const ContainerCallbacks* callbacks);
  // Removes the registry entry under appletInstanceID (whoever it holds).
  virtual bool Unregister();
  // True when a handler took the message (order above).
  virtual bool HandleMessage(const CoreMessage* message, AppletMessageOutput* output);
  // Fills empty sender fields from the identity, then sends through the
  // container's message callback; "" without one or for a null reply.
  virtual std::string SendMessage(MessageObject& message);

  const std::string& getAppletID() const { return appletID; }
  const std::string& getAppletVersion() const { return appletVersion; }
  const std::string& getAppletInstanceID() const { return appletInstanceID; }
  const std::string& getAppletDIR() const { return appletDIR; }
  bool getIsHighDPI() const { return isHighDPI; }
  const ContainerCallbackWords& getContainerCallbacks() const { return containerCallbacks; }

 protected:
  using ContainerHandlers =
      TeskUtils::ClassFunctionMapper<AppletMessageOutput, const std::string&, ContainerMessageManager>;
  using StringHandlers =
      TeskUtils::ClassFunctionMapper<AppletMessageOutput, const std::string&, AppletMessageManager>;
  using MessageHandlers =
      TeskUtils::ClassFunctionMapper<AppletMessageOutput, const MessageObject&, AppletMessageManager>;

  ContainerHandlers containerHandlers;
  StringHandlers stringHandlers;
  MessageHandlers messageHandlers;
  std::string appletID;
  std::string appletVersion;
  std::string appletInstanceID;
  std::string appletDIR;  // stored only
  ContainerCallbackWords containerCallbacks;
  bool isHighDPI = false;
  ContainerMessageManager* containerMessageManager = nullptr;  // owned
};

// The manager under exactly `instanceID`; for null or "" the default manager,
// the one under the smallest id. Null when there is none.
AppletMessageManager* findAppletMessageManager(const char* instanceID);

// Enters `manager` under `instanceID`, replacing an entry with that key.
void registerAppletMessageManager(const std::string& instanceID, AppletMessageManager* manager);
// Removes the entry; true when there was one.
bool unregisterAppletMessageManager(const std::string& instanceID);

}  // namespace VasaSDK
