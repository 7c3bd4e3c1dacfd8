// A handler's result and the reply to an incoming message, with its
// conversion into the C reply that crosses the library boundary.
//
// Ownership of a converted reply: a cText is handed over as it stands (its
// owner keeps it) and an empty text as a static "", both with no free
// function; any other text as a malloc() copy with freeReplyText, which the
// receiver calls once it is done.
#pragma once

#include <string>

#include "applets/sdk/core_interface.h"

namespace VasaSDK {

struct AppletMessageOutput {
  std::string text;
  const char* cText = nullptr;  // a reply owned elsewhere; wins over text

  // Sets *freeReply as above (a null freeReply is left alone).
  const char* toCText(FreeFn* freeReply) const;
};

// The program's own FreeFn: free() on a non-null pointer; 1 for null too.
int freeReplyText(void* text);

}  // namespace VasaSDK
