/*
 * Reads the machine's bitness and the system version, and turns versions from text to three
 * numbers and back. Results go to reference parameters, which stay untouched when a query fails.
 */
#include "util/os_info.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>

#include "platform/settings.h"
#include "util/string_utils.h"

namespace os_info_internal {

int32_t BitnessOfMachine(const std::string& machine) {
  // Matches "i386" and "i686"; other names, such as "x86_64" or "arm64", count as 64-bit.
  bool x86_32 = machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0;
  return x86_32 ? 32 : 64;
}

}  // namespace os_info_internal

bool GetCurrentOSBitness(int32_t& bits) {
  struct utsname name;
  if (uname(&name) != 0) return false;
  bits = os_info_internal::BitnessOfMachine(name.machine);
  return true;
}

bool GetCurrentOSVersion(OSVersion& version) {
  std::string text = platform::OsVersion();
  // Checked here because the parser accepts empty text and would report 0.0.0.
  if (text.empty()) return false;
  return ParseOSVersionString(text, version);
}

// Runs of dots count as one separator and missing parts stay 0: "10.15.7" gives 10, 15, 7 and "11"
// gives 11, 0, 0. A fourth part is ignored, and a part without leading digits becomes 0.
bool ParseOSVersionString(const std::string& text, OSVersion& version) {
  long parts[3] = {0, 0, 0};
  int n = 0;
  size_t i = 0;
  while (n < 3 && i < text.size()) {
    while (i < text.size() && text[i] == '.') ++i;
    if (i == text.size()) break;
    size_t end = text.find('.', i);
    if (end == std::string::npos) end = text.size();
    parts[n++] = std::strtol(text.substr(i, end - i).c_str(), nullptr, 10);
    i = end;
  }
  version.major = parts[0];
  version.minor = parts[1];
  version.patch = parts[2];
  return true;
}

bool GetOSVersionStringFromOSVersion(const OSVersion& version, std::string& out) {
  std::string major, minor, patch;
  StringUtils::utilInt64ToString(version.major, major);
  StringUtils::utilInt64ToString(version.minor, minor);
  StringUtils::utilInt64ToString(version.patch, patch);
  out = major + "." + minor + "." + patch;
  return true;
}

bool GetCurrentOSName(const OSVersion& version, std::string& out) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "Mac OS %ld.%ld.%ld", version.major, version.minor,
                version.patch);
  out = buf;
  return true;
}
