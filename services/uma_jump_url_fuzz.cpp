// A jump-token answer: a link comes back only from a text "jump" member,
// with the client id joined on; otherwise the caller's out text is left or
// set to the plain link.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/application_context.h"
#include "services/service_request.h"
#include "services/uma_user_profile.h"
#include "util/json.h"
#include "util/json_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  ApplicationContext::getInstance();
  services_internal::SetSendHookForTesting([&](const HTTPRequest&, std::string* body) {
    *body = reply;
    return kHTTPSuccess;
  });

  UMAUserProfile profile;
  std::string out = "untouched";
  const bool found = profile.getJumpUrl("https://link.test/a?b=1", "folio", "en_US", out);
  Json::Value root;
  std::string jump;
  const bool expected = JsonUtils::Parse(reply, root) && root.isObject() && JsonUtils::GetString(root, "jump", jump) &&
                        !jump.empty() && JsonUtils::Member(root, "jump") != nullptr;
  if (found) {
    const std::string suffix = "client_id=PexoraInstaller_v1_0";
    if (out.compare(0, jump.size(), jump) != 0 || out.size() < suffix.size() ||
        out.compare(out.size() - suffix.size(), suffix.size(), suffix) != 0) {
      std::abort();
    }
  } else if (out != "untouched") {
    std::abort();
  }
  // A member spelt otherwise than "jump" is not the link.
  if (found && !expected) std::abort();

  services_internal::SetSendHookForTesting(nullptr);
  ApplicationContext::destroy();
  return 0;
}
