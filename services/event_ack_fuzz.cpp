// The event service's acknowledgement as the client reads it: any answer
// gives a GUID or nothing, and a GUID it read, put into an acknowledgement
// again, is read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "services/tlm_client.h"
#include "util/xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string guid = TLMFramework::acknowledgedGuid(text);
  if (guid.empty()) return 0;
  XMLParser doc;
  XMLNodeHandle root = nullptr, ack = nullptr;
  std::string again;
  if (!doc.initWithXMLString("<EventListAck/>") || !doc.getRootNode(root) ||
      !doc.addChildToNode("EventAck", "", root, ack) || !doc.addAttributeToNode(ack, "eventGuid", guid) ||
      !doc.getXMLString(again)) {
    std::abort();
  }
  if (TLMFramework::acknowledgedGuid(again) != guid) std::abort();
  return 0;
}
