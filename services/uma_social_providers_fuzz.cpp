// The social-providers answer of the network check and the social sign-in
// answer: both are handed on unchanged, and the connector's result alone
// (the input's first byte picks one) decides the network status.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/application_context.h"
#include "services/service_request.h"
#include "services/uma_user_profile.h"

namespace {

constexpr HTTPResultCode kResults[] = {kHTTPSuccess, kHTTPTimeout, kHTTPCancelled, kHTTPStreamNetDB,
                                       kHTTPStreamHTTP, kHTTPProxyAuthRequired, kHTTPProxyAuthFailed,
                                       static_cast<HTTPResultCode>(500)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const HTTPResultCode result = kResults[data[0] % (sizeof kResults / sizeof kResults[0])];
  const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  ApplicationContext::getInstance();
  services_internal::SetSendHookForTesting([&](const HTTPRequest&, std::string* body) {
    *body = reply;
    return result;
  });

  UMAUserProfile profile;
  if (!profile.getSocialProvidersList(false)) std::abort();
  if (profile.getSocialProvidersReply() != reply) std::abort();
  if (profile.getNetworkStatus() != UMAUserProfile::NetworkStatusOf(result)) std::abort();
  std::string out;
  if (!profile.getSocialProvidersAuth("provider", "en_US", "", out) || out != reply) std::abort();

  services_internal::SetSendHookForTesting(nullptr);
  ApplicationContext::destroy();
  return 0;
}
