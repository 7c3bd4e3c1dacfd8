// Outside disk images: the trailer words and the property list's text. What
// is found lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/embedded_data.h"
#include "testing/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing_support::FuzzFile image(data, size);
  std::string out;
  if (readProductDetailsFromImage(image.fd(), out)) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (out.size() > size || bytes.find("<key>ProductDetails</key>") == std::string::npos) std::abort();
    if (!out.empty() && bytes.find(out) == std::string::npos) std::abort();
  }
  return 0;
}
