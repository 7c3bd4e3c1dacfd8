/*
 * Keeps cookies in a list and picks those that fit a URL. store() takes host and folder defaults
 * from the answering URL, lets the attributes override them, then replaces, adds or erases the
 * record. headerFor() filters the same list by expiry, host, path and scheme. Both split the URL
 * through libcurl before they take the lock that guards the list, and a URL it rejects stores or
 * yields nothing.
 */
#include "download/cookie_jar.h"

#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "platform/fd_io.h"

namespace {

struct UrlParts {
  std::string scheme, host, path;
};

// Leaves out untouched on failure. libcurl allocates the three strings, so they are copied and
// then freed on success and failure alike; curl_free accepts those still null.
bool SplitUrl(const std::string& url, UrlParts* out) {
  CURLU* u = curl_url();
  if (!u) return false;
  char *scheme = nullptr, *host = nullptr, *path = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK;
  if (ok) {
    out->scheme = scheme;
    out->host = host;
    for (char& c : out->host) c = char(std::tolower(static_cast<unsigned char>(c)));
    out->path = path;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(path);
  curl_url_cleanup(u);
  return ok;
}

bool HasControl(const std::string& s) {
  // As unsigned values, bytes from 0x80 up pass; signed ones would be negative and count as below
  // 0x20.
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

// Compares bytes, so both names must be lower case already. For the domain "b.example",
// "a.b.example" matches and "ab.example" does not.
bool DomainMatches(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

// cookiePath must not be empty because of back(); store() keeps to that. "/a" matches "/a" and
// "/a/b", but not "/ab".
bool PathMatches(const std::string& requestPath, const std::string& cookiePath) {
  if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
  return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' ||
         requestPath[cookiePath.size()] == '/';
}

// The folder of a request path, the default path of its cookies.
std::string DefaultPath(const std::string& path) {
  // "/a/b" gives "/a", and "/a" gives "/".
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

CookieJar& CookieJar::shared() {
  static CookieJar jar;
  return jar;
}

void CookieJar::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  cookies_.clear();
}

std::string CookieJar::headerFor(const std::string& url) {
  UrlParts u;
  if (!SplitUrl(url, &u)) return "";
  const int64_t now = int64_t(std::time(nullptr));
  std::lock_guard<std::mutex> guard(lock_);
  std::string out;
  for (const Cookie& c : cookies_) {
    // Expired cookies are only skipped here, not erased.
    if (c.expires != 0 && c.expires <= now) continue;
    if (c.hostOnly ? u.host != c.domain : !DomainMatches(u.host, c.domain)) continue;
    if (!PathMatches(u.path, c.path)) continue;
    if (c.secure && strcasecmp(u.scheme.c_str(), "https") != 0) continue;
    out += c.name + "=" + c.value + ";";
  }
  return out;
}

void CookieJar::store(const std::string& url, const std::vector<std::string>& setCookies) {
  UrlParts u;
  if (!SplitUrl(url, &u)) return;
  const int64_t now = int64_t(std::time(nullptr));
  std::lock_guard<std::mutex> guard(lock_);
  for (const std::string& line : setCookies) {
    size_t semi = line.find(';');
    std::string pair = line.substr(0, semi);
    size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    Cookie c;
    c.name = platform::TrimChars(pair.substr(0, eq), " \t");
    c.value = platform::TrimChars(pair.substr(eq + 1), " \t");
    // Control characters have no place in a cookie, and a line break would
    // end the header it is sent back in.
    if (c.name.empty() || HasControl(c.name) || HasControl(c.value)) continue;
    c.domain = u.host;
    c.path = DefaultPath(u.path);
    bool remove = false;
    size_t pos = semi;
    // pos stands on the semicolon before the attribute. A trailing one gives an empty attribute,
    // which no branch takes.
    while (pos != std::string::npos) {
      size_t next = line.find(';', pos + 1);
      std::string attr = platform::TrimChars(line.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1), " \t");
      pos = next;
      size_t aeq = attr.find('=');
      std::string key = platform::TrimChars(attr.substr(0, aeq), " \t");
      std::string value = aeq == std::string::npos ? "" : platform::TrimChars(attr.substr(aeq + 1), " \t");
      if (strcasecmp(key.c_str(), "Domain") == 0 && !value.empty()) {
        if (value[0] == '.') value.erase(0, 1);
        for (char& ch : value) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (!DomainMatches(u.host, value)) {
          remove = true;  // another site's cookie: not ours to keep
          break;
        }
        c.domain = value;
        c.hostOnly = false;
      } else if (strcasecmp(key.c_str(), "Path") == 0 && !value.empty() && value[0] == '/') {
        c.path = value;
      } else if (strcasecmp(key.c_str(), "Secure") == 0) {
        c.secure = true;
      } else if (strcasecmp(key.c_str(), "Max-Age") == 0) {
        // strtoll saturates; an age past the end of time is for ever, not
        // an overflow into the past.
        const int64_t age = std::strtoll(value.c_str(), nullptr, 10);
        const int64_t kLast = std::numeric_limits<int64_t>::max();
        // With now at 1000, an age of 60 gives 1060. Zero, negative or unreadable ages become 1, a
        // time long past, because 0 would mean a session cookie.
        c.expires = age <= 0 ? 1 : age > kLast - now ? kLast : now + age;
      } else if (strcasecmp(key.c_str(), "Expires") == 0 && c.expires == 0) {
        // Max-Age wins in either order: it overwrites an earlier Expires, and a later Expires is
        // ignored. An unreadable date gives -1 and changes nothing.
        time_t t = curl_getdate(value.c_str(), nullptr);
        if (t > 0) c.expires = int64_t(t);
      }
    }
    if (remove) continue;
    bool replaced = false;
    // Name, domain and path identify a cookie. Overwriting in place keeps its position in the
    // header.
    for (size_t i = 0; i < cookies_.size(); ++i) {
      Cookie& old = cookies_[i];
      if (old.name == c.name && old.domain == c.domain && old.path == c.path) {
        old = c;
        replaced = true;
        break;
      }
    }
    if (!replaced) cookies_.push_back(c);
    // Also erases the record just written, so an expired cookie acts as a deletion.
    if (c.expires != 0 && c.expires <= now) {
      std::erase_if(cookies_, [&](const Cookie& k) { return k.name == c.name && k.domain == c.domain && k.path == c.path; });
    }
  }
}
