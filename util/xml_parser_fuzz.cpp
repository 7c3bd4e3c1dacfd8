// Outside XML through the parser: queries, maps, serialising, and what it
// writes must read back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/xml_parser.h"

// Input that does not load, has no root or cannot be written ends the run with 0. Aborting is kept
// for two broken promises: a counted node that is missing, and output the parser cannot load
// again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  XMLParser xml;
  if (!xml.initWithXMLString(text)) return 0;
  XMLNodeHandle root = nullptr;
  if (!xml.getRootNode(root)) return 0;
  xml.getMapFromNode(root);
  xml.getMapOfNode(root);
  xml.getAttributeMapFromNode(root);
  int count = 0;
  KXNodeList all = xml.getNodeListForXQuery("//*", &count);
  // The cap of 64 bounds the work, since serialising nested nodes repeats the inner text at each
  // level.
  for (int i = 0; i < count && i < 64; ++i) {
    XMLNodeHandle node = xml.getNodeAtIndexFromNodeList(all, i);
    if (node == nullptr) std::abort();  // every counted node is there
    std::string part;
    xml.getNodeXMLString(node, part);
    xml.getNodeXMLStringOfNode(node, part);
    xml.getAttributeMapFromNode(node);
  }
  std::string value;
  xml.stringValueForXQuery("//@*", value);
  std::vector<std::string> values;
  xml.stringValueListForXQuery("//text()", values, &count);
  // The value may be refused, for example when the cut splits a UTF-8 sequence; the document must
  // stay writable either way.
  xml.addChildToNode("added", text.substr(0, 64), root);

  std::string written;
  if (!xml.getXMLString(written)) return 0;
  XMLParser again;
  if (!again.initWithXMLString(written)) std::abort();
  return 0;
}
