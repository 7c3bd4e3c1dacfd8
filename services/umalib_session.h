// One session with the maker's identity library ("UMALib.dylib", exports in
// services/umalib_interface.h): load, look up the eight exports, create the
// reference, register the client id, set the proxy; afterwards release the
// reference and unload. UMAUserProfile::getDefaultUserForClientId and
// UMAUserProfile::storeDeviceToken each run one whole session.
//
// The library is opened once with platform::OpenOwnedFileNoFollow (accepted
// owners: root and the user the process runs as) and loaded through that
// descriptor, so a file planted in a folder others can write is never
// loaded, and the file checked is the file loaded.
#pragma once

#include <cstdint>
#include <string>

#include "services/umalib_interface.h"
#include "util/native_library.h"

// Lives on the stack of one operation, unless a callback never came: then the
// operation leaves it (and the library) loaded for the rest of the process.
struct UMALibSession {
  NativeLibrary library;
  UMA_createRefExWithXMLParams_fn createRefExWithXMLParams = nullptr;
  UMA_registerClientToGroup_fn registerClientToGroup = nullptr;
  UMA_releaseRef_fn releaseRef = nullptr;
  UMA_setProxyCredentialsInUMALibSession_fn setProxyCredentials = nullptr;
  UMALibRef ref = nullptr;
  UMA_fetchDefaultUserInfoForClientId_fn fetchDefaultUserInfoForClientId = nullptr;
  UMA_fetchAccessToken2_fn fetchAccessToken2 = nullptr;
  UMA_fetchIDPResponseForKey_fn fetchIDPResponseForKey = nullptr;
  UMA_releaseData_fn releaseData = nullptr;
};

// Special folder 24 + "Q4/UMALib.dylib".
std::string UMALibPath();

// False when the library is missing (one level-10 line, nothing looked up),
// does not pass the checked open or load, lacks an export, gives no
// reference or refuses the client id. A refused proxy is logged and the
// session goes on; an empty proxy user skips the proxy call. What a failed
// open leaves is released by closeUMALibSession, which callers run on every
// path.
bool openUMALibSessionWithXMLParams(UMALibSession& session, const std::string& proxyUser,
                                    const std::string& proxyPassword);
// Releases the reference and unloads the library. Always true.
bool closeUMALibSession(UMALibSession& session);

// The completion callback of the library's requests: hands status and text
// to the profile that waits for them, if any (under the callback lock).
void UmalibCallback(int32_t status, const char* text);
