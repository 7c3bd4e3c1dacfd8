/*
 * Asks the context service for stored survey answers, merges the page's answers into them and
 * submits the result. A fetch sets the product's key and fills the answer fields, from a JSON
 * object or from a plain text form; the page's answers then fill only the fields still empty and
 * go into the answer document. Submitting reads those fields and that document, so the order is
 * fetch, merge, submit. The audience and store requests block the caller, while a beacon is handed
 * to a thread that the destructor joins. Only the fetch looks at how its exchange ended.
 */
#include "services/survey_manager.h"

#include <system_error>
#include <utility>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "platform/settings.h"
#include "services/service_request.h"
#include "services/uma_user_profile.h"
#include "util/json.h"
#include "util/json_string_map.h"
#include "util/json_utils.h"
#include "util/logger.h"
#include "util/string_utils.h"
#include "util/xml_parser.h"

namespace {

using services_internal::EncodeValue;
using services_internal::SendServiceRequest;
using services_internal::TimeoutSetting;

constexpr const char* kModule = "SurveyManager";
constexpr const char* kAppId = "pxui_survey";

constexpr const char* kDefaultAudienceBase = "https://audience.services.kiv.example";
constexpr const char* kDefaultBeaconHost = "beacon.services.kiv.example";
constexpr const char* kDefaultProdSuites = "kivinstallerprod";
constexpr const char* kDefaultOtherSuites = "kivinstallerdev";

// What the requests read of the identity profile.
struct ProfileValues {
  std::string accessToken, userId, shortUserId;
};

// Without a profile all three values stay empty, and the requests are built with empty ids and an
// empty Authorization value.
ProfileValues ReadProfile(ApplicationContext* context) {
  ProfileValues values;
  if (context->userProfile != nullptr) {
    values.accessToken = context->userProfile->getAccessToken();
    values.userId = context->userProfile->getUserId();
    values.shortUserId = context->userProfile->getShortUserId();
  }
  return values;
}

std::string Authorization(const std::string& token) {
  return token.empty() ? "" : "Bearer " + token;
}

HTTPResultCode Send(const HTTPRequest& request, std::string* body) {
  std::string user, password;
  ApplicationContext::getInstance()->getProxyCredentials(user, password);
  return SendServiceRequest(request, user, password, body);
}

// The text form of context data: "name=value" pieces between ":".
void ReadTextForm(const std::string& data, std::string& job, std::string& purpose) {
  std::vector<std::string> pieces;
  StringUtils::Split(pieces, data, ":");
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    std::vector<std::string> parts;
    StringUtils::Split(parts, piece, "=");
    if (parts.size() < 2 || parts[1].empty()) continue;  // no "=": ignored
    // Of "job=b=x" only "b" is taken, and a later "job" piece replaces an earlier one.
    if (parts[0] == "job") job = parts[1];
    if (parts[0] == "purpose") purpose = parts[1];
  }
}

// A non-empty text member.
bool HasText(const Json::Value& document, const char* name) {
  std::string text;
  return JsonUtils::GetString(document, name, text) && !text.empty();
}

}  // namespace

SurveyManager::SurveyManager() = default;

SurveyManager::~SurveyManager() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(beaconLock_);
    // Swapped out so that the joins run without the lock; a join can last as long as the beacon's
    // exchange.
    threads.swap(beaconThreads_);
  }
  for (std::thread& t : threads) t.join();
}

int SurveyManager::fetchSurveyContext() {
  ApplicationContext* context = ApplicationContext::getInstance();
  // Set before the request, because the merge of the page's answers needs this key even when the
  // fetch fails.
  contextKey = StringUtils::ToLower(context->config.getSapCode());
  HTTPRequest request;
  request.hostUrl = context->config.getContextServiceUrl() + "?producerId=" + kAppId;
  request.method = "GET";
  request.headers["Authorization"] = Authorization(ReadProfile(context).accessToken);
  request.headers["x-zentu-app-id"] = kAppId;
  request.headers["Accept"] = "application/xml";
  request.timeoutSeconds = TimeoutSetting("survey.context_fetch_timeout_s", 30);
  std::string body;
  if (Send(request, &body) != kHTTPSuccess) return kNoContext;
  XMLParser reply;
  std::string data;
  if (!reply.initWithXMLString(body) ||
      !reply.stringValueForXQuery("/context-response/context/context-data", data) || data.empty()) {
    return kNoContext;
  }
  return applyContextData(data);
}

