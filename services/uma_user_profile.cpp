/*
 * Signs a user in with a device token and keeps the resulting profile: the token is exchanged for
 * profile JSON, whose access token then serves the organisations request and the jump-link
 * request. A separate providers check, run on the caller's thread or on its own, records a reply
 * and a network status. Host, credentials and profile fields are guarded by lock_ and copied out
 * before a request is sent, so lock_ is free while the network is in use. It is a std::mutex and
 * cannot be taken twice by one thread, so methods that take it must be called without it.
 * threadLock_ guards the thread object.
 */
#include "services/uma_user_profile.h"

#include <map>
#include <utility>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "platform/settings.h"
#include "services/service_request.h"
#include "util/json.h"
#include "util/json_utils.h"
#include "util/logger.h"
#include "util/string_utils.h"

namespace {

using services_internal::AppendQueryJoiner;
using services_internal::EncodeValue;
using services_internal::SendServiceRequest;
using services_internal::TimeoutSetting;

constexpr const char* kModule = "UMAUserProfile";
// The installer's name and version, as the service and the library know it.
constexpr const char* kUserAgentJson = "{\"ac\":\"PXInstaller\",\"av\":\"4.3.0.255\"}";

constexpr const char* kAuthorizePath = "/uma/authorize/v1/";
constexpr const char* kTokenPath = "/uma/token/v1";
constexpr const char* kOrganizationsPath = "/uma/organizations/v2";
constexpr const char* kJumpTokenPath = "/uma/jumptoken/v1";
constexpr const char* kProvidersPath = "/uma/social/v1/providers";

constexpr const char* kFormContentType = "application/x-www-form-urlencoded";

// One identity environment: up to two accepted spellings, with names[1] null where there is only
// one, and the defaults used when the settings give no value of their own.
struct EnvironmentRow {
  const char* names[2];
  const char* row;           // the settings' suffix
  const char* host;          // default host
  const char* clientSecret;  // default secret
};

// Compared in this order, exactly.
constexpr EnvironmentRow kEnvironments[] = {
    {{"PROD", "PRODUCTION"}, "PROD", "identity.services.kiv.example",
     "41E6BE26-F103-4FC4-8973-ACCEA7284395"},
    {{"STG", "STAGE"}, "STG", "identity-stage.services.kiv.example",
     "9F344B26-21AD-4F24-9F39-08F30D76BFA1"},
    {{"DEV1", nullptr}, "DEV1", "identity-dev1.services.kiv.example",
     "C8093718-7E57-4CD0-9963-03B8CFD9A1ED"},
    {{"DEV2", nullptr}, "DEV2", "identity-dev2.services.kiv.example",
     "069E38E4-6D32-4F34-AD23-5937FA88DA48"},
    {{"QA1", nullptr}, "QA1", "identity-qa1.services.kiv.example",
     "CB42ECD4-BED9-4D05-B7BD-00CCCA26CD75"},
    {{"QA2", nullptr}, "QA2", "identity-qa2.services.kiv.example",
     "CAC54F5E-DF76-45DC-B435-539EC05E349A"},
};

constexpr const char* kDefaultRedirectHost = "signin-redirect.kiv.example";

// Fallbacks in seconds, each handed to TimeoutSetting together with the name of the setting that
// can replace it.
constexpr int32_t kSocialAuthTimeout = 20;
constexpr int32_t kTokenTimeout = 20;
constexpr int32_t kOrganizationsTimeout = 80;
constexpr int32_t kJumpTimeout = 30;
constexpr int32_t kProvidersTimeout = 20;

// The jump target of a "folio" link.
constexpr const char* kFolioClientId = "ZentuFolioClient1";
constexpr const char* kFolioScope =
    "ZentuID,openid,pexora,read_organizations,gnav,additional_info.address.mail_to,sao.folio";
constexpr const char* kFolioResponseType = "token";

// Braces and hyphens are stripped because the value goes into query strings and form bodies
// without passing through EncodeValue.
std::string NewDeviceValue() {
  std::string value;
  StringUtils::utilGenerateUUID(value);
  StringUtils::ReplaceAll(value, "{", "");
  StringUtils::ReplaceAll(value, "}", "");
  StringUtils::ReplaceAll(value, "-", "");
  return value;
}

// Cuts at the last '@', so "a@b@c" gives "a@b"; an id without '@' is returned whole, and "@c"
// gives an empty string.
std::string ShortUserIdOf(const std::string& id) {
  size_t at = id.rfind('@');
  return at == std::string::npos ? id : id.substr(0, at);
}

// A token-exchange answer the profile takes: an object with text members
// "access_token" and "userId".
bool IsProfileReply(const std::string& body) {
  Json::Value root;
  std::string text;
  return JsonUtils::Parse(body, root) && root.isObject() &&
         JsonUtils::GetString(root, "access_token", text) &&
         JsonUtils::GetString(root, "userId", text);
}

}  // namespace

