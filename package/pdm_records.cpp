/*
 * Turns engine error types into this subsystem's codes with a trail of name:value pairs, and reads
 * decimal numbers out of text.
 */
#include "package/pdm_records.h"

#include "util/string_utils.h"

void PdmErrorInfo::addDetail(const char* name, int32_t value) {
  appendNameValue(name, value, details);
}

int32_t PdmCodeForEngineError(int32_t engineErrorType) {
  switch (engineErrorType) {
    case -4: case -8: case -10: case -15: case -20: case -30: case -45: case -50: case -60:
      return engineErrorType;
    // These share one code; the engine's own type stays readable under G in the details.
    case -70: case -80: case -90: case -100:
      return PdmError_EngineFileSystem;
    default:
      return PdmError_EngineOther;
  }
}

PdmErrorInfo PdmEngineError(int32_t engineErrorType, int32_t extendedCode, bool retryable) {
  PdmErrorInfo error(PdmCodeForEngineError(engineErrorType), retryable, "");
  error.addDetail("G", engineErrorType);
  error.addDetail("PS", extendedCode);
  error.addDetail("P", error.code);
  return error;
}

namespace pdm_internal {

uint64_t LeadingDecimal(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps: 1844674407370955161 still takes the digit 5,
    // but a 6 saturates.
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace pdm_internal
