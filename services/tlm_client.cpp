/*
 * Takes events from the C calls at the bottom to an HTTP post. Registering stores a source string
 * under a new GUID, creating an event puts a record among the pending ones, and sending either
 * posts it on the calling thread or queues it for the sender thread, which also delivers through
 * postEvent. A sent or queued record moves to a second map and stays there until shutdown frees
 * it. Events are found by the address of their handle, registrations by the text of theirs. The
 * endpoint is empty until tlm_init has run, so that call belongs before the first post.
 */
#include "services/tlm_client.h"

#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/settings.h"
#include "services/async_event_sender.h"
#include "services/workflow_id_file.h"
#include "util/http_connector.h"
#include "util/logger.h"
#include "util/string_utils.h"
#include "util/xml_parser.h"

namespace TLMFramework {

namespace {

constexpr const char* kModule = "TLMClient";
constexpr const char* kServicePath = "/hsmessaging/rest";
constexpr int64_t kDefaultPostTimeoutSeconds = 30;
// Spent on the thread that posts, so a synchronous caller waits it out too.
constexpr auto kRetryWait = std::chrono::seconds(1);

// Made and destroyed under gClientLock; the first look-up takes no lock.
std::atomic<TLMClient*> gClient{nullptr};

// The static is set up on first use, which the language makes thread-safe, so the initialisation
// order of source files does not matter.
std::mutex& ClientLock() {
  // Never destroyed: a late call at exit still finds it.
  static auto* lock = new std::mutex;
  return *lock;
}

// Gives the text of both kinds of handle. The case matters: a reply's GUID is compared exactly
// with the event's, so an acknowledgement in upper case would count as a wrong one.
std::string LowerCaseGuid() {
  std::string guid;
  StringUtils::utilGenerateUUID(guid);
  return StringUtils::ToLower(guid);
}

// The do/while makes each of these macros one statement, so it can stand before an else. With a
// null logger the message is dropped and its arguments are not evaluated.
#define TLM_TRACE(logger, ...) \
  do {                         \
    if (logger) (logger)->Trace(__VA_ARGS__); \
  } while (0)
#define TLM_DEBUG(logger, ...) \
  do {                         \
    if (logger) (logger)->Debug(__VA_ARGS__); \
  } while (0)
#define TLM_INFO(logger, ...) \
  do {                        \
    if (logger) (logger)->Info(__VA_ARGS__); \
  } while (0)
#define TLM_ERROR(logger, ...) \
  do {                         \
    if (logger) (logger)->Error(kModule, __VA_ARGS__); \
  } while (0)

}  // namespace

// ---- the event and the descriptor ----

void HostedServicesEvent::setProperty(const std::string& name, const std::string& value) {
  // Erasing invalidates the iterator, so the loop has to end there. One removal is enough as long
  // as properties are added through this method, since a name then occurs at most once.
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    if (it->first == name) {
      properties.erase(it);
      break;
    }
  }
  properties.emplace_back(name, value);
}

// The pointer leads into the vector, so it is good only until the next setProperty.
const std::string* HostedServicesEvent::findProperty(const std::string& name) const {
  for (const auto& [n, v] : properties) {
    if (n == name) return &v;
  }
  return nullptr;
}

// Stops at the first step that fails; xml is written by the last step alone.
bool HostedServicesEvent::toXML(std::string& xml) {
  XMLParser doc;
  XMLNodeHandle root = nullptr;
  if (!doc.initWithXMLString("<HostedServicesEvent/>") || !doc.getRootNode(root)) return false;
  // The order of this table is the order of the elements in the output.
  const std::pair<const char*, const std::string*> fields[] = {
      {"eventGuid", &eventGuid},     {"eventDts", &eventDts},
      {"eventCode", &eventCode},     {"eventSubCode", &eventSubCode},
      {"eventSource", &eventSource}, {"userGuid", &userGuid},
      {"eventReqActionCode", &eventReqActionCode},
      {"userTID", &userTID},         {"blob", &blob},
  };
  for (const auto& [name, value] : fields) {
    // An empty field is left out here, while a property with an empty value still gets its element
    // below.
    if (!value->empty() && !doc.addChildToNode(name, *value, root)) return false;
  }
  XMLNodeHandle params = nullptr;
  if (!doc.addChildToNode("eventParamData", "", root, params)) return false;
  for (const auto& [name, value] : properties) {
    XMLNodeHandle param = nullptr;
    if (!doc.addChildToNode("eventParam", value, params, param) ||
        !doc.addAttributeToNode(param, "name", name)) {
      return false;
    }
  }
  return doc.getXMLString(xml);
}

