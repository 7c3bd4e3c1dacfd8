// Pieces both HTTP clients share (the web-service connector and the download
// engine's communicator): header checks, the proxy and trusted roots from
// the platform settings, and libcurl's one-time start.
//
// Settings: "proxy" (a proxy URL, or "direct"; unset: the usual *_proxy and
// no_proxy variables) and "tls_ca_file" (the roots server certificates must
// chain to; unset: the system's).
#pragma once

#include <string>

typedef void CURL;

namespace TeskUtils {

// An HTTP token: what a method or a header name may be.
bool IsHttpToken(const std::string& text);
// Printable ASCII and tabs: nothing that could end a header line.
bool IsSafeHeaderValue(const std::string& text);

void InitCurlOnce();
// The proxy and trusted roots of the settings, on one transfer.
void ApplyNetworkSettings(CURL* curl);

// The proxy URL a request to scheme://host goes through, "" when direct.
std::string ProxyForUrl(const std::string& scheme, const std::string& host);
// The proxy a scheme uses without regard to exceptions, "" when none.
std::string ProxyForScheme(const std::string& scheme);
// Host and port of a proxy URL, without its user part.
bool ProxyHostPort(const std::string& proxyUrl, std::string* host, long* port);

}  // namespace TeskUtils
