// Pipe frames from a peer, back to back as they arrive: each decoded frame
// stays inside the bytes and gives text without a NUL.
#include <cstdint>
#include <cstdlib>

#include "util/communication_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t at = 0;
  CommunicationBridge::CBPacket packet;
  size_t used = 0;
  while (CommunicationBridge::decodeFrame(bytes + at, size - at, packet, used)) {
    if (used <= 12 || used > size - at || packet.size != packet.data.size() + 1 ||
        packet.data.size() > used - 12 || packet.data.find('\0') != std::string::npos)
      std::abort();
    at += used;
  }
  return 0;
}
