// One XML document with XPath queries, element building and UTF-8 output.
//
// Every XML message and file of the program is read and built through
// XMLParser. Outside XML is parsed without network access, without loading
// DTDs or external entities and without expanding entities, so a document
// cannot make the parser read files, reach the network or grow without bound.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

// Opaque handles; null means none. Both stay valid while the parser that
// returned them lives. A node handle may be handed to another parser's
// building operations (that moves the node into the other document).
struct XMLNodeOpaque;
struct KXNodeListOpaque;
using XMLNodeHandle = XMLNodeOpaque*;
using KXNodeList = KXNodeListOpaque*;

class XMLParser {
 public:
  XMLParser();
  ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // Loading: at most one succeeds; a second one fails and keeps the document.
  bool initWithXMLPath(const std::string& path);
  bool initWithXMLString(const std::string& text);
  // Bytes as a file holds them: the encoding comes from the declaration or
  // the byte-order mark, as for initWithXMLPath.
  bool initWithXMLData(const std::string& data);
  bool isInitialized() const;

  // Queries are evaluated against the whole document.
  bool nodeExistsXQuery(const std::string& query);
  bool stringValueForXQuery(const std::string& query, std::string& value);
  bool stringValueListForXQuery(const std::string& query, std::vector<std::string>& values,
                                int* count);
  XMLNodeHandle getNodeForXQuery(const std::string& query);
  KXNodeList getNodeListForXQuery(const std::string& query, int* count);
  XMLNodeHandle getNodeAtIndexFromNodeList(KXNodeList list, int index);
  bool getRootNode(XMLNodeHandle& root);

  // XML text of the node's first child that is not a comment / of the node.
  bool getNodeXMLString(XMLNodeHandle node, std::string& xml);
  bool getNodeXMLStringOfNode(XMLNodeHandle node, std::string& xml);

  std::map<std::string, std::string> getMapFromNode(XMLNodeHandle node);
  std::map<std::string, std::string> getMapOfNode(XMLNodeHandle node);
  std::map<std::string, std::string> getAttributeMapFromNode(XMLNodeHandle node);

  // Building. Names must be XML names without a prefix (attributes may use
  // "xml:" and "xmlns:"); values are plain text, so "&" or "<" in a value
  // stays a character. A value that XML cannot carry is refused.
  bool createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                  XMLNodeHandle& node);
  bool addChildToNode(const std::string& name, const std::string& value, XMLNodeHandle parent);
  bool addChildToNode(const std::string& name, const std::string& value, XMLNodeHandle parent,
                      XMLNodeHandle& newNode);
  // Moves `node` (which may belong to another parser) under the element
  // `parent` as its last child.
  bool addChildToNode(XMLNodeHandle node, XMLNodeHandle parent);
  // An attribute that exists already gets the new value.
  bool addAttributeToNode(XMLNodeHandle node, const std::string& name, const std::string& value);

  // Pretty-printed UTF-8; saveToFile replaces the target atomically.
  bool getXMLString(std::string& xml);
  bool saveToFile(const std::string& path);

  // An XPath string literal whose value is exactly `text`, for joining into
  // a query. Text without an apostrophe gives 'text'.
  static std::string xpathLiteral(const std::string& text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
