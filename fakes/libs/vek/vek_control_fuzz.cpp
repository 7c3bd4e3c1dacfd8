// Control files of the fake install-manager library: whatever a test writes
// is read or refused, and what is read keeps the ranges the library relies on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fakes/libs/vek/vek_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_vek::Control control;
  std::string error;
  if (!fake_vek::ParseControlText(std::string(reinterpret_cast<const char*>(data), size), &control, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (control.pauseMs < 0) std::abort();
  for (const fake_vek::Step& step : control.steps) {
    if (step.afterMs < 0 || step.failures < 1) std::abort();
  }
  for (const fake_vek::FileEntry& file : control.files) {
    if (file.mode > 07777 || file.source.empty() || file.source[0] != '/' ||
        file.destination.empty() || file.destination[0] != '/') {
      std::abort();
    }
  }
  return 0;
}
