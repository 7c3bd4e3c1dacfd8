// Texts a peer sends in the install helper's handshake: whatever decodes
// writes back to a text that decodes the same, and a response is accepted
// only with both fields present and neither exactly "false".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/install_helper_messages.h"

namespace ihm = InstallHelperMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto id = ihm::messageId(text);

  if (ihm::decodeSync(text) != (id == std::optional<std::string>(ihm::kSync))) std::abort();

  ihm::AuthResp resp;
  if (ihm::decodeAuthResp(text, &resp)) {
    if (id != std::optional<std::string>(ihm::kAuthResp)) std::abort();
    bool accepted = ihm::authRespAccepted(resp);
    if (accepted && (!resp.eStatus || !resp.signStatus || *resp.eStatus == "false" ||
                     *resp.signStatus == "false"))
      std::abort();
    ihm::AuthResp again;
    if (!ihm::decodeAuthResp(ihm::encodeAuthResp(resp), &again) ||
        again.eStatus != resp.eStatus || again.signStatus != resp.signStatus)
      std::abort();
  }

  ihm::Auth auth;
  if (ihm::decodeAuth(text, &auth)) {
    ihm::Auth again;
    std::string written =
        ihm::encodeMessage(ihm::kAuth, {{"token", auth.token}, {"pid", auth.pid}});
    if (!ihm::decodeAuth(written, &again) || again.token != auth.token || again.pid != auth.pid)
      std::abort();
  }

  std::string name;
  if (ihm::decodeReinit(text, &name)) {
    std::string again;
    if (!ihm::decodeReinit(ihm::encodeReinit(name), &again) || again != name) std::abort();
  }
  return 0;
}
