// The small XML documents the product installation sends: parsed from a
// starting text, children appended in order, sent as pretty-printed text;
// and the one read every handler makes of what comes back.
#pragma once

#include <string>

#include "util/xml_parser.h"

class AppletDocument {
 public:
  // "<propertyChange/>", "<qlxArgs></qlxArgs>", ...
  explicit AppletDocument(const char* start) { ok_ = xml_.initWithXMLString(start) && xml_.getRootNode(root_); }

  XMLNodeHandle root() const { return root_; }
  // A child with text (or an empty element that takes children) under
  // `parent`, the root when null; null once anything has failed.
  XMLNodeHandle add(const std::string& name, const std::string& text, XMLNodeHandle parent = nullptr) {
    XMLNodeHandle node = nullptr;
    if (!ok_ || !xml_.addChildToNode(name, text, parent ? parent : root_, node)) ok_ = false;
    return node;
  }
  // The whole document; "" when a value could not be carried.
  std::string text() {
    std::string out;
    if (!ok_ || !xml_.getXMLString(out)) return std::string();
    return out;
  }

 private:
  XMLParser xml_;
  XMLNodeHandle root_ = nullptr;
  bool ok_ = false;
};

// The text of the first node `query` finds; "" when none.
inline std::string TextAt(XMLParser& xml, const std::string& query) {
  std::string value;
  xml.stringValueForXQuery(query, value);
  return value;
}
