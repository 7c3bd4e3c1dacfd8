// The display profiler's output as the hardware summary reads it.
#include <cstdint>
#include <string>
#include <vector>

#include "util/hardware_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<HardwareUtils::FieldMap> records;
  HardwareUtils::ParseDisplayProfile(std::string(reinterpret_cast<const char*>(data), size), records);
  return 0;
}