// setEnvironment takes lock_ itself, so it has to run before the guard below; the other way round
// the constructor would deadlock. Device id and name are two separate values, made anew for each
// object.
UMAUserProfile::UMAUserProfile() {
  setEnvironment("PROD");
  std::lock_guard<std::mutex> guard(lock_);
  orgsFetched = false;
  deviceId = NewDeviceValue();
  deviceName = NewDeviceValue();
}

UMAUserProfile::~UMAUserProfile() {
  // The thread works through a pointer to this object, so it is stopped before the members are
  // destroyed.
  std::lock_guard<std::mutex> guard(threadLock_);
  socialProvidersThread.Stop();
}

// buildAuthorizeUrl calls this with lock_ held, so it must not take lock_.
std::string UMAUserProfile::getSignInRedirectBase() {
  return "https://" + platform::Settings::Get().Value(kIdentityRedirectHostSetting, kDefaultRedirectHost) +
         "/";
}

// Names match exactly, case included: "STAGE" picks the STG row, "stage" picks none. An unknown
// name still resets client id and scope but leaves host and secret as they were.
void UMAUserProfile::setEnvironment(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  clientId = kClientId;
  scope = kScope;
  for (const EnvironmentRow& row : kEnvironments) {
    // The null test must come before the second comparison, since comparing a std::string with a
    // null pointer is undefined.
    if (name != row.names[0] && (row.names[1] == nullptr || name != row.names[1])) continue;
    const platform::Settings& settings = platform::Settings::Get();
    // The row's suffix completes the setting's name, so for "STAGE" the lookup is the prefix
    // followed by "STG", with the table's host as the default.
    host = "https://" + settings.Value(std::string(kIdentityHostSettingPrefix) + row.row, row.host);
    clientSecret =
        settings.Value(std::string(kIdentityClientSecretSettingPrefix) + row.row, row.clientSecret);
    return;
  }
}

// Takes lock_ itself, so callers must not hold it. Locale and context id are joined on as passed,
// without encoding; an empty context id leaves its parameter out.
void UMAUserProfile::buildAuthorizeUrl(std::string& url, const std::string& locale,
                                       const std::string& ctxId, bool createAccount) const {
  // The state is JSON, whose quotes and braces must be encoded before it can stand in a query.
  std::string state = kUserAgentJson;
  EncodeValue(state);
  std::lock_guard<std::mutex> guard(lock_);
  url = host + kAuthorizePath;
  url += "?client_id=" + clientId;
  url += "&state=" + state;
  url += "&response_type=device";
  url += "&device_id=" + deviceId;
  url += "&device_name=" + deviceName;
  url += "&scope=" + scope;
  url += "&redirect_uri=" + getSignInRedirectBase();
  url += "&force_marketing_permission=true";
  url += "&locale=" + locale;
  if (!ctxId.empty()) url += "&ctx_id=" + ctxId;
  if (createAccount) url += "&idp_flow=create_account&el=true";
}

// Returns true on every path, so success has to be judged from the reply. The connector's result
// is only logged, and a provider id that cannot be encoded leaves the reply empty with nothing
// sent.
bool UMAUserProfile::getSocialProvidersAuth(const std::string& providerId, const std::string& locale,
                                            const std::string& ctxId, std::string& reply) {
  bootstrapperLog(tesk::kLogTrace, kModule, "", "getSocialProvidersAuth");
  reply.clear();
  std::string provider = providerId;
  if (!EncodeValue(provider)) return true;  // not sent; the caller finds no page in the reply
  HTTPRequest request;
  buildAuthorizeUrl(request.hostUrl, locale, ctxId, false);
  request.hostUrl += "&idp_flow=social.deep_link.desktop";
  request.hostUrl += "&provider_id=" + provider;
  request.method = "POST";
  request.timeoutSeconds = TimeoutSetting("identity.social_auth_timeout_s", kSocialAuthTimeout);
  std::string user, password;
  {
    // Taken only after buildAuthorizeUrl has returned, because that call locks too; the block ends
    // before the request is sent.
    std::lock_guard<std::mutex> guard(lock_);
    request.headers["X-UMA-ClientId"] = clientId;
    user = proxyUser;
    password = proxyPassword;
  }
  HTTPResultCode result = SendServiceRequest(request, user, password, &reply);
  bootstrapperLog(tesk::kLogTrace, kModule, "", "getSocialProvidersAuth response:%d", result);
  return true;
}

