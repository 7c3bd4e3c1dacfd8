/*
 * Converts a handler's result into a C reply, trying cText first, then the static empty string,
 * and making a heap copy only when text has content.
 */
#include "applets/sdk/applet_message_output.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace VasaSDK {

namespace {
const char kEmptyReply[] = "";
}

const char* AppletMessageOutput::toCText(FreeFn* freeReply) const {
  // Cleared first, so both early returns and the throw leave it null.
  if (freeReply) *freeReply = nullptr;
  if (cText) return cText;
  if (text.empty()) return kEmptyReply;
  auto* copy = static_cast<char*>(malloc(text.size() + 1));
  if (!copy) throw std::bad_alloc();
  // For "abc" this copies 4 bytes; c_str() supplies the closing NUL.
  memcpy(copy, text.c_str(), text.size() + 1);
  if (freeReply) *freeReply = &freeReplyText;
  return copy;
}

int freeReplyText(void* text) {
  free(text);
  return 1;
}

}  // namespace VasaSDK
