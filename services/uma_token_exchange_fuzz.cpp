// A token-exchange answer, then an organisations answer (the input split at
// its first NUL byte), as the identity service would give them: the profile
// takes only an object with text "userId" and "access_token", and what it
// keeps always agrees with itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/application_context.h"
#include "services/service_request.h"
#include "services/uma_user_profile.h"
#include "util/json.h"
#include "util/json_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string tokenReply = input.substr(0, cut);
  const std::string orgsReply = cut == std::string::npos ? "" : input.substr(cut + 1);
  ApplicationContext::getInstance();
  services_internal::SetSendHookForTesting([&](const HTTPRequest& request, std::string* body) {
    *body = request.hostUrl.find("/uma/token/v1") != std::string::npos ? tokenReply : orgsReply;
    return kHTTPSuccess;
  });

  UMAUserProfile profile;
  profile.setDeviceToken("device-token");
  const bool taken = profile.initWithDeviceToken();
  Json::Value root;
  std::string userId, token;
  const bool acceptable = JsonUtils::Parse(tokenReply, root) && root.isObject() &&
                          JsonUtils::GetString(root, "userId", userId) &&
                          JsonUtils::GetString(root, "access_token", token);
  if (taken != acceptable) std::abort();
  if (taken) {
    if (profile.getUserId() != userId || profile.getAccessToken() != token) std::abort();
    const std::string shortId = profile.getShortUserId();
    if (userId.compare(0, shortId.size(), shortId) != 0) std::abort();
    // The profile written back is an object again, unless the reply had ids of its own.
    Json::Value written;
    const Json::Value* appended = JsonUtils::Member(root, "kivAppendedOrgIds");
    const bool keptAsIs = appended != nullptr && appended->isArray() && appended->size() > 0;
    if (keptAsIs ? profile.getProfileJson() != tokenReply
                 : !(JsonUtils::Parse(profile.getProfileJson(), written) && written.isObject())) {
      std::abort();
    }
  } else if (!profile.getUserId().empty() || !profile.getProfileJson().empty()) {
    std::abort();
  }
  const std::vector<std::string> ids = profile.getOrgIdList();
  std::string joined;
  for (size_t i = 0; i < ids.size(); ++i) joined += (i > 0 ? "," : "") + ids[i];
  if (profile.getOrgIds() != joined) std::abort();
  services_internal::SetSendHookForTesting(nullptr);
  ApplicationContext::destroy();
  return 0;
}
