// The audience-id sync request: tells the maker's audience service which
// audience id belongs to the signed-in user. One GET of one URL, no headers,
// no body; its answer is not looked at.
//
//   <base>/ibs:dpid=813&dpuuid=<user id>&d_uuid=<audience id>
//
// The base is the setting "service.audience_id_sync" (an HTTPS base, one for
// every environment). Both ids are percent-encoded (letters, digits and
// "-._~" stay), so an id cannot add or change pairs of the request.
#pragma once

#include <string>

inline constexpr const char* kAudienceIdSyncSetting = "service.audience_id_sync";
inline constexpr const char* kAudienceIdSyncDefault = "https://audience-id.services.kiv.example";
inline constexpr int kAudienceIdSyncTimeoutSeconds = 60;

// The whole URL; false when either id is text the encoding refuses (not
// UTF-8), and then nothing is to be sent.
bool buildAudienceIdSyncUrl(const std::string& userId, const std::string& audienceId, std::string& url);
