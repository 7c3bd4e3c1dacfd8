// The client of the privileged helper tool, the root daemon that starts the
// installer's elevated child (fakes/programs/privileged_helper stands in for
// it). One per process, made on first use and kept to the end.
//
// The steps of the platform sit behind platform::Elevation
// (platform/elevation.h): the authorization (polkit), the blessing (the
// helper's socket is in place, root's), the exchange of one request and its
// reply over a connection to a root peer, kept between requests and
// forgotten after a failure or a time-out, so a late reply never answers a
// later request.
//
// Request: the action XML of core/base/helper_tool_messages.h ("createProcess"
// with the arguments, the program's path and whether to wait for its end).
// Status of a request (HelperToolStatus): 0 no connection, 1 the call failed
// or ended without a reply, 2 a reply that is not XML or not "Success" (also
// before any reply), 3 no reply within "helper.reply_wait_ms" (60000; no
// limit when the request waits for the program's end), 4 success.
//
// Threads: any thread may call; the named lock holds one request at a time,
// for the whole wait of its reply.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/mutex.h"

using OSStatus = int32_t;

// What the authorization gave: polkit's answer about this process.
struct AuthorizationRef {
  bool granted = false;
};

class HelperToolCommunicator {
 public:
  static constexpr const char* kLockName = "ZPXC.EM.HELPERTOOLINTF.LOCK.ID";
  static constexpr const char* kHelperLabel = "com.zentu.zpx.installer";
  static constexpr const char* kRightName = "system.privilege.admin";

  static HelperToolCommunicator* getInstance();

  // platform::kAuthorizationSuccess (0), Denied (-60005), Canceled (-60006)
  // or Internal (-60008, polkit could not be asked).
  OSStatus getAuthorizationRef(AuthorizationRef* out);
  // The helper is in place (its socket root's, in a folder only root can
  // write); false before 10.8 and without a granted authorization.
  bool blessHelper(AuthorizationRef* auth);
  // From the reported OS version: above 10, or 10.8 and later.
  bool isXPCSupported();
  // Builds the action request and sends it; the status, the reply text in
  // `response` (empty without one).
  int launchProcessViaHelperTool(const std::string& path, const std::vector<std::string>& arguments,
                                 bool waitForFinish, std::string* response);
  int sendMessageToHelperTool(const std::string& actionXml, std::string* response);

  // Brings the application to the front so the authorization dialog is
  // seen; the UI fills it, until then it does nothing. Called on the main
  // thread at start-up.
  static void setBringToFrontFunction(std::function<void()> function);
  static void bringToFront();

  HelperToolCommunicator(const HelperToolCommunicator&) = delete;
  HelperToolCommunicator& operator=(const HelperToolCommunicator&) = delete;

 private:
  HelperToolCommunicator() = default;
  // The connection itself is kept by the platform's elevation.
  Mutex lock{kLockName};
};
