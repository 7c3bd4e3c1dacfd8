// Whether two file trees hold the same: the same names, the same types, the
// same bytes in their files and the same targets in their links. No link is
// followed inside the trees, and no special file is opened.
#pragma once

#include <string>

namespace platform {

// False also when either tree cannot be read whole.
bool TreesEqual(const std::string& a, const std::string& b);

}  // namespace platform
