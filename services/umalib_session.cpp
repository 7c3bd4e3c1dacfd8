/*
 * Runs one request at a time through the dynamically loaded identity library and stores the answer
 * in a UMAUserProfile. RunInSession first checks that no earlier callback is outstanding, then
 * opens a session, runs the operation's body and closes the session again. A body registers its
 * profile as the receiver, sends the request and polls until UmalibCallback has filled in status
 * and text. The callback lock guards the receiver pointer and the owed flag, which together decide
 * whether an answer is delivered or dropped. A timed-out request leaves its session open and
 * blocks new ones until the late callback arrives.
 */
#include "services/umalib_session.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/bootstrapper_log.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "services/uma_user_profile.h"
#include "util/logger.h"
#include "util/path_utils.h"
#include "util/xml_parser.h"

namespace {

constexpr const char* kModule = "UMAUserProfile";
constexpr const char* kUserAgentJson = "{\"ac\":\"PXInstaller\",\"av\":\"4.3.0.255\"}";
constexpr const char* kCallbackTimeoutSetting = "identity.library_callback_timeout_ms";

// The profile whose request is out, and the lock the callback writes under.
std::mutex gCallbackLock;
// Not owned. Null means that nobody waits, so a profile must withdraw itself here before its
// operation ends, or a late callback would write into it.
UMAUserProfile* currentCallbackProfile = nullptr;
// A request timed out and its callback has not come yet. Callbacks carry no
// request of their own, so no new request goes out until it has.
bool gCallbackOwed = false;

// A "<qlxArgs/>" document with one text child per pair, in order; false when
// a value cannot be carried by XML.
bool BuildArgsXml(const std::vector<std::pair<const char*, std::string>>& children, std::string& xml) {
  XMLParser document;
  XMLNodeHandle root = nullptr;
  if (!document.initWithXMLString("<qlxArgs/>") || !document.getRootNode(root)) return false;
  for (const auto& [name, text] : children) {
    if (!document.addChildToNode(name, text, root)) return false;
  }
  return document.getXMLString(xml);
}

// The function type comes from the session field passed as `out`, so the cast is only as right as
// that field's declaration. A missing symbol leaves the field null and yields false.
template <class Fn>
bool LookUp(const NativeLibrary& library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(library.GetSymbol(name));
  return out != nullptr;
}

}  // namespace

std::string UMALibPath() {
  std::string path;
  PathUtils::GetSpecialFolderPath(24, path);
  PathUtils::AppendPathComponent(path, "Q4/UMALib.dylib");
  return path;
}

