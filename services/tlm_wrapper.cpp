/*
 * Turns each analytics call into one event for the client behind the tlm_ functions. A sender
 * first tests the phase and once-only flags that concern it, then sendEventWithParams settles the
 * user, adds the common parameters, the caller's map and, for two codes, the download record, and
 * hands the event over. The instance handle, session id, proxy flag and helper function are
 * process-wide; settings and phase flags belong to one wrapper. A start event must come before the
 * other events of its phase, or those are dropped. Releasing closes the wrapper at once, while
 * tlm_shutdown waits for the last handle.
 */
#include "services/tlm_wrapper.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/base/context_logger.h"
#include "services/tlm_interface.h"
#include "services/uma_user_profile.h"
#include "services/workflow_id_file.h"
#include "util/logger.h"
#include "util/os_info.h"
#include "util/xml_parser.h"

namespace {

constexpr const char* kModule = "TLMWrapper";
constexpr const char* kServiceCode = "ZPXC_SERVICE";
constexpr const char* kDownloadStart = "ZPXC_BOOTSTRAP_DL_START";
constexpr const char* kDownloadEnd = "ZPXC_BOOTSTRAP_DL_END";
constexpr const char* kDownloadFatalError = "ZPXC_BOOTSTRAP_DL_FATAL_ERROR";
constexpr const char* kDownloadRetry = "ZPXC_BOOTSTRAP_DL_RETRY";
constexpr const char* kInstallStart = "ZPXC_BOOTSTRAP_INSTALL_START";
constexpr const char* kInstallEnd = "ZPXC_BOOTSTRAP_INSTALL_END";
constexpr const char* kInstallFatalError = "ZPXC_BOOTSTRAP_INSTALL_FATAL_ERROR";
constexpr const char* kSubCode = "NULL_SUB_CODE";
constexpr const char* kVersion = "4.3.0.255";

// Guards the handle and the released flag as a pair. releaseInstance changes both in one critical
// section, so getInstance cannot find an empty handle with the flag still false and build a second
// live wrapper.
std::mutex gInstanceLock;
TLMWrapper::Handle gInstance;  // under gInstanceLock
bool gReleased = false;        // under gInstanceLock

// Separate from gInstanceLock because the constructor calls getSessionId while getInstance still
// holds that lock. Sharing one non-recursive mutex would deadlock there.
std::mutex gSessionLock;
std::string gSessionId;  // under gSessionLock

// Process-wide, unlike the carousel flags in the wrapper, so a new wrapper does not send the event
// again; resetForTesting clears it.
std::atomic<bool> gProxyModeSent{false};
// Kept outside the wrapper, so it can be set before one exists. Neither releaseInstance nor
// resetForTesting clears it.
std::atomic<TLMWrapper::HelperConnectedFunction> gHelperConnected{nullptr};

// One argument gives both the key and its text, so the two cannot drift apart:
// VEK_NAME(VEK_STATUS_SUCCESS) becomes {VEK_STATUS_SUCCESS, "VEK_STATUS_SUCCESS"}.
#define VEK_NAME(status) {status, #status}
// Built on first use, which the language makes thread-safe, and only read afterwards, so lookups
// need no lock. The map is never deleted and stays valid for calls made during static destruction.
// Two names with the same code would leave a single entry.
const std::map<int, const char*>& StatusNames() {
  static const auto* names = new std::map<int, const char*>{
      VEK_NAME(VEK_STATUS_SUCCESS),
      VEK_NAME(VEK_STATUS_ERROR),
      VEK_NAME(VEK_STATUS_INVALID_LIBRARY_REF),
      VEK_NAME(VEK_STATUS_INVALID_ARGUMENTS),
      VEK_NAME(VEK_STATUS_PACKAGE_NOT_GENUINE),
      VEK_NAME(VEK_STATUS_PACKAGE_NOT_INSTALLED),
      VEK_NAME(VEK_STATUS_INCOMPATIBLE_OS),
      VEK_NAME(VEK_STATUS_CASE_SENSITIVE_VOLUME),
      VEK_NAME(VEK_STATUS_INSUFFICIENT_FREE_DISK_SPACE),
      VEK_NAME(VEK_STATUS_NO_ADMIN_PRIVILEGE),
      VEK_NAME(VEK_STATUS_FILE_NOT_FOUND),
      VEK_NAME(VEK_STATUS_FILE_CORRUPTED),
      VEK_NAME(VEK_STATUS_FILE_COPY_ERROR),
      VEK_NAME(VEK_STATUS_FILE_CREATE_ERROR),
      VEK_NAME(VEK_STATUS_FILE_DELETE_ERROR),
      VEK_NAME(VEK_STATUS_FILE_EXTRACTION_ERROR),
      VEK_NAME(VEK_STATUS_FILE_SET_PERMISSIONS_ERROR),
      VEK_NAME(VEK_STATUS_FILE_CORRUPTED_APPLICATION_XML),
      VEK_NAME(VEK_STATUS_FILE_CORRUPTED_VEKX),
      VEK_NAME(VEK_STATUS_FAILED_TO_BACKUP),
      VEK_NAME(VEK_STATUS_DATABASE_INIT_ERROR),
      VEK_NAME(VEK_STATUS_DATABASE_CLOSE_ERROR),
      VEK_NAME(VEK_STATUS_DATABASE_DELETE_ERROR),
      VEK_NAME(VEK_STATUS_INVALID_RELATIONSHIP_TYPE),
      VEK_NAME(VEK_STATUS_INVALID_APPLET_TYPE),
      VEK_NAME(VEK_STATUS_NEV_RUNNING_FROM_NETWORK_PATH),
      VEK_NAME(VEK_STATUS_VEK_VALIDATION_FAILURE),
      VEK_NAME(VEK_STATUS_PX_HELPER_VALIDATION_FAILURE),
      VEK_NAME(VEK_STATUS_ZENTU_INSTALLER_RUNNING),
      VEK_NAME(VEK_STATUS_KOR_RUNNING),
      VEK_NAME(VEK_STATUS_KOR_CLOSE_ERROR),
      VEK_NAME(VEK_STATUS_NOTIFIER_RUNNING),
      VEK_NAME(VEK_STATUS_NOTIFIER_CLOSE_ERROR),
      VEK_NAME(VEK_STATUS_ZPX_RUNNING),
      VEK_NAME(VEK_STATUS_MSI_INSTALLER_RUNNING),
      VEK_NAME(VEK_STATUS_KORDETECTPLUGIN_LOADED),
      VEK_NAME(VEK_STATUS_ZPX_FAILED_TO_QUIT),
      VEK_NAME(VEK_STATUS_UNINSTALL_FAILED),
      VEK_NAME(VEK_STATUS_UNINSTALL_PARTIAL_SUCCESS),
      VEK_NAME(VEK_STATUS_DOWNLOAD_ERROR),
      VEK_NAME(VEK_STATUS_DOWNLOAD_EXTRACTION_ERROR),
      VEK_NAME(VEK_STATUS_DOWNLOAD_SIGN_CHECK_ERROR),
      VEK_NAME(VEK_STATUS_DOWNLOAD_FILE_HANDLING_ERROR),
      VEK_NAME(VEK_STATUS_DOWNLOAD_DOWNLOAD_INVALID_FILE_ERROR),
      VEK_NAME(VEK_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE),
      VEK_NAME(VEK_STATUS_DOWNLOAD_SERVER_UNRESPONSIVE),
      VEK_NAME(VEK_STATUS_DOWNLOAD_OUTPUT_DISK_FULL),
      VEK_NAME(VEK_STATUS_DOWNLOAD_WRITE_PERMISSION),
      VEK_NAME(VEK_STATUS_DOWNLOAD_HTTP_BYTE_RANGE_NOT_SUPPORTED),
      VEK_NAME(VEK_STATUS_DOWNLOAD_INVALID_CONFIGURATION),
      VEK_NAME(VEK_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED),
      VEK_NAME(VEK_STATUS_DOWNLOAD_HTTP_INVALID_URL),
      VEK_NAME(VEK_STATUS_DOWNLOAD_DATA_VALIDATION_ERROR),
      VEK_NAME(VEK_STATUS_DOWNLOAD_CANCELED),
  };
  return *names;
}
#undef VEK_NAME

// A float from the install-manager library, truncated toward zero; a value
// that is not finite or beyond the 64-bit range would make the conversion
// undefined.
std::string TruncatedText(double value) {
  // NaN and both infinities end here, so an infinite value gives "0" while a huge finite one is
  // clamped below.
  if (!std::isfinite(value)) return "0";
  constexpr double kLimit = 9223372036854775807.0;  // rounds to 2^63
  // The limit as a double is one past the largest int64_t, so the test must be >= and not >: a
  // value of exactly 2^63 would otherwise reach the cast.
  if (value >= kLimit) return std::to_string(std::numeric_limits<int64_t>::max());
  if (value <= -kLimit) return std::to_string(std::numeric_limits<int64_t>::min());
  return std::to_string(static_cast<int64_t>(value));
}

}  // namespace

