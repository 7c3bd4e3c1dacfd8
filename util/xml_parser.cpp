#include "util/xml_parser.h"

#include <fcntl.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/file_utils.h"
#include "util/logger.h"

struct KXNodeListOpaque {
  xmlXPathObjectPtr object = nullptr;  // keeps namespace nodes alive
  std::vector<xmlNodePtr> nodes;
  std::vector<xmlNsPtr> namespaces;  // the copies among the nodes, which the object owns
};

namespace {

constexpr const char* kModule = "XMLParser";

// No NOENT (entities stay unexpanded), no DTDLOAD, no HUGE. NODICT keeps
// names owned by their nodes, so a node moved to another document does not
// point into this document's dictionary.
constexpr int kParseOptions = XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NODICT |
                              XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

#define XML_LOG(level, ...) TeskUtils::UtilityLog(nullptr, level, kModule, __VA_ARGS__)

xmlNodePtr N(XMLNodeHandle handle) { return reinterpret_cast<xmlNodePtr>(handle); }
XMLNodeHandle H(xmlNodePtr node) { return reinterpret_cast<XMLNodeHandle>(node); }
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
std::string S(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Errors of one parse or one query, collected instead of printed.
struct ErrorSink {
  bool failed = false;
  std::string description;
  void Take(const xmlError* error) {
    if (!error || error->level < XML_ERR_ERROR) return;
    if (!failed && error->message) {
      description = error->message;
      while (!description.empty() && description.back() == '\n') description.pop_back();
    }
    failed = true;
  }
};

thread_local ErrorSink* tCurrentParseErrors = nullptr;

void CollectParseError(void*, xmlErrorPtr error) {
  if (tCurrentParseErrors) tCurrentParseErrors->Take(error);
}

void CollectQueryError(void* data, xmlErrorPtr error) { static_cast<ErrorSink*>(data)->Take(error); }

void IgnoreGenericError(void*, const char*, ...) {}

// Outside documents never make the parser open anything.
xmlParserInputPtr RefuseEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
void IgnoreExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

xmlDocPtr Parse(const char* data, size_t size, const char* encoding, ErrorSink& errors) {
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) {
    errors.failed = true;
    errors.description = "out of memory";
    return nullptr;
  }
  ctxt->sax->resolveEntity = RefuseEntity;
  ctxt->sax->externalSubset = IgnoreExternalSubset;
  ctxt->sax->serror = CollectParseError;
  tCurrentParseErrors = &errors;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, data, static_cast<int>(size), nullptr, encoding,
                                    kParseOptions);
  tCurrentParseErrors = nullptr;
  if (doc && !ctxt->wellFormed) errors.failed = true;
  if (!doc && !errors.failed) {
    errors.failed = true;
    if (ctxt->lastError.message) errors.Take(&ctxt->lastError);
  }
  if (errors.failed && errors.description.empty()) errors.description = "the document is not well-formed";
  xmlFreeParserCtxt(ctxt);
  return doc;
}

std::string QualifiedName(xmlNodePtr node) {
  std::string name = S(node->name);
  if (node->type != XML_ELEMENT_NODE && node->type != XML_ATTRIBUTE_NODE) return name;
  if (node->ns && node->ns->prefix) return S(node->ns->prefix) + ":" + name;
  return name;
}

// Text below `node` in document order. Entity references are not expanded.
void AppendText(xmlNodePtr node, std::string& out) {
  for (xmlNodePtr child = node->children; child; child = child->next) {
    switch (child->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        out += S(child->content);
        break;
      case XML_ELEMENT_NODE:
        AppendText(child, out);
        break;
      default:
        break;
    }
  }
}

// The XPath string value of a node; false for kinds that have none.
bool StringValue(xmlNodePtr node, std::string& out) {
  out.clear();
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_DOCUMENT_NODE:
    case XML_DOCUMENT_FRAG_NODE:
      AppendText(node, out);
      return true;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      out = S(node->content);
      return true;
    case XML_NAMESPACE_DECL:
      out = S(reinterpret_cast<xmlNsPtr>(node)->href);
      return true;
    default:
      return false;
  }
}