bool openUMALibSessionWithXMLParams(UMALibSession& session, const std::string& proxyUser,
                                    const std::string& proxyPassword) {
  const std::string path = UMALibPath();
  bool isDirectory = false;
  // A directory at the library's path counts as a missing library. This case gets a trace line
  // rather than a warning.
  if (!PathUtils::PathExistsIsDirectory(path, isDirectory) || isDirectory) {
    bootstrapperLog(tesk::kLogTrace, kModule, "", "UMALib does not exist at path:%s", path.c_str());
    return false;
  }
  // Checked once and loaded through the same descriptor: the library gets
  // the client secret and the device token, and root may be loading it.
  int fd = platform::OpenOwnedFileNoFollow(path, {0, geteuid()});
  // With descriptor 7 the loader is given "/proc/self/fd/7", which leads to the file already
  // opened and checked, even if the path has been pointed at another file since. The descriptor
  // has to stay open until Load returns.
  bool loaded = fd >= 0 && session.library.Load("/proc/self/fd/" + std::to_string(fd));
  if (fd >= 0) close(fd);
  if (!loaded) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "Failed to load UMALib at path:%s", path.c_str());
    return false;
  }
  const NativeLibrary& lib = session.library;
  // `&=` does not short-circuit, so each export is looked up even after one was missing. The
  // session is refused as a whole, whichever operation the caller had in mind.
  bool complete = LookUp(lib, UMA_EXPORT_CREATE_REF, session.createRefExWithXMLParams);
  complete &= LookUp(lib, UMA_EXPORT_REGISTER_CLIENT, session.registerClientToGroup);
  complete &= LookUp(lib, UMA_EXPORT_RELEASE_REF, session.releaseRef);
  complete &= LookUp(lib, UMA_EXPORT_SET_PROXY_CREDENTIALS, session.setProxyCredentials);
  complete &= LookUp(lib, UMA_EXPORT_FETCH_DEFAULT_USER, session.fetchDefaultUserInfoForClientId);
  complete &= LookUp(lib, UMA_EXPORT_FETCH_ACCESS_TOKEN, session.fetchAccessToken2);
  complete &= LookUp(lib, UMA_EXPORT_FETCH_IDP_RESPONSE, session.fetchIDPResponseForKey);
  complete &= LookUp(lib, UMA_EXPORT_RELEASE_DATA, session.releaseData);
  if (!complete) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "Invalid UMALib at path:%s", path.c_str());
    return false;
  }
  std::string sessionXml;
  // When the XML cannot be built, `ref` simply stays null and the check below reports it like a
  // reference the library refused.
  if (BuildArgsXml({{"LEID", "GM"}, {"userAgent", kUserAgentJson}}, sessionXml)) {
    session.ref = session.createRefExWithXMLParams(nullptr, sessionXml.c_str());
  }
  if (session.ref == nullptr) {
    bootstrapperLog(tesk::kLogWarn, kModule, "",
                    "Failed in creating UMALib reference in openUMALibSessionWithXMLParams");
    return false;
  }
  // From here on the session holds a reference, so a refusal returns with it still set and
  // closeUMALibSession has to give it back.
  int32_t status = session.registerClientToGroup(session.ref, UMAUserProfile::kClientId, 0);
  if (status != UMA_SUCCESS) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "Failed to register client ID to buddy group of KOR. Error: %d",
                    status);
    return false;
  }
  if (!proxyUser.empty() &&
      session.setProxyCredentials(session.ref, proxyUser.c_str(), proxyPassword.c_str(), 0) != UMA_SUCCESS) {
    bootstrapperLog(tesk::kLogWarn, kModule, "",
                    "Failed to setProxyCredentials for the UMALib session in "
                    "SetProxyCredentialsInUMALibSession function of UMALib!");
  }
  return true;
}

// The reference goes first because releaseRef is code inside the library and cannot be called
// after Unload. Both steps check what is there, so a session whose open failed halfway can be
// passed in as well.
bool closeUMALibSession(UMALibSession& session) {
  if (session.ref != nullptr) {
    int32_t status = session.releaseRef(&session.ref);
    if (status != UMA_SUCCESS) {
      bootstrapperLog(tesk::kLogWarn, kModule, "", "Error while closing UMALib session : %d", status);
    }
  }
  if (session.library.IsLoaded() && !session.library.Unload()) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "Error while unloading UMALib");
  }
  return true;
}

// May run on a thread of the library or inside the request call itself, so no caller may hold
// gCallbackLock while it sends a request.
void UmalibCallback(int32_t status, const char* text) {
  bootstrapperLog(tesk::kLogInfo, kModule, "", "UmalibCallback inde");
  std::lock_guard<std::mutex> guard(gCallbackLock);
  UMAUserProfile* profile = currentCallbackProfile;
  // No receiver is left, as after a timeout. The answer is dropped, but its arrival settles the
  // debt and lets RunInSession accept requests again.
  if (profile == nullptr) {
    gCallbackOwed = false;
    return;
  }
  profile->libraryCallbackStatus = status;
  profile->libraryCallbackText = text != nullptr ? text : "";
  // Stored last, with release order: a waiter that sees true through its acquire load also sees
  // the status and text written above.
  profile->libraryCallbackDone.store(true, std::memory_order_release);
}

// Has to run before the request is sent, since the callback can come before the request function
// returns. Registering later would lose that answer and leave the wait without an end or running
// into its limit.
void UMAUserProfile::expectLibraryCallback() {
  std::lock_guard<std::mutex> guard(gCallbackLock);
  libraryCallbackDone.store(false, std::memory_order_relaxed);
  currentCallbackProfile = this;
}

