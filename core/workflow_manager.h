// The install workflow: one object per process, owned by the application
// context, whose state machine runs on a thread of its own in the UI process
// and in the elevated child alike (core/workflow_ui_state.h has the state
// words, the flags and the records).
//
// Threads and what they call:
//   workflow thread   workflowThread: every 50 ms one runWorkflowStep, until
//                     the context's quit flag is set. It alone runs the steps.
//   main thread       StartWorkflow, setCurrentUIAction and the field writes
//                     of page messages, sign-in views and the progress
//                     estimate (UI process).
//   gateway reader    applyPeerUiState, applyPeerProgress; in the child the
//                     page messages the UI process forwards.
//   install threads   the hub and product installations and their callbacks.
//
// The state lock (one recursive mutex) guards the record, the progress
// block, their shadows, installLocation, lastProductProgress and
// otherProductContexts; every read-modify-write holds it. It is never held
// while calling the view mediator, the service clients, the analytics
// wrapper or the maker's libraries, nor while sleeping: those may wait for
// the main thread, which takes the lock for page messages. The gateway's
// send never calls back, so the two syncs hold it across their send.
//
// A state reaches the other process only through syncUiStateToPeer: the
// record goes out (packet 6) when a field the peer must see differs from the
// shadow, and the shadow takes it only once the send went through. While the
// gateway is not connected nothing is tried and the shadow keeps what the
// peer last had, so the first sync after the connection sends the change. A
// process without a peer by its role (the UI process with administrator
// rights) counts every sync as sent.
//
// Steps reach operations of other parts of the core through `operations()`,
// a table whose entries default to the members of the same name below;
// tests put recorders in their place before the thread starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/applications_xml.h"
#include "core/base/apps_panel_command_args.h"
#include "core/install_helper_interface.h"
#include "core/workflow_ui_state.h"
#include "util/mutex.h"
#include "util/native_library.h"
#include "util/thread.h"

class IGatewaySend;
class InterProcessLock;
class PXIMMessageManager;
class SimpleInterProcessLock;
class ViewMediatorBase;
struct ProductProgressInfo;

// The operations the steps call that other parts of the core (and the
// product-install manager) carry out.
struct WorkflowOperations {
  // UI actions, start-up checks, stored proxy credentials, audience id and
  // privacy notice.
  std::function<bool()> handleCurrentUIAction;
  std::function<bool()> acquireWorkflowLocks;
  std::function<bool()> checkCaseSensitiveVolumes;
  std::function<void()> loadStoredProxyCredentials;
  std::function<void()> storeProxyCredentials;  // open the store, store the pair, close it
  std::function<void()> syncAudienceId;
  std::function<bool()> isPiiNoticeShown;
  std::function<void()> savePiiNoticeShown;
  // What the UI actions hand on: a location check (true when valid; else
  // the error number text), a command to the apps panel (its texts live only
  // for the call) and the wait for the product-install thread.
  std::function<bool(const std::string& location, std::string& errorNumber)> validateInstallLocation;
  std::function<int32_t(const AppsPanelCommandArgs* args)> sendUserResponse;
  std::function<void()> waitForProductInstallThread;
  // Compatibility check and product catalogue.
  std::function<bool()> startHardwareSummaryFetch;
  std::function<bool(const std::string& productCode)> getProductsData;  // starts it on its thread
  std::function<int32_t()> selectInstallableVersion;
  std::function<bool(std::string& resultJson, bool& isWarning)> runCompatibilityCheck;
  // Applications list, install-manager library, hub installation.
  std::function<bool(std::string& path)> downloadApplicationsXml;
  std::function<bool(ZpxApplicationInfo& info, const std::string& path)> parseApplicationsXml;
  std::function<bool()> loadInstallManagerLibrary;
  std::function<bool()> StartInstallWorkflow;
  // Install helpers.
  std::function<bool(const std::string& pipeName)> launchInstallHelper;
  std::function<bool(const std::string& pipeName)> handshakeWithInstallHelper;
  // Product installation and the end of the run.
  std::function<bool()> StartProductInstallWorkflow;
  std::function<bool(bool keepInstallLocks)> releaseWorkflowLocks;
  std::function<bool()> sendProductLaunchEvent;
  std::function<bool(bool installedNow)> launchHubApp;
  std::function<void()> loadHubLaunchAgent;
  std::function<void()> relaunchFromTempCopy;
  std::function<int32_t()> endPXIMWorkflow;
};