// ---- lifetime ----

TLMWrapper::Handle TLMWrapper::getInstance() {
  // Held through construction as well, so two first callers cannot both initialise the client.
  std::lock_guard<std::mutex> hold(gInstanceLock);
  if (gInstance) return gInstance;
  if (gReleased) {
    // Never destroyed; shared by every late caller.
    static auto* inert = new Handle(new TLMWrapper(true));
    return *inert;
  }
  // The constructor is private, so std::make_shared could not call it.
  gInstance.reset(new TLMWrapper(false));
  return gInstance;
}

void TLMWrapper::releaseInstance() {
  Handle last;
  {
    std::lock_guard<std::mutex> hold(gInstanceLock);
    // Set even when no wrapper was ever made: a first getInstance after the release is then inert
    // too.
    gReleased = true;
    last.swap(gInstance);
    // Stops senders that still hold a handle. One already past its active() check carries on, and
    // its handle keeps the client open until it lets go.
    if (last) last->closed_.store(true);
  }
  // Outside the lock: when this is the last reference, the destructor posts
  // the queue, and a late getInstance must not wait for that.
}

void TLMWrapper::resetForTesting() {
  // Called before taking gInstanceLock, which releaseInstance locks itself.
  releaseInstance();
  {
    std::lock_guard<std::mutex> hold(gInstanceLock);
    gReleased = false;
  }
  {
    std::lock_guard<std::mutex> hold(gSessionLock);
    gSessionId.clear();
  }
  gProxyModeSent.store(false);
}

