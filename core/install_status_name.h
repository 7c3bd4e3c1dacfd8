// The name of an install-manager status (VekStatus) as the analytics events
// and the retry report carry it.
#pragma once

#include <string>

// The status's name from the analytics wrapper's table, else the code's
// decimal text.
std::string getInstallStatusName(int code);