// Compact (or, with format, indented) UTF-8 text of one node.
std::string NodeText(xmlNodePtr node, bool format) {
  xmlBufferPtr buffer = xmlBufferCreate();
  if (!buffer) return "";
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", (format ? XML_SAVE_FORMAT : 0) | XML_SAVE_NO_DECL);
  std::string text;
  if (save) {
    xmlSaveTree(save, node);
    xmlSaveClose(save);
    text.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
  }
  xmlBufferFree(buffer);
  // An attribute is written with the blank that separates it from its element.
  if (node->type == XML_ATTRIBUTE_NODE && !text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

// The whole document, pretty-printed, always declared and written as UTF-8.
bool DocumentText(xmlDocPtr doc, std::string& out) {
  xmlBufferPtr buffer = xmlBufferCreate();
  if (!buffer) return false;
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_FORMAT);
  bool ok = false;
  if (save) {
    ok = xmlSaveDoc(save, doc) >= 0;
    ok = xmlSaveClose(save) >= 0 && ok;
    if (ok) out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
  }
  xmlBufferFree(buffer);
  return ok;
}

// Text that XML 1.0 can carry: valid UTF-8 of allowed characters only.
bool IsXmlText(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    int len = static_cast<int>(left > 4 ? 4 : left);
    int c = xmlGetUTF8Char(p, &len);
    if (c < 0 || len <= 0) return false;
    // The decoder takes a continuation byte for a lead byte and accepts long
    // forms, which the parser then refuses: the lead byte must announce the
    // length, and the length must be the shortest for the character.
    static constexpr unsigned char kLeadMask[] = {0, 0x80, 0xE0, 0xF0, 0xF8};
    static constexpr unsigned char kLeadBits[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    static constexpr int kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (len > 4 || (p[0] & kLeadMask[len]) != kLeadBits[len] || c < kLeast[len]) return false;
    bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                   (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!allowed) return false;
    p += len;
    left -= static_cast<size_t>(len);
  }
  return true;
}

bool IsElementName(const std::string& name) {
  return !name.empty() && IsXmlText(name) && xmlValidateNCName(X(name), 0) == 0;
}

bool IsAttributeName(const std::string& name) {
  if (name.empty() || !IsXmlText(name)) return false;
  if (xmlValidateNCName(X(name), 0) == 0) return true;
  for (const char* prefix : {"xml:", "xmlns:"}) {
    size_t n = strlen(prefix);
    if (name.compare(0, n, prefix) == 0 && xmlValidateNCName(X(name.substr(n)), 0) == 0) return true;
  }
  return false;
}

// A new element with `value` as literal text, owned by `doc`.
xmlNodePtr NewElement(xmlDocPtr doc, const std::string& name, const std::string& value) {
  if (!IsElementName(name) || !IsXmlText(value)) return nullptr;
  xmlNodePtr element = xmlNewDocNode(doc, nullptr, X(name), nullptr);
  if (!element) return nullptr;
  if (!value.empty()) {
    xmlNodePtr text = xmlNewDocTextLen(doc, X(value), static_cast<int>(value.size()));
    if (!text) {
      xmlFreeNode(element);
      return nullptr;
    }
    xmlAddChild(element, text);
  }
  return element;
}

// Appends without libxml2's merging of neighbouring text nodes, which would
// free the node that a caller's handle points to.
void AppendChild(xmlNodePtr parent, xmlNodePtr node) {
  node->parent = parent;
  node->next = nullptr;
  node->prev = parent->last;
  if (parent->last)
    parent->last->next = node;
  else
    parent->children = node;
  parent->last = node;
}

bool IsMovable(xmlNodePtr node) {
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      return true;
    default:
      return false;
  }
}