class WorkflowManager {
 public:
  // Settings for the pause after the hub application was launched.
  static constexpr const char* kAfterLaunchWaitSetting = "workflow.after_launch_wait_ms";
  static constexpr const char* kAfterLaunchWaitDawrSetting = "workflow.after_launch_wait_dawr_ms";
  static constexpr int64_t kAfterLaunchWaitMs = 10000;
  static constexpr int64_t kAfterLaunchWaitDawrMs = 20000;  // product code "DAWR"
  // The pause after the launch event, so it is sent before the run ends.
  static constexpr const char* kLaunchEventWaitSetting = "workflow.launch_event_wait_ms";
  static constexpr int64_t kLaunchEventWaitMs = 5000;

  WorkflowManager();
  // Joins the hub-install, product-install and workflow threads (those that
  // were started; the product-install manager's steps are stopped first),
  // then unloads the install-manager library.
  ~WorkflowManager();
  WorkflowManager(const WorkflowManager&) = delete;
  WorkflowManager& operator=(const WorkflowManager&) = delete;

  // Starts the workflow thread at WFState_DecideSignIn (test workflow) or
  // WFState_AcquireLocks. A second call while the thread exists logs and
  // returns true without touching the state.
  bool StartWorkflow();
  // Stores the page's action in the record; no sync.
  void setCurrentUIAction(UIAction action);
  static uint32_t workflowThread(void* manager);
  // One tick: the flag rules, the pending UI action, then the state's step.
  void runWorkflowStep();

  // The gateway the syncs send through and whose connected flag the steps
  // read; the context's set-up hands it the message gateway. Without one the
  // peer counts as not connected.
  void setGateway(IGatewaySend* gateway);
  IGatewaySend* gateway() const;

  WorkflowOperations& operations() { return operations_; }

  // Locked access for the other threads. Keep `change` short: it runs under
  // the state lock and must call nothing that could wait.
  int32_t getState() const;
  void setState(int32_t state);
  void setScreen(int32_t screen);
  WorkflowUIState uiStateSnapshot() const;
  WorkflowProgress progressSnapshot() const;
  void updateUiState(const std::function<void(WorkflowUIState&)>& change);
  void updateProgress(const std::function<void(WorkflowProgress&)>& change);
  std::string getInstallLocation() const;
  void setInstallLocation(const std::string& location);
  Mutex& stateLock() const { return stateLock_; }

  // Peer synchronisation (packets 6 and 8).
  void syncUiStateToPeer();
  void syncProgressToPeer();
  // A packet's text from the peer. A text that does not decode to the
  // record's (block's) exact size is dropped and nothing changes. True.
  bool applyPeerUiState(const std::string& text);
  bool applyPeerProgress(const std::string& text);

  // Alerts. Each stores its fields under the state lock, sends its page
  // message after releasing it, then syncs.
  void setWorkflowError(int32_t errorCode, bool recoverable);
  void raiseErrorAlert(const std::string& errorType, int32_t buttons, const std::string& errorCode,
                       const std::string& errorParam, const std::string& errorTitle,
                       const std::string& moreInfoLink, bool appendParamsAtEnd);
  void raisePathErrorAlert(const std::string& alertTitle, const std::string& alertText,
                           const std::string& installLocation, bool incorrectLocation,
                           const std::string& errorParam);
  // The title and text ids of an install-location error number.
  void getPathErrorStrings(const std::string& errorNumber, std::string& titleId,
                           std::string& textId) const;
  void raiseCompatibilityErrorAlert(const std::string& result, bool isWarning);
  // The alert's error type for a workflow error code ("" for 0; code 212
  // recoverable shows the proxy prompt instead, see setWorkflowError).
  static std::string errorTypeForCode(int32_t errorCode, bool recoverable);

