// The gateway's XML payloads as the peer sends them (packets 1, 2, 3, 7):
// the first byte picks the payload, the rest is the text. Decoding never
// fails, keeps what it must keep, and whatever it took encodes again and
// decodes back to the same values.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/gateway_messages.h"

namespace {

void init(const std::string& text) {
  GatewayInit got{"", "ONE", "TWO", "S", "G"};
  decodeGatewayInit(text, &got);
  if (!got.tempLocation.empty()) std::abort();  // never read
  std::string xml;
  if (!encodeGatewayInit(got, &xml)) std::abort();
  GatewayInit back{"", "other", "other", "x", "y"};
  decodeGatewayInit(xml, &back);
  if (back.installHelperPipeName != got.installHelperPipeName ||
      back.installHelper2PipeName != got.installHelper2PipeName || back.sessionId != got.sessionId ||
      back.userGuid != got.userGuid)
    std::abort();
}

void viewMessage(const std::string& text) {
  GatewayViewMessage got = decodeGatewayViewMessage(text);
  std::string xml;
  if (!encodeGatewayViewMessage(got, &xml)) std::abort();
  GatewayViewMessage back = decodeGatewayViewMessage(xml);
  if (back.message != got.message || back.data != got.data) std::abort();
}

void proxyData(const std::string& text) {
  GatewayProxyData got{"kept user", "kept password", true};
  decodeGatewayProxyData(text, &got);
  std::string xml;
  if (!encodeGatewayProxyData(got, &xml)) std::abort();
  GatewayProxyData back{"", "", !got.remember};
  decodeGatewayProxyData(xml, &back);
  if (back.userName != got.userName || back.password != got.password || back.remember != got.remember) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      init(text);
      break;
    case 1:
      viewMessage(text);
      break;
    default:
      proxyData(text);
      break;
  }
  return 0;
}
