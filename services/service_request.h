// What the identity client and the survey calls share about their requests:
// one connector per request, without a logger, the proxy pair applied when
// it has a user; the time-out settings; the query-joining rule; and the
// percent-encoding of outside values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/http_connector.h"

namespace services_internal {

// Sends through a fresh HTTPConnector given no logger; reply headers are
// read (so a gzip body is inflated) and dropped.
HTTPResultCode SendServiceRequest(const HTTPRequest& request, const std::string& proxyUser,
                                  const std::string& proxyPassword, std::string* body);

// Stands in for the network while set: fuzz targets hand the clients their
// input as the reply, and tests hold a request open. Set and cleared only
// while no request runs.
using SendHook = std::function<HTTPResultCode(const HTTPRequest& request, std::string* body)>;
void SetSendHookForTesting(SendHook hook);

// The setting's value in seconds, or `fallback` when it is missing.
int32_t TimeoutSetting(const char* key, int32_t fallback);

// The query-joining rule: "?" when the URL has none, "&" when its first "?"
// is not its last character, nothing when it ends in its only "?".
void AppendQueryJoiner(std::string& url);

// Percent-encodes in place; false, and the text unchanged, when it is not UTF-8.
bool EncodeValue(std::string& value);

}  // namespace services_internal
