// The proxy-credential store: a small wrapper over the preference store's C
// interface (prefstore/lun.h) through which the workflow remembers the
// user's proxy credentials between runs.
//
// Where the pair lives: domain "Tesk", subdomain "ProxyCredentials", keys
// "ProxyUsername" and "ProxyPassword", in the store's default database
// (encrypted there when not empty).
//
// Each use makes its own wrapper: LUNCreateLibRef, one read or one write,
// LUNFreeLibRef. Callers go on when the open failed; the credential
// operations then answer false without touching the store. A wrapper is not
// shared between threads. No stored or read value is ever logged.
#pragma once

#include <string>

struct LUNLibStruct;

class NEVLUNWRAPPER {
 public:
  static constexpr const char* kDomain = "Tesk";
  static constexpr const char* kSubDomain = "ProxyCredentials";
  static constexpr const char* kUserNameKey = "ProxyUsername";
  static constexpr const char* kPasswordKey = "ProxyPassword";

  NEVLUNWRAPPER() = default;
  // Closes the store when it is still open.
  ~NEVLUNWRAPPER();
  NEVLUNWRAPPER(const NEVLUNWRAPPER&) = delete;
  NEVLUNWRAPPER& operator=(const NEVLUNWRAPPER&) = delete;

  // Opens the default database; true when it opened.
  bool LUNCreateLibRef();
  // True when nothing is open or the store closed; false keeps the handle,
  // so the destructor tries once more.
  bool LUNFreeLibRef();
  // The value is written only on success.
  bool LUNGetValueForKey(const std::string& domain, const std::string& subDomain,
                         const std::string& key, std::string& value);
  // An empty value is stored too.
  bool LUNSetValueForKey(const std::string& domain, const std::string& subDomain,
                         const std::string& key, const std::string& value);

  // The user name first; the password only when the name was read (so a
  // stored name without a password answers false with the name filled in).
  bool getProxyCredentials(std::string& userName, std::string& password);
  // The user name first; the password only when the name was stored.
  bool setProxyCredentials(const std::string& userName, const std::string& password);

 private:
  LUNLibStruct* libRef = nullptr;
  bool isInitialized = false;
};
