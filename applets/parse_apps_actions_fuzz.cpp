// A feature-service answer read into the actions map: every kept entry is
// a whole "actions" element of its phase, and the actions request finds it
// again by its list id and phase.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "applets/product_install_fuzz_support.h"
#include "applets/product_install_probe.h"
#include "util/xml_parser.h"

namespace {

// <data><actionListID/><phase/></data>, or "" when a value cannot be carried.
std::string Query(const std::string& id, const std::string& phase) {
  XMLParser xml;
  XMLNodeHandle root = nullptr;
  std::string text;
  if (!xml.initWithXMLString("<data/>") || !xml.getRootNode(root) || !xml.addChildToNode("actionListID", id, root) ||
      !xml.addChildToNode("phase", phase, root) || !xml.getXMLString(text))
    return std::string();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // A manager of its own, so that what one input keeps does not meet the next.
  PXIMMessageManager manager;
  PXIMMessageManagerProbe probe(manager);
  probe.takeFeaturesData(body);
  if (probe.featuresData() != body) std::abort();
  for (const auto& [id, phases] : probe.appsActions()) {
    for (const auto& [phase, actions] : phases) {
      XMLParser element;
      std::string kept;
      if (!element.initWithXMLString(actions) || !element.nodeExistsXQuery("/actions")) std::abort();
      element.stringValueForXQuery("/actions/@phase", kept);
      if (kept != phase) std::abort();
      const std::string query = Query(id, phase);
      if (!query.empty() && applets_fuzz::Ask(manager, "GetActionsForId", query) != actions) std::abort();
    }
  }
  return 0;
}
