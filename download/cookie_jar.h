// The cookies every download request of the process shares: stored from the
// answers' Set-Cookie headers and sent back to the URLs they match.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CookieJar {
 public:
  static CookieJar& shared();

  // The "Cookie" header value for a URL: "name=value;" per cookie, in the
  // order they were first stored, no spaces; "" when none matches.
  std::string headerFor(const std::string& url);
  // Stores the cookies of Set-Cookie values received from url. A cookie for
  // another site's domain, or with a past expiry or Max-Age of 0, removes or
  // is dropped as browsers do.
  void store(const std::string& url, const std::vector<std::string>& setCookies);
  void clear();

 private:
  struct Cookie {
    std::string name, value, domain, path;
    bool hostOnly = true;
    bool secure = false;
    int64_t expires = 0;  // seconds since the epoch; 0: for the session
  };
  std::mutex lock_;
  std::vector<Cookie> cookies_;
};