// The chain stops at the first failure, and its order is the order of the child elements.
bool ClientAppDescriptor::toXML(std::string& xml) const {
  XMLParser doc;
  XMLNodeHandle root = nullptr;
  return doc.initWithXMLString("<ClientAppDescriptor/>") && doc.getRootNode(root) &&
         doc.addChildToNode("clientAppName", clientAppName, root) &&
         doc.addChildToNode("clientAppVersion", clientAppVersion, root) &&
         doc.addChildToNode("tlmPrefix", tlmPrefix, root) && doc.getXMLString(xml);
}

// ---- free helpers ----

std::string eventTimestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  // n is 19, the length without the terminator, so the next print continues right there: 19
  // characters plus ten such as ".123+02:00" give 29.
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken first so that the divisions work on a positive number. An offset of -12600
  // seconds gives '-', then 12600 / 3600 = 3 and 210 % 60 = 30, printed as "-03:30".
  if (offset < 0) offset = -offset;
  snprintf(stamp + n, sizeof stamp - n, ".%03ld%c%02ld:%02ld", now.tv_nsec / 1000000, sign,
           (offset / 3600) % 100, (offset / 60) % 60);
  return stamp;
}

std::string acknowledgedGuid(const std::string& body) {
  XMLParser doc;
  std::string guid;
  // The path starts at the root element, so an EventAck under another root is not found. The empty
  // result then matches no generated GUID, and the post counts as unacknowledged.
  if (doc.initWithXMLString(body)) doc.stringValueForXQuery("/EventListAck/EventAck/@eventGuid", guid);
  return guid;
}

// HTTP statuses such as 404 or 500 arrive in the same argument and end in the default branch.
int resultOfFailedExchange(int connectorResult) {
  switch (connectorResult) {
    case kHTTPTimeout:
      return TLM_POST_TIMEOUT;
    case kHTTPProxyAuthRequired:
      return TLM_PROXY_AUTH_REQUIRED;
    default:
      return TLM_ERROR;
  }
}

// A value without a case of its own, such as 0, 7 or -1, keeps the default host and the plain
// path.
std::pair<std::string, std::string> endpointOfEnvironment(int environment) {
  const char* host = "tlm.host.default";
  const char* hostDefault = "events.services.kiv.example";
  std::string path = kServicePath;
  switch (environment) {
    case TLM_ENV_DEV:
      host = "tlm.host.dev";
      hostDefault = "events-dev.services.kiv.example";
      break;
    case TLM_ENV_QA:
    case TLM_ENV_QA2:
      host = "tlm.host.qa";
      hostDefault = "events-qa.services.kiv.example";
      // Both QA values share one host; only the query tells the server which is meant.
      if (environment == TLM_ENV_QA2) path += "?env=qa2";
      break;
    case TLM_ENV_STAGE:
    case TLM_ENV_STAGE_PR_PROD:
    case 6:
      host = "tlm.host.stage";
      hostDefault = "events-stage.services.kiv.example";
      if (environment == TLM_ENV_STAGE_PR_PROD) path += "?env=PR-Prod";
      break;
    default:
      break;
  }
  return {"https://" + platform::Settings::Get().Value(host, hostDefault), path};
}

// ---- the client ----

TLMClient* TLMClient::getInstance() {
  // The common case costs one atomic load. The pointer is stored after construction is complete,
  // so a thread that sees it sees a finished client.
  TLMClient* client = gClient.load();
  if (client != nullptr) return client;
  std::lock_guard<std::mutex> hold(ClientLock());
  // Another thread may have made the client between the first look and taking the lock; without
  // this second look there could be two.
  client = gClient.load();
  if (client == nullptr) {
    client = new TLMClient();
    gClient.store(client);
  }
  return client;
}