int SurveyManager::applyContextData(const std::string& data) {
  Json::Value root;
  // A JSON array parses but is no object, so it is read as the text form too; answerJson then
  // keeps its value.
  if (!JsonUtils::Parse(data, root) || !root.isObject()) {
    ReadTextForm(data, job, purpose);
    return kContextWithoutSkill;
  }
  // Kept as received, so that members unknown here survive the later merge.
  answerJson = data;
  // Cleared first, so that a document without these members does not leave earlier values behind.
  purpose.clear();
  job.clear();
  JsonUtils::GetString(root, "purpose", purpose);
  JsonUtils::GetString(root, "job", job);
  const Json::Value* product = JsonUtils::Member(root, contextKey);
  if (product != nullptr && product->isObject()) {
    skill.clear();
    JsonUtils::GetString(*product, "skill", skill);
  }
  return skill.empty() ? kContextWithoutSkill : kContextAnswered;
}

void SurveyManager::setSurveyAnswers(const std::string& data) {
  if (data.empty()) {
    bootstrapperLog(tesk::kLogWarn, kModule, "", "No survey data found.");
    return;
  }
  JsonStringMap answers;
  answers.parse(data);
  // What the context already knew wins over the page.
  const std::pair<const char*, std::string*> fields[] = {{"skill", &skill}, {"job", &job}, {"purpose", &purpose}};
  for (const auto& [name, field] : fields) {
    std::string value = answers.get(name);
    if (!value.empty() && field->empty()) *field = value;
  }
  Json::Value document;
  // The parse inside the condition is what fills document. With nothing stored it stays null, and
  // the first member assignment below turns it into an object.
  if (!answerJson.empty() && (!JsonUtils::Parse(answerJson, document) || !document.isObject())) return;
  if (!HasText(document, "purpose") && !purpose.empty()) document["purpose"] = purpose;
  if (!HasText(document, "job") && !job.empty()) document["job"] = job;
  if (!HasText(document, "version")) document["version"] = "1.0";
  // Indexing adds a missing member as null, so without a skill the document still gets, for
  // example, "phsp":null. A member that already holds something is left as it is.
  Json::Value& product = document[contextKey];
  if (product.isNull() && !skill.empty()) {
    Json::Value entry(Json::objectValue);
    entry["skill"] = skill;
    product = entry;
  }
  // The writer ends its text with a newline, which becomes part of the stored answer.
  answerJson = Json::FastWriter().write(document);
}

// The first two calls return when their exchange is over, whatever its outcome, so the beacon
// starts last. It may still be under way when this returns.
void SurveyManager::submitSurvey() {
  sendAudienceEvent();
  postSurveyContext();
  sendSurveyBeacon(false);
}

void SurveyManager::sendAudienceEvent() {
  ApplicationContext* context = ApplicationContext::getInstance();
  // The positions matter: the URL below picks the values by index.
  std::string values[] = {ReadProfile(context).shortUserId, skill, job, purpose,
                          context->config.getProductName()};
  for (std::string& value : values) {
    if (!EncodeValue(value)) return;  // not sent
  }
  HTTPRequest request;
  request.hostUrl = platform::Settings::Get().Value("survey.audience_base", kDefaultAudienceBase) +
                    "/event?&d_dpid=813&d_dpuuid=" + values[0] + "&skill=" + values[1] + "&job=" + values[2] +
                    "&purpose=" + values[3] + "&product=" + values[4];
  request.method = "GET";
  request.timeoutSeconds = TimeoutSetting("survey.audience_timeout_s", 60);
  std::string body;
  Send(request, &body);
}