// Exchanges the stored device token for a profile, so setDeviceToken must have been called first.
// False means that no token could be sent, the request failed or the reply was not an acceptable
// profile; in these cases the stored profile is not touched.
bool UMAUserProfile::initWithDeviceToken() {
  bootstrapperLog(tesk::kLogTrace, kModule, "", "initWithDeviceToken");
  HTTPRequest request;
  std::string token, id, client, secret, scopes, user, password;
  {
    // One lock for the whole snapshot keeps host, client id and secret from the same environment
    // even if setEnvironment runs on another thread.
    std::lock_guard<std::mutex> guard(lock_);
    request.hostUrl = host + kTokenPath;
    token = deviceToken;
    id = deviceId;
    client = clientId;
    secret = clientSecret;
    scopes = scope;
    user = proxyUser;
    password = proxyPassword;
  }
  if (token.empty() || !EncodeValue(token)) return false;
  request.method = "POST";
  request.headers["Content-Type"] = kFormContentType;
  request.timeoutSeconds = TimeoutSetting("identity.token_timeout_s", kTokenTimeout);
  // The token was encoded in place above; the remaining values are joined on as they are.
  request.body = "grant_type=device&device_id=" + id + "&device_token=" + token +
                 "&client_id=" + client + "&client_secret=" + secret + "&scope=" + scopes +
                 "&locale=" + "en_US";
  std::string body;
  HTTPResultCode result = SendServiceRequest(request, user, password, &body);
  bootstrapperLog(tesk::kLogTrace, kModule, "", "sendHTTPRequest response:%d", result);
  // A failed exchange keeps the profile of an earlier sign-in.
  if (result != kHTTPSuccess || !IsProfileReply(body)) return false;
  // Passing true makes the organisations request part of this call, using the access token just
  // received.
  setUserProfile(body, true);
  return true;
}

// Stores the text first, then reads it. Text that is not a JSON object replaces profileJson but
// leaves user id, access token and organisation ids alone; empty text changes nothing.
void UMAUserProfile::setUserProfile(const std::string& json, bool fetchOrgs) {
  if (json.empty()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    profileJson = json;
  }
  Json::Value root;
  if (!JsonUtils::Parse(json, root) || !root.isObject()) return;
  std::string id, token;
  JsonUtils::GetString(root, "userId", id);
  JsonUtils::GetString(root, "access_token", token);
  // Written back as the service's look-ups leave it: missing members as null.
  (void)root["userId"];
  (void)root["access_token"];
  {
    // The token must be stored before fetchOrganizations runs, because that method reads
    // accessToken as its bearer token.
    std::lock_guard<std::mutex> guard(lock_);
    userId = id;
    shortUserId = ShortUserIdOf(id);
    accessToken = token;
  }
  // operator[] creates the member as null if it is missing, and the reference lets the steps below
  // edit root in place.
  Json::Value& appended = root["kivAppendedOrgIds"];
  // A profile that brings its own ids keeps its original text, and orgIds is not rebuilt.
  if (appended.isArray() && appended.size() > 0) return;
  // A value of another type, such as a string, is reset to null, because append accepts only null
  // or an array. The first append turns null into an array; with no ids it stays null.
  if (!appended.isArray()) appended = Json::Value();
  // Called between the locked blocks, since it takes lock_ itself.
  if (fetchOrgs) fetchOrganizations();
  std::lock_guard<std::mutex> guard(lock_);
  // Rebuilt from the full list rather than extended, so a repeated call does not double the text.
  // Ids "a" and "b" give "a,b" here and ["a","b"] in the JSON.
  orgIds.clear();
  for (size_t i = 0; i < orgIdList.size(); ++i) {
    appended.append(Json::Value(orgIdList[i]));
    if (i > 0) orgIds += ",";
    orgIds += orgIdList[i];
  }
  profileJson = Json::FastWriter().write(root);
}