TLMClient* TLMClient::existingInstance() { return gClient.load(); }

void TLMClient::releaseInstance() {
  std::lock_guard<std::mutex> hold(ClientLock());
  TLMClient* client = gClient.load();
  if (client == nullptr) return;
  // The sender still reaches the client while it posts its queue.
  AsyncEventSender::releaseInstance();
  // Cleared only once the sender has stopped. Cleared earlier, existingInstance would give a
  // thread still posting null, and getInstance would wait for the lock held here.
  gClient.store(nullptr);
  delete client;
}

// Frees the handle buffers from createEvent and the records, which delete their events. Handles
// held by callers, client handles included, dangle afterwards.
TLMClient::~TLMClient() {
  for (auto* events : {&pendingEvents_, &handedOverEvents_}) {
    for (auto& [handle, record] : events->takeAll()) {
      delete[] handle;
      delete record;
    }
  }
}

// May be called again: endpoint and logger are replaced, while registrations and events stay.
int TLMClient::init(tesk::Logger* logger, int environment, const char* proxyUser,
                    const char* proxyPassword) {
  logger_.store(logger);
  auto [server, path] = endpointOfEnvironment(environment);
  {
    // The inner block releases the lock before setProxyCredentials takes it again. Both strings
    // change in one hold, so a reader never pairs a new server with an old path.
    ScopedObjectLock hold(&settingsLock_);
    server_ = server;
    servicePath_ = path;
  }
  setProxyCredentials(proxyUser, proxyPassword);
  AsyncEventSender::getInstance()->setLogger(logger);
  return TLM_SUCCESS;
}

// Null keeps the stored value, which is how tlm_init without credentials leaves earlier ones in
// force. An empty user is stored and makes later posts go without credentials.
void TLMClient::setProxyCredentials(const char* user, const char* password) {
  ScopedObjectLock hold(&settingsLock_);
  if (user) proxyUser_ = user;
  if (password) proxyPassword_ = password;
}

// Copies all four in one hold, so a post has a matching set and needs no lock during the exchange.
TLMClient::Endpoint TLMClient::endpoint() {
  ScopedObjectLock hold(&settingsLock_);
  return {server_, servicePath_, proxyUser_, proxyPassword_};
}

int TLMClient::registerClientApp(const char** handle, const char* name, const char* version,
                                 const char* prefix) {
  tesk::Logger* log = logger();
  ClientAppDescriptor descriptor{name, version, prefix};
  std::string xml;
  if (!descriptor.toXML(xml)) {
    TLM_ERROR(log, "Error contructing CAD xml");
    return TLM_XML_ERROR;
  }
  // For prefix "pre", name "app" and version "1.0" this is "pre.app.1.0", later sent as the
  // eventSource.
  std::string source = std::string(prefix) + "." + name + "." + version;
  std::string guid = LowerCaseGuid();
  const std::string* key = nullptr;
  clientApps_.insert(guid, {xml, source});
  // Looks the entry up again for the address of the map's own key, since the local guid ends with
  // this call. Map nodes do not move and no registration is erased, so the handle lasts until
  // shutdown.
  if (!clientApps_.find(guid, nullptr, &key)) return TLM_ERROR;
  *handle = key->c_str();
  return TLM_SUCCESS;
}

// Optional arguments that are null leave their field empty, and toXML then omits it.
int TLMClient::createEvent(const char** handle, const char* code, const char* subCode,
                           const char* userGuid, const char* reqActionCode, const char* userTID,
                           const char* blob) {
  std::string guid = LowerCaseGuid();
  auto* event = new HostedServicesEvent(guid, code, subCode);
  if (userGuid) event->userGuid = userGuid;
  if (reqActionCode) event->eventReqActionCode = reqActionCode;
  if (userTID) event->userTID = userTID;
  if (blob) event->blob = blob;
  auto* record = new TLMData(event);
  // The address of this buffer identifies the event, so each event needs its own. The size
  // includes the terminator that the copy brings along.
  char* buffer = new char[guid.size() + 1];
  std::memcpy(buffer, guid.c_str(), guid.size() + 1);
  *handle = buffer;
  TLM_INFO(logger(), "Event Guid generated is: '%s'", guid.c_str());
  pendingEvents_.insert(buffer, record);
  return TLM_SUCCESS;
}

