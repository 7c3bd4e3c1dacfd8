// Requests as the privileged helper reads them from any caller: a request
// that reads is sent again unchanged, and a reply never crashes its reader.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/helper_tool_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  HelperToolAction action;
  if (decodeHelperToolAction(text, &action)) {
    std::string again;
    HelperToolAction back;
    // What the helper read came from XML, so it can go out as XML again.
    if (!encodeHelperToolAction(action, &again) || !decodeHelperToolAction(again, &back)) std::abort();
    if (back.actionType != action.actionType || back.cmdArgs != action.cmdArgs ||
        back.processPath != action.processPath || back.waitForFinish != action.waitForFinish)
      std::abort();
  }
  HelperToolReply reply;
  decodeHelperToolReply(text, &reply);
  return 0;
}
