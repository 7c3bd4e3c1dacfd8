// Privacy-notice files as another installer or damage might leave them:
// nothing crashes, and a file counts as accepted only when it names the
// property and its answer.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/pii_notice_preference.h"
#include "testing/fuzz_input.h"

namespace {

bool Contains(const std::string& text, const char* word) {
  const size_t n = std::string(word).size();
  for (size_t i = 0; i + n <= text.size(); ++i) {
    if (strncasecmp(text.c_str() + i, word, n) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing_support::FuzzFile file(data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (readPiiNoticeShown(file.path()) && (!Contains(text, "piiNoticeShown") || !Contains(text, "prefs"))) {
    std::abort();
  }
  return 0;
}
