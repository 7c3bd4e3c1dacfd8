/*
 * Turns the raw parts of an HTTP answer into values and works out which proxy and trusted roots a
 * transfer uses. ReadHeaderLine is fed one line after another and fills an HttpResponseHead; the
 * field readers then work on its fields and give 0, false or an empty string for text they do not
 * accept. ProxyForUrl builds on the two functions before it: it takes the proxy of ProxyForScheme
 * and drops it when an entry of NoProxyEntries covers the host. InitCurlOnce has to run before the
 * first curl handle is made.
 */
#include "util/http_common.h"

#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/fd_io.h"
#include "platform/settings.h"
#include "util/string_utils.h"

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

namespace {

// atoi's reading (blanks, a sign, digits; no number: 0) without its wrap:
// false for a number beyond the int range, with *value clamped to it.
bool ReadInt(const char* text, int32_t* value) {
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would pass
  // for an overflow here.
  errno = 0;
  long long v = std::strtoll(text, nullptr, 10);
  // Two limits apply: 4294967496 fits a long long but not an int, while 23 nines overflow even
  // strtoll, which then returns its own limit with the sign kept, so the clamp still picks the
  // right end.
  if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) {
    *value = v < 0 ? INT32_MIN : INT32_MAX;
    return false;
  }
  *value = int32_t(v);
  return true;
}

}  // namespace

bool ReadHeaderLine(HttpResponseHead& head, const char* data, size_t size) {
  // The copy supplies the closing NUL that ReadInt needs; data comes with a length only.
  const std::string line(data, size);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // Starting from an empty head drops the fields of the block before: after a 100 with X-Interim
    // and then a 201, just the 201's fields remain.
    head = HttpResponseHead();
    head.present = true;
    size_t sp = line.find(' ');
    int32_t status = 0;
    if (sp != std::string::npos && ReadInt(line.c_str() + sp + 1, &status)) head.status = status;
    return true;
  }
  // Tested before the continuation branch, and on the whole line: " \r\n" is a blank continuation,
  // not the end of the block.
  if (line == "\r\n" || line == "\n") {
    head.complete = head.present;
  } else if (head.present && !line.empty() && (line[0] == ' ' || line[0] == '\t') && !head.fields.empty()) {
    // Values stay trimmed: a blank continuation adds nothing, and one after
    // an empty value needs no blank before it.
    const std::string more = platform::TrimChars(line);
    std::string& value = head.fields.back().second;
    if (!more.empty()) value += (value.empty() ? "" : " ") + more;
  } else if (head.present) {
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      head.fields.emplace_back(line.substr(0, colon), platform::TrimChars(line.substr(colon + 1)));
    }
  }
  return false;
}

