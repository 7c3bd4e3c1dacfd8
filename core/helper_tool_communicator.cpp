/*
 * Starts a program through the privileged helper and turns the helper's answer into a status
 * number. launchProcessViaHelperTool encodes the action as XML and hands it to
 * sendMessageToHelperTool, which holds the named lock while platform::CurrentElevation() exchanges
 * it and helperToolStatusOf maps the outcome. Authorization and blessing are separate steps that
 * come first: blessHelper needs the AuthorizationRef filled by getAuthorizationRef, and the launch
 * itself checks neither. The bring-to-front hook stands apart, with its own mutex and slot.
 */
#include "core/helper_tool_communicator.h"

#include <mutex>

#include "core/base/bootstrapper_log.h"
#include "core/base/helper_tool_messages.h"
#include "platform/elevation.h"
#include "util/logger.h"
#include "util/os_info.h"
#include "util/string_utils.h"
#include "util/xml_parser.h"

namespace {

constexpr const char* kModule = "HelperToolCommunicator";
// Lets the request and the reply begin on a line of their own in a log view.
constexpr const char* kZeroWidthSpace = "\xE2\x80\x8B";

// Made on first call, so the hook can be set or called even while other files' static objects are
// still being constructed.
std::mutex& bringToFrontLock() {
  static std::mutex lock;
  return lock;
}

std::function<void()>& bringToFrontSlot() {
  static std::function<void()> slot;
  return slot;
}

}  // namespace

HelperToolCommunicator* HelperToolCommunicator::getInstance() {
  static HelperToolCommunicator instance;
  return &instance;
}

void HelperToolCommunicator::setBringToFrontFunction(std::function<void()> function) {
  std::lock_guard<std::mutex> guard(bringToFrontLock());
  bringToFrontSlot() = std::move(function);
}

// The function is copied under the lock and called after its release. The mutex is not recursive,
// so a hook that sets a new hook would otherwise deadlock, and a slow one would block
// setBringToFrontFunction.
void HelperToolCommunicator::bringToFront() {
  std::function<void()> function;
  {
    std::lock_guard<std::mutex> guard(bringToFrontLock());
    function = bringToFrontSlot();
  }
  if (function) function();
}

// `granted` is written on each call, so a refusal also clears a grant left from an earlier one. A
// null `out` still asks and returns the status.
OSStatus HelperToolCommunicator::getAuthorizationRef(AuthorizationRef* out) {
  bootstrapperLog(tesk::kLogInfo, kModule, "", "Inside getAuthorizationRef");
  OSStatus status = platform::CurrentElevation().Authorize();
  if (out != nullptr) out->granted = status == platform::kAuthorizationSuccess;
  bootstrapperLog(tesk::kLogInfo, kModule, "", "Inside getAuthorizationRef. Return Status: %ld",
                  static_cast<long>(status));
  return status;
}

bool HelperToolCommunicator::isXPCSupported() {
  bootstrapperLog(tesk::kLogInfo, kModule, "", "Inside isXPCSupported");
  OSVersion version;
  bool known = GetCurrentOSVersion(version);
  // An unknown version counts as unsupported. The minor number matters only under major 10: 10.7
  // is refused, 10.8 passes, and 11.0 passes although its minor is below 8.
  if (!known || version.major < 10 || (version.major == 10 && version.minor < 8)) {
    bootstrapperLog(tesk::kLogInfo, kModule, "", "Inside isXPCSupported. XPC is not supported on current OS.");
    return false;
  }
  bootstrapperLog(tesk::kLogTrace, kModule, "", "Inside isXPCSupported. XPC is supported on current OS.");
  return true;
}

bool HelperToolCommunicator::blessHelper(AuthorizationRef* auth) {
  bootstrapperLog(tesk::kLogInfo, kModule, "", "Inside blessHelper");
  if (!isXPCSupported()) return false;
  std::string error;
  bool ready = false;
  // The helper is asked only with a granted authorization; otherwise the fixed text below becomes
  // the logged error. An unsupported OS has already returned false without either error line.
  if (auth == nullptr || !auth->granted) {
    error = "no administrator authorization";
  } else {
    ready = platform::CurrentElevation().HelperReady(&error);
  }
  if (ready) {
    bootstrapperLog(tesk::kLogInfo, kModule, "", "Inside blessHelper | SMJobBlessHelper blessed successfully");
    return true;
  }
  bootstrapperLog(tesk::kLogError, kModule, "", "Inside blessHelper | Error in blessing SMJobBlessHelper");
  if (!error.empty()) bootstrapperLog(tesk::kLogError, kModule, "", "Inside blessHelper | Error: %s", error.c_str());
  return false;
}