TLMWrapper::TLMWrapper(bool inert) : inert_(inert) {
  // An inert wrapper leaves the client untouched: clientHandle stays null, and the destructor
  // skips tlm_shutdown to match.
  if (inert_) return;
  tlm_init(ContextLogger::getInstance(), TLM_ENV_DEFAULT, nullptr, nullptr);
  tlm_registerClientApp(&clientHandle, kClientAppName, kClientAppVersion, kClientAppPrefix);
  // Makes the session id early when the workflow file has a path; otherwise the first event makes
  // it. An id already given through setSessionId is kept, since getSessionId creates one only when
  // the stored text is empty.
  if (!WorkflowIdFilePath(kNevWorkflowId).empty()) {
    std::string ignored;
    getSessionId(ignored);
  }
  int32_t bits = 0;
  // A bitness that cannot be read is sent as the empty text.
  if (GetCurrentOSBitness(bits)) osBitness = std::to_string(bits);
}

TLMWrapper::~TLMWrapper() {
  // Runs on whichever thread drops the last handle, so that thread bears the wait for the queue.
  if (!inert_) tlm_shutdown();
}

// ---- identity ----

void TLMWrapper::getSessionId(std::string& out) {
  std::lock_guard<std::mutex> hold(gSessionLock);
  // Test and creation share one lock, so threads racing for the first id all get the same one.
  // Storing an empty id through setSessionId makes the next call create a new one.
  if (gSessionId.empty()) gSessionId = NewBracedGuid();
  out = gSessionId;
}

void TLMWrapper::setSessionId(const std::string& id) {
  std::lock_guard<std::mutex> hold(gSessionLock);
  gSessionId = id;
}

void TLMWrapper::setUserGuid(const std::string& guid) {
  if (!active()) return;
  std::lock_guard<std::mutex> hold(settingsLock_);
  userGuid = guid;
}

