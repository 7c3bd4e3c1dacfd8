/*
 * Builds, fills and tears down the one process-wide context. The constructor publishes the context
 * first, then makes the log and the higher-layer objects through the factory table. init fills the
 * fields from the command line, the bundle and the embedded data, and has to run before
 * initMessageGateway and startWorkflow, which hand the context to table entries. The destructor
 * takes things apart in an order of its own, with the log near the end. The logger pointer is
 * shared with the program-wide log function under logLock; the proxy pair and the extraction
 * folder have separate locks.
 */
#include "core/base/application_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "core/base/bootstrapper_log.h"
#include "core/base/context_factories.h"
#include "core/base/temp_folder.h"
#include "platform/safe_fs.h"
#include "platform/users.h"
#include "util/file_utils.h"
#include "util/hardware_utils.h"
#include "util/locale_utils.h"
#include "util/log_target_default.h"
#include "util/logger.h"
#include "util/path_utils.h"
#include "util/string_utils.h"

namespace {

constexpr const char* kModule = "ApplicationContext";

std::atomic<ApplicationContext*> gInstance{nullptr};

ContextFactories& factoryTable() {
  static auto* table = new ContextFactories;
  return *table;
}

template <class T>
T* makeOwned(const ContextObjectFactory<T>& factory) {
  return factory.make ? factory.make() : nullptr;
}

// Clears the field as well, so later teardown steps find null instead of a dangling pointer. A
// null object does not reach destroy.
template <class T>
void deleteOwned(const ContextObjectFactory<T>& factory, T*& object) {
  if (object != nullptr && factory.destroy) factory.destroy(object);
  object = nullptr;
}

}  // namespace

// Install the table before getInstance makes the context, since the constructor calls the make
// entries once. The destructor reads the table anew, so the destroy entries in force then must
// suit the objects made earlier.
void setContextFactories(ContextFactories factories) { factoryTable() = std::move(factories); }

const ContextFactories& contextFactories() { return factoryTable(); }

std::recursive_mutex& ApplicationContext::logLock() { return bootstrapperLogLock(); }

// The destructor needs the same lock to delete the logger and to clear gInstance, so neither can
// happen between this read and the caller's write.
tesk::Logger* ApplicationContext::currentLoggerLocked() {
  ApplicationContext* context = gInstance.load();
  return context == nullptr ? nullptr : context->logger;
}

// The constructor stores the pointer itself, so a factory that calls getInstance during
// construction gets the context being built instead of starting a second one.
ApplicationContext* ApplicationContext::getInstance() {
  ApplicationContext* context = gInstance.load();
  if (context == nullptr) {
    context = new ApplicationContext();
  }
  return context;
}

void ApplicationContext::destroy() {
  ApplicationContext* context = gInstance.load();
  if (context == nullptr) return;
  context->quitRequested = true;
  delete context;
}

ApplicationContext::ApplicationContext() {
  // Known before the owned objects are made, so that they may log and reach
  // the context from their constructors.
  gInstance.store(this);
  // Passes the address of the field, not its value: the logger is still null here, and the
  // assignment in setUpLog is seen through the slot without registering again.
  setBootstrapperLoggerSlot(&logger);
  // The hardware summary of the utility library logs through it.
  HardwareUtils::gProgramLogFunction = gBootstrapperLogFunction;
  const ContextFactories& factories = contextFactories();
  userProfile = makeOwned(factories.userProfile);
  setUpLog();
  messageGateway = makeOwned(factories.messageGateway);
  workflowManager = makeOwned(factories.workflowManager);
  surveyManager = makeOwned(factories.surveyManager);
  productInstallManager = makeOwned(factories.productInstallManager);
  compatibilityCheck = makeOwned(factories.compatibilityCheck);
  productsData = makeOwned(factories.productsData);
}

