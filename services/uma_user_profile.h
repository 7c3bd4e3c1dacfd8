// The installer's client of the maker's identity service, and everything the
// installer knows about the signed-in user.
//
// One profile lives in the application context for the whole process. The
// workflow, main and install threads all read it, so every field sits behind
// one lock of the profile (`lock_`) and the accessors return copies; no lock
// is held while a request is out. `networkStatus` is atomic and the
// network-check thread object has a lock of its own (`threadLock_`), which is
// never held together with `lock_`.
//
// Requests go through HTTPConnector without a logger. Values from outside
// (device token, provider id, access token, jump redirect) are percent-encoded
// into bodies and queries; a request whose value is not UTF-8 is not sent.
// No log line carries a token, a secret, a password or a URL holding one.
//
// Settings (platform/settings.h), with their defaults in the .cpp:
//   identity.host.<PROD|STG|DEV1|DEV2|QA1|QA2>            host[:port], used with "https://"
//   identity.client_secret.<PROD|STG|DEV1|DEV2|QA1|QA2>   36-character GUID text
//   identity.redirect_host                                 the sign-in redirect host
//   identity.social_auth_timeout_s (20), identity.token_timeout_s (20),
//   identity.organizations_timeout_s (80), identity.jump_timeout_s (30),
//   identity.providers_timeout_s (20)
//   identity.library_callback_timeout_ms (none): bounds the wait for the
//     identity library's callback (services/umalib_session.h)
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "util/thread.h"

void UmalibCallback(int32_t status, const char* text);

namespace Json {
class Value;
}

inline constexpr char kIdentityHostSettingPrefix[] = "identity.host.";
inline constexpr char kIdentityClientSecretSettingPrefix[] = "identity.client_secret.";
inline constexpr char kIdentityRedirectHostSetting[] = "identity.redirect_host";

class UMAUserProfile {
 public:
  static constexpr const char* kClientId = "PexoraInstaller_v1_0";
  static constexpr const char* kScope =
      "openid,ZentuID,pexora,pexora_sdk,read_organizations,sao.pxe_private,"
      "additional_info.account_type";

  // Results of the network check.
  enum NetworkStatus : int32_t {
    kNetworkNotFinished = -1,
    kNetworkReachable = 0,
    kNetworkUnavailable = 1,
    kNetworkProxyAuthRequired = 2,
  };

  // Environment "PROD", two fresh device values.
  UMAUserProfile();
  // Waits for a running network check.
  ~UMAUserProfile();
  UMAUserProfile(const UMAUserProfile&) = delete;
  UMAUserProfile& operator=(const UMAUserProfile&) = delete;

  // "https://" + the setting identity.redirect_host + "/": the sign-in page's
  // redirect URI, by which the sign-in views recognise the final redirect.
  static std::string getSignInRedirectBase();

  // Names compared exactly: "PROD"/"PRODUCTION", "STG"/"STAGE", "DEV1",
  // "DEV2", "QA1", "QA2"; any other keeps host and secret.
  void setEnvironment(const std::string& name);

  // The sign-in page's URL.
  void buildAuthorizeUrl(std::string& url, const std::string& locale, const std::string& ctxId,
                         bool createAccount) const;
  // POSTs the sign-in URL with the social deep-link flow of the provider;
  // the reply body (empty when nothing came, or the provider id is not
  // UTF-8 and nothing was sent) is for the caller to judge. Always true.
  bool getSocialProvidersAuth(const std::string& providerId, const std::string& locale,
                              const std::string& ctxId, std::string& reply);

  // Exchanges the device token for the profile. False, with the profile as
  // it was, without a token, when the exchange fails, or when its answer is
  // not an object with text "access_token" and "userId".
  bool initWithDeviceToken();
  // The profile JSON of a token exchange or of the identity library. A root
  // that is not an object leaves everything but the stored text as it was;
  // with fetchOrgs the organisations are requested (once per process).
  void setUserProfile(const std::string& json, bool fetchOrgs);
  // Runs only until one request has succeeded and while no ids are known.
  void fetchOrganizations();
  // Adds the ids of an organisations reply; false when it is no JSON.
  bool parseUMAOrganizationsAPIResponse(const std::string& body);
  // Walks the reply for ".orgRef.ident" values (an array restarts the path).
  static bool collectOrganizationIds(const Json::Value& value, const std::string& path,
                                     std::string& out, std::vector<std::string>& ids);