// A reference to an entity that the new document does not declare would be
// written out as broken XML; such references are dropped. (XPath never
// selects entity references, so no handle points at one.)
void DropUndeclaredEntityRefs(xmlNodePtr node, xmlDocPtr doc) {
  xmlNodePtr child = node->children;
  while (child) {
    xmlNodePtr next = child->next;
    if (child->type == XML_ENTITY_REF_NODE) {
      if (!xmlGetDocEntity(doc, child->name)) {
        xmlUnlinkNode(child);
        xmlFreeNode(child);
      }
    } else if (child->type == XML_ELEMENT_NODE) {
      DropUndeclaredEntityRefs(child, doc);
    }
    child = next;
  }
  if (node->type == XML_ELEMENT_NODE)
    for (xmlAttrPtr attr = node->properties; attr; attr = attr->next)
      DropUndeclaredEntityRefs(reinterpret_cast<xmlNodePtr>(attr), doc);
}

bool ReadWholeFile(const std::string& path, std::string& data, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = fstat(fd, &st) != 0 ? strerror(errno) : "not a regular file";
    close(fd);
    return false;
  }
  data.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  // The file is read once; keep it out of the page cache.
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  return true;
}

}  // namespace

struct XMLParser::State {
  xmlDocPtr document = nullptr;
  // Holds the elements made by createNodeWithNameAndValue until they are
  // moved into a tree; whatever is still there is freed with it.
  xmlDocPtr nursery = nullptr;
  std::vector<std::unique_ptr<KXNodeListOpaque>> lists;

  ~State() {
    // A node of a kept result may have moved into another document and gone
    // with it, so the results are freed without reading their nodes.
    for (auto& list : lists) {
      if (!list->object) continue;
      for (xmlNsPtr ns : list->namespaces) xmlXPathNodeSetFreeNs(ns);
      if (list->object->nodesetval) list->object->nodesetval->nodeNr = 0;
      xmlXPathFreeObject(list->object);
    }
    if (nursery) xmlFreeDoc(nursery);
    if (document) xmlFreeDoc(document);
  }

  bool Load(const std::string& data, const char* encoding, ErrorSink& errors) {
    xmlDocPtr doc = Parse(data.data(), data.size(), encoding, errors);
    if (!doc) return false;
    if (errors.failed) {
      xmlFreeDoc(doc);
      return false;
    }
    document = doc;
    return true;
  }

  // nullptr with `errors` set on a malformed query; otherwise the matches.
  KXNodeListOpaque* Evaluate(const std::string& query, ErrorSink& errors) {
    xmlXPathContextPtr context = xmlXPathNewContext(document);
    if (!context) {
      errors.failed = true;
      errors.description = "out of memory";
      return nullptr;
    }
    context->error = CollectQueryError;
    context->userData = &errors;
    // Some evaluation errors are also printed through the generic handler.
    xmlGenericErrorFunc savedHandler = xmlGenericError;
    void* savedContext = xmlGenericErrorContext;
    xmlSetGenericErrorFunc(nullptr, IgnoreGenericError);
    xmlXPathObjectPtr object = xmlXPathEvalExpression(X(query), context);
    xmlSetGenericErrorFunc(savedContext, savedHandler);
    xmlXPathFreeContext(context);
    if (object && object->type != XPATH_NODESET) {
      errors.failed = true;
      if (errors.description.empty()) errors.description = "the query does not select nodes";
    }
    if (!object || errors.failed) {
      errors.failed = true;
      if (errors.description.empty()) errors.description = "invalid query";
      if (object) xmlXPathFreeObject(object);
      return nullptr;
    }
    auto list = std::make_unique<KXNodeListOpaque>();
    list->object = object;
    if (object->nodesetval) {
      list->nodes.assign(object->nodesetval->nodeTab,
                         object->nodesetval->nodeTab + object->nodesetval->nodeNr);
      for (xmlNodePtr node : list->nodes) {
        if (node && node->type == XML_NAMESPACE_DECL) list->namespaces.push_back(reinterpret_cast<xmlNsPtr>(node));
      }
    }
    return list.release();
  }

  KXNodeListOpaque* Retain(KXNodeListOpaque* list) {
    lists.emplace_back(list);
    return list;
  }