int TLMClient::addEventProperty(const char* handle, const char* name, const char* value) {
  TLMData* record = nullptr;
  // Compares addresses: a copy of the handle's text is not found, nor is an event already sent or
  // queued.
  if (!pendingEvents_.find(handle, &record)) {
    TLM_INFO(logger(), "There is no event with eventguid '%s'", handle);
    return TLM_UNKNOWN_EVENT;
  }
  record->event->setProperty(name, value);
  return TLM_SUCCESS;
}

int TLMClient::sendEvent(const char* clientHandle, const char* eventHandle, int mode) {
  TLMData* record = nullptr;
  if (!pendingEvents_.find(eventHandle, &record)) {
    TLM_ERROR(logger(), "Invalid Event to be send. There is no event with GUID: '%s'", eventHandle);
    return TLM_UNKNOWN_EVENT;
  }
  // Kept as text, so the caller's buffer need not outlive the call. It is not checked here: an
  // asynchronous send under an unknown client still returns success, and postEvent finds out
  // later.
  record->clientHandle = clientHandle;
  int result = TLM_SUCCESS;
  // Every other mode value is treated as a synchronous send.
  if (mode == TLM_SEND_ASYNC) {
    // A refused event stays pending, so the caller may try again with the same handle.
    if (!AsyncEventSender::getInstance()->addEvent(record)) return TLM_ERROR;
  } else {
    result = postEvent(record);
    // Left pending, so the same handle may be sent again.
    if (result < 0) return result;
  }
  // Inserted before it is erased, so the record is at no moment missing from both maps and
  // shutdown can still find it. It is not freed here because the sender thread may be using it.
  handedOverEvents_.insert(eventHandle, record);
  pendingEvents_.erase(eventHandle);
  return result;
}

int TLMClient::postEvent(TLMData* record) {
  std::pair<std::string, std::string> app;
  // Comes before any change to the event, so a failed look-up leaves it as it was.
  if (!clientApps_.find(record->clientHandle, &app)) return TLM_UNKNOWN_CLIENT;
  HostedServicesEvent* event = record->event;
  // One stamp serves both eventDts and the TimeStamp property, so they agree. On a repeated send
  // both are replaced.
  std::string stamp = eventTimestamp();
  event->eventDts = stamp;
  event->eventSource = app.second;
  event->setProperty("TimeStamp", stamp);
  // A non-empty id from the caller wins; an empty one counts as none.
  const std::string* given = event->findProperty("nevWorkflowID");
  if (given == nullptr || given->empty()) {
    std::string id = LoadOrCreateWorkflowId(kNevWorkflowId, nullptr);
    if (!id.empty()) event->setProperty("nevWorkflowID", id);
  }

  std::string eventXml, body;
  XMLParser eventDoc, listDoc;
  XMLNodeHandle eventRoot = nullptr, listRoot = nullptr;
  // The event is serialised and parsed again so that its root node can be added under eventList in
  // the second document.
  bool built = event->toXML(eventXml) && eventDoc.initWithXMLString(eventXml) &&
               eventDoc.getRootNode(eventRoot) && listDoc.initWithXMLString("<eventList/>") &&
               listDoc.getRootNode(listRoot) && listDoc.addChildToNode(eventRoot, listRoot) &&
               listDoc.getXMLString(body);
  if (!built) {
    TLM_ERROR(logger(), "Error contructing raw xml to post to tlm");
    return TLM_XML_ERROR;
  }
  return postEventsWithAck(body, event->eventGuid);
}