std::string TLMWrapper::loadWorkflowIdByKind(tesk::Logger* logger, int kind) {
  std::string failedPath;
  // An id comes back even when the file could not be written, so the event still carries one. As
  // nothing was stored, the next call gives a different id.
  std::string id = LoadOrCreateWorkflowId(kind, &failedPath);
  if (!failedPath.empty() && logger != nullptr) {
    // The mutex is recursive, so a thread that already holds the log lock can call this without
    // blocking itself.
    std::lock_guard<std::recursive_mutex> hold(ApplicationContext::logLock());
    logger->Warn(kModule, "Failed to create workflowID file at: %s", failedPath.c_str());
  }
  return id;
}

void TLMWrapper::getWorkflowIdByKind(std::string& out, tesk::Logger* logger, int kind) {
  out = loadWorkflowIdByKind(logger, kind);
}

// ---- settings ----

void TLMWrapper::setDownloadingVersion(const std::string& version) {
  if (!active()) return;
  std::lock_guard<std::mutex> hold(settingsLock_);
  downloadingVersion = version;
}

void TLMWrapper::setInstallResult(const std::string& xml) {
  if (!active()) return;
  std::lock_guard<std::mutex> hold(settingsLock_);
  // Stored as raw text and parsed anew for each install-ending event; malformed XML is not noticed
  // here and simply adds no parameters later.
  installResult = xml;
}

void TLMWrapper::setCountryCode(const std::string& code) {
  if (!active()) return;
  std::lock_guard<std::mutex> hold(settingsLock_);
  countryCode = code;
}

void TLMWrapper::setProxyCredentials(const std::string& user, const std::string& password) {
  // An inert wrapper has not called tlm_init, and a closed one may be shutting down, so neither
  // passes credentials on.
  if (!active()) return;
  tlm_setProxyCredentials(user.c_str(), password.c_str());
}

bool TLMWrapper::findInstallStatusName(int code, std::string& out) {
  const auto& names = StatusNames();
  auto it = names.find(code);
  if (it == names.end()) return false;
  out = it->second;
  return true;
}

void TLMWrapper::setHelperConnectedFunction(HelperConnectedFunction function) {
  gHelperConnected.store(function);
}

// ---- parameters ----

TLMWrapper::ParameterList TLMWrapper::installResultParams(const std::string& xml) {
  ParameterList out;
  XMLParser doc;
  if (xml.empty() || !doc.initWithXMLString(xml)) return out;
  const std::string query = "//install_result/tlm_params/param";
  int count = 0;
  // Names come from the nodes and values from a second query of the same path, joined by index.
  // The count check below keeps values[i] in range and both halves of a pair from the same
  // element.
  KXNodeList nodes = doc.getNodeListForXQuery(query, &count);
  std::vector<std::string> values;
  int valueCount = 0;
  // Both lists are of the same element nodes, whose string value never fails.
  if (!doc.stringValueListForXQuery(query, values, &valueCount) || valueCount != count) return out;
  for (int i = 0; i < count; ++i) {
    auto attributes = doc.getAttributeMapFromNode(doc.getNodeAtIndexFromNodeList(nodes, i));
    auto name = attributes.find("name");
    // An element without a name attribute is kept under an empty name: <param>nameless</param>
    // gives {"", "nameless"}.
    out.emplace_back(name == attributes.end() ? "" : name->second, values[static_cast<size_t>(i)]);
  }
  return out;
}

TLMWrapper::ParameterList TLMWrapper::downloadParams(const InstallProgressInfo& record) {
  ParameterList out;
  out.emplace_back("ZPXC_DL_Complete_BefCancel", TruncatedText(record.downloadCompleteBeforeCancel));
  out.emplace_back("ZPXC_Install_Upgrade_BtnClickTime", std::to_string(record.buttonClickTime));
  // Widened to double before the multiplication: 3e38f times 8 would be infinite as a float and
  // come out as "0", whereas as a double it is clamped to the 64-bit limit. A rate of 1.5 gives
  // "12".
  out.emplace_back("Tesk_DownloadRate", TruncatedText(static_cast<double>(record.downloadRate) * 8.0));
  // Only a null detail is left out; an empty text is sent as an empty value.
  if (record.errorDetail != nullptr) out.emplace_back("Error_Subcode_Download_Detail", record.errorDetail);
  return out;
}

