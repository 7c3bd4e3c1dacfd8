// Outside text joined into a query as an XPath literal: in a document that
// holds the text (as an element's text and as an attribute), the literal
// selects exactly that node, and none of the near misses beside it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/xml_parser.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  XMLParser xml;
  XMLNodeHandle root = nullptr;
  Check(xml.initWithXMLString("<d/>") && xml.getRootNode(root));
  // The text, then near misses: longer, shorter, with a quote more.
  const std::vector<std::string> values = {text, text + "x", text.substr(0, text.size() / 2), text + "'",
                                           "\"" + text, "x"};
  for (size_t i = 0; i < values.size(); ++i) {
    XMLNodeHandle node = nullptr;
    // Text XML cannot carry is refused, and has no document to be found in.
    if (!xml.addChildToNode("v", values[i], root, node)) {
      if (i == 0) return 0;
      continue;
    }
    Check(xml.addAttributeToNode(node, "k", values[i]) && xml.addAttributeToNode(node, "i", std::to_string(i)));
  }
  const std::string literal = XMLParser::xpathLiteral(text);
  for (const std::string& query : {"/d/v[.=" + literal + "]/@i", "/d/v[@k=" + literal + "]/@i"}) {
    std::vector<std::string> found;
    int count = 0;
    Check(xml.stringValueListForXQuery(query, found, &count));
    // A near miss that equals the text (text "x" itself) is the same text.
    for (const std::string& i : found) Check(values[std::stoul(i)] == text);
    Check(!found.empty() && found[0] == "0");
  }
  return 0;
}
