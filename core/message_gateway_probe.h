// Reaches the message gateway's private steps, for its tests and fuzz
// targets.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/message_gateway.h"

class MessageGatewayProbe {
 public:
  explicit MessageGatewayProbe(MessageGateway& gateway) : gateway_(gateway) {}

  // One received packet through the reader's dispatch; false ends the loop.
  bool dispatch(uint32_t type, const std::string& text) {
    CommunicationBridge::CBPacket packet;
    packet.type = type;
    packet.data = text;
    packet.size = static_cast<uint32_t>(text.size() + 1);
    return gateway_.dispatchPacket(packet);
  }
  bool readerStarted() const { return gateway_.reader.GetHandle() != 0; }
  int sendsUnderWay() const {
    std::lock_guard<std::mutex> lock(gateway_.sendsLock);
    return gateway_.sendsUnderWay;
  }
  // Nothing in the system clears it; the reader then sends packet 5 first.
  void setParentValid(bool valid) { gateway_.parentValid = valid; }

 private:
  MessageGateway& gateway_;
};