void SurveyManager::postSurveyContext() {
  ApplicationContext* context = ApplicationContext::getInstance();
  ProfileValues profile = ReadProfile(context);
  Json::Value document(Json::objectValue);
  document["context-key"] = profile.userId;
  // Stored as a text member, so the answer's JSON is escaped inside the outer document.
  document["context-data"] = answerJson;
  document["delete-on-access"] = false;
  HTTPRequest request;
  request.hostUrl = context->config.getContextServiceUrl();
  request.method = "POST";
  request.headers["Authorization"] = Authorization(profile.accessToken);
  request.headers["x-zentu-app-id"] = kAppId;
  request.headers["Content-Type"] = "application/json";
  request.body = Json::FastWriter().write(document);
  request.timeoutSeconds = TimeoutSetting("survey.context_store_timeout_s", 60);
  std::string body;
  Send(request, &body);
}

std::string SurveyManager::buildSurveyBeaconUrl(bool onLoad) const {
  ApplicationContext* context = ApplicationContext::getInstance();
  const ConfigXml& config = context->config;
  const platform::Settings& settings = platform::Settings::Get();
  // Lowered before the encoding, so the hex digits of the escapes keep their case: "Photo Kit"
  // becomes "photo%20kit".
  std::string product = StringUtils::ToLower(config.getProductName());
  std::string shortUserId = ReadProfile(context).shortUserId;
  std::string answers[] = {job, skill, purpose};
  if (!EncodeValue(product) || !EncodeValue(shortUserId)) return "";
  for (std::string& answer : answers) {
    if (!EncodeValue(answer)) return "";
  }
  const std::string page =
      std::string("KIV:DownloadCenter:DownloadSurvey:") + (onLoad ? "OnLoad" : "OnSubmit") + ":" + product;
  const std::string locale = StringUtils::ToLower(context->locale);
  std::string version = config.getUsageMeterVersion();
  if (version.empty()) version = "1.6";
  std::string beaconId;
  // A new id per call, so two URLs for the same answers differ. Without braces and hyphens a UUID
  // leaves 32 hex digits.
  StringUtils::utilGenerateUUID(beaconId);
  StringUtils::ReplaceAll(beaconId, "{", "");
  StringUtils::ReplaceAll(beaconId, "}", "");
  StringUtils::ReplaceAll(beaconId, "-", "");
  // Any environment other than exactly "PROD", an empty one included, reports to the other suites.
  const std::string suites = config.getEnvironment() == "PROD"
                                 ? settings.Value("survey.report_suites.prod", kDefaultProdSuites)
                                 : settings.Value("survey.report_suites.other", kDefaultOtherSuites);

  std::string url = "https://" + settings.Value("survey.beacon_host", kDefaultBeaconHost) + "/b/ss/" + suites +
                    "/1/" + version + "/" + beaconId + "?AQB=1";
  if (!config.getMid().empty()) url += "&mid=" + config.getMid();
  if (!config.getAid().empty()) url += "&aid=" + config.getAid();
  url += "&pageName=" + page;
  url += "&ch=KIV&server=KIV&c3=KIV";
  url += "&c4=" + locale;
  url += "&c5=" + locale + ":" + page;
  url += "&v12=" + shortUserId;
  // Only the submit beacon reports answers; missing ones appear empty, as in
  // "job=:skill=:purpose=".
  if (!onLoad) url += "&v31=job=" + answers[0] + ":skill=" + answers[1] + ":purpose=" + answers[2];
  url += "&AQE=1";
  return url;
}

void SurveyManager::sendSurveyBeacon(bool onLoad) {
  HTTPRequest request;
  request.hostUrl = buildSurveyBeaconUrl(onLoad);
  // Empty means a value could not be encoded; no thread is started.
  if (request.hostUrl.empty()) return;
  request.method = "GET";
  // Nobody waits for the answer, but the exchange gets a real time-out.
  request.timeoutSeconds = TimeoutSetting("survey.beacon_timeout_s", 10);
  std::string user, password;
  ApplicationContext::getInstance()->getProxyCredentials(user, password);
  // Held only while the thread is added; the thread itself does not take this lock.
  std::lock_guard<std::mutex> guard(beaconLock_);
  try {
    // The thread owns its request and proxy strings and captures neither this nor a reference, so
    // later changes to the answers cannot reach it.
    beaconThreads_.emplace_back([request = std::move(request), user = std::move(user),
                                 password = std::move(password)] {
      std::string body;
      SendServiceRequest(request, user, password, &body);
    });
  } catch (const std::system_error&) {
    // No thread for it: the beacon is not sent, as a failed one would not be.
  }
}
