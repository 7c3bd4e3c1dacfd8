// The install manager's status XML as the analytics wrapper reads it for
// the install events: any text gives parameters or none, and parameters it
// read, written into a status document again, are read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "services/tlm_wrapper.h"
#include "util/xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const TLMWrapper::ParameterList params = TLMWrapper::installResultParams(text);
  if (params.empty()) return 0;
  XMLParser doc;
  XMLNodeHandle root = nullptr, list = nullptr;
  if (!doc.initWithXMLString("<install_result/>") || !doc.getRootNode(root) ||
      !doc.addChildToNode("tlm_params", "", root, list)) {
    std::abort();
  }
  for (const auto& [name, value] : params) {
    XMLNodeHandle param = nullptr;
    if (!doc.addChildToNode("param", value, list, param) || !doc.addAttributeToNode(param, "name", name)) {
      std::abort();
    }
  }
  std::string again;
  if (!doc.getXMLString(again) || TLMWrapper::installResultParams(again) != params) std::abort();
  return 0;
}
