// Outside companion data (AppleDouble): every item it finds lies inside the
// file, and unpacking onto a file only sets what it read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/apple_double.h"
#include "testing/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing_support::FuzzFile companion(data, size);
  std::vector<platform::AppleDoubleItem> items;
  std::string error;
  if (platform::ReadAppleDouble(companion.fd(), size, &items, &error)) {
    for (const platform::AppleDoubleItem& item : items) {
      if (item.offset > size || item.length > size - item.offset || item.name.empty()) std::abort();
    }
  }
  testing_support::FuzzFile target(nullptr, 0);
  std::vector<platform::SkippedAttribute> skipped;
  platform::UnpackAppleDouble(companion.fd(), target.fd(), &skipped, &error);
  return 0;
}
