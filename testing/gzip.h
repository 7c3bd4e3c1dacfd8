// Gzip bytes for tests that feed compressed answers or files.
#pragma once

#include <string>

namespace testing_support {

// A whole gzip member holding `data`.
std::string Gzip(const std::string& data);

}  // namespace testing_support
