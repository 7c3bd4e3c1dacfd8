// Outside disk images: the trailer, and the signature block the content
// length is read past. What the layout gives lies inside the file.
#include <cstdint>
#include <cstdlib>

#include "platform/disk_image.h"
#include "testing/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing_support::FuzzFile image(data, size);
  platform::DiskImageLayout layout;
  if (!platform::ReadDiskImageLayout(image.fd(), &layout)) return 0;
  if (layout.payloadOffset > size || layout.payloadLength > size - layout.payloadOffset ||
      layout.plistOffset > size || layout.plistLength > size - layout.plistOffset)
    std::abort();
  return 0;
}