TLMWrapper::ParameterList TLMWrapper::commonParams(const std::string& eventCode) {
  ApplicationContext* context = ApplicationContext::getInstance();
  std::string version, install, country;
  {
    // Copies the settings as one consistent set and lets go of the lock before the file reads,
    // logging and XML parsing below.
    std::lock_guard<std::mutex> hold(settingsLock_);
    version = downloadingVersion;
    install = installResult;
    country = countryCode;
  }
  OSVersion os;
  GetCurrentOSVersion(os);
  std::string osVersion;
  GetOSVersionStringFromOSVersion(os, osVersion);
  std::string session;
  getSessionId(session);

  ParameterList out;
  bootstrapperLog(tesk::kLogInfo, kModule, "", "osVersion Received is  %s", osVersion.c_str());
  out.emplace_back("OS", "mac");
  if (std::string sap = context->config.getSapCode(); !sap.empty()) out.emplace_back("Product_ID", sap);
  out.emplace_back("ZPXC_Install_Mode", "Fresh");
  out.emplace_back("ZPXC_NEV_Version", kVersion);
  if (!version.empty()) out.emplace_back("ZPXC_Version_Downloading", version);
  out.emplace_back("OSBit", osBitness);
  out.emplace_back("ZPXC_OSBitness", osBitness);
  out.emplace_back("nevSessionID", session);
  // Sent even when empty, unlike the product, version, country and organisation parameters.
  out.emplace_back("webContext", context->config.getContextParams());
  out.emplace_back("source", "KIV");
  if (!country.empty()) out.emplace_back("countryCode", country);
  bootstrapperLog(tesk::kLogInfo, kModule, "", "workflowIdAsParameter Received is  %s",
                  context->workflowId.c_str());
  // An id from the command line wins and its file is not touched; without one, the file is
  // consulted for every event.
  out.emplace_back("nevWorkflowID", context->workflowId.empty()
                                        ? loadWorkflowIdByKind(ContextLogger::getInstance(), kNevWorkflowId)
                                        : context->workflowId);
  out.emplace_back("nevInstallerWorkflowID",
                   context->nevInstallerWorkflowID.empty()
                       ? loadWorkflowIdByKind(ContextLogger::getInstance(), kInstallerWorkflowId)
                       : context->nevInstallerWorkflowID);
  if (context->userProfile != nullptr) {
    if (std::string orgs = context->userProfile->getOrgIds(); !orgs.empty()) {
      out.emplace_back("Organization_IDs", orgs);
    }
  }
  // The event code decides this, not the install phase: a service event sent during an install
  // carries none of these parameters.
  if (eventCode == kInstallEnd || eventCode == kInstallFatalError) {
    for (auto& param : installResultParams(install)) out.push_back(std::move(param));
  }
  bootstrapperLog(tesk::kLogInfo, kModule, "", "osVersion Received is  %s", osVersion.c_str());
  out.emplace_back("OSVersion", osVersion);
  return out;
}

// ---- one event ----

void TLMWrapper::sendEventWithParams(const std::string& eventCode, const ParameterMap& params,
                                     const InstallProgressInfo* record, bool synchronous) {
  // Also the only check for the two service senders, which do not test active() themselves.
  if (!active()) return;
  std::string user;
  {
    std::lock_guard<std::mutex> hold(settingsLock_);
    user = userGuid;
  }
  ApplicationContext* context = ApplicationContext::getInstance();
  // A GUID set explicitly wins; the profile is asked at send time, so a later sign-in affects
  // later events only.
  if (user.empty() && context->userProfile != nullptr) user = context->userProfile->getUserId();

  const char* event = nullptr;
  // On failure the event is dropped without a log line, and the caller is not told.
  if (tlm_createEvent(&event, eventCode.c_str(), kSubCode, user.c_str(), nullptr, nullptr, nullptr) !=
      TLM_SUCCESS) {
    return;
  }
  // Properties are added in list order with no merging: a name found in both the common list and
  // the caller's map is added twice.
  for (const auto& [name, value] : commonParams(eventCode)) {
    tlm_addEventProperty(event, name.c_str(), value.c_str());
  }
  // A std::map already runs in byte order of its names.
  for (const auto& [name, value] : params) tlm_addEventProperty(event, name.c_str(), value.c_str());
  if (record != nullptr && (eventCode == kDownloadEnd || eventCode == kDownloadFatalError)) {
    for (const auto& [name, value] : downloadParams(*record)) {
      tlm_addEventProperty(event, name.c_str(), value.c_str());
    }
  }
  tlm_sendEvent(clientHandle, event, synchronous ? TLM_SEND_SYNC : TLM_SEND_ASYNC);
}