void UMAUserProfile::releaseLibraryCallback() {
  std::lock_guard<std::mutex> guard(gCallbackLock);
  // Clears the slot only if it is still this profile's own, so another profile's registration
  // survives.
  if (currentCallbackProfile == this) currentCallbackProfile = nullptr;
}

UMAUserProfile::LibraryWait UMAUserProfile::waitForLibraryCallback() {
  // Zero, the default, or a negative value means no limit: the loop then runs until the callback
  // comes. With 300 the limit is tested about every 100 ms, so the wait ends at the first poll at
  // or after 300 ms.
  const int64_t limitMs = platform::Settings::Get().Int(kCallbackTimeoutSetting, 0);
  const auto start = std::chrono::steady_clock::now();
  while (!libraryCallbackDone.load(std::memory_order_acquire)) {
    if (limitMs > 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(limitMs)) break;
    usleep(100000);
  }
  // A callback still on its way finds nobody to write to.
  std::lock_guard<std::mutex> guard(gCallbackLock);
  // Withdrawing and looking at the flag once more happen under one lock. A callback that slipped
  // in after the loop gave up therefore still counts as an answer, while one that comes later
  // finds the slot empty.
  if (currentCallbackProfile == this) currentCallbackProfile = nullptr;
  if (libraryCallbackDone.load(std::memory_order_acquire)) return LibraryWait::kAnswered;
  // Set before the lock is dropped, so the late callback can only clear the flag after it was
  // raised. The other order would block the library for good.
  gCallbackOwed = true;
  return LibraryWait::kTimedOut;
}

namespace {

// How one library operation ended.
enum class LibraryRun { kSucceeded, kFailed, kTimedOut };

// Runs `body` in a session and closes it, except after a callback that never
// came: the library may still call back into it, so it stays loaded.
template <class Body>
bool RunInSession(const std::string& proxyUser, const std::string& proxyPassword, Body body) {
  {
    // The lock covers just this check. Held during the body, it would deadlock with
    // expectLibraryCallback and UmalibCallback, which take the same non-recursive mutex.
    std::lock_guard<std::mutex> guard(gCallbackLock);
    if (gCallbackOwed) {
      bootstrapperLog(tesk::kLogWarn, kModule, "", "UMALib has not answered an earlier request");
      return false;
    }
  }
  // On the heap so that a timed-out session can outlive this call. `run` starts as kFailed, which
  // covers an open that fails before the body is reached.
  auto session = std::make_unique<UMALibSession>();
  LibraryRun run = LibraryRun::kFailed;
  if (openUMALibSessionWithXMLParams(*session, proxyUser, proxyPassword)) run = body(*session);
  if (run == LibraryRun::kTimedOut) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "UMALib did not answer in time; it stays loaded");
    session.release();  // deliberately kept for the rest of the process
    return false;
  }
  closeUMALibSession(*session);
  return run == LibraryRun::kSucceeded;
}

}  // namespace