  xmlDocPtr Nursery() {
    if (!nursery) {
      nursery = xmlNewDoc(BAD_CAST "1.0");
      if (nursery) xmlDocSetRootElement(nursery, xmlNewDocNode(nursery, nullptr, BAD_CAST "nursery", nullptr));
      if (nursery && !xmlDocGetRootElement(nursery)) {
        xmlFreeDoc(nursery);
        nursery = nullptr;
      }
    }
    return nursery;
  }
};

XMLParser::XMLParser() : state_(std::make_unique<State>()) { InitLibrary(); }

XMLParser::~XMLParser() = default;

bool XMLParser::isInitialized() const { return state_->document != nullptr; }

bool XMLParser::initWithXMLPath(const std::string& path) {
  if (isInitialized()) {
    XML_LOG(40, "Error Description : XML is already initialized, trying to initilize again.");
    return false;
  }
  std::string data, error;
  if (!ReadWholeFile(path, data, error)) {
    XML_LOG(40, "ERROR invalid xml file path. Could not read data from path %s", path.c_str());
    XML_LOG(40, "Error Description %s", error.c_str());
    return false;
  }
  ErrorSink errors;
  if (!state_->Load(data, nullptr, errors)) {
    XML_LOG(40, "Error in initWithXMLPath %s", path.c_str());
    XML_LOG(40, "Error Description %s", errors.description.c_str());
    return false;
  }
  return true;
}

bool XMLParser::initWithXMLString(const std::string& text) {
  if (isInitialized()) {
    XML_LOG(40, "Error Description : XML is already initialized, tring to initilize again.");
    return false;
  }
  ErrorSink errors;
  // The text is UTF-8 whatever its declaration says.
  if (!state_->Load(text, "UTF-8", errors)) {
    XML_LOG(20, "Error in initWithXMLString, error description - %s", errors.description.c_str());
    return false;
  }
  return true;
}

bool XMLParser::initWithXMLData(const std::string& data) {
  if (isInitialized()) {
    XML_LOG(40, "Error Description : XML is already initialized, trying to initilize again.");
    return false;
  }
  ErrorSink errors;
  if (!state_->Load(data, nullptr, errors)) {
    XML_LOG(20, "Error in initWithXMLData, error description - %s", errors.description.c_str());
    return false;
  }
  return true;
}

bool XMLParser::nodeExistsXQuery(const std::string& query) {
  if (!isInitialized()) {
    XML_LOG(20, "XML Not initialized");
    XML_LOG(20, "Error in nodeExistsXQuery for query - %s", query.c_str());
    return false;
  }
  ErrorSink errors;
  std::unique_ptr<KXNodeListOpaque> list(state_->Evaluate(query, errors));
  bool found = list && !list->nodes.empty();
  if (list && list->object) xmlXPathFreeObject(list->object);
  if (!found) XML_LOG(20, "Node count < 0 in nodeExistsXQuery for query - %s", query.c_str());
  return found;
}

bool XMLParser::stringValueForXQuery(const std::string& query, std::string& value) {
  if (!isInitialized()) {
    XML_LOG(20, "XML Not initialized");
    XML_LOG(20, "Error in stringValueForXQuery for query - %s", query.c_str());
    return false;
  }
  ErrorSink errors;
  std::unique_ptr<KXNodeListOpaque> list(state_->Evaluate(query, errors));
  bool ok = false;
  if (!list || list->nodes.empty()) {
    XML_LOG(20, "Node count < 0 in stringValueForXQuery for query - %s", query.c_str());
  } else {
    std::string text;
    if (StringValue(list->nodes.front(), text)) {
      value = std::move(text);
      ok = true;
    } else {
      XML_LOG(20, "Error is accessing property value in stringValueForXQuery for query - %s",
              query.c_str());
    }
  }
  if (list && list->object) xmlXPathFreeObject(list->object);
  return ok;
}

