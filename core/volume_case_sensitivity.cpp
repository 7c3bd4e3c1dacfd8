/*
 * Checks with stat that the path exists before reading the case_sensitive mark from its volume's
 * entry.
 */
#include "core/volume_case_sensitivity.h"

#include <sys/stat.h>

#include "platform/volumes.h"

bool getVolumeCaseSensitivity(const std::string& path, bool& caseSensitive) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return false;
  caseSensitive = platform::VolumeForPath(path).case_sensitive;
  return true;
}