bool UMAUserProfile::getDefaultUserForClientId() {
  std::string user, password;
  getProxyCredentials(user, password);
  return RunInSession(user, password, [this](UMALibSession& session) {
    char* data = nullptr;
    int32_t status = session.fetchDefaultUserInfoForClientId(session.ref, kClientId, &data);
    if (status != UMA_SUCCESS) {
      bootstrapperLog(tesk::kLogWarn, kModule, "", "Failed to get default user from UMALib. Error: %d", status);
      return LibraryRun::kFailed;
    }
    XMLParser userXml;
    const bool parsed = data != nullptr && userXml.initWithXMLString(data);
    // Given back on every path once received, parsed or not.
    if (data != nullptr) {
      // A refused release is only logged; the user data has been parsed by then and the operation
      // goes on.
      int32_t released = session.releaseData(session.ref, 0, &data);
      if (released != UMA_SUCCESS) {
        bootstrapperLog(tesk::kLogWarn, kModule, "", "Failed in release user data function. Error: %d", released);
      }
    }
    if (!parsed) {
      bootstrapperLog(tesk::kLogWarn, kModule, "", "failed in to init user XML in getDefaultUserForClientId");
      return LibraryRun::kFailed;
    }
    std::string userGuid;
    if (!userXml.stringValueForXQuery("/UserData/UserID", userGuid)) {
      bootstrapperLog(tesk::kLogWarn, kModule, "", "Failed to get User Profile json from userXmlObj");
      return LibraryRun::kFailed;
    }
    std::string request;
    {
      // lock_ is held only while the fields are copied into the request, not during the library
      // call or the wait that follows.
      std::lock_guard<std::mutex> guard(lock_);
      if (!BuildArgsXml({{"clientId", clientId}, {"clientSecret", clientSecret}, {"scope", scope},
                         {"userGUID", userGuid}},
                        request)) {
        return LibraryRun::kFailed;
      }
    }
    expectLibraryCallback();
    status = session.fetchAccessToken2(session.ref, request.c_str(), &UmalibCallback);
    if (status != UMA_SUCCESS) {
      releaseLibraryCallback();  // refused: nothing comes
      bootstrapperLog(tesk::kLogWarn, kModule, "", "Failed to get default user from UMALib. Error: %d", status);
      return LibraryRun::kFailed;
    }
    // This result must be passed on as kTimedOut: with kFailed, RunInSession would unload code the
    // library may still be running.
    if (waitForLibraryCallback() == LibraryWait::kTimedOut) return LibraryRun::kTimedOut;
    // The wait has emptied the receiver slot, so a further callback no longer reaches these fields
    // and they are read without the lock.
    if (libraryCallbackStatus != UMA_SUCCESS) {
      bootstrapperLog(tesk::kLogWarn, kModule, "", "Failed to get default user from UMALib. Error: %d",
                      libraryCallbackStatus);
      return LibraryRun::kFailed;
    }
    setUserProfile(libraryCallbackText, true);
    bootstrapperLog(tesk::kLogInfo, kModule, "", "Default user found");
    return LibraryRun::kSucceeded;
  });
}

bool UMAUserProfile::storeDeviceToken() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Having no token to store counts as success, and the library is not even loaded.
    if (deviceToken.empty()) return true;
  }
  std::string user, password;
  getProxyCredentials(user, password);
  return RunInSession(user, password, [this](UMALibSession& session) {
    std::string request;
    {
      // The token is read anew here, so the request carries its value at this moment and not the
      // one tested for emptiness above.
      std::lock_guard<std::mutex> guard(lock_);
      if (!BuildArgsXml({{"clientId", clientId}, {"clientSecret", clientSecret}, {"scope", scope},
                         {"deviceId", deviceId}, {"deviceToken", deviceToken}},
                        request)) {
        return LibraryRun::kFailed;
      }
    }
    expectLibraryCallback();
    int32_t status = session.fetchIDPResponseForKey(session.ref, request.c_str(), &UmalibCallback);
    if (status != UMA_SUCCESS) {
      releaseLibraryCallback();
      bootstrapperLog(tesk::kLogWarn, kModule, "", "Failed to get default user from UMALib. Error: %d", status);
      return LibraryRun::kFailed;
    }
    if (waitForLibraryCallback() == LibraryWait::kTimedOut) return LibraryRun::kTimedOut;
    if (libraryCallbackStatus != UMA_SUCCESS) {
      bootstrapperLog(tesk::kLogWarn, kModule, "", "Error occured in storing deviceToken: %d", libraryCallbackStatus);
      return LibraryRun::kFailed;
    }
    XMLParser reply;
    // This reply wraps the profile in XML and has to be unpacked first, whereas the access token
    // reply goes to setUserProfile as it came.
    if (!reply.initWithXMLString(libraryCallbackText)) {
      bootstrapperLog(tesk::kLogWarn, kModule, "", "failed in to init user XML in getDefaultUserForClientId");
      return LibraryRun::kFailed;
    }
    std::string profile;
    if (!reply.stringValueForXQuery("/UMALibData/profileData/UserData/UMAProfile", profile)) {
      bootstrapperLog(tesk::kLogWarn, kModule, "", "Failed to get User Profile json from userXmlObj");
      return LibraryRun::kFailed;
    }
    setUserProfile(profile, true);
    return LibraryRun::kSucceeded;
  });
}