bool XMLParser::stringValueListForXQuery(const std::string& query, std::vector<std::string>& values,
                                         int* count) {
  if (!isInitialized()) {
    XML_LOG(20, "XML Not initialized");
    XML_LOG(20, "Error in stringValueListForXQuery - %s", query.c_str());
    return false;
  }
  ErrorSink errors;
  std::unique_ptr<KXNodeListOpaque> list(state_->Evaluate(query, errors));
  if (!list) {
    XML_LOG(40, "Error in stringValueListForXQuery for query - %s - err( %s )", query.c_str(),
            errors.description.c_str());
    return false;
  }
  int appended = 0;
  for (size_t i = 0; i < list->nodes.size(); ++i) {
    std::string text;
    if (!StringValue(list->nodes[i], text)) {
      XML_LOG(40, "stringValueListForXQuery - %s - NULL at %d", query.c_str(), static_cast<int>(i));
      continue;
    }
    values.push_back(std::move(text));
    ++appended;
  }
  if (list->object) xmlXPathFreeObject(list->object);
  if (count) *count = appended;
  return true;
}

XMLNodeHandle XMLParser::getNodeForXQuery(const std::string& query) {
  if (!isInitialized()) {
    XML_LOG(20, "XML Not initialized");
    XML_LOG(20, "Error in getNodeForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  ErrorSink errors;
  KXNodeListOpaque* list = state_->Evaluate(query, errors);
  if (!list || list->nodes.empty()) {
    if (list) state_->Retain(list);
    XML_LOG(20, "Node count < 0 in getNodeForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  return H(state_->Retain(list)->nodes.front());
}

KXNodeList XMLParser::getNodeListForXQuery(const std::string& query, int* count) {
  if (count) *count = 0;
  if (!isInitialized()) {
    XML_LOG(20, "XML Not initialized");
    XML_LOG(20, "Error in getNodeListForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  ErrorSink errors;
  KXNodeListOpaque* list = state_->Evaluate(query, errors);
  if (!list) {
    XML_LOG(20, "Node Not found in getNodeListForXQuery for query - %s - err( %s )", query.c_str(),
            errors.description.c_str());
    return nullptr;
  }
  state_->Retain(list);
  if (list->nodes.empty()) return nullptr;
  if (count) *count = static_cast<int>(list->nodes.size());
  return list;
}

XMLNodeHandle XMLParser::getNodeAtIndexFromNodeList(KXNodeList list, int index) {
  if (!isInitialized()) {
    XML_LOG(20, "XML Not initialized");
    XML_LOG(20, "Error in getNodeAtIndexFromNodeList");
    return nullptr;
  }
  if (!list) {
    XML_LOG(20, "Error in getNodeAtIndexFromNodeList, KXNodeList is NULL");
    return nullptr;
  }
  if (index < 0 || static_cast<size_t>(index) >= list->nodes.size()) {
    XML_LOG(20, "Error in getNodeAtIndexFromNodeList, invalid index - %d ", index);
    return nullptr;
  }
  return H(list->nodes[static_cast<size_t>(index)]);
}

bool XMLParser::getRootNode(XMLNodeHandle& root) {
  xmlNodePtr element = isInitialized() ? xmlDocGetRootElement(state_->document) : nullptr;
  if (!element) {
    XML_LOG(20, "Error in getRootNode");
    return false;
  }
  root = H(element);
  return true;
}

bool XMLParser::getNodeXMLString(XMLNodeHandle handle, std::string& xml) {
  if (!isInitialized()) {
    XML_LOG(20, "XML Not initialized");
    XML_LOG(20, "Error in getNodeXMLString");
    return false;
  }
  xmlNodePtr node = N(handle);
  if (!node) {
    XML_LOG(20, "Error in getNodeXMLString, node is null");
    return false;
  }
  // Attributes and namespace nodes have no child nodes to show.
  bool hasChildren = node->type != XML_NAMESPACE_DECL && node->type != XML_ATTRIBUTE_NODE &&
                     node->children != nullptr;
  if (!hasChildren) {
    XML_LOG(20, "Error in getNodeXMLString, current node is null");
    return false;
  }
  for (xmlNodePtr child = node->children; child; child = child->next) {
    if (child->type == XML_COMMENT_NODE) continue;
    xml = NodeText(child, false);
    return true;
  }
  return false;
}

bool XMLParser::getNodeXMLStringOfNode(XMLNodeHandle handle, std::string& xml) {
  if (!isInitialized()) {
    XML_LOG(20, "XML Not initialized");
    XML_LOG(20, "Error invalid access in getNodeXMLStringOfNode");
    return false;
  }
  xmlNodePtr node = N(handle);
  if (!node) {
    XML_LOG(20, "Error in getNodeXMLStringOfNode, node is null");
    return false;
  }
  if (node->type == XML_NAMESPACE_DECL) {
    xmlNsPtr ns = reinterpret_cast<xmlNsPtr>(node);
    xml = ns->prefix ? "xmlns:" + S(ns->prefix) : "xmlns";
    xml += "=\"" + S(ns->href) + "\"";
    return true;
  }
  xml = NodeText(node, false);
  return true;
}

std::map<std::string, std::string> XMLParser::getMapFromNode(XMLNodeHandle handle) {
  std::map<std::string, std::string> map;
  if (!isInitialized()) {
    XML_LOG(20, "XML Not initialized");
    XML_LOG(20, "Error in getMapFromNode");
    return map;
  }
  xmlNodePtr node = N(handle);
  if (!node) {
    XML_LOG(20, "getMapFromNode ... node is null");
    return map;
  }
  if (node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE) return map;
  for (xmlNodePtr child = node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    std::string name = QualifiedName(child);
    if (map.count(name)) continue;
    std::string value;
    StringValue(child, value);
    map.emplace(std::move(name), std::move(value));
  }
  return map;
}

std::map<std::string, std::string> XMLParser::getMapOfNode(XMLNodeHandle handle) {
  std::map<std::string, std::string> map;
  if (!isInitialized()) {
    XML_LOG(20, "XML Not initialized");
    XML_LOG(20, "Error in getMapOfNode");
    return map;
  }
  xmlNodePtr node = N(handle);
  if (!node) {
    XML_LOG(20, "Error in getMapOfNode, node is null");
    return map;
  }
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_PI_NODE: {
      std::string value;
      StringValue(node, value);
      map.emplace(QualifiedName(node), std::move(value));
      break;
    }
    case XML_NAMESPACE_DECL: {
      xmlNsPtr ns = reinterpret_cast<xmlNsPtr>(node);
      map.emplace(S(ns->prefix), S(ns->href));
      break;
    }
    default:  // text, comments and the document itself have no name
      break;
  }
  return map;
}

std::map<std::string, std::string> XMLParser::getAttributeMapFromNode(XMLNodeHandle handle) {
  std::map<std::string, std::string> map;
  if (!isInitialized()) {
    XML_LOG(20, "XML Not initialized");
    XML_LOG(20, "Error in getAttributeMapFromNode");
    return map;
  }
  xmlNodePtr node = N(handle);
  if (!node) {
    XML_LOG(20, "Error in getAttributeMapFromNode, node is null");
    return map;
  }
  if (node->type != XML_ELEMENT_NODE) return map;
  for (xmlAttrPtr attr = node->properties; attr; attr = attr->next) {
    xmlNodePtr attrNode = reinterpret_cast<xmlNodePtr>(attr);
    std::string name = QualifiedName(attrNode);
    if (map.count(name)) continue;
    std::string value;
    StringValue(attrNode, value);
    map.emplace(std::move(name), std::move(value));
  }
  return map;
}

bool XMLParser::createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                           XMLNodeHandle& node) {
  xmlDocPtr nursery = state_->Nursery();
  xmlNodePtr element = nursery ? NewElement(nursery, name, value) : nullptr;
  if (!element) {
    XML_LOG(20, "Error in createNodeWithNameAndValue, XML Not initialized.");
    return false;
  }
  AppendChild(xmlDocGetRootElement(nursery), element);
  node = H(element);
  return true;
}

bool XMLParser::addChildToNode(const std::string& name, const std::string& value,
                               XMLNodeHandle parent) {
  XMLNodeHandle unused = nullptr;
  return addChildToNode(name, value, parent, unused);
}

bool XMLParser::addChildToNode(const std::string& name, const std::string& value,
                               XMLNodeHandle parentHandle, XMLNodeHandle& newNode) {
  xmlNodePtr parent = N(parentHandle);
  if (!parent) {
    XML_LOG(20, "Error in addChildToNode, parent node is null!");
    return false;
  }
  xmlNodePtr element = parent->type == XML_ELEMENT_NODE ? NewElement(parent->doc, name, value) : nullptr;
  if (!element) {
    XML_LOG(20, "Error in createNodeWithNameAndValue, XML Not initialized.");
    XML_LOG(20, "createNodeWithNameAndValue fails inside addChildToNode!");
    return false;
  }
  AppendChild(parent, element);
  newNode = H(element);
  return true;
}

bool XMLParser::addChildToNode(XMLNodeHandle nodeHandle, XMLNodeHandle parentHandle) {
  xmlNodePtr node = N(nodeHandle);
  xmlNodePtr parent = N(parentHandle);
  if (!node || !parent) {
    XML_LOG(20, "Error in addChildToNode, newNode or node is null!");
    return false;
  }
  if (!IsMovable(node) || parent->type != XML_ELEMENT_NODE) {
    XML_LOG(20, "Error in addChildToNode, the node cannot be moved there!");
    return false;
  }
  for (xmlNodePtr up = parent; up; up = up->parent) {
    if (up == node) {
      XML_LOG(20, "Error in addChildToNode, the parent lies inside the node!");
      return false;
    }
  }
  xmlUnlinkNode(node);
  // Re-homes the subtree: document pointers, namespaces (declared again
  // where the new place lacks them) and entity references.
  if (node->doc != parent->doc) {
    if (xmlDOMWrapAdoptNode(nullptr, node->doc, node, parent->doc, parent, 0) != 0) {
      XML_LOG(20, "Error in addChildToNode, the node could not be moved!");
      return false;
    }
    DropUndeclaredEntityRefs(node, parent->doc);
  }
  AppendChild(parent, node);
  return true;
}

bool XMLParser::addAttributeToNode(XMLNodeHandle handle, const std::string& name,
                                   const std::string& value) {
  xmlNodePtr node = N(handle);
  if (!node) {
    XML_LOG(20, "Error in addAttributeToNode, node is null!");
    return false;
  }
  if (node->type != XML_ELEMENT_NODE || !IsAttributeName(name) || !IsXmlText(value)) {
    XML_LOG(20, "Error in addAttributeToNode, the attribute cannot be added!");
    return false;
  }
  // xmlSetProp takes the value as literal text.
  return xmlSetProp(node, X(name), X(value)) != nullptr;
}

bool XMLParser::getXMLString(std::string& xml) {
  if (!isInitialized()) {
    XML_LOG(20, "Error in getXMLString");
    return false;
  }
  return DocumentText(state_->document, xml);
}

bool XMLParser::saveToFile(const std::string& path) {
  if (path.empty() || !isInitialized()) return false;
  std::string text;
  return DocumentText(state_->document, text) && FileUtils::CreateFileWithContentAtPath(path, text);
}

std::string XMLParser::xpathLiteral(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  // Both quotes: concat() of pieces that each avoid one of them.
  std::string out = "concat(";
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t quote = text.find('\'', start);
    if (!first) out += ",";
    first = false;
    if (quote == start) {
      size_t end = text.find_first_not_of('\'', start);
      if (end == std::string::npos) end = text.size();
      out += "\"" + text.substr(start, end - start) + "\"";
      start = end;
    } else {
      if (quote == std::string::npos) quote = text.size();
      out += "'" + text.substr(start, quote - start) + "'";
      start = quote;
    }
  }
  return out + ")";
}
