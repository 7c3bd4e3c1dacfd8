/*
 * Reads the control file, appends journal lines and turns messages and XML texts into the JSON
 * those lines carry. ReadControl is the only function here that reloads the settings;
 * ControlFolder and the Journal constructor use them as they stand, so it has to run first for
 * those two to see fresh values. Missing input gives an empty object or no output, while text that
 * is not XML gives JSON null.
 */
#include "fakes/libs/core/journal.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fstream>
#include <sstream>

#include "platform/settings.h"

namespace fake_core {

namespace {

// "/a/c.json" gives "/a", "/c.json" gives "/", and a bare "c.json" or an empty path gives ".".
std::string ParentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool HasElementChild(const xmlNode* node) {
  for (const xmlNode* c = node->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return true;
  return false;
}

// Walks node and its following siblings depth first, in document order, so <a><b>1</b><b>2</b></a>
// yields {"b": "1"}. Elements with child elements add no entry of their own, and any text directly
// inside them is dropped.
void Flatten(const xmlNode* node, nlohmann::json& out) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (!HasElementChild(node)) {
      std::string name = reinterpret_cast<const char*>(node->name);
      if (!out.contains(name)) {
        xmlChar* text = xmlNodeGetContent(node);
        out[name] = text ? reinterpret_cast<const char*>(text) : "";
        xmlFree(text);
      }
    } else {
      Flatten(node->children, out);
    }
  }
}

// A JSON string cannot be built from a null pointer, and null must stay distinct from "" in the
// journal.
nlohmann::json Text(const char* p) { return p ? nlohmann::json(p) : nlohmann::json(nullptr); }

}  // namespace

nlohmann::json ReadControl(std::string* error) {
  platform::Settings::Reload();
  std::string path = platform::Settings::Get().Value(kControlSetting);
  if (path.empty()) return nlohmann::json::object();
  std::ifstream in(path);
  // A file that cannot be opened counts as no control and sets no error.
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  // The false turns exceptions off, so bad text comes back as a discarded value and is tested
  // below.
  nlohmann::json control = nlohmann::json::parse(text.str(), nullptr, false);
  if (control.is_discarded() || !control.is_object()) {
    if (error) *error = "control file " + path + " is not a JSON object";
    return nlohmann::json::object();
  }
  return control;
}

std::string ControlFolder() {
  return ParentFolder(platform::Settings::Get().Value(kControlSetting));
}

// The path is taken once, here; a later settings reload does not move an existing Journal to
// another file.
Journal::Journal(std::string source) : source_(std::move(source)) {
  std::string path = platform::Settings::Get().Value(kJournalSetting);
  if (!path.empty()) log_ = std::make_unique<fake_services::RequestLog>(path);
}

void Journal::Write(nlohmann::json entry) {
  if (!log_) return;
  // Replaces any "source" the caller put in; entry is a copy, so the caller's object is unchanged.
  entry["source"] = source_;
  log_->Append(entry);
}

nlohmann::json XmlFields(const std::string& xml) {
  xmlDocPtr doc = xmlReadMemory(xml.data(), int(xml.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  const xmlNode* root = xmlDocGetRootElement(doc);
  if (root) {
    for (const xmlAttr* a = root->properties; a; a = a->next) {
      // The returned text is the caller's to free. It can be null for an attribute with no value
      // nodes, which is then recorded as "".
      xmlChar* value = xmlNodeListGetString(doc, a->children, 1);
      out[std::string("@") + reinterpret_cast<const char*>(a->name)] =
          value ? reinterpret_cast<const char*>(value) : "";
      xmlFree(value);
    }
    // Starting at the root itself lets <applet appletID="X"/> give {"@appletID": "X", "applet":
    // ""}.
    Flatten(root, out);
  }
  xmlFreeDoc(doc);
  return out;
}

nlohmann::json MessageJson(const CoreMessage& m) {
  // The auxData field is read only when the version is at least CORE_MESSAGE_VERSION_CURRENT; an
  // older message gets null without the field being touched.
  return {{"version", m.version},
          {"messageType", Text(m.messageType)},
          {"targetAppletID", Text(m.targetAppletID)},
          {"targetAppletVersion", Text(m.targetAppletVersion)},
          {"targetInstanceID", Text(m.targetInstanceID)},
          {"senderAppletID", Text(m.senderAppletID)},
          {"senderAppletVersion", Text(m.senderAppletVersion)},
          {"senderInstanceID", Text(m.senderInstanceID)},
          {"command", Text(m.command)},
          {"data", Text(m.data)},
          {"auxData", m.version >= CORE_MESSAGE_VERSION_CURRENT ? Text(m.auxData) : nlohmann::json(nullptr)},
          {"flags", {m.flag1, m.flag2, m.flag3, m.flag4}}};
}

}  // namespace fake_core