int HelperToolCommunicator::launchProcessViaHelperTool(const std::string& path,
                                                       const std::vector<std::string>& arguments,
                                                       bool waitForFinish, std::string* response) {
  bootstrapperLog(tesk::kLogInfo, kModule, "", "Method Entry: launchProcessViaHelperTool path = %s", path.c_str());
  HelperToolAction action;
  action.cmdArgs = arguments;
  action.processPath = path;
  action.waitForFinish = waitForFinish;
  std::string request;
  if (!encodeHelperToolAction(action, &request)) {
    // A path or an argument that XML cannot carry: nothing to send.
    bootstrapperLog(tesk::kLogError, kModule, "", "Inside launchProcessViaHelperTool | The action request cannot be built.");
    // Cleared so that text from an earlier call is not taken for a reply to this one.
    if (response != nullptr) response->clear();
    return kHelperToolBadReply;
  }
  bootstrapperLog(tesk::kLogInfo, kModule, "",
                  "Inside launchProcessViaHelperTool | Action request passed to PXHelperTool: %s%s", kZeroWidthSpace,
                  request.c_str());
  std::string reply;
  int status = getInstance()->sendMessageToHelperTool(request, &reply);
  bootstrapperLog(tesk::kLogInfo, kModule, "",
                  "Inside launchProcessViaHelperTool | Status:%d & Response XML recevied from PXHelperTool: %s%s",
                  status, kZeroWidthSpace, reply.c_str());
  if (response != nullptr) *response = reply;
  return status;
}

int HelperToolCommunicator::sendMessageToHelperTool(const std::string& actionXml, std::string* response) {
  bootstrapperLog(tesk::kLogInfo, kModule, "", "Method Entry: sendMessageToHelperTool inactionXML = %s",
                  actionXml.c_str());
  // Held until return, so a second caller waits for as long as the first one's exchange takes,
  // which has no limit when that request waits for its program.
  ScopedObjectLock held(&lock);

  bool waitWithoutLimit = false;
  {
    XMLParser request;
    std::string wait;
    // The wait flag is read back from the XML, so a request given directly to this method follows
    // the same rule as one built above. "True" and "TRUE" count as well; a missing element or
    // unreadable XML keeps the limited wait.
    if (request.initWithXMLString(actionXml) &&
        request.stringValueForXQuery("/action/actionArgs/waitForFinish", wait) &&
        StringUtils::ToLower(wait) == "true") {
      bootstrapperLog(tesk::kLogTrace, kModule, "", "sendMessageToHelperTool: waitforfinish is true");
      waitWithoutLimit = true;
    }
  }

  platform::HelperExchange exchange = platform::CurrentElevation().Exchange(actionXml, waitWithoutLimit);
  // The status is settled here; the switch below only chooses log lines.
  int status = helperToolStatusOf(exchange);
  switch (exchange.outcome) {
    case platform::HelperExchange::kNoConnection:
      bootstrapperLog(tesk::kLogError, kModule, "", "sendMessageToHelperTool failed!");
      break;
    case platform::HelperExchange::kCallFailed:
      bootstrapperLog(tesk::kLogError, kModule, "", "sendMessageToHelperTool ERRROR %s", exchange.error.c_str());
      bootstrapperLog(tesk::kLogError, kModule, "", "connection with helper tool invalidated");
      break;
    case platform::HelperExchange::kTimedOut:
      bootstrapperLog(tesk::kLogError, kModule, "", "sendMessageToHelperTool: Wait Timed Out");
      break;
    case platform::HelperExchange::kReplied: {
      bootstrapperLog(tesk::kLogTrace, kModule, "", "sendMessageToHelperTool: Response %s!!", exchange.reply.c_str());
      HelperToolReply reply;
      // Decoded again to tell two cases apart in the log: text that cannot be decoded gets an
      // error line, success a trace line. A readable reply that reports a failure gets neither and
      // shows only in the status.
      if (!decodeHelperToolReply(exchange.reply, &reply)) {
        bootstrapperLog(tesk::kLogError, kModule, "", "sendMessageToHelperTool initWithXMLString failed for string %s",
                        exchange.reply.c_str());
      } else if (status == kHelperToolSucceeded) {
        bootstrapperLog(tesk::kLogTrace, kModule, "", "sendMessageToHelperTool: Success!!");
      }
      break;
    }
  }
  // Assigned after failures too, so a time-out leaves the caller with an empty text instead of its
  // old one.
  if (response != nullptr) *response = exchange.reply;
  return status;
}