std::string HttpFieldValue(const HttpFields& fields, const std::string& name) {
  for (const auto& [n, v] : fields) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

uint64_t ContentLengthValue(const std::string& text) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so strtoull cannot
  // overflow. Leading zeros count towards the limit.
  if (text.empty() || text.size() >= 20 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

bool ParseContentRange(const std::string& text, uint64_t& first, uint64_t& last) {
  unsigned long long a = 0, b = 0;
  char tail[32] = {};
  int used = 0;
  // %n is not part of sscanf's count, hence 3. It tells where reading stopped: "bytes 5-9/10 "
  // stops at 12 of 13 characters and is refused, as is a total longer than the 31 characters tail
  // can hold.
  if (std::sscanf(text.c_str(), "bytes %llu-%llu/%31s%n", &a, &b, tail, &used) != 3) return false;
  if (static_cast<size_t>(used) != text.size()) return false;
  std::string total(tail);
  if (total != "*" && total.find_first_not_of("0123456789") != std::string::npos) return false;
  // Written after the last check, so a refused text leaves the caller's values alone.
  first = a;
  last = b;
  return true;
}

RetryAfter ReadRetryAfter(const std::string& text, uint32_t maxSeconds) {
  RetryAfter r;
  int32_t value = 0;
  const bool inRange = ReadInt(text.c_str(), &value);
  r.shown = value;
  // A number below the int range is clamped to INT32_MIN and so gives no wait, and it is not too
  // long either. The comparison with maxSeconds is made in 64 bits because a maximum of UINT32_MAX
  // would turn negative as an int.
  r.seconds = value > 0 ? uint32_t(value) : 0;
  // A wait too long for an int is longer than any maximum.
  r.tooLong = (!inRange && value > 0) || int64_t(value) > int64_t(maxSeconds);
  return r;
}

bool NamesGzip(const std::string& contentEncoding) { return contentEncoding.find("gzip") != std::string::npos; }

GzipBody InflateGzipBody(const std::string& contentEncoding, std::string& body) {
  if (!NamesGzip(contentEncoding)) return GzipBody::kNotEncoded;
  // Inflating into a second string is what keeps body intact when the data turns out to be broken.
  std::string inflated;
  if (!StringUtils::GunzipString(body, inflated)) return GzipBody::kFailed;
  body = std::move(inflated);
  return GzipBody::kInflated;
}

std::vector<HttpAuthScheme> OfferedAuthSchemes(const HttpFields& fields, const std::string& headerName) {
  std::vector<HttpAuthScheme> out;
  for (const auto& [n, v] : fields) {
    if (strcasecmp(n.c_str(), headerName.c_str()) != 0) continue;
    const std::string word = v.substr(0, v.find(' '));
    HttpAuthScheme scheme = HttpAuthScheme::kNone;
    if (strcasecmp(word.c_str(), "Basic") == 0) scheme = HttpAuthScheme::kBasic;
    else if (strcasecmp(word.c_str(), "Digest") == 0) scheme = HttpAuthScheme::kDigest;
    else if (strcasecmp(word.c_str(), "NTLM") == 0) scheme = HttpAuthScheme::kNtlm;
    // Unknown schemes are kept as kNone, so an empty result means that no such field came at all.
    // The connector tells these two cases apart.
    out.push_back(scheme);
  }
  return out;
}

HttpAuthScheme ChosenAuthScheme(const HttpFields& fields, const std::string& headerName) {
  // The sender's order decides, not the strength of a scheme: Negotiate, NTLM, Basic gives NTLM.
  for (HttpAuthScheme s : OfferedAuthSchemes(fields, headerName)) {
    if (s != HttpAuthScheme::kNone) return s;
  }
  return HttpAuthScheme::kNone;
}

long CurlAuthBits(HttpAuthScheme scheme) {
  switch (scheme) {
    case HttpAuthScheme::kBasic: return long(CURLAUTH_BASIC);
    case HttpAuthScheme::kDigest: return long(CURLAUTH_DIGEST);
    case HttpAuthScheme::kNtlm: return long(CURLAUTH_NTLM);
    case HttpAuthScheme::kNone: break;
  }
  return 0;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void ApplyNetworkSettings(CURL* curl) {
  const platform::Settings& settings = platform::Settings::Get();
  if (auto proxy = settings.Find("proxy")) {
    // An empty string turns proxies off, the environment's included; without this call libcurl
    // would look at the variables itself.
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
    // The http list has a null in its second place. A variable set to nothing counts as unset, and
    // the search goes on to the next name.
    if (!n) continue;
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return "";
}

std::vector<std::string> NoProxyEntries() {
  std::vector<std::string> entries;
  if (platform::Settings::Get().Find("proxy")) return entries;
  const char* list = std::getenv("no_proxy");
  if (!list || !*list) list = std::getenv("NO_PROXY");
  if (!list) return entries;
  std::string rest = list;
  size_t pos = 0;
  // The bound includes rest.size() because a list ending in a comma leaves pos there; substr then
  // gives an empty entry, which is dropped.
  while (pos <= rest.size()) {
    size_t comma = rest.find(',', pos);
    std::string entry = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // For an entry of blanks alone find_first_not_of gives npos and the whole entry goes; the next
    // line then computes npos + 1, which wraps to 0 and is valid on an empty string.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (!entry.empty()) entries.push_back(entry);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return entries;
}

std::string ProxyForUrl(const std::string& scheme, const std::string& host) {
  std::string proxy = ProxyForScheme(scheme);
  if (proxy.empty()) return proxy;
  for (const std::string& entry : NoProxyEntries()) {
    if (entry == "*") return "";
    // An entry covers the host itself and its subdomains. With "corp.test" (9 characters),
    // "a.b.CORP.test" matches from position 4 and has a dot at 3; "notcorp.test" has a "t" before
    // the match and keeps the proxy. The size test guards the index.
    if (strcasecmp(entry.c_str(), host.c_str()) == 0 ||
        (host.size() > entry.size() && strcasecmp(host.c_str() + host.size() - entry.size(), entry.c_str()) == 0 &&
         host[host.size() - entry.size() - 1] == '.')) {
      return "";
    }
  }
  return proxy;
}

bool ProxyHostPort(const std::string& proxyUrl, std::string* host, long* port) {
  CURLU* u = curl_url();
  if (!u) return false;
  char* h = nullptr;
  char* p = nullptr;
  // Guessing the scheme lets "proxy.test:3128" parse, and the default port stands in where the URL
  // names none. On failure *host and *port keep their values.
  bool ok = curl_url_set(u, CURLUPART_URL, proxyUrl.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    *host = h;
    *port = std::strtol(p, nullptr, 10);
  }
  // curl_free takes a null pointer, so the parts need no test when an earlier step failed.
  curl_free(h);
  curl_free(p);
  curl_url_cleanup(u);
  return ok;
}

}  // namespace TeskUtils
