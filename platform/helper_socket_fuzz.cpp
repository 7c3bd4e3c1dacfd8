// Messages on the helper's socket, back to back as a peer sends them: each
// whole one lies inside the bytes and within the bound.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/helper_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t at = 0;
  std::string text;
  size_t used = 0;
  while (platform::DecodeHelperMessage(bytes + at, size - at, &text, &used) == platform::HelperFrame::kWhole) {
    if (used != platform::kHelperHeaderSize + text.size() || used > size - at ||
        text.size() > platform::kHelperMaxMessage || platform::EncodeHelperMessage(text) != std::string(bytes + at, used))
      std::abort();
    at += used;
  }
  return 0;
}
