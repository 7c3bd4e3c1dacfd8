// What an applet library exports for the fake Core to drive it (the fake
// apps panel, AppsPanel_BL.dylib, beside Core.dylib). The records are those of
// the Core boundary (applets/sdk/core_interface.h).
//
//   int   appletInitialize(const char* commandLineXml, const ContainerCallbacks* callbacks);
//         The XML is <CommandLineArguments> with appletID, appletVersion,
//         appletInstanceID, appletDIR and isHighDPI; the callbacks' message
//         callback leads back into Core, which passes messages for the
//         container on from a thread of its own. 1 is success.
//   char* appletProcessMessage(const CoreMessage* message, FreeFn* freeReply);
//         A message for the applet; the reply follows the FreeFn rule.
//   int   appletTerminate(void);
//         Stops the applet's threads; no callback is made afterwards.
#pragma once

#include "applets/sdk/core_interface.h"

extern "C" {
using AppletInitializeFn = int (*)(const char* commandLineXml, const ContainerCallbacks* callbacks);
using AppletProcessMessageFn = char* (*)(const CoreMessage* message, FreeFn* freeReply);
using AppletTerminateFn = int (*)();
}

namespace fake_core {

inline constexpr const char* kAppletInitialize = "appletInitialize";
inline constexpr const char* kAppletProcessMessage = "appletProcessMessage";
inline constexpr const char* kAppletTerminate = "appletTerminate";

// The file name of the apps panel library, beside Core.dylib.
inline constexpr const char* kAppsPanelFile = "AppsPanel_BL.dylib";
inline constexpr const char* kAppsPanelID = "AppsPanel_BL";
// The container's own applet id, as its applet role names it.
inline constexpr const char* kContainerID = "ProcessExe";

}  // namespace fake_core
