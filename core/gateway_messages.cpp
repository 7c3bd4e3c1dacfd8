#include "core/gateway_messages.h"

#include <utility>
#include <vector>

#include "util/xml_parser.h"

namespace {

// One element a child of the root, in order.
bool build(const char* rootText, const std::vector<std::pair<const char*, const std::string*>>& children,
           std::string* xml) {
  XMLParser doc;
  XMLNodeHandle root = nullptr;
  if (!doc.initWithXMLString(rootText) || !doc.getRootNode(root)) return false;
  for (const auto& [name, value] : children) {
    if (!doc.addChildToNode(name, *value, root)) return false;
  }
  return doc.getXMLString(*xml);
}

// The text up to its first NUL, as the packet carried it.
std::string upToNul(const std::string& text) { return text.substr(0, text.find('\0')); }

// The string value at `query`; `value` is left as it was when nothing is found.
void read(XMLParser& doc, const char* query, std::string* value) {
  if (doc.isInitialized()) doc.stringValueForXQuery(query, *value);
}

}  // namespace

bool encodeGatewayInit(const GatewayInit& init, std::string* xml) {
  return build("<init/>",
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
  read(doc, "/init/installHelperPipeName", &init->installHelperPipeName);
  read(doc, "/init/installHelper2PipeName", &init->installHelper2PipeName);
  init->sessionId.clear();
  read(doc, "/init/sessionId", &init->sessionId);
  init->userGuid.clear();
  read(doc, "/init/userGuid", &init->userGuid);
}

bool encodeGatewayViewMessage(const GatewayViewMessage& message, std::string* xml) {
  return build("<msg/>", {{"message", &message.message}, {"data", &message.data}}, xml);
}

GatewayViewMessage decodeGatewayViewMessage(const std::string& xml) {
  XMLParser doc;
  doc.initWithXMLString(upToNul(xml));
  GatewayViewMessage message;
  read(doc, "/msg/message", &message.message);
  read(doc, "/msg/data", &message.data);
  return message;
}

bool encodeGatewayProxyData(const GatewayProxyData& proxy, std::string* xml) {
  const std::string remember = proxy.remember ? "true" : "false";
  return build("<proxydata/>",
               {{"username", &proxy.userName}, {"password", &proxy.password}, {"remember", &remember}},
               xml);
}

void decodeGatewayProxyData(const std::string& xml, GatewayProxyData* proxy) {
  XMLParser doc;
  doc.initWithXMLString(upToNul(xml));
  read(doc, "//username", &proxy->userName);
  read(doc, "//password", &proxy->password);
  std::string remember;
  read(doc, "//remember", &remember);
  proxy->remember = remember == "true";
}
