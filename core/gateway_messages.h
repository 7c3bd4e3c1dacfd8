// The XML payloads of the message gateway's packets 1, 2, 3 and 7
// (core/message_gateway.h), one encoder beside one decoder each.
//
//   1     <init><tempLocation/><installHelperPipeName/><installHelper2PipeName/>
//               <sessionId/><userGuid/></init>
//   2, 3  <msg><message/><data/></msg>
//   7     <proxydata><username/><password/><remember>true|false</remember></proxydata>
//
// Each is built from its one-element root with the children in this order
// and taken as the document's text. Values travel as element text, so
// XML's special characters arrive as they left. An encoder fails only for a
// value that XML cannot carry (not UTF-8, control characters).
//
// Decoders never fail; they take the text up to its first NUL and apply
// what a receiver does with a value that is not found (malformed XML, a
// missing element): the pipe names and the proxy pair stay as they were, the
// session id, the user GUID, the message name and its data become empty,
// and the remember flag is set only by exactly "true".
#pragma once

#include <string>

struct GatewayInit {
  std::string tempLocation;  // sent, never read
  std::string installHelperPipeName;
  std::string installHelper2PipeName;
  std::string sessionId;
  std::string userGuid;
};

bool encodeGatewayInit(const GatewayInit& init, std::string* xml);
// Reads "/init/installHelperPipeName", "/init/installHelper2PipeName",
// "/init/sessionId" and "/init/userGuid" into `init`.
void decodeGatewayInit(const std::string& xml, GatewayInit* init);

struct GatewayViewMessage {
  std::string message;  // the page message's name
  std::string data;     // its data text, usually JSON
};

bool encodeGatewayViewMessage(const GatewayViewMessage& message, std::string* xml);
// "/msg/message" and "/msg/data".
GatewayViewMessage decodeGatewayViewMessage(const std::string& xml);

struct GatewayProxyData {
  std::string userName;
  std::string password;  // never logged
  bool remember = false;
};

bool encodeGatewayProxyData(const GatewayProxyData& proxy, std::string* xml);
// "//username", "//password" and "//remember" into `proxy`.
void decodeGatewayProxyData(const std::string& xml, GatewayProxyData* proxy);
