// The one way the program sends analytics events. Every sender builds its
// event with a fixed code, the parameters common to every event (operating
// system, product, versions, session and workflow ids, context, country,
// organisations) and its own, and hands it to the event-tracking client
// (services/tlm_interface.h), which posts it from its sender thread.
//
// Reach the wrapper through getInstance for the length of one call:
//   TLMWrapper::getInstance()->sendServiceEvent("nev-launch");
// The handle keeps the wrapper alive while the caller uses it; do not keep
// one in a long-lived object. releaseInstance (the application context's
// teardown) drops the process's reference: from then on every sender does
// nothing, and the last holder destroys the wrapper, which posts every event
// queued before. After releaseInstance getInstance gives an inert wrapper
// whose senders and setters do nothing; only tests make a new one again.
//
// Any thread may call any member. The settings (user GUID, downloading
// version, install result, country code) and the session id are read and
// written under locks; the phase and once-only flags are atomic. The wrapper
// reads the application context's configuration, its profile
// (UMAUserProfile), its command-line workflow ids, and writes its lines
// directly on its logger under ApplicationContext::logLock().
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/vek_interface.h"

namespace tesk {
class Logger;
}

class TLMWrapper {
 public:
  using Handle = std::shared_ptr<TLMWrapper>;
  using ParameterMap = std::map<std::string, std::string>;
  using ParameterList = std::vector<std::pair<std::string, std::string>>;
  // Whether the core's connection to the elevated install helper is up.
  using HelperConnectedFunction = bool (*)();

  static constexpr const char* kClientAppName = "zpxc_client";
  static constexpr const char* kClientAppVersion = "4.3.0.255";
  static constexpr const char* kClientAppPrefix = "zpxc";

  // ---- lifetime ----
  static Handle getInstance();
  static void releaseInstance();
  // Tests only: after releaseInstance, lets getInstance make a wrapper again;
  // the session id and the proxy-mode flag start afresh.
  static void resetForTesting();
  ~TLMWrapper();
  TLMWrapper(const TLMWrapper&) = delete;
  TLMWrapper& operator=(const TLMWrapper&) = delete;

  // ---- identity ----
  // The process's session id, "{" + an upper-case GUID + "}" made on first
  // use unless setSessionId gave one.
  static void getSessionId(std::string& out);
  // The elevated child takes its parent's id, before it sends events.
  static void setSessionId(const std::string& id);
  // Sent as the events' user; empty: the profile's user id.
  void setUserGuid(const std::string& guid);
  // The persisted workflow id of kind 1 or 2 (services/workflow_id_file.h),
  // made and stored when missing. A failed write is logged at warning level
  // on `logger` (may be null) under ApplicationContext::logLock().
  static std::string loadWorkflowIdByKind(tesk::Logger* logger, int kind);
  static void getWorkflowIdByKind(std::string& out, tesk::Logger* logger, int kind);

  // ---- settings given by the core ----
  void setDownloadingVersion(const std::string& version);  // "ZPXC_Version_Downloading"
  // The install-manager library's status XML after a failed hub install;
  // its //install_result/tlm_params/param elements go with the install events.
  void setInstallResult(const std::string& xml);
  void setCountryCode(const std::string& code);  // "countryCode"
  void setProxyCredentials(const std::string& user, const std::string& password);
  // The name of an install-manager status (54 known); false, out untouched,
  // for a code without one.
  static bool findInstallStatusName(int code, std::string& out);
  // The workflow hands over how to ask whether the install helper is
  // connected; without a function it counts as not connected.
  static void setHelperConnectedFunction(HelperConnectedFunction function);

  // ---- senders (asynchronous unless said otherwise) ----
  // Always; sets the download phase.
  void sendDownloadStartEvent();
  // Only after a download start.
  void sendDownloadEndEvent(const InstallProgressInfo* record);
  // Only after a download start; a cancelled download's event is posted
  // before the call returns.
  void sendDownloadFatalErrorEvent(const std::string& codeName, const std::string& subCodeName,
                                   bool cancelled, const InstallProgressInfo* record);
  // Only between a download start and an install start.
  void sendDownloadRetryEvent(const std::string& codeName);
  // Always; sets the install phase.
  void sendInstallStartEvent();
  // Only after an install start; both carry the install-result parameters.
  void sendInstallEndEvent();
  void sendInstallFatalErrorEvent(const std::string& codeName);
  // "ZPXC_SERVICE" with "eventType"; the map's own "eventType" is replaced.
  void sendServiceEvent(const std::string& eventType);
  void sendServiceEventWithParams(const std::string& eventType, ParameterMap params);
  // "nev-proxy-mode", at most once per process.
  void sendProxyModeEvent();
  // "nev-carousel-load-start" / "-end", each at most once per wrapper; false
  // when it was sent before.
  bool sendCarouselLoadEvent(bool start);

  // One event: the common parameters, then the map in byte order of its
  // names, then (for the two download-ending codes) the record's download
  // parameters.
  void sendEventWithParams(const std::string& eventCode, const ParameterMap& params,
                           const InstallProgressInfo* record, bool synchronous);

  // The parameters of install-result XML, in document order; none for text
  // that is empty or no well-formed XML.
  static ParameterList installResultParams(const std::string& xml);
  // "ZPXC_DL_Complete_BefCancel", "ZPXC_Install_Upgrade_BtnClickTime",
  // "Tesk_DownloadRate" (the rate times 8), "Error_Subcode_Download_Detail"
  // (when the record has one). Floats are truncated toward zero; a value
  // that is not finite gives "0", one beyond the 64-bit range its limit.
  static ParameterList downloadParams(const InstallProgressInfo& record);

 private:
  explicit TLMWrapper(bool inert);
  bool active() const { return !inert_ && !closed_.load(); }
  ParameterList commonParams(const std::string& eventCode);

  const bool inert_;
  std::atomic<bool> closed_{false};  // set by releaseInstance
  std::string osBitness;
  mutable std::mutex settingsLock_;
  std::string userGuid;            // under settingsLock_
  std::string downloadingVersion;  // under settingsLock_
  std::string installResult;       // under settingsLock_
  std::string countryCode;         // under settingsLock_
  std::atomic<bool> downloadStarted{false};
  std::atomic<bool> installStarted{false};
  std::atomic<bool> carouselLoadStartSent{false};
  std::atomic<bool> carouselLoadEndSent{false};
  const char* clientHandle = nullptr;  // the client's; valid until tlm_shutdown
};