  // The user's actions (core/workflow_ui_actions.cpp), on the workflow
  // thread. handleCurrentUIAction takes the pending action once (it is
  // cleared before it is acted on) and answers whether the step goes on.
  bool handleCurrentUIAction();
  // The cancel button: quit at once (the next tick quits) or ask first.
  void requestQuit();
  // What a retry or proxy log-in resumes in the current state.
  void resumeAfterAlert();
  // "retry" or "cancel" to the apps panel with the context's proxy pair
  // (none when the user name is empty) and, when asked and set, the install
  // location.
  void sendAppsPanelCommand(const std::string& command, bool withInstallLocation);
  // The parameters of "nev-quit-clicked": the screen, the progress on the
  // main screen, a pending error text.
  void buildQuitAnalytics(std::map<std::string, std::string>& params) const;

  // Operations of other parts of the core, named as the steps call them.
  bool acquireWorkflowLocks();
  bool checkCaseSensitiveVolumes();
  void loadStoredProxyCredentials();
  void storeProxyCredentials();
  void syncAudienceId();
  bool isPiiNoticeShown();
  void savePiiNoticeShown();
  // The install location's checks (core/install_location.h).
  bool validateInstallLocation(const std::string& location, std::string& errorNumber);
  // Joins the product-install thread; nothing when it never started.
  void waitForProductInstallThread();
  // Obtains the install-manager library (the machine's copy when it is at
  // least the listed version, else the downloaded package), checks its code
  // signature and loads it, all from one open file in a fresh working
  // folder. False after a workflow error has been raised.
  bool loadInstallManagerLibrary();
  // Starts the hub-install thread, the workflow already in
  // WFState_WaitHubInstall (WFState_StartHubInstall again when the thread
  // cannot be made). A second call logs, raises error 1 and answers true.
  bool StartInstallWorkflow();
  // The thread: hands the installation to the library and moves the
  // workflow on by its final status.
  static uint32_t installHubAppThread(void* manager);
  // The library's progress callback, on the library's threads; it works on
  // the context's workflow manager and answers the pending decision.
  static InstallResponse installProgressCallback(InstallProgressInfo* info);

  // The product installation (core/workflow_product_install.cpp).
  // StartProductInstallWorkflow moves the state to WFState_WaitProductInstall
  // before it starts the thread (and back when it cannot), so a record that
  // comes at once is not lost. The thread gives back the start-up locks,
  // takes the installation lock and runs the product-install manager's
  // start, whose records reach updateProductProgressCallbackProc on the
  // manager's threads; the callback alone leaves the wait state.
  bool StartProductInstallWorkflow();
  static uint32_t productInstallThreadProc(void* manager);
  // Always 0. Records outside WFState_WaitProductInstall are dropped.
  int updateProductProgressCallbackProc(ProductProgressInfo* info);
  // The hub-application installation lock; a failure is only logged.
  bool acquireZpxInstallationLock();

  // The end of the run (core/workflow_end.cpp), on the workflow thread
  // (releaseWorkflowLocks with true on the product-install thread).
  // Releases and deletes the bootstrapper and NEV locks and, unless
  // keepInstallLocks, the installation lock. True.
  bool releaseWorkflowLocks(bool keepInstallLocks);
  // "nev-product-launch", then the pause of kLaunchEventWaitSetting. True.
  bool sendProductLaunchEvent();
  // Starts the installed hub application: at the end of a run (installedNow)
  // hidden, with the second install helper moved to a fresh channel name
  // for it and the apps-panel arguments only when another product was
  // reported; from main (not installedNow) in front with the apps-panel
  // arguments. Then the two workflow ids. True; the launch is not checked.
  bool launchHubApp(bool installedNow);
  // Loads the hub application's launch agent for the console user through
  // sudo and launchctl; skipped with a log line when the agent file or the
  // console user is missing.
  void loadHubLaunchAgent();
  // The relaunch of a temporary copy that detaches the installer's image.
  void relaunchFromTempCopy();
  bool buildRelaunchArguments(std::vector<std::string>& arguments);
  std::string copyAppToTempFolder();
  int32_t findRunningProductProcessId();

