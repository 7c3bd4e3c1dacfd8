/*
 * Tries the wrapper's table first; a code it lacks, say 42, becomes "42".
 */
#include "core/install_status_name.h"

#include "services/tlm_wrapper.h"

std::string getInstallStatusName(int code) {
  std::string name;
  if (TLMWrapper::findInstallStatusName(code, name)) return name;
  return std::to_string(code);
}