// ---- senders ----

void TLMWrapper::sendDownloadStartEvent() {
  if (!active()) return;
  // Set before the event goes out, so another thread's end or error event is not dropped
  // meanwhile. Nothing clears it, so the phase stays open for the wrapper's life.
  downloadStarted.store(true);
  sendEventWithParams(kDownloadStart, {}, nullptr, false);
}

void TLMWrapper::sendDownloadEndEvent(const InstallProgressInfo* record) {
  if (!active() || !downloadStarted.load()) return;
  sendEventWithParams(kDownloadEnd, {}, record, false);
}

void TLMWrapper::sendDownloadFatalErrorEvent(const std::string& codeName, const std::string& subCodeName,
                                             bool cancelled, const InstallProgressInfo* record) {
  if (!active() || !downloadStarted.load()) return;
  ParameterMap params;
  params["Error_Code"] = codeName;
  std::string success;
  findInstallStatusName(VEK_STATUS_SUCCESS, success);
  // A sub-code that is empty or names success says nothing about the failure and is left out.
  if (!subCodeName.empty() && subCodeName != success) params["Error_SubCode"] = subCodeName;
  params["ZPXC_ELEVATION_TIME"] = "0";
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // replaces the function in between.
  HelperConnectedFunction connected = gHelperConnected.load();
  params["ZPXC_ELEVATION_ACTION"] = connected != nullptr && connected() ? "YES" : "PRE_ELEVATION";
  params["ZPXC_TypeCancel"] = cancelled ? "TRUE" : "FALSE";
  // A cancel ends the run soon after: the event is posted before returning.
  sendEventWithParams(kDownloadFatalError, params, record, cancelled);
}

void TLMWrapper::sendDownloadRetryEvent(const std::string& codeName) {
  // Closed as soon as the install starts, although downloadStarted stays true.
  if (!active() || !downloadStarted.load() || installStarted.load()) return;
  sendEventWithParams(kDownloadRetry, {{"Error_Code", codeName}}, nullptr, false);
}

void TLMWrapper::sendInstallStartEvent() {
  if (!active()) return;
  installStarted.store(true);
  sendEventWithParams(kInstallStart, {}, nullptr, false);
}

void TLMWrapper::sendInstallEndEvent() {
  if (!active() || !installStarted.load()) return;
  sendEventWithParams(kInstallEnd, {}, nullptr, false);
}

void TLMWrapper::sendInstallFatalErrorEvent(const std::string& codeName) {
  if (!active() || !installStarted.load()) return;
  sendEventWithParams(kInstallFatalError, {{"Error_Code", codeName}}, nullptr, false);
}

void TLMWrapper::sendServiceEvent(const std::string& eventType) {
  sendEventWithParams(kServiceCode, {{"eventType", eventType}}, nullptr, false);
}

void TLMWrapper::sendServiceEventWithParams(const std::string& eventType, ParameterMap params) {
  // The map is taken by value, so replacing its entry does not change the caller's own map.
  params["eventType"] = eventType;
  sendEventWithParams(kServiceCode, params, nullptr, false);
}

void TLMWrapper::sendProxyModeEvent() {
  // active() is tested first, so an inert or closed wrapper does not use up the single send.
  // exchange lets just one of several racing callers through.
  if (!active() || gProxyModeSent.exchange(true)) return;
  bootstrapperLog(tesk::kLogTrace, kModule, "", "Sending proxy TLM event : eventType : nev-proxy-mode");
  sendServiceEvent("nev-proxy-mode");
}

bool TLMWrapper::sendCarouselLoadEvent(bool start) {
  if (!active()) return false;
  std::atomic<bool>& sent = start ? carouselLoadStartSent : carouselLoadEndSent;
  // The flag for the other end of the load is unaffected. True means the event was passed on, not
  // that it was posted.
  if (sent.exchange(true)) return false;
  sendServiceEvent(start ? "nev-carousel-load-start" : "nev-carousel-load-end");
  return true;
}
