// The program's client of the apps-panel applet ("AppsPanel_BL" 1.0), which
// installs the product inside the Core library. The product-installation
// manager makes the one instance, owns it, is the message manager it sends
// through and hands it every message whose sender is the apps panel; its
// records go to the function the manager gives (its reportProgress, which
// rescales them for the workflow).
//
// To the apps panel (sent through the manager; "post" = first flag 1):
//   LoadApplet / UnloadApplet (Core)   loadAppsPanel, unloadAppsPanel
//   proxyCredentialsUpdated  post      <proxy-preferences> with user, password,
//                                      fSaveProxyCredentials "false"
//   ProcessCommandLine       send      Core first, then the panel:
//                                      mode kivProductInstall, inputXmlPath, noCFU
//   UserAction               post      <propertyChange>: propertyID under the root,
//                                      data/applet/CommandLineArguments with
//                                      event "click" and the answer's arguments
//   ShowFileOpenDialog_Response send   the install location as plain text
//   GetProductInfo           send      <productInfo><sapCode>
// From the apps panel: ShowSpinner, UpdateHeaderBar, ChangeFilter (logged;
// the header sets hasReported), ShowPopup, UpdateUI (productsAppErrorGlobal,
// productsAppListChanged with progress, errors, completion and other
// products' objects). Data that is not XML is refused with 1.
//
// Records (ProductProgressInfo, every text valid only during the call):
//   1 extraction tick, 2 the panel's progress, 3 complete (100),
//   4 error (code by mapErrorCode, 131 for a conflicting process),
//   5 another product's object whose cancel was just sent.
//
// The last error (code, global flag) decides how the next answer is sent
// and is cleared by it, unless a newer error came meanwhile. Another
// product's cancel is sent on its own and leaves the last error alone.
//
// While the panel extracts without reporting, a thread adds a tick every
// applets.extraction_tick_ms (30000) and sends the scaled percentage. Any
// panel message but the three spinner and header ones stops it; stopping
// joins it, so at most one ever ticks.
//
// Threads: loadAppsPanel and startProductInstall on the product-install
// thread; sendUserResponse, getProductInfo and unloadAppsPanel on the
// workflow thread (sendUserResponse also on Core's threads);
// handleAppsPanelMessage on Core's threads. The shared fields sit under
// `lock`; the extraction thread is started and stopped under
// `extractionLock`, and its tick takes only `lock`, which no join holds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "applets/product_progress_info.h"
#include "core/base/apps_panel_command_args.h"

namespace VasaSDK {
class AppletMessageManager;
}
class XMLParser;

inline constexpr const char* kAppsPanelAppletID = "AppsPanel_BL";
inline constexpr const char* kAppsPanelAppletVersion = "1.0";
inline constexpr const char* kExtractionTickSetting = "applets.extraction_tick_ms";
inline constexpr int64_t kExtractionTickDefaultMs = 30000;

class AppsPanelInterface {
 public:
  // Where a record goes; the call returns when the workflow has it.
  using RecordSink = std::function<void(ProductProgressInfo& record)>;

  // Sends through `sender`, hands its records to `sink`.
  AppsPanelInterface(VasaSDK::AppletMessageManager& sender, RecordSink sink);
  // Stops the extraction thread.
  ~AppsPanelInterface();
  AppsPanelInterface(const AppsPanelInterface&) = delete;
  AppsPanelInterface& operator=(const AppsPanelInterface&) = delete;

  // 0 loaded (the context's proxy pair is sent at once), 1 failed.
  int loadAppsPanel();
  // Writes productInfo.xml in the extraction folder and sends the command
  // line to Core and the panel. 0.
  int startProductInstall();
  // The user's answer; `context` is the object's (empty: this product's).
  // A null args or command sends nothing. 0.
  int sendUserResponse(const AppsPanelCommandArgs* args, const std::string& context);
  // 0 with *launchPath a malloc() text the caller frees: the launch path of
  // the installed application whose version is the configured one; else 1
  // and *launchPath unchanged.
  int getProductInfo(char** launchPath);
  // 0 unloaded or never loaded, 1 failed.
  int unloadAppsPanel();
  // The panel has sent "UpdateHeaderBar".
  bool hasReported() const { return appsPanelReported.load(); }

  // 1 when the data is not XML, else 0.
  int handleAppsPanelMessage(const std::string& command, const std::string& data);

  // The workflow's error code for the panel's error type and code.
  static int mapErrorCode(const std::string& errType, const std::string& errCode);

 private:
  friend class AppsPanelInterfaceProbe;

  void sendProxyCredentials(const std::string& user, const std::string& password);
  void handleShowPopup(XMLParser& message);
  void handleProgress(XMLParser& message);
  void handleError(XMLParser& message, bool global);
  void handleListChanged(XMLParser& message);
  // componentID 4004 with the object's context and "cancel".
  void cancelOtherProduct(const std::string& context);
  // The <params> text for codes 120 and 133, else "".
  std::string getErrorParams(XMLParser& message, const ProductProgressInfo& record, bool global);
  // Takes `code` and `global` as the last error, then passes the record on.
  void reportError(ProductProgressInfo& record, bool global);
  // Clears the last error when it is still the one numbered `serial`.
  void clearError(uint64_t serial);
  void report(ProductProgressInfo& record);

  void startExtractionProgressThread();
  void stopExtractionProgressThread();
  void stopExtractionLocked();  // under extractionLock
  void extractionProgressThread();

  VasaSDK::AppletMessageManager& manager;
  const RecordSink sink;

  mutable std::mutex lock;  // the fields from here to extractionTicks
  std::string appsPanelInstanceID;
  int lastErrorCode = 0;
  bool lastErrorGlobal = false;
  uint64_t errorSerial = 0;  // counts the errors taken
  std::string popupContext;
  std::map<std::string, std::string> cancelledContexts;  // context -> "1"
  int lastProgress = -1;
  int extractionTicks = 0;

  std::mutex extractionLock;  // extractionThread; held across the join
  std::thread extractionThread;
  std::mutex extractionWaitLock;  // extractionRunning
  std::condition_variable extractionWake;
  bool extractionRunning = false;
  std::atomic<int> liveExtractionThreads{0};

  std::atomic<bool> appletLoaded{false};
  std::atomic<bool> appsPanelReported{false};
};
