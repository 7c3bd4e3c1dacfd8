/*
 * Each encoder hands buildPayload its fields as name and pointer pairs; buildPayload grows a
 * document from a bare root and serialises it. Each decoder cuts the text at its first NUL, parses
 * it and pulls values out by query through readValue. Every call has its own parser, so the
 * functions share no state. What a missing value leaves behind depends on what the field held
 * before its query.
 */
#include "core/gateway_messages.h"

#include <utility>
#include <vector>

#include "util/xml_parser.h"

namespace {

// One element a child of the root, in order.
bool buildPayload(const char* rootText,
                  const std::vector<std::pair<const char*, const std::string*>>& children, std::string* xml) {
  XMLParser doc;
  XMLNodeHandle root = nullptr;
  if (!doc.initWithXMLString(rootText) || !doc.getRootNode(root)) return false;
  for (const auto& [name, value] : children) {
    if (!doc.addChildToNode(name, *value, root)) return false;
  }
  // The output is written only here, so a child that cannot be added leaves *xml untouched.
  return doc.getXMLString(*xml);
}

// The text up to its first NUL, as the packet carried it.
std::string upToNul(const std::string& text) { return text.substr(0, text.find('\0')); }

// The string value at `query`; `value` is left as it was when nothing is found.
void readValue(XMLParser& doc, const char* query, std::string* value) {
  // A document that did not initialise is not queried, so malformed text ends like a missing
  // element.
  if (doc.isInitialized()) doc.stringValueForXQuery(query, *value);
}

}  // namespace

bool encodeGatewayInit(const GatewayInit& init, std::string* xml) {
  return buildPayload("<init/>",
               {{"tempLocation", &init.tempLocation},
                {"installHelperPipeName", &init.installHelperPipeName},
                {"installHelper2PipeName", &init.installHelper2PipeName},
                {"sessionId", &init.sessionId},
                {"userGuid", &init.userGuid}},
               xml);
}

void decodeGatewayInit(const std::string& xml, GatewayInit* init) {
  XMLParser doc;
  doc.initWithXMLString(upToNul(xml));
  readValue(doc, "/init/installHelperPipeName", &init->installHelperPipeName);
  readValue(doc, "/init/installHelper2PipeName", &init->installHelper2PipeName);
  // Cleared because readValue keeps the old value on a miss; the pipe names above are meant to
  // survive one.
  init->sessionId.clear();
  readValue(doc, "/init/sessionId", &init->sessionId);
  init->userGuid.clear();
  readValue(doc, "/init/userGuid", &init->userGuid);
}

bool encodeGatewayViewMessage(const GatewayViewMessage& message, std::string* xml) {
  return buildPayload("<msg/>", {{"message", &message.message}, {"data", &message.data}}, xml);
}

GatewayViewMessage decodeGatewayViewMessage(const std::string& xml) {
  XMLParser doc;
  doc.initWithXMLString(upToNul(xml));
  GatewayViewMessage message;
  readValue(doc, "/msg/message", &message.message);
  readValue(doc, "/msg/data", &message.data);
  return message;
}

bool encodeGatewayProxyData(const GatewayProxyData& proxy, std::string* xml) {
  // A named local, since buildPayload takes pointers to strings and the flag has none.
  const std::string remember = proxy.remember ? "true" : "false";
  return buildPayload("<proxydata/>",
               {{"username", &proxy.userName}, {"password", &proxy.password}, {"remember", &remember}},
               xml);
}

void decodeGatewayProxyData(const std::string& xml, GatewayProxyData* proxy) {
  XMLParser doc;
  doc.initWithXMLString(upToNul(xml));
  readValue(doc, "//username", &proxy->userName);
  readValue(doc, "//password", &proxy->password);
  // Starts empty, so a missing element gives false even where the flag was true before; "TRUE"
  // gives false too.
  std::string remember;
  readValue(doc, "//remember", &remember);
  proxy->remember = remember == "true";
}