 private:
  friend class WorkflowManagerProbe;  // tests

  void installDefaultOperations();
  ViewMediatorBase* mediator() const;
  // The gateway check: true when the step may go on; otherwise error 1 has
  // been raised.
  bool checkGateway();
  // Shows hub-install progress p: the page sees only rising values.
  void showHubProgress(int32_t percent);
  // The record's state when it still is `expected`, then `next`.
  bool moveStateIf(int32_t expected, int32_t next);
  void storeErrorFields(int32_t errorCode, int32_t recoverable, const std::string& errorText,
                        bool setErrorCode);
  // The confirmed quit; its answer is handleCurrentUIAction's.
  bool quitConfirmed();
  // The context's proxy pair to the view, the analytics wrapper and the child.
  void handOnProxyCredentials(const std::string& userName, const std::string& password);
  // Nobody to send to by this process's role.
  static bool hasNoPeerByRole();
  // Sends `current` as `packetId` when it differs from `shadow`, what the
  // peer was last given, and then keeps it as the shadow; with no peer by
  // role it counts as given at once. Under the state lock.
  template <class Block>
  void syncBlockToPeer(int packetId, const Block& current, Block& shadow,
                       bool (*differs)(const Block&, const Block&), std::string (*encode)(const Block&));

  void stepCheckNetwork();
  void stepCheckOSVersion();
  void stepRunCompatibilityScript();
  void stepDecideSignIn();
  void stepSignedIn();
  void stepSurvey();
  void stepSubmitSurvey();
  void stepPiiNotice();
  void stepShowMain();
  void stepDownloadApplicationsXml();
  void stepLoadInstallManager();
  void stepStartHubInstall();
  void stepLaunchInstallHelpers();
  void stepConnectInstallHelper();
  void stepStartProductInstall();
  void stepLaunchProduct();
  void stepEnd();

  // The hub installation (core/hub_install.cpp).
  void runHubInstall();
  InstallResponse handleInstallProgress(InstallProgressInfo& info);
  // A copy of `text` that stays valid until the running vek_startWorkflow
  // has returned.
  const char* keepForInstallManager(const std::string& text);

  // Fields, in the order of the workflow's record.
  std::string installLocation;
  WorkflowUIState uiState;
  WorkflowProgress progress;
  float lastProductProgress = 0.0f;
  WorkflowUIState uiStateShadow;
  WorkflowProgress progressShadow;
  std::string applicationsXmlPath;
  ZpxApplicationInfo applicationInfo;
  NativeLibrary installManagerLibrary;
  InstallHelperInterface installHelper;
  uint8_t productInstallStarted = 0;
  SimpleInterProcessLock* bootstrapperLock = nullptr;
  InterProcessLock* nevLock = nullptr;
  InterProcessLock* zpxInstallationLock = nullptr;
  std::map<std::string, std::string> otherProductContexts;
  Thread stepThread;
  Thread hubInstallThread;
  Thread productInstallThread;
  // The manager whose progress function is this workflow's callback; it
  // outlives the workflow (the context deletes the workflow first).
  PXIMMessageManager* progressSource_ = nullptr;

  // Named, so recursive.
  mutable Mutex stateLock_{"WorkflowManager.stateLock"};
  std::atomic<IGatewaySend*> gateway_{nullptr};
  WorkflowOperations operations_;

  // Texts handed to the install-manager library (the proxy credentials of
  // the start record and of each retry); dropped when it returns.
  std::mutex installManagerTextsLock_;
  std::list<std::string> installManagerTexts_;
  // The error the callback answered with an abort of its own (0 none), so
  // the library's "cancelled" is not taken for the user's; under the state lock.
  int32_t abortedForError_ = 0;
};
