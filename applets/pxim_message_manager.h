// The product-installation manager: the container's side of the maker's Core
// library (Core.dylib, applets/sdk/core_interface.h), the message manager
// of every applet message the program sends, and the driver of the
// product's installation through the apps panel (apps_panel_interface.h).
//
// The workflow (threads below):
//   startPXIMWorkflow  loads Core and the provisioning applet, records the
//                      licence agreement, fetches the feature and product
//                      data, configures Core and the analytics extension,
//                      loads the apps panel, starts the installation, hands
//                      over and sends the steps 4..10 until the panel
//                      reports (applets.progress_step_ms apart, 10000); a
//                      cancel, the end or stopProgressSteps stops them and
//                      cuts the wait short.
//                      1 when Core cannot be loaded, else 0.
//   sendUserResponse   handed over: the answer goes to the apps panel;
//                      before: "cancel" marks the run cancelled (1). A
//                      "cancel" ends the steps either way.
//   getProductInfo     the apps panel's launch path of the installed product.
//   endPXIMWorkflow    unloads the apps panel and the provisioning applet,
//                      then finalises and unloads Core. 0.
// States: idle -> running (start) -> handed over, or cancelled. The run
// counts as handed over once the apps panel has its user context data; a
// cancel that came while it was being loaded is sent to it then. A cancel
// seen after the service calls or after the analytics parameters ends the
// run with 0 there; one that came before the start is kept for those checks.
//
// Requests for the container (HandleMessage), by command whatever the
// sender: "GetUserProfileXml" (the profile as <profileData>, "" without an
// access token), "getDataforService" (the product data for the service
// "product"), "getUMAClientID", "GetActionsForId" (the stored actions of an
// action list and phase); anything else from the apps panel goes to the
// apps-panel interface. Every reply is "" otherwise.
//
// Core library host:
//   initCoreLibrary   finds the library (below), loads it through the checked
//                     open, builds the application XML and calls initialize;
//                     false only when no candidate loads.
//   SendMessage       fills empty sender fields with "PXIM", "1.0" and the
//                     instance id, then sends through processMessage; "" with
//                     no library, no processMessage or a null reply.
//   finalizeCoreLibrary  finalize(""), then unload, whatever it answered.
//   coreMessageCallback  Core's messages for the container reach the
//                     context's manager's HandleMessage; the reply is
//                     converted with AppletMessageOutput::toCText.
//
// Where the library is looked for, first that passes:
//   1. the parent of the folder holding the bundle (special folder 17), then
//      "/Core/Core.dylib", when something exists there;
//   2. the shared desktop-components folder (29) + "/Core/Core.dylib".
// A candidate is opened only when it and its folders belong to root or to the
// user the process runs as and nobody else can write them (an open sticky
// folder such as /tmp passes); it is loaded through that descriptor, and
// CorePath in the application XML is the opened file's real path. A refused
// or unloadable candidate is logged and the next one tried.
//
// Progress: reportProgress maps the apps panel's 0..100 to 10..100 and hands
// the record to the progress function, which the workflow sets (tests set a
// recorder); without one the record goes nowhere.
//
// Threads: startPXIMWorkflow (with initCoreLibrary) runs on the
// product-install thread; sendUserResponse, getProductInfo and
// endPXIMWorkflow (with finalizeCoreLibrary) on the workflow thread, the
// last after the product-install thread has ended; stopProgressSteps on any
// thread, before the product-install thread is joined; HandleMessage,
// reportProgress and sendUserResponse also on Core's threads. The state
// changes under `stateLock`; the fetched data sits under `dataLock`. The
// host takes no lock around the library, which serialises itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "applets/product_progress_info.h"
#include "applets/sdk/applet_message_manager.h"
#include "applets/sdk/core_interface.h"
#include "core/base/apps_panel_command_args.h"
#include "util/native_library.h"

class AppsPanelInterface;

// The manager's states.
inline constexpr int kPximStateIdle = 0;
inline constexpr int kPximStateRunning = 1;
inline constexpr int kPximStateHandedOver = 2;  // user commands go to the apps panel
inline constexpr int kPximStateCancelled = 3;

// The wait between two of the workflow's own progress steps.
inline constexpr const char* kProgressStepSetting = "applets.progress_step_ms";
inline constexpr int64_t kProgressStepDefaultMs = 10000;

