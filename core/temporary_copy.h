// The relaunched temporary copy (core/relaunch.h makes and starts it): it
// waits for its parent to quit and detaches the installer's disk image,
// and/or waits for the installed product to quit and then launches the hub
// application or shows a notification through the maker's messaging
// library (core/wendra_interface.h); then it removes its own folder.
//
// All of it runs on the main thread. A process counts as running while
// ProcessUtils::GetRunningProcesses lists it (a zombie has ended). Waits are
// settings: temp_copy.parent_poll_ms (1000), temp_copy.product_round_ms
// (10000), temp_copy.notification_wait_ms (60000).
#pragma once

#include <string>

class ApplicationContext;

inline constexpr char kParentPollSetting[] = "temp_copy.parent_poll_ms";
inline constexpr char kProductRoundSetting[] = "temp_copy.product_round_ms";
inline constexpr char kNotificationWaitSetting[] = "temp_copy.notification_wait_ms";

// The installed hub application's executable: special folder 30 + "ZPX" +
// "Pexora.app/Contents/MacOS/Pexora".
std::string installedHubPath();
// Options "parentPID" and "volumeName": waits while the parent runs, then
// starts the image tool's detach of the volume without waiting for it.
void waitForParentAndUnmount(ApplicationContext& context);
// Options "productPID" and "kivExp" ("zpx" or "notification"; anything else
// does nothing): waits for the product, then launches the hub application
// ("zpx") or shows the notification.
void waitForProductAndNotify(ApplicationContext& context);
// Starts the installed hub application in front and sends
// "nev-vasa-launch-notificationClick" (fromClick) or
// "nev-vasa-launch-productQuit".
void launchHubAppAfterProductQuit(bool fromClick);
// The notification; skipped silently when the messaging library cannot be
// loaded (as root: only through the checked open, owned by root or the user
// the process runs as).
void showProductQuitNotification();
// Removes the folder around the running bundle, but only when it is a
// relaunched copy's own (core/relaunch.h, isRelaunchedCopyFolder), without
// following links.
void deleteTemporaryCopyFolder(ApplicationContext& context);

namespace temporary_copy_internal {

// Whether the wait for the product ends in this round (numbered from 0):
// when it no longer runs, or after 359 rounds in "notification" mode.
bool productWaitEnds(int round, bool productRunning, bool notificationMode);
// The text of member "message" of member "ZPXLaunchNotificationBody" of the
// dictionary (comments allowed, any root); "" when missing, of another type,
// or when the text does not parse.
std::string notificationMessage(const std::string& dictionary);
// <request> with requestid, context, ackNamespace, title and message.
std::string notificationRequestXml(const std::string& requestId, const std::string& message);

}  // namespace temporary_copy_internal
