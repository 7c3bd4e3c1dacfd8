// The proxy credentials of a Windows domain user ("DOMAIN\user", NTLM),
// made known before the web views get them: one GET of the maker's web
// site (ConfigXml::getWebSiteUrl) through the proxy with the pair, waited
// for on the calling thread (normally the workflow thread) until the answer
// or at most 601 steps of "ui.proxy_priming_step_ms" (100) have passed.
//
// The web views' network process keeps no credential the program learned,
// so this request teaches them nothing; the views answer their proxy's
// challenges themselves (ui/html_view.h). It stays for its callers and its
// timing. The pair goes only to a proxy's challenge, never to the web
// site's own, and is never logged.
#pragma once

#include <atomic>
#include <string>

class HtmlViewProxySetter {
 public:
  // Keeps copies of the pair, sends the request and waits for its answer.
  void setProxyUsername(const std::string& userName, const std::string& password);
  // Whether the request got an answer.
  bool credentialsAdded() const { return proxyCredentialsAdded; }

 private:
  std::atomic<bool> proxyCredentialsAdded{false};
  std::string userName;
  std::string password;
};

// Acts only for a user name that is not empty and holds a backslash.
void setHtmlViewProxyCredentials(const std::string& userName, const std::string& password);
