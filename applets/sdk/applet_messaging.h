// Sending messages through a manager, and loading and unloading applets
// through the Core library.
//
// Each send builds a new MessageObject and calls the manager's virtual
// SendMessage, which fills the sender fields; it blocks until the reply is
// there. The reply text means whatever its sender makes of it.
//   sendCoreMessage    type "Core", no target,        first flag 0
//   sendAppletMessage  type "Applet", target given,   first flag 0
//   postAppletMessage  type "Applet", target given,   first flag 1
// loadApplet and unloadApplet send "LoadApplet" / "UnloadApplet" through the
// registry's default manager with the data
//   <applet appletID="..." appletVersion="..." instanceID="..."/>
// loadApplet takes the first //instanceID of an XML reply; unloadApplet
// succeeds only on the exact reply "true".
#pragma once

#include <string>

#include "applets/sdk/applet_message_manager.h"

namespace VasaSDK {

inline constexpr const char* kLoadAppletCommand = "LoadApplet";
inline constexpr const char* kUnloadAppletCommand = "UnloadApplet";

// A null manager sends nothing and answers "".
std::string sendCoreMessage(AppletMessageManager* manager, const std::string& command,
                            const std::string& data);
std::string sendAppletMessage(AppletMessageManager* manager, const std::string& targetAppletID,
                              const std::string& targetAppletVersion, const std::string& command,
                              const std::string& data);
std::string postAppletMessage(AppletMessageManager* manager, const std::string& targetAppletID,
                              const std::string& targetAppletVersion, const std::string& command,
                              const std::string& data);

// False with no default manager, a reply that is not XML or one without an
// instanceID node; `instanceID` is then unchanged.
bool loadApplet(const std::string& appletID, const std::string& appletVersion,
                std::string& instanceID);
bool unloadApplet(const std::string& appletID, const std::string& appletVersion,
                  const std::string& instanceID);

}  // namespace VasaSDK
