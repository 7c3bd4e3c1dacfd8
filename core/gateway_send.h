// The one way the workflow and the mediators send to the other process: the
// message gateway's send half. MessageGateway implements it; tests put a
// recorder in its place.
//
// Packets (type, then payload text):
//   1 CB_PktID_Init             UI process -> child   init XML
//   2 CB_PktID_MessageFromView  UI process -> child   msg XML (a page message)
//   3 CB_PktID_MessageToView    child -> UI process   msg XML (a message for the page)
//   4 CB_PktID_Terminate        made by the channel (util/communication_bridge.h)
//   5 CB_PktID_InvalidParent    child                 "InvalidParent"
//   6 CB_PktID_UIState          either way            Base64 of the 128-byte UI-state record
//   7 CB_PktID_ProxyData        UI process -> child   proxydata XML
//   8 CB_PktID_Progress         either way            Base64 of the 12-byte progress block
//
// Any thread may send; the channel's write lock orders the writes. A send
// never calls back into the workflow, so the workflow may send while it
// holds its state lock.
#pragma once

#include <string>

enum GatewayPacketId : int {
  CB_PktID_Init = 1,
  CB_PktID_MessageFromView = 2,
  CB_PktID_MessageToView = 3,
  CB_PktID_InvalidParent = 5,
  CB_PktID_UIState = 6,
  CB_PktID_ProxyData = 7,
  CB_PktID_Progress = 8,
};

class IGatewaySend {
 public:
  virtual ~IGatewaySend() = default;

  // The channel is open: set by the reader once the peer connected, cleared
  // again when a termination arrives. Read from any thread.
  virtual bool isConnected() const = 0;

  // One packet {type, 0xFFFF, length + 1, text}. 0 in the administrator UI
  // process (nothing is sent), -4 when the channel did not connect within
  // about a second, otherwise the channel's write result (0 success).
  virtual int sendPacket(int type, const std::string& text) = 0;
  // Packet 1, in the UI process only; nothing in the child.
  virtual void sendInitPacket() = 0;
  // A page message as packet 2 (fromView true) or a message for the page as
  // packet 3 (false). The send's result is not reported.
  virtual void sendViewMessage(const std::string& message, const std::string& data,
                               bool fromView) = 0;
  // Packet 7 with the context's proxy pair and remember flag, for the child;
  // nothing in a process without one. Never logged.
  virtual void sendProxyData() = 0;
};