  // A one-time link that signs the user in on the target site and leads on
  // to `url`. False when the request fails (out = url), when a value is not
  // UTF-8 (nothing sent, out = url), or when the answer is no JSON or has no
  // "jump" text (out untouched).
  bool getJumpUrl(const std::string& url, const std::string& type, const std::string& locale,
                  std::string& out);
  // False, and no body, when the redirect or the token is not UTF-8.
  bool buildJumpTokenRequestBody(std::string& body, const std::string& targetClientId,
                                 const std::string& redirectUrl, const std::string& targetScope,
                                 const std::string& targetResponseType,
                                 const std::string& locale) const;
  // Query-joins "client_id=" and the client id; an empty URL stays empty.
  void appendClientIdToUrl(std::string& url) const;

  // The network check: the social-providers request, on a thread of its own
  // when async (an earlier check is joined first). False only when the
  // thread cannot start (the status then stays kNetworkNotFinished).
  bool getSocialProvidersList(bool async);
  // Joins a running check, then its status.
  int32_t getNetworkStatus();
  // The status for a connector result: 5, 66, 68 unavailable; 190, 191 proxy.
  static int32_t NetworkStatusOf(int32_t connectorResult);
  static uint32_t socialProvidersThreadMain(void* profile);

  // The identity library (services/umalib_session.h), one whole session
  // each, on the workflow thread. True when the library has a default user
  // for the client id and gave that user's profile (then kept).
  bool getDefaultUserForClientId();
  // Hands the device token to the library and keeps the profile it gives
  // back. True at once, loading nothing, without a device token.
  bool storeDeviceToken();

  // Locked reads and writes; reads return copies.
  std::string getSocialProvidersReply() const;  // the network check's reply body
  std::string getHost() const;                  // "https://host[:port]"
  std::string getClientId() const;
  std::string getScope() const;
  std::string getDeviceId() const;
  std::string getDeviceName() const;
  std::string getDeviceToken() const;
  void setDeviceToken(const std::string& token);  // by the sign-in views
  // The proxy pair of this client's requests; the workflow copies the
  // context's pair in before it asks the identity library.
  void setProxyCredentials(const std::string& user, const std::string& password);
  void getProxyCredentials(std::string& user, std::string& password) const;
  std::string getProfileJson() const;
  std::string getAccessToken() const;
  std::string getUserId() const;
  std::string getShortUserId() const;  // userId before its last "@"
  std::string getOrgIds() const;       // the organisations' ids joined with ","
  std::vector<std::string> getOrgIdList() const;

 private:
  friend void UmalibCallback(int32_t status, const char* text);
  enum class LibraryWait { kAnswered, kTimedOut };
  // Makes this the profile the callback answers; before each request.
  void expectLibraryCallback();
  // After a refused request: nothing will come.
  void releaseLibraryCallback();
  // Waits for the callback (bounded by identity.library_callback_timeout_ms
  // when set), then lets go of the callback, so a late one writes nothing.
  LibraryWait waitForLibraryCallback();

  mutable std::mutex lock_;  // the fields from here to orgIdList

  std::string socialProvidersReply;
  std::string host;
  std::string clientId;
  std::string clientSecret;
  std::string scope;
  std::string deviceId;
  std::string deviceName;
  std::string proxyUser;
  std::string proxyPassword;
  std::string deviceToken;
  std::string profileJson;
  std::string accessToken;
  std::string userId;
  std::string shortUserId;
  std::string orgIds;
  bool orgsFetched = false;
  std::vector<std::string> orgIdList;

  // Written by UmalibCallback under the callback lock: status and text
  // first, the flag last (release); read once the flag is seen (acquire).
  std::atomic<bool> libraryCallbackDone{false};
  int32_t libraryCallbackStatus = 0;
  std::string libraryCallbackText;

  std::atomic<int32_t> networkStatus{kNetworkNotFinished};
  std::mutex threadLock_;  // socialProvidersThread's Create and Stop
  Thread socialProvidersThread;
};