int TLMClient::postEventsWithAck(const std::string& body, const std::string& eventGuid) {
  tesk::Logger* log = logger();
  // Read once, so both attempts go to the same server even if the settings change meanwhile.
  Endpoint where = endpoint();
  HTTPRequest request;
  request.hostUrl = where.server;
  request.path = where.servicePath;
  request.method = "POST";
  request.body = body;
  request.timeoutSeconds = static_cast<int32_t>(
      platform::Settings::Get().Int("tlm.post_timeout_s", kDefaultPostTimeoutSeconds));

  for (int attempt = 1; attempt <= 2; ++attempt) {
    // A new connector per attempt carries no state over from the first.
    HTTPConnector connector;
    // The connector refuses (and logs) an empty user; without one there is
    // nothing to give.
    if (!where.proxyUser.empty()) connector.setProxyCredentials(where.proxyUser, where.proxyPassword);
    connector.setLogger(log);
    TLM_TRACE(log, "http Request message is : %s", body.c_str());
    std::map<std::string, std::string> headers;
    std::string reply;
    int result = connector.SendHTTPRequest(request, &headers, &reply);
    TLM_TRACE(log, "http response is : %d", result);
    // A failed exchange ends the call without a second attempt; the negative code makes sendEvent
    // keep the event pending.
    if (result != kHTTPSuccess) {
      TLM_ERROR(log, "SendEvent failed. HTTPConnectorResponse is : %d", result);
      return resultOfFailedExchange(result);
    }
    if (acknowledgedGuid(reply) == eventGuid) {
      TLM_DEBUG(log, "Events sent successfully. Response Guid Matched");
      return TLM_SUCCESS;
    }
    if (attempt == 1) {
      TLM_INFO(log, "Events sent successfully but response didn't come; trying once again...");
      std::this_thread::sleep_for(kRetryWait);
    } else {
      TLM_INFO(log, "Retrial also failed; Ignoring this event...");
    }
  }
  // Reached after two replies without the right GUID. Success takes the event out of the pending
  // ones, so its handle cannot send it again.
  return TLM_SUCCESS;
}

}  // namespace TLMFramework

// ---- the C interface ----

using TLMFramework::TLMClient;

extern "C" {

// Takes null for the logger and for both credentials, unlike the calls below, which refuse missing
// arguments.
int tlm_init(TLMLogger* logger, int environment, const char* proxyUser, const char* proxyPassword) {
  return TLMClient::getInstance()->init(logger, environment, proxyUser, proxyPassword);
}

int tlm_setProxyCredentials(const char* user, const char* password) {
  if (user == nullptr || password == nullptr) return TLM_INVALID_ARGUMENT;
  TLMClient::getInstance()->setProxyCredentials(user, password);
  return TLM_SUCCESS;
}

int tlm_registerClientApp(const char** clientHandle, const char* name, const char* version,
                          const char* prefix) {
  if (!clientHandle || !name || !version || !prefix) return TLM_INVALID_ARGUMENT;
  return TLMClient::getInstance()->registerClientApp(clientHandle, name, version, prefix);
}

int tlm_createEvent(const char** eventHandle, const char* code, const char* subCode,
                    const char* userGuid, const char* reqActionCode, const char* userTID,
                    const char* blob) {
  // The null checks come first because the last two tests read the first character.
  if (!eventHandle || !code || !subCode || !*code || !*subCode) return TLM_INVALID_ARGUMENT;
  return TLMClient::getInstance()->createEvent(eventHandle, code, subCode, userGuid, reqActionCode,
                                               userTID, blob);
}

int tlm_addEventProperty(const char* eventHandle, const char* name, const char* value) {
  if (!eventHandle || !name || !value) return TLM_INVALID_ARGUMENT;
  return TLMClient::getInstance()->addEventProperty(eventHandle, name, value);
}

int tlm_sendEvent(const char* clientHandle, const char* eventHandle, int mode) {
  if (!clientHandle || !eventHandle) return TLM_INVALID_ARGUMENT;
  return TLMClient::getInstance()->sendEvent(clientHandle, eventHandle, mode);
}

// Without a client this does nothing and still succeeds. A later call makes a new client, which
// has no endpoint until tlm_init runs again.
int tlm_shutdown(void) {
  TLMClient::releaseInstance();
  return TLM_SUCCESS;
}

}  // extern "C"
