// An organisations answer and a profile (the input split at its first NUL
// byte): the ids found are the ones joined into the profile and appended to
// its JSON, in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/application_context.h"
#include "services/uma_user_profile.h"
#include "util/json.h"
#include "util/json_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Without a NUL byte cut is npos, so substr(0, npos) takes the whole input as the organisations
  // answer and the default profile below is used.
  const size_t cut = input.find('\0');
  const std::string orgsReply = input.substr(0, cut);
  const std::string profileJson =
      cut == std::string::npos ? R"({"userId":"u@x","access_token":"t"})" : input.substr(cut + 1);
  ApplicationContext::getInstance();

  UMAUserProfile profile;
  Json::Value parsed;
  // The return value tells only whether the text is JSON, so valid JSON with no ids in it still
  // counts as parsed.
  if (profile.parseUMAOrganizationsAPIResponse(orgsReply) != JsonUtils::Parse(orgsReply, parsed)) std::abort();
  const std::vector<std::string> ids = profile.getOrgIdList();
  // With false no request goes out, so the ids joined are the ones the parse above left in the
  // list.
  profile.setUserProfile(profileJson, false);

  Json::Value root, written;
  const bool isObject = JsonUtils::Parse(profileJson, root) && root.isObject();
  const Json::Value* appended = isObject ? JsonUtils::Member(root, "kivAppendedOrgIds") : nullptr;
  // Mirrors the early returns of setUserProfile: text that is not an object, or an object that
  // already holds a non-empty id array, is stored as given and leaves the joined ids empty.
  const bool keptAsIs = !isObject || (appended != nullptr && appended->isArray() && appended->size() > 0);
  if (keptAsIs) {
    if (profile.getProfileJson() != profileJson || !profile.getOrgIds().empty()) std::abort();
  } else {
    std::string joined;
    for (size_t i = 0; i < ids.size(); ++i) joined += (i > 0 ? "," : "") + ids[i];
    if (profile.getOrgIds() != joined) std::abort();
    if (!JsonUtils::Parse(profile.getProfileJson(), written) || !written.isObject()) std::abort();
    const Json::Value* list = JsonUtils::Member(written, "kivAppendedOrgIds");
    if (list == nullptr || (ids.empty() ? !list->isNull() : !list->isArray() || list->size() != ids.size())) {
      std::abort();
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (JsonUtils::Text((*list)[static_cast<Json::ArrayIndex>(i)]) != ids[i]) std::abort();
    }
  }
  ApplicationContext::destroy();
  return 0;
}