// The workflow's receiver of progress records; its result is not used.
using ProductProgressFunction = std::function<int(ProductProgressInfo* record)>;

class PXIMMessageManager : public VasaSDK::AppletMessageManager {
 public:
  // Identity "PXIM" "1.0" and a new instance id (upper-case UUID without
  // braces), under which it enters the manager registry.
  PXIMMessageManager();
  // Leaves the registry and closes a library that is still loaded.
  ~PXIMMessageManager() override;

  int startPXIMWorkflow();
  int sendUserResponse(const AppsPanelCommandArgs* args);
  int getProductInfo(char** launchPath);
  int endPXIMWorkflow();
  // Ends the workflow's own steps and cuts their wait short, for good: a
  // program that shuts down joins the thread that sends them.
  void stopProgressSteps();

  // Requests and apps-panel messages for the container; true when the
  // command is one of them.
  bool HandleMessage(const CoreMessage* message, VasaSDK::AppletMessageOutput* output) override;
  std::string SendMessage(VasaSDK::MessageObject& message) override;

  // progress := progress * 90 / 100 + 10, then the record goes to the
  // progress function. 0.
  int reportProgress(ProductProgressInfo* record);
  // May be set or replaced at any time; a call in flight keeps the old one.
  void setProgressFunction(ProductProgressFunction function);

  bool initCoreLibrary();
  void finalizeCoreLibrary();

  int getState() const { return state.load(); }
  const std::string& getCorePath() const { return corePath; }
  AppsPanelInterface& getAppsPanel() { return *appsPanel; }

 private:
  friend class PXIMMessageManagerProbe;

  // Through the provisioning applet; false when nothing was recorded.
  bool recordLicenseAgreement(const std::string& userId, const std::string& locale);
  void sendAnalyticsGlobalParams();
  // The <profileData> of the identity profile; false (output untouched)
  // without a profile that parses or without an access token.
  bool buildUserProfileXml(VasaSDK::AppletMessageOutput& output);
  // GETs through the download engine; a failure leaves the body empty.
  void fetchFeaturesData(const std::string& bearer);
  void fetchUserProducts(const std::string& bearer, const std::string& userId);
  // With the machine's bitness given (none: unknown).
  void fetchUserProducts(const std::string& bearer, const std::string& userId, std::optional<int32_t> bits);
  // The feature service's answer, then its actions.
  void takeFeaturesData(std::string body);
  void takeProductsData(std::string body);
  // featuresData's apps actions into appsActions (first id and phase kept).
  void parseAppsActions();
  std::string actionsFor(const std::string& data);
  // Moves to handed over; a cancel that came meanwhile goes to the panel.
  void handOver();
  // One of the workflow's own steps, as it stands.
  void sendStep(float progress);
  // Whether a cancel or the end came; the steps then stop and their wait
  // ends at once.
  bool stepsStopped();
  // Hands a record to the progress function as it stands.
  int forwardProgress(ProductProgressInfo* record);
  // Loads the first candidate that passes, setting corePath.
  bool loadCoreLibrary();

  std::mutex stateLock;  // the changes of state, runStopped
  std::atomic<int> state{kPximStateIdle};
  bool runStopped = false;            // a cancel or the end came; under stateLock
  std::condition_variable stepsWake;  // notified when runStopped is set
  NativeLibrary coreLibrary;
  std::unique_ptr<AppsPanelInterface> appsPanel;
  std::mutex dataLock;                 // featuresData, productsData, appsActions
  std::string featuresData;            // the feature service's reply; user context data
  std::string productsData;            // the product service's reply; "getDataforService"
  std::string provisioningInstanceId;  // the loaded provisioning applet, to unload it
  // Action-list id -> phase -> actions XML, for "GetActionsForId".
  std::map<std::string, std::map<std::string, std::string>> appsActions;

  std::string corePath;  // the loaded library's real path
  std::mutex progressLock;  // progressFunction
  ProductProgressFunction progressFunction;
};

// Core's message callback: the message goes to the context's
// productInstallManager; "" (static, no free function) when there is none.
extern "C" char* coreMessageCallback(const CoreMessage* message, FreeFn* freeReply);
