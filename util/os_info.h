// The operating system the process runs on: version and bitness.
#pragma once

#include <cstdint>
#include <string>

struct OSVersion {
  long major = 0;
  long minor = 0;
  long patch = 0;
};

// 32 for an i?86 machine, else 64; false (bits untouched) when uname fails.
bool GetCurrentOSBitness(int32_t& bits);
// The reported macOS version (the os_version setting); false, and the record
// untouched, when there is none.
bool GetCurrentOSVersion(OSVersion& version);
// Up to three dot-separated parts read like atol; runs of "." are one
// separator; missing parts give 0. Always true.
bool ParseOSVersionString(const std::string& text, OSVersion& version);
// "10.9.5"
bool GetOSVersionStringFromOSVersion(const OSVersion& version, std::string& out);
// "Mac OS 10.9.5"
bool GetCurrentOSName(const OSVersion& version, std::string& out);

namespace os_info_internal {
int32_t BitnessOfMachine(const std::string& machine);
}
