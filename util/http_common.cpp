#include "util/http_common.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/settings.h"

namespace TeskUtils {

bool IsHttpToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

bool IsSafeHeaderValue(const std::string& s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;
  }
  return true;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ApplyNetworkSettings(CURL* curl) {
  const platform::Settings& settings = platform::Settings::Get();
  if (auto proxy = settings.Find("proxy")) {
    curl_easy_setopt(curl, CURLOPT_PROXY, *proxy == "direct" ? "" : proxy->c_str());
    // A configured proxy serves every host; the environment's exceptions do not apply.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  }
  std::string caFile = settings.Value("tls_ca_file");
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
}

std::string ProxyForScheme(const std::string& scheme) {
  if (auto setting = platform::Settings::Get().Find("proxy")) {
    return *setting == "direct" ? "" : *setting;
  }
  const bool https = strcasecmp(scheme.c_str(), "https") == 0;
  // libcurl reads no upper-case HTTP_PROXY (a request header could set it in CGI).
  const char* names[] = {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : nullptr,
                         "all_proxy", "ALL_PROXY"};
  for (const char* n : names) {
    if (!n) continue;
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return "";
}

std::string ProxyForUrl(const std::string& scheme, const std::string& host) {
  std::string proxy = ProxyForScheme(scheme);
  if (proxy.empty() || platform::Settings::Get().Find("proxy")) return proxy;
  const char* list = std::getenv("no_proxy");
  if (!list || !*list) list = std::getenv("NO_PROXY");
  if (!list) return proxy;
  std::string rest = list;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t comma = rest.find(',', pos);
    std::string entry = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (entry == "*") return "";
    if (!entry.empty() && (strcasecmp(entry.c_str(), host.c_str()) == 0 ||
                           (host.size() > entry.size() &&
                            strcasecmp(host.c_str() + host.size() - entry.size(), entry.c_str()) == 0 &&
                            host[host.size() - entry.size() - 1] == '.'))) {
      return "";
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return proxy;
}

bool ProxyHostPort(const std::string& proxyUrl, std::string* host, long* port) {
  CURLU* u = curl_url();
  if (!u) return false;
  char* h = nullptr;
  char* p = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, proxyUrl.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    *host = h;
    *port = std::strtol(p, nullptr, 10);
  }
  curl_free(h);
  curl_free(p);
  curl_url_cleanup(u);
  return ok;
}

}  // namespace TeskUtils