// Fills orgIdList at most once per successful request. A failed request leaves orgsFetched false,
// so the next profile set with fetchOrgs tries again.
void UMAUserProfile::fetchOrganizations() {
  HTTPRequest request;
  std::string token, user, password;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Ids already in the list, for instance from a direct call to the parser, also make the
    // request unnecessary.
    if (orgsFetched || !orgIdList.empty()) return;
    request.hostUrl = host + kOrganizationsPath;
    token = accessToken;
    user = proxyUser;
    password = proxyPassword;
  }
  if (!EncodeValue(token)) return;
  request.hostUrl += std::string("?client_id=") + kClientId + "&bearer_token=" + token;
  request.method = "GET";
  request.headers["X-UMA-ClientId"] = kClientId;
  request.timeoutSeconds = TimeoutSetting("identity.organizations_timeout_s", kOrganizationsTimeout);
  std::string body;
  if (SendServiceRequest(request, user, password, &body) != kHTTPSuccess) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set as soon as the request succeeds, before the body is parsed, so an answer without ids is
    // not requested again.
    orgsFetched = true;
    orgIdList.clear();
    orgIds.clear();
  }
  // The guard's block has to be closed by now, as the parser takes lock_ to add its ids.
  parseUMAOrganizationsAPIResponse(body);
}

// Appends to orgIdList without clearing it, so two calls accumulate ids and duplicates are kept.
// orgIds and the profile JSON do not change until setUserProfile runs. True means only that the
// body was JSON.
bool UMAUserProfile::parseUMAOrganizationsAPIResponse(const std::string& body) {
  Json::Value root;
  if (!JsonUtils::Parse(body, root)) {
    bootstrapperLog(tesk::kLogInfo, kModule, "",
                    "parseUMAOrganizationsAPIResponse: Not able to parse json payload");
    return false;
  }
  std::string scratch;
  std::vector<std::string> ids;
  // Ids are gathered into a local list so that lock_ is needed only for the final insert.
  collectOrganizationIds(root, "", scratch, ids);
  std::lock_guard<std::mutex> guard(lock_);
  orgIdList.insert(orgIdList.end(), ids.begin(), ids.end());
  return true;
}

// Walks the JSON and keeps values whose path is exactly ".orgRef.ident". For
// [{"orgRef":{"ident":"A1"}}] the array element starts with an empty path, "orgRef" makes it
// ".orgRef", "ident" makes it ".orgRef.ident", and the string case yields "A1", which is pushed.
bool UMAUserProfile::collectOrganizationIds(const Json::Value& value, const std::string& path,
                                            std::string& out, std::vector<std::string>& ids) {
  switch (value.type()) {
    case Json::nullValue:
      out.clear();
      break;
    case Json::stringValue:
      out = value.asString();
      break;
    case Json::arrayValue:
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        std::string scratch;
        // The path starts afresh for each element, so an array can sit at the top level, but one
        // placed under "orgRef" needs elements with an "orgRef" of their own.
        collectOrganizationIds(value[i], "", scratch, ids);
      }
      break;
    case Json::objectValue:
      // Members off the path are not entered: ids wrapped in {"data":[...]} are not found.
      for (const std::string& name : value.getMemberNames()) {
        std::string full = path + "." + name;
        if (full == ".orgRef") {
          collectOrganizationIds(value[name], full, out, ids);
        } else if (full == ".orgRef.ident") {
          std::string ident;
          collectOrganizationIds(value[name], full, ident, ids);
          // Pushed even when empty: a null or numeric ident leaves the string blank and still adds
          // an entry.
          ids.push_back(ident);
        }
      }
      break;
    default:
      break;
  }
  return true;
}