// Not the reverse of construction: the gateway is the first owned object to go and the profile the
// last, after the logger, so lines from the profile's destroy entry are dropped. gInstance stays
// set meanwhile, so destroy entries may still call getInstance.
ApplicationContext::~ApplicationContext() {
  const ContextFactories& factories = contextFactories();
  if (factories.releaseAnalytics) factories.releaseAnalytics();
  deleteOwned(factories.messageGateway, messageGateway);
  deleteOwned(factories.workflowManager, workflowManager);
  deleteOwned(factories.surveyManager, surveyManager);
  if (viewMediator != nullptr && factories.destroyViewMediator) {
    factories.destroyViewMediator(viewMediator);
  }
  viewMediator = nullptr;
  deleteOwned(factories.productInstallManager, productInstallManager);
  deleteOwned(factories.compatibilityCheck, compatibilityCheck);
  deleteOwned(factories.productsData, productsData);

  {
    // The folder lock comes before the log lock, as in getTempExtractionDir, which logs while
    // holding the folder lock; the opposite order could deadlock. The log lock is recursive, so
    // bootstrapperLog may take it again below.
    std::lock_guard<std::mutex> lock(tempExtractionDirLock);
    // The removal's success line is written directly on the logger.
    std::lock_guard<std::recursive_mutex> logGuard(logLock());
    if (tempExtractionDirCreated &&
        !FileUtils::DeleteDirectory(tempExtractionDir, true, logger, true)) {
      bootstrapperLog(50, kModule, "", "Failed to delete directory in temp.");
    }
  }

  {
    std::lock_guard<std::recursive_mutex> lock(logLock());
    if (logger != nullptr) {
      logger->Info("*********************** Workflow end. Version: %s **************************",
                   kBootstrapperVersion);
    }
    // The target is unregistered before it is deleted, or the logging core would keep a dangling
    // pointer. The end line has to be written before this, while the file sink is still attached.
    if (logTarget != nullptr) {
      tesk::LoggingCore::GetInstance()->RemoveTarget(logTarget);
      delete logTarget;
      logTarget = nullptr;
    }
    delete logger;
    logger = nullptr;
  }
  deleteOwned(factories.userProfile, userProfile);

  std::lock_guard<std::recursive_mutex> lock(logLock());
  setBootstrapperLoggerSlot(nullptr);
  gInstance.store(nullptr);
}

void ApplicationContext::setUpLog() {
  std::string folder;
  PathUtils::GetSpecialFolderPath(9, folder);
  folder += "/Library/Logs";
  PathUtils::AppendPathComponent(folder, "Pexora");
  PathUtils::AppendPathComponent(folder, "ZPX");
  FileUtils::CreateDirectory(folder, false, nullptr);

  auto* target = new tesk::LogTargetDefault(kContextLogChannel);
  target->SetFile(kContextLogFile, folder.c_str());
  // Messages under the info level do not reach the file: init's level 20 lines are dropped, those
  // of level 30 are kept.
  target->SetLevel(tesk::kLogInfo);
  tesk::LoggingCore::GetInstance()->AddTarget(target);
  auto* newLogger = new tesk::Logger(kContextLogChannel, "", "KIVB", "Setup", kModule);

  // Sink and logger are published together, and the start line is written before the lock is
  // released, so no other thread's line can precede it.
  std::lock_guard<std::recursive_mutex> lock(logLock());
  logTarget = target;
  logger = newLogger;
  logger->Info("*********************** Workflow start. Version: %s **************************",
               kBootstrapperVersion);
}

