/*
 * Percent-encodes copies of both ids, then joins them to the configured base; url is assigned
 * after both encodings succeed, so a false return leaves it untouched.
 */
#include "core/audience_id_sync.h"

#include "platform/settings.h"
#include "util/string_utils.h"

bool buildAudienceIdSyncUrl(const std::string& userId, const std::string& audienceId, std::string& url) {
  std::string user = userId;
  std::string audience = audienceId;
  if (!StringUtils::utilURLEncode(user) || !StringUtils::utilURLEncode(audience)) return false;
  url = platform::Settings::Get().Value(kAudienceIdSyncSetting, kAudienceIdSyncDefault) +
        "/ibs:dpid=813&dpuuid=" + user + "&d_uuid=" + audience;
  return true;
}
