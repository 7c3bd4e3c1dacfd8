// Whether the volume that holds a path is case-sensitive, as the volume
// table (platform/volumes.h) marks it.
#pragma once

#include <string>

// False when the volume could not be queried (the path does not exist), and
// caseSensitive is left as it was; true otherwise, with caseSensitive set.
bool getVolumeCaseSensitivity(const std::string& path, bool& caseSensitive);