void ApplicationContext::touchCapabilityDatabase() {
  std::string folder;
  if (!PathUtils::GetSpecialFolderPath(18, folder)) {
    bootstrapperLog(40, kModule, "", "Failed to get MRQ path.");
    return;
  }
  PathUtils::AppendPathComponent(folder, "caps");
  std::string file = folder;
  PathUtils::AppendPathComponent(file, "caps.db");

  struct stat st;
  // lstat looks at the entry itself, so a link with a missing target still counts as existing and
  // takes this branch, not the creating one.
  if (lstat(file.c_str(), &st) == 0) {
    // Only the times change; a link planted there is not followed.
    int fd = platform::OpenFileNoFollow(file, O_RDONLY, 0, static_cast<uid_t>(-1),
                                        static_cast<gid_t>(-1));
    bool touched = fd >= 0 && futimens(fd, nullptr) == 0;
    if (fd >= 0) close(fd);
    if (!touched) {
      bootstrapperLog(40, kModule, "", "Failed to change modified datetime of caps.db at path: %s",
                      file.c_str());
    }
    return;
  }
  if (!FileUtils::CreateDirectory(folder, false, nullptr)) {
    bootstrapperLog(40, kModule, "", "Failed to create caps directory at path: %s", folder.c_str());
    return;
  }
  int fd = platform::OpenFileNoFollow(file, O_WRONLY | O_CREAT, 0644, static_cast<uid_t>(-1),
                                      static_cast<gid_t>(-1));
  if (fd < 0) {
    bootstrapperLog(40, kModule, "", "Failed to create caps.db at path: %s", file.c_str());
    return;
  }
  close(fd);
}

void ApplicationContext::init(int argc, const char* const* argv) {
  isAdmin = platform::IsAdministrator();
  // Runs before a TEST product raises isAdmin further down, so a normal user with such a product
  // ends with isAdmin true but without a caps.db made here.
  if (isAdmin) touchCapabilityDatabase();

  StringUtils::utilGenerateUUID(installHelperPipeName);
  StringUtils::utilGenerateUUID(installHelper2PipeName);

  commandLine.parse(argc, argv);
  commandLine.getArgumentValue("workflowId", workflowId);
  commandLine.getArgumentValue("nevInstallerWorkflowID", nevInstallerWorkflowID);
  if (!commandLine.getArgumentValue("locale", locale)) GetUserLocale(locale);
  isChild = commandLine.hasArgument("pipename");

  bootstrapperLog(20, kModule, "", "Extracting config xml");
  std::string configText, configPath;
  if (!PathUtils::GetBundleResourcePath("config", "xml", "", configPath) ||
      !FileUtils::ReadFileContent(configPath, configText)) {
    // Drops whatever a failed read left behind. The store then gets an empty text, the product
    // code stays empty and the test flag false.
    configText.clear();
  }
  bootstrapperLog(20, kModule, "", "Config xml extracted");
  config.initWithConfigXml(configText);

  isTestWorkflow = config.getSapCode() == "TEST";
  if (isTestWorkflow) isAdmin = true;

  bootstrapperLog(20, kModule, "", "Extracting embedded data");
  std::string embedded;
  // Three outcomes: the fetch failed, it worked but gave nothing, or there is text to load.
  // Start-up goes on after each of them, even when the text cannot be loaded.
  if (!getEmbeddedData(embedded)) {
    bootstrapperLog(40, kModule, "InitError", "Failed to fetch embedded json data.");
  } else if (embedded.empty()) {
    bootstrapperLog(30, kModule, "", "Embedded data not found");
  } else {
    bootstrapperLog(20, kModule, "", "Found embedded data.");
    if (!config.initWithEmbeddedJson(embedded)) {
      bootstrapperLog(40, kModule, "InitError", "Failed to initialize with embedded json data.");
    } else {
      bootstrapperLog(20, kModule, "", "Embedded Json contextParams : %s", config.getContextParams().c_str());
    }
  }

  bootstrapperLog(20, kModule, "", "Parsing ZpxConfigXml.");
  parseZpxConfigXml();
  bootstrapperLog(20, kModule, "", "ZpxConfigXml parsed.");

  std::string environment;
  // Applied after the bundle, the embedded data and the signed configuration, so the command line
  // has the last word; the profile is told afterwards and gets the final value.
  if (commandLine.getArgumentValue("environment", environment)) config.setEnvironment(environment);
  const ContextFactories& factories = contextFactories();
  if (factories.setUserProfileEnvironment) {
    factories.setUserProfileEnvironment(*this, config.getEnvironment());
  }
  bootstrapperLog(30, kModule, "", "ApplicationContext initialized successfully.");
}