// On failure out depends on how far the call got. If nothing was sent or the request failed, it
// becomes the plain url; if a reply came but held no usable link, it keeps the caller's text. Only
// true means that out is a jump link.
bool UMAUserProfile::getJumpUrl(const std::string& url, const std::string& type,
                                const std::string& locale, std::string& out) {
  const bool folio = type == "folio";
  HTTPRequest request;
  // Runs before the lock below because it takes lock_ itself. Types other than "folio" send the
  // three target fields empty.
  if (!buildJumpTokenRequestBody(request.body, folio ? kFolioClientId : "", url,
                                 folio ? kFolioScope : "", folio ? kFolioResponseType : "", locale)) {
    out = url;  // not sent: a value is not UTF-8
    return false;
  }
  std::string user, password;
  {
    std::lock_guard<std::mutex> guard(lock_);
    request.hostUrl = host + kJumpTokenPath;
    request.headers["X-UMA-ClientId"] = clientId;
    user = proxyUser;
    password = proxyPassword;
  }
  request.method = "POST";
  request.headers["Content-Type"] = kFormContentType;
  request.timeoutSeconds = TimeoutSetting("identity.jump_timeout_s", kJumpTimeout);
  std::string body;
  HTTPResultCode result = SendServiceRequest(request, user, password, &body);
  if (result != kHTTPSuccess) {
    bootstrapperLog(tesk::kLogError, kModule, "",
                    "Calling UMA for jump URL failed. HTTPConnectorResponse is : %d. Opening the base url",
                    result);
    out = url;
    return false;
  }
  bootstrapperLog(tesk::kLogDebug, kModule, "", "Got response from UMA Jump URL");
  Json::Value root;
  if (!JsonUtils::Parse(body, root)) {
    bootstrapperLog(tesk::kLogError, kModule, "", "Parsing json from UMA jump URL failed.");
    return false;
  }
  std::string jump;
  if (root.isObject()) {
    for (const std::string& name : root.getMemberNames()) {
      if (name != "jump") continue;
      JsonUtils::GetString(root, name, jump);
      // An empty link is left empty here, which is what lets the check after the loop recognise a
      // missing one.
      appendClientIdToUrl(jump);
    }
  }
  if (jump.empty()) {
    bootstrapperLog(tesk::kLogError, kModule, "", "No URL in json from UMA jump URL.");
    return false;
  }
  out = jump;
  return true;
}

// Body is assigned only when both encodings succeed; on false it keeps its earlier content.
bool UMAUserProfile::buildJumpTokenRequestBody(std::string& body, const std::string& targetClientId,
                                               const std::string& redirectUrl,
                                               const std::string& targetScope,
                                               const std::string& targetResponseType,
                                               const std::string& locale) const {
  std::string redirect = redirectUrl;
  AppendQueryJoiner(redirect);
  // The extra parameters belong to the redirect address, so they are joined on before it is
  // encoded. Encoded afterwards, its own '&' and '=' cannot be mistaken for separators of the form
  // body.
  redirect += "mv=product&mv2=zpxc";
  std::string token, id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    token = accessToken;
    id = clientId;
  }
  if (!EncodeValue(redirect) || !EncodeValue(token)) return false;
  body = "bearer_token=" + token + "&target_client_id=" + targetClientId +
         "&target_redirect_uri=" + redirect + "&target_scope=" + targetScope +
         "&target_response_type=" + targetResponseType + "&locale=" + locale + "&client_id=" + id;
  return true;
}

// Takes lock_ through getClientId, so it must not be called with the lock held.
void UMAUserProfile::appendClientIdToUrl(std::string& url) const {
  if (url.empty()) return;
  AppendQueryJoiner(url);
  url += "client_id=" + getClientId();
}

// With async true it only starts a thread that calls this same method with false, and true means
// the thread was started. The outcome is then read through getNetworkStatus and
// getSocialProvidersReply. The direct call returns true even if the request failed.
bool UMAUserProfile::getSocialProvidersList(bool async) {
  if (async) {
    // Set before the new thread exists, so it cannot overwrite that thread's result. If creation
    // fails, the status stays at not finished.
    networkStatus = kNetworkNotFinished;
    std::lock_guard<std::mutex> guard(threadLock_);
    // An earlier check is stopped before the same thread object is used again.
    socialProvidersThread.Stop();
    if (!socialProvidersThread.Create(&UMAUserProfile::socialProvidersThreadMain, this) ||
        socialProvidersThread.GetHandle() == 0) {
      bootstrapperLog(tesk::kLogWarn, kModule, "", "failed to create a new thread for social providers call.");
      return false;
    }
    return true;
  }
  bootstrapperLog(tesk::kLogTrace, kModule, "", "Getting UMA Url for Network Check and getSocialProvidersList");
  HTTPRequest request;
  {
    std::lock_guard<std::mutex> guard(lock_);
    request.hostUrl = host + kProvidersPath + "?device_id=" + deviceId + "&client_id=" + clientId;
    request.headers["X-UMA-ClientId"] = clientId;
  }
  bootstrapperLog(tesk::kLogTrace, kModule, "", "Checking Network Conditions and getSocialProvidersList");
  request.method = "GET";
  request.timeoutSeconds = TimeoutSetting("identity.providers_timeout_s", kProvidersTimeout);
  // The check uses the context's proxy pair, which the user may just have entered.
  std::string user, password;
  ApplicationContext::getInstance()->getProxyCredentials(user, password);
  std::string body;
  HTTPResultCode result = SendServiceRequest(request, user, password, &body);
  bootstrapperLog(tesk::kLogTrace, kModule, "", "getSocialProvidersList response:%d", result);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Stored whatever the result code, so a failed check also replaces the reply of an earlier
    // one.
    socialProvidersReply = body;
  }
  networkStatus = NetworkStatusOf(result);
  return true;
}

