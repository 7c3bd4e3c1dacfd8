// The privileged helper's action request and reply, and what a request's
// outcome means for its caller.
//
// Request (one XML document, in this order):
//   <action>
//     <actionType>createProcess</actionType>
//     <actionArgs>
//       <cmdArgs><cmdArg>first</cmdArg>...</cmdArgs>
//       <processPath>full path of the program</processPath>
//       <waitForFinish>true|false</waitForFinish>
//     </actionArgs>
//   </action>
// Reply: <output><result>Success</result><retCode>text</retCode></output>,
// where only a result of exactly "Success" counts and retCode may be absent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/elevation.h"

struct HelperToolAction {
  std::string actionType = "createProcess";
  std::vector<std::string> cmdArgs;
  std::string processPath;
  bool waitForFinish = false;
};

// False when a value cannot travel in XML (not UTF-8, control characters).
bool encodeHelperToolAction(const HelperToolAction& action, std::string* xml);
// False unless the text is an `action` document holding each element once,
// text only, and waitForFinish is "true" or "false" (in any case); `action`
// is then left as it was.
bool decodeHelperToolAction(const std::string& xml, HelperToolAction* action);

struct HelperToolReply {
  std::optional<std::string> result;   // "/output/result"
  std::optional<std::string> retCode;  // "/output/retCode"
};

constexpr const char* kHelperToolSuccess = "Success";

bool encodeHelperToolReply(const HelperToolReply& reply, std::string* xml);
// False only when the text is not XML; a missing element stays empty.
bool decodeHelperToolReply(const std::string& xml, HelperToolReply* reply);

// Status of one request to the helper, as its callers know it.
enum HelperToolStatus : int {
  kHelperToolNoConnection = 0,  // no connection could be made
  kHelperToolCallFailed = 1,    // the call failed, or the connection ended first
  kHelperToolBadReply = 2,      // a reply that is not XML or not "Success"
  kHelperToolTimedOut = 3,      // no reply within the wait
  kHelperToolSucceeded = 4,     // a reply whose result is exactly "Success"
};

HelperToolStatus helperToolStatusOf(const platform::HelperExchange& exchange);
