// Reaches the install helper interface's private steps, for its tests and
// fuzz targets.
#pragma once

#include <string>

#include "core/install_helper_interface.h"
#include "util/communication_bridge.h"

class InstallHelperInterfaceProbe {
 public:
  explicit InstallHelperInterfaceProbe(InstallHelperInterface& target) : target_(target) {}
  bool readMessage(std::string* text, unsigned timeoutMs) {
    return target_.readMessage(text, timeoutMs);
  }
  bool validateSync(const std::string& text) { return target_.validateSync(text); }
  bool validateAuthResp(const std::string& text) { return target_.validateAuthResp(text); }
  bool channelOpen() const { return target_.bridge->isConnected(); }
  // A packet as the channel's reader queues it from the pipe.
  void arrive(const CommunicationBridge::CBPacket& packet) { target_.bridge->pushPacket(packet); }

 private:
  InstallHelperInterface& target_;
};
