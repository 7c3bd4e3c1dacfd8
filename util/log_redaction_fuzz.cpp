// Any text through the log redaction: it must not crash, and redacting twice
// changes nothing more (the marker itself is never taken for a secret).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/log_redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string once = TeskUtils::RedactForLog(text);
  if (TeskUtils::RedactForLog(once) != once) std::abort();
  return 0;
}