// Only the listed codes count against the network. The rest, including an HTTP status such as 500,
// fall to the default and read as reachable.
int32_t UMAUserProfile::NetworkStatusOf(int32_t connectorResult) {
  switch (connectorResult) {
    case kHTTPCancelled:
    case kHTTPStreamNetDB:
    case kHTTPStreamHTTP:
      return kNetworkUnavailable;
    case kHTTPProxyAuthRequired:
    case kHTTPProxyAuthFailed:
      return kNetworkProxyAuthRequired;
    default:
      return kNetworkReachable;
  }
}

// Stops a running check before reading the status. The check takes lock_ but not threadLock_, so
// holding threadLock_ here does not block it.
int32_t UMAUserProfile::getNetworkStatus() {
  std::lock_guard<std::mutex> guard(threadLock_);
  socialProvidersThread.Stop();
  return networkStatus;
}

// Thread entry point; the pointer is the one passed to Create, so the object must outlive the
// thread, which the destructor sees to by stopping it.
uint32_t UMAUserProfile::socialProvidersThreadMain(void* profile) {
  // The profile that started the check.
  static_cast<UMAUserProfile*>(profile)->getSocialProvidersList(false);
  return 0;
}

// Like the getters below, returns a copy made under lock_, so the caller's text does not change
// when another thread updates the field.
std::string UMAUserProfile::getSocialProvidersReply() const {
  std::lock_guard<std::mutex> guard(lock_);
  return socialProvidersReply;
}

std::string UMAUserProfile::getHost() const {
  std::lock_guard<std::mutex> guard(lock_);
  return host;
}

std::string UMAUserProfile::getClientId() const {
  std::lock_guard<std::mutex> guard(lock_);
  return clientId;
}

std::string UMAUserProfile::getScope() const {
  std::lock_guard<std::mutex> guard(lock_);
  return scope;
}

std::string UMAUserProfile::getDeviceId() const {
  std::lock_guard<std::mutex> guard(lock_);
  return deviceId;
}

std::string UMAUserProfile::getDeviceName() const {
  std::lock_guard<std::mutex> guard(lock_);
  return deviceName;
}

std::string UMAUserProfile::getDeviceToken() const {
  std::lock_guard<std::mutex> guard(lock_);
  return deviceToken;
}

void UMAUserProfile::setDeviceToken(const std::string& token) {
  std::lock_guard<std::mutex> guard(lock_);
  deviceToken = token;
}

// Both values change under one lock, so a request cannot pick up a new user with an old password.
// The providers check does not use this pair.
void UMAUserProfile::setProxyCredentials(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> guard(lock_);
  proxyUser = user;
  proxyPassword = password;
}

void UMAUserProfile::getProxyCredentials(std::string& user, std::string& password) const {
  std::lock_guard<std::mutex> guard(lock_);
  user = proxyUser;
  password = proxyPassword;
}

// Holds either the text as it was given or the version rewritten with the appended ids, depending
// on where setUserProfile ended.
std::string UMAUserProfile::getProfileJson() const {
  std::lock_guard<std::mutex> guard(lock_);
  return profileJson;
}

std::string UMAUserProfile::getAccessToken() const {
  std::lock_guard<std::mutex> guard(lock_);
  return accessToken;
}

std::string UMAUserProfile::getUserId() const {
  std::lock_guard<std::mutex> guard(lock_);
  return userId;
}

std::string UMAUserProfile::getShortUserId() const {
  std::lock_guard<std::mutex> guard(lock_);
  return shortUserId;
}

// Reflects the last join made by setUserProfile, so it can lag behind getOrgIdList after a direct
// call to the parser.
std::string UMAUserProfile::getOrgIds() const {
  std::lock_guard<std::mutex> guard(lock_);
  return orgIds;
}

std::vector<std::string> UMAUserProfile::getOrgIdList() const {
  std::lock_guard<std::mutex> guard(lock_);
  return orgIdList;
}
