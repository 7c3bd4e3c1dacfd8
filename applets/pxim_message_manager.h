// The product-installation manager: the container's side of the maker's Core
// library (Core.dylib, applets/sdk/core_interface.h) and the message manager
// of every applet message the program sends.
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
// Threads: initCoreLibrary and finalizeCoreLibrary run while no other thread
// sends (the product-install thread before Core has threads of its own, the
// workflow thread after the product-install thread has ended). SendMessage
// and reportProgress run on any thread; the host takes no lock around the
// library, which serialises itself.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "applets/product_progress_info.h"
#include "applets/sdk/applet_message_manager.h"
#include "applets/sdk/core_interface.h"
#include "util/native_library.h"

class AppsPanelInterface;

// The manager's states.
inline constexpr int kPximStateIdle = 0;
inline constexpr int kPximStateRunning = 1;
inline constexpr int kPximStateHandedOver = 2;  // user commands go to the apps panel
inline constexpr int kPximStateCancelled = 3;

// The workflow's receiver of progress records; its result is not used.
using ProductProgressFunction = std::function<int(ProductProgressInfo* record)>;

class PXIMMessageManager : public VasaSDK::AppletMessageManager {
 public:
  // Identity "PXIM" "1.0" and a new instance id (upper-case UUID without
  // braces), under which it enters the manager registry.
  PXIMMessageManager();
  // Leaves the registry and closes a library that is still loaded.
  ~PXIMMessageManager() override;

  // The apps panel's requests and messages for the container; nothing is
  // answered yet (false, the output untouched).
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

 private:
  // Hands a record to the progress function as it stands.
  int forwardProgress(ProductProgressInfo* record);
  // Loads the first candidate that passes, setting corePath.
  bool loadCoreLibrary();

  std::atomic<int> state{kPximStateIdle};
  NativeLibrary coreLibrary;
  std::unique_ptr<AppsPanelInterface> appsPanel;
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
