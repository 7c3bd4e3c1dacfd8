// The library-version reader on outside bytes: thin and universal Mach-O and
// ELF headers, load commands and sections that point anywhere.
#include <cstdint>

#include "testing/fuzz_input.h"
#include "util/file_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing_support::FuzzFile file(data, size);
  int version[4] = {0, 0, 0, 0};
  FileUtils::GetDynamicLibraryVersion(file.path(), version, nullptr);
  FileUtils::GetUniversalDynamicLibraryVersion(file.path(), version, nullptr);
  return 0;
}