std::string ApplicationContext::getTempExtractionDir() {
  ApplicationContext* context = getInstance();
  // Held across the creation, so threads arriving during the first call wait and then get the same
  // folder instead of making another.
  std::lock_guard<std::mutex> lock(context->tempExtractionDirLock);
  if (!context->tempExtractionDir.empty()) return context->tempExtractionDir;
  std::string folder = makeFreshTempFolder();
  if (folder.empty()) {
    bootstrapperLog(50, kModule, "InitError", "Failed to created directory in temp.");
    return "";
  }
  context->tempExtractionDir = folder;
  context->tempExtractionDirCreated = true;
  bootstrapperLog(20, kModule, "", "Temp Location for extraction is %s", folder.c_str());
  return folder;
}

bool ApplicationContext::initMessageGateway(int argc, const char* const* argv) {
  const ContextFactories& factories = contextFactories();
  // Reads isChild, so init has to run first. Without a table entry the mediator stays null,
  // whereas a missing initMessageGateway entry counts as a failure.
  if (factories.makeViewMediator) viewMediator = factories.makeViewMediator(isChild, argc, argv);
  bool ok = factories.initMessageGateway && factories.initMessageGateway(*this);
  if (ok) {
    bootstrapperLog(20, kModule, "", "Message gateway initialized");
  } else {
    bootstrapperLog(50, kModule, "InitError", "Failed to initialize message gateway.");
  }
  return ok;
}

bool ApplicationContext::startWorkflow() {
  const ContextFactories& factories = contextFactories();
  bool ok = factories.startWorkflow && factories.startWorkflow(*this);
  if (ok) {
    bootstrapperLog(20, kModule, "", "Workflow started.");
  } else {
    bootstrapperLog(50, kModule, "StartWFError", "Failed to start workflow.");
  }
  return ok;
}

void ApplicationContext::getProxyCredentials(std::string& userName, std::string& password) const {
  std::lock_guard<std::mutex> lock(proxyLock);
  userName = proxyUserName;
  password = proxyPassword;
}

void ApplicationContext::setProxyCredentials(const std::string& userName,
                                             const std::string& password) {
  std::lock_guard<std::mutex> lock(proxyLock);
  proxyUserName = userName;
  proxyPassword = password;
}

void ApplicationContext::setProxyCredentials(const std::string& userName,
                                             const std::string& password, bool remember) {
  std::lock_guard<std::mutex> lock(proxyLock);
  proxyUserName = userName;
  proxyPassword = password;
  rememberProxyCredentials = remember;
}

// With the pair ann/a stored, the first call gives true and the second false; after the password
// changes to b, the next call gives true again. Only the last answered pair is kept, so going back
// to a would give true as well. Without a user name nothing is remembered.
bool ApplicationContext::claimSilentProxyAnswer() {
  std::lock_guard<std::mutex> lock(proxyLock);
  if (proxyUserName.empty()) return false;
  if (silentProxyAnswered && silentProxyUserName == proxyUserName && silentProxyPassword == proxyPassword) {
    return false;
  }
  silentProxyAnswered = true;
  silentProxyUserName = proxyUserName;
  silentProxyPassword = proxyPassword;
  return true;
}

bool ApplicationContext::getRememberProxyCredentials() const {
  std::lock_guard<std::mutex> lock(proxyLock);
  return rememberProxyCredentials;
}

void ApplicationContext::setRememberProxyCredentials(bool remember) {
  std::lock_guard<std::mutex> lock(proxyLock);
  rememberProxyCredentials = remember;
}
