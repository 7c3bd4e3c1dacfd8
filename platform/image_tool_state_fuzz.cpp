// The image tool's record as the volume table reads it: whatever parses is
// written back by the tool in a form that reads as the same records.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/image_tool_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<platform::AttachedImage> records;
  if (!platform::ParseAttachedImages(text, &records)) return 0;
  std::vector<platform::AttachedImage> again;
  if (!platform::ParseAttachedImages(platform::AttachedImagesListing(records), &again)) std::abort();
  if (again.size() != records.size()) std::abort();
  for (size_t i = 0; i < records.size(); ++i) {
    const auto &a = records[i], &b = again[i];
    if (a.image != b.image || a.mountPoint != b.mountPoint || a.dev != b.dev || a.removable != b.removable ||
        a.readOnly != b.readOnly) {
      std::abort();
    }
  }
  return 0;
}
