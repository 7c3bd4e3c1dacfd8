/*
 * Does the work of a relaunched copy: waits for processes to end, detaches the volume, starts the
 * hub application or asks for a notification, and removes the copy's folder. Each step reads its
 * own options from the command line and returns without acting when they do not apply. The
 * notification path crosses into a loaded library, whose answer comes back through a callback;
 * that callback starts the hub application and signals the event the main path waits on. The event
 * is shared through one atomic pointer, so its storing, clearing and destruction must keep their
 * order.
 */
#include "core/temporary_copy.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/program_hooks.h"
#include "core/relaunch.h"
#include "core/wendra_interface.h"
#include "platform/child_process.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "util/file_utils.h"
#include "util/json_utils.h"
#include "util/locale_utils.h"
#include "util/native_library.h"
#include "util/path_utils.h"
#include "util/process_utils.h"
#include "util/string_utils.h"
#include "util/tesk_event.h"
#include "util/xml_parser.h"

namespace {

constexpr const char* kModule = "main";
// With the default round of 10000 ms this is 3590 seconds, a little under an hour.
constexpr int kNotificationRounds = 359;
constexpr const char* kRequestNamespace = "wendra.SuiteMessage.zpxc.app.ShowNotificationRequest";
constexpr const char* kResponseNamespace = "wendra.SuiteMessage.kiv.app.ShowNotificationResponse";

int64_t waitSetting(const char* key, int64_t fallback) {
  return platform::Settings::Get().Int(key, fallback);
}

// Takes a new process list on every call, so a loop around it sees a process disappear.
bool isRunning(int32_t pid) {
  std::vector<TeskUtils::ProcessUtils::ProcessInfo> processes;
  TeskUtils::ProcessUtils::GetRunningProcesses(processes);
  for (const auto& process : processes) {
    if (process.pid == pid) return true;
  }
  return false;
}

std::string option(const ApplicationContext& context, const char* name) {
  std::string value;
  context.commandLine.getArgumentValue(name, value);
  return value;
}

// The event the response callback signals; it lives until the library has
// been closed, so a late answer never signals a destroyed event.
std::atomic<Tesk_Event_t*> gResponseEvent{nullptr};

// Events are accepted and ignored; only the response callback matters here.
int32_t onMessagingEvent(const WendraMessage*) { return 0; }

// Answers of another namespace are dropped, so the wait goes on. The hub application is launched
// before the event is signalled: the other way round, the waiting side could close and unload the
// library while this callback is still at work.
void onMessagingResponse(const WendraMessage* message) {
  if (message == nullptr || message->messageNamespace == nullptr ||
      std::strcmp(message->messageNamespace, kResponseNamespace) != 0) {
    return;
  }
  launchHubAppAfterProductQuit(true);
  if (Tesk_Event_t* event = gResponseEvent.load()) SetEvnt(event);
}

// As root the library is loaded only from a descriptor of the checked open;
// one that fails the check counts as one that cannot be loaded.
bool loadMessagingLibrary(NativeLibrary& library, const std::string& path) {
  if (geteuid() != 0) return library.Load(path);
  int fd = platform::OpenOwnedFileNoFollow(path, {0, geteuid()});
  if (fd < 0) return false;
  // Loading through the descriptor, such as "/proc/self/fd/7", takes the very file that was
  // checked, even if the path has since been replaced. The descriptor can be closed afterwards
  // because a loaded library stays mapped.
  bool loaded = library.Load("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  return loaded;
}

}  // namespace

namespace temporary_copy_internal {

// Only notification mode has a limit: round 358 still waits and round 359 ends. For "zpx" a
// running product is waited for without end.
bool productWaitEnds(int round, bool productRunning, bool notificationMode) {
  return !productRunning || (notificationMode && round >= kNotificationRounds);
}

std::string notificationMessage(const std::string& dictionary) {
  // Default features: comments allowed, any root.
  Json::Value root;
  // Text that does not parse and a missing or mistyped member both give "", so the request is
  // still sent, with an empty message.
  if (!JsonUtils::Parse(dictionary, root)) return "";
  const Json::Value* body = JsonUtils::Member(root, "ZPXLaunchNotificationBody");
  std::string message;
  if (body == nullptr || !JsonUtils::GetString(*body, "message", message)) return "";
  return message;
}

std::string notificationRequestXml(const std::string& requestId, const std::string& message) {
  XMLParser parser;
  XMLNodeHandle root = nullptr;
  std::string xml;
  if (!parser.initWithXMLString("<request/>") || !parser.getRootNode(root)) return "";
  parser.addChildToNode("requestid", requestId, root);
  parser.addChildToNode("context", "KIVB", root);
  parser.addChildToNode("ackNamespace", "kiv.app.ShowNotificationResponse", root);
  parser.addChildToNode("title", "Pexora", root);
  // A text XML cannot carry leaves the element empty rather than missing.
  if (!parser.addChildToNode("message", message, root)) parser.addChildToNode("message", "", root);
  parser.getXMLString(xml);
  return xml;
}

}  // namespace temporary_copy_internal

void waitForParentAndUnmount(ApplicationContext& context) {
  const int32_t parent = StringUtils::utilStringToInt(option(context, "parentPID"));
  std::string volume = option(context, "volumeName");
  // Both options are needed; with one missing there is neither a wait nor a detach.
  if (parent == -1 || volume.empty()) return;
  const auto poll = std::chrono::milliseconds(waitSetting(kParentPollSetting, 1000));
  while (isRunning(parent)) std::this_thread::sleep_for(poll);

  // "/Volumes/P" becomes "/Volumes/P/"; a path that already ends in a slash is left alone.
  if (volume.back() != '/') volume += '/';
  pid_t pid = -1;
  if (platform::Spawn(platform::ToolPath("hdiutil"), {"detach", volume, "-quiet"}, &pid)) {
    // The detach is not waited for, but the child must still be reaped or it would remain as a
    // zombie.
    platform::ReapInBackground(pid);
  } else {
    // Saved at once, because the calls that follow may change errno. The name lookup gives null
    // for a number it does not know.
    int error = errno;
    const char* name = strerrorname_np(error);
    syslog(LOG_ERR, "Got exception %s while  unmounting.Reason is %s", name ? name : "UNKNOWN",
           strerror(error));
  }
}

void waitForProductAndNotify(ApplicationContext& context) {
  const std::string variant = option(context, "kivExp");
  const bool notification = variant == "notification";
  if (variant != "zpx" && !notification) return;
  const int32_t product = StringUtils::utilStringToInt(option(context, "productPID"));
  // With -1 there is nothing to wait for and the action below follows at once.
  if (product != -1) {
    // Nobody signals the event: each round is a pause.
    Tesk_Event_t* pause = CreateEvnt();
    const int64_t roundMs = waitSetting(kProductRoundSetting, 10000);
    // The product is checked before each pause, so one that has already ended costs no pause at
    // all.
    for (int round = 0; !temporary_copy_internal::productWaitEnds(round, isRunning(product), notification);
         ++round) {
      // If the event is missing or waiting on it fails, a plain sleep keeps the round's length;
      // otherwise the loop would spin and use up the 359 rounds in no time.
      if (pause == nullptr || WaitforEvent(pause, roundMs) == kTeskEventError) {
        std::this_thread::sleep_for(std::chrono::milliseconds(roundMs));
      }
    }
    DestroyEvent(pause);
  }
  if (notification) {
    showProductQuitNotification();
  } else {
    launchHubAppAfterProductQuit(false);
  }
}

std::string installedHubPath() {
  std::string path;
  PathUtils::GetSpecialFolderPath(30, path);
  PathUtils::AppendPathComponent(path, "ZPX");
  PathUtils::AppendPathComponent(path, "Pexora.app/Contents/MacOS/Pexora");
  return path;
}

void launchHubAppAfterProductQuit(bool fromClick) {
  TeskUtils::ProcessUtils::LaunchProcess(installedHubPath(), {}, nullptr, false, nullptr, true, nullptr, nullptr);
  sendProgramEvent(fromClick ? "nev-vasa-launch-notificationClick" : "nev-vasa-launch-productQuit");
}

void showProductQuitNotification() {
  // The platform's transform to a background application has no counterpart here.
  std::string path;
  PathUtils::GetSpecialFolderPath(29, path);
  PathUtils::AppendPathComponent(path, "TPX");
  PathUtils::AppendPathComponent(path, "WendraWrapper.dylib");
  NativeLibrary library;
  // Leaves before anything is sent, so neither the request nor the analytics event goes out.
  if (!loadMessagingLibrary(library, path)) return;
  auto initialize = reinterpret_cast<initializeWendra_fn>(library.GetSymbol(WENDRA_EXPORT_INITIALIZE));
  auto closeLibrary = reinterpret_cast<closeWendra_fn>(library.GetSymbol(WENDRA_EXPORT_CLOSE));
  auto send = reinterpret_cast<sendMessage_fn>(library.GetSymbol(WENDRA_EXPORT_SEND_MESSAGE));
  // Each export is used only if it was found; a missing one skips its call and the rest goes on.
  if (initialize) initialize(onMessagingEvent, "KIVB", onMessagingResponse);

  std::string requestId, locale, dictionary;
  StringUtils::utilGenerateUUID(requestId);
  GetUserLocale(locale);
  // Without this hook the dictionary stays empty and so does the message.
  if (programHooks().loadLocalizedDictionary) programHooks().loadLocalizedDictionary(dictionary, locale);
  const std::string request = temporary_copy_internal::notificationRequestXml(
      requestId, temporary_copy_internal::notificationMessage(dictionary));

  Tesk_Event_t* response = CreateEvnt();
  // Stored before the request is sent, so that even an immediate answer finds the event to signal.
  gResponseEvent.store(response);
  // The record only points at the request's text, which must therefore stay alive and unchanged
  // through the send.
  const WendraMessage record{kRequestNamespace, request.c_str(), "KTVS", "", 0};
  if (send) send(&record);
  // Ends on the answer or when the time is up; the result is not examined, and the event below is
  // sent in both cases.
  WaitforEvent(response, waitSetting(kNotificationWaitSetting, 60000));
  sendProgramEvent("nev-notification-productQuit");

  // The order counts: the library goes first, then the shared pointer, and the event last.
  if (closeLibrary) closeLibrary();
  library.Unload();
  gResponseEvent.store(nullptr);
  DestroyEvent(response);
}

void deleteTemporaryCopyFolder(ApplicationContext& context) {
  std::string folder;
  PathUtils::GetSpecialFolderPath(16, folder);
  // One step up from the bundle: for a bundle in a GUID folder this is the GUID folder, which also
  // holds the marker. For a bundle anywhere else it may be a user's folder, hence the check before
  // removal.
  PathUtils::GetParentPath(folder);
  if (!PathUtils::PathExists(folder)) return;
  if (!isRelaunchedCopyFolder(folder)) {
    bootstrapperLog(40, kModule, "", "Not removing %s: it is not a relaunched copy's folder",
                    folder.c_str());
    return;
  }
  // The removal's success line is written directly on the logger.
  std::lock_guard<std::recursive_mutex> lock(ApplicationContext::logLock());
  // The running program lies inside this folder; the system keeps its file until the process ends,
  // so it can remove itself.
  FileUtils::DeleteDirectory(folder, true, context.logger, true);
}
