// The process-wide application context: the one object through which the
// core and the UI reach shared state. It owns the log (file sink and the
// logger of the program-wide log function, core/base/bootstrapper_log.h),
// the parsed command line, the configuration store and the objects of the
// higher layers, which it holds through forward declarations and makes,
// calls and deletes through the table of core/base/context_factories.h, so
// this target stays below them.
//
// getInstance makes it on its first call, which main makes on the main
// thread before any other thread starts, so it takes no lock. The
// constructor sets up the log ("KIV.log" in the home of the user the process
// runs as, + "/Library/Logs/Pexora/ZPX") and makes the owned objects; init
// reads the command line and the configuration. destroy sets quitRequested,
// tears it down and forgets it; after that the log function writes nothing.
//
// Threads: the plain fields are written during start-up, before other
// threads exist (the workflow writes minimumOSVersionRequired and the end
// states quitRequested later); the proxy fields sit behind the proxy lock,
// the temporary extraction folder behind a lock of its own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "core/base/config_xml.h"
#include "core/base/context_factories.h"  // the owned objects' declarations
#include "util/command_line_parser.h"

namespace tesk {
class Logger;
class LogTargetDefault;
}  // namespace tesk

// Written by the log set-up and the teardown, directly on the logger.
inline constexpr char kContextLogChannel[] = "KIVB_Logs";
inline constexpr char kContextLogFile[] = "KIV.log";
inline constexpr char kBootstrapperVersion[] = "4.3.0.255";

class ApplicationContext {
 public:
  static ApplicationContext* getInstance();
  // Does nothing when there is no context.
  static void destroy();

  // Taken by the log function for its column setting and line write;
  // components that write directly on `logger` take it too, so that lines of
  // different threads keep their own columns. It outlives every context.
  static std::recursive_mutex& logLock();
  // The logger of the context that exists now, or null (no context, or it
  // has none). Call it under logLock(), and write on the logger before the
  // lock is given up: that is what keeps the logger alive.
  static tesk::Logger* currentLoggerLocked();

  // Administrator flag, capability database (as administrator), the two
  // install-helper pipe names, the command line with the workflow ids, the
  // locale and the child flag, the bundle's configuration, the test flag, the
  // embedded product description, the signed configuration, the command
  // line's environment and the identity profile's. None of its steps is fatal.
  void init(int argc, const char* const* argv);

  // A folder named by a fresh GUID directly in the temporary folder, made
  // exclusively with mode 0700 on the first call and the same for every
  // later one, from any thread (makes the context when there is none). A
  // failed creation gives "" and is not remembered, so the next call tries
  // again. The destructor removes the folder.
  static std::string getTempExtractionDir();

  // Makes the view mediator (silent in the elevated child) and sets up the
  // gateway; false when the gateway could not be set up.
  bool initMessageGateway(int argc, const char* const* argv);
  // Starts the workflow thread; its result.
  bool startWorkflow();

  // The product description embedded in the installer's disk image, Base64
  // decoded; sets volumePath on the way (core/base/embedded_data.h).
  bool getEmbeddedData(std::string& out);
  // The Base64 text of the image's "ProductDetails" entry.
  bool readProductDetailsFromDmg(std::string& out);
  // Copies the properties of the signed configuration in the hub
  // application's folder into the store once its signature holds; true when
  // at least one was found. Warnings go through the program-wide log function.
  bool parseZpxConfigXml();

  // The proxy pair, from the page's proxy dialog, the preference store or
  // the parent process; read and written under the proxy lock, from any
  // thread. The password is never logged.
  void getProxyCredentials(std::string& userName, std::string& password) const;
  void setProxyCredentials(const std::string& userName, const std::string& password);
  // The pair and the remember flag together, as the page's proxy dialog
  // gives them, so no reader sees a new name with an old password.
  void setProxyCredentials(const std::string& userName, const std::string& password, bool remember);
  // A failed proxy log-in may be answered with the stored pair without
  // asking the user, once per pair: true, and the pair remembered as
  // answered, when a user name is set and the pair is not the one answered
  // so last time.
  bool claimSilentProxyAnswer();
  // Store the pair in the preference store once the user has signed in.
  bool getRememberProxyCredentials() const;
  void setRememberProxyCredentials(bool remember);

  ApplicationContext(const ApplicationContext&) = delete;
  ApplicationContext& operator=(const ApplicationContext&) = delete;

  // Fields, in the order of the context's record.
  std::atomic<bool> quitRequested{false};  // ends the workflow and reader loops
  // Channel names (GUIDs) of the two install helpers: the first is also the
  // product installation's, the second the UI process's and the hub
  // application's. The elevated child takes its parent's.
  std::string installHelperPipeName;
  std::string installHelper2PipeName;
  std::string minimumOSVersionRequired;  // set by the compatibility check
  std::string workflowId;                // option "workflowId"
  std::string nevInstallerWorkflowID;    // option "nevInstallerWorkflowID"
  bool isTestWorkflow = false;           // the product code is "TEST"
  std::string volumePath;                // mount point of the installer's image
  bool isAdmin = false;                  // administrator, or a test workflow
  bool isChild = false;                  // the elevated child (option "pipename")
  // Option "locale", else the user's; written once at start-up, before other threads.
  std::string locale;
  tesk::LogTargetDefault* logTarget = nullptr;  // owned; the log file sink
  tesk::Logger* logger = nullptr;               // owned; the log function's logger
  CommandLineParser commandLine;
  ConfigXml config;
  // Owned, made and deleted through the context's factory table; null where
  // the table has no entry.
  UMAUserProfile* userProfile = nullptr;
  MessageGateway* messageGateway = nullptr;
  WorkflowManager* workflowManager = nullptr;
  SurveyManager* surveyManager = nullptr;
  ViewMediatorBase* viewMediator = nullptr;  // made by initMessageGateway
  PXIMMessageManager* productInstallManager = nullptr;
  CompatibilityCheck* compatibilityCheck = nullptr;
  ProductsData* productsData = nullptr;

 private:
  ApplicationContext();
  ~ApplicationContext();

  void setUpLog();
  void touchCapabilityDatabase();

  // proxyUserName, proxyPassword, rememberProxyCredentials and the pair
  // last answered silently
  mutable std::mutex proxyLock;
  std::string proxyUserName;
  std::string proxyPassword;
  bool rememberProxyCredentials = false;
  bool silentProxyAnswered = false;
  std::string silentProxyUserName;
  std::string silentProxyPassword;

  std::mutex tempExtractionDirLock;  // tempExtractionDir, tempExtractionDirCreated
  std::string tempExtractionDir;
  bool tempExtractionDirCreated = false;
};
