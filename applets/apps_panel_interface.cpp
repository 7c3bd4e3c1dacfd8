/*
 * Turns the panel's XML messages into progress and error records, and the user's answers into XML
 * messages back to the panel. An incoming message is parsed and sent by its command, property and
 * mode to one handler, which builds a record and passes it to the sink. An error also leaves its
 * code, scope and serial number behind, and sendUserResponse later reads these to choose the form
 * of the reply. The tick thread and the panel's own progress share one pair of counters, so the
 * percentage carries on from one to the other.
 */
#include "applets/apps_panel_interface.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "applets/applet_document.h"
#include "applets/sdk/applet_messaging.h"
#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "platform/settings.h"
#include "util/command_line_parser.h"
#include "util/path_utils.h"
#include "util/string_utils.h"
#include "util/xml_parser.h"

namespace {

constexpr const char* kModule = "AppsPanelInterface";

// Workflow error codes this client gives or answers differently.
constexpr int kErrorGeneric = 1;
// Errors 120 and 133 are the two for which getErrorParams adds a drive name.
constexpr int kErrorDiskFull = 120;
// A "retry" after this code sends new proxy credentials instead of a "UserAction".
constexpr int kErrorProxyAuthentication = 124;
constexpr int kErrorConflictingProcess = 131;
constexpr int kErrorDriveParameter = 133;
// The fallback of mapErrorCode for a type name or a "DECode" number that its tables do not list.
constexpr int kErrorUnknownName = 136;

// A product's own object sits under productsInfo, while a global error has a single object
// directly under data. The flag `global` in the handlers picks between the two paths.
const char kObjectPath[] = "/xmldata/propertyChange/data/productsInfo/objects/object";
const char kGlobalObjectPath[] = "/xmldata/propertyChange/data/object";

// The "UserAction" document: <propertyChange><data><applet>
// <CommandLineArguments><event>click</event>...; elements under the root come
// after data.
class PropertyChange {
 public:
  // Each element needs the one before it as parent. If one cannot be added, the document is marked
  // as failed, later additions do nothing and text() gives "", so a half-built action is not sent
  // as if it were whole.
  PropertyChange() : doc_("<propertyChange/>") {
    XMLNodeHandle data = doc_.add("data", "", doc_.root());
    XMLNodeHandle applet = doc_.add("applet", "", data);
    arguments_ = doc_.add("CommandLineArguments", "", applet);
    argument("event", "click");
  }
  // With no parent given, add() falls back to the root, which places the element after data.
  void underRoot(const std::string& name, const std::string& text) { doc_.add(name, text); }
  void argument(const std::string& name, const std::string& text) {
    doc_.add(name, text, arguments_);
  }
  std::string text() { return doc_.text(); }

 private:
  AppletDocument doc_;
  XMLNodeHandle arguments_ = nullptr;
};

// Building a std::string from a null pointer is undefined behaviour, so optional C strings pass
// through here.
std::string OrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

// Only a reference to the sender is kept, so the sender must outlive this object.
AppsPanelInterface::AppsPanelInterface(VasaSDK::AppletMessageManager& sender, RecordSink recordSink)
    : manager(sender), sink(std::move(recordSink)) {}

AppsPanelInterface::~AppsPanelInterface() {
  // The thread uses this object's fields, and destroying a std::thread that is still joinable ends
  // the program, so it is stopped before the members go.
  std::lock_guard<std::mutex> guard(extractionLock);
  stopExtractionLocked();
}

void AppsPanelInterface::report(ProductProgressInfo& record) {
  // Calling an empty std::function throws, so without a sink the record is dropped.
  if (sink) sink(record);
}

int AppsPanelInterface::loadAppsPanel() {
  bootstrapperLog(10, kModule, "", "Loading Apps panel BL.");
  std::string instance;
  {
    // The ID is copied out and stored back in two short locked blocks, so `lock` is not held while
    // Core loads the applet and messages may come in.
    std::lock_guard<std::mutex> guard(lock);
    instance = appsPanelInstanceID;
  }
  if (!VasaSDK::loadApplet(kAppsPanelAppletID, kAppsPanelAppletVersion, instance)) {
    bootstrapperLog(50, kModule, "", "Some error occured in loading Apps Panel.");
    return 1;
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    appsPanelInstanceID = instance;
  }
  std::string user, password;
  ApplicationContext::getInstance()->getProxyCredentials(user, password);
  sendProxyCredentials(user, password);
  // Set only after a successful load; until then unloadAppsPanel returns 0 without calling Core.
  appletLoaded = true;
  return 0;
}

void AppsPanelInterface::sendProxyCredentials(const std::string& user, const std::string& password) {
  AppletDocument doc("<proxy-preferences/>");
  doc.add("proxy-user", user);
  doc.add("proxy-password", password);
  doc.add("fSaveProxyCredentials", "false");
  VasaSDK::postAppletMessage(&manager, kAppsPanelAppletID, kAppsPanelAppletVersion,
                             "proxyCredentialsUpdated", doc.text());
}

int AppsPanelInterface::startProductInstall() {
  ApplicationContext* context = ApplicationContext::getInstance();
  std::string path = ApplicationContext::getTempExtractionDir();
  if (path.empty()) {
    // No private folder: no file, and no path the panel would read.
    bootstrapperLog(50, kModule, "", "No extraction folder for the product information file.");
  } else {
    PathUtils::AppendPathComponent(path, "productInfo.xml");
    // A failed write is logged but does not stop the start: the command line still goes out with
    // this path, and the method returns 0.
    if (!context->config.writeProductInfoXml(path, true))
      bootstrapperLog(40, kModule, "", "Unable to write the product information file %s.", path.c_str());
  }

  CommandLineParser arguments;
  arguments.setArgument("mode", "kivProductInstall");
  arguments.setArgument("inputXmlPath", path);
  arguments.setArgument("noCFU", "true");
  std::string xml;
  arguments.toXML(xml);

  VasaSDK::sendCoreMessage(&manager, "ProcessCommandLine", xml);
  bootstrapperLog(30, kModule, "", "Starting installation by sending commandline for product: %s xml: %s",
                  context->config.getSapCode().c_str(), xml.c_str());
  VasaSDK::sendAppletMessage(&manager, kAppsPanelAppletID, kAppsPanelAppletVersion,
                             "ProcessCommandLine", xml);
  return 0;
}

int AppsPanelInterface::unloadAppsPanel() {
  if (!appletLoaded) return 0;
  std::string instance;
  {
    std::lock_guard<std::mutex> guard(lock);
    instance = appsPanelInstanceID;
  }
  if (VasaSDK::unloadApplet(kAppsPanelAppletID, kAppsPanelAppletVersion, instance)) return 0;
  bootstrapperLog(50, kModule, "", "Unloading Apps Panel failed.");
  return 1;
}

int AppsPanelInterface::getProductInfo(char** launchPath) {
  const ConfigXml& config = ApplicationContext::getInstance()->config;
  AppletDocument request("<productInfo/>");
  request.add("sapCode", config.getSapCode());
  const std::string reply = VasaSDK::sendAppletMessage(&manager, kAppsPanelAppletID, kAppsPanelAppletVersion,
                                                       "GetProductInfo", request.text());

  std::string path;
  XMLParser xml;
  if (xml.initWithXMLString(reply)) {
    const std::string version = config.getVersion();
    int count = 0;
    KXNodeList list = xml.getNodeListForXQuery("/output/appInfoList/appInfo", &count);
    for (int i = 0; i < count; ++i) {
      std::map<std::string, std::string> fields = xml.getMapFromNode(xml.getNodeAtIndexFromNodeList(list, i));
      // The first entry with the configured version ends the search. If its appLaunchPath is
      // missing, the path stays empty and the result is 1, even if a later entry has the same
      // version.
      if (fields["version"] == version) {
        path = fields["appLaunchPath"];
        break;
      }
    }
  }
  if (path.empty() || !launchPath) return 1;
  *launchPath = strdup(path.c_str());
  return *launchPath ? 0 : 1;
}

int AppsPanelInterface::sendUserResponse(const AppsPanelCommandArgs* args, const std::string& context) {
  // A null command must be caught here, before it is made into a std::string.
  if (!args || !args->command) return 0;
  const std::string command = args->command;
  int code;
  bool global;
  uint64_t serial;
  std::string popup;
  {
    // Code, scope, serial and popup context are read under one lock, so they belong to the same
    // moment. The rest works on these copies, because a new error may arrive while the answer is
    // being sent.
    std::lock_guard<std::mutex> guard(lock);
    code = lastErrorCode;
    global = lastErrorGlobal;
    serial = errorSerial;
    popup = popupContext;
  }

  PropertyChange doc;
  if (code == kErrorProxyAuthentication) {
    if (command == "retry") {
      sendProxyCredentials(OrEmpty(args->proxyUser), OrEmpty(args->proxyPassword));
      clearError(serial);
      return 0;
    }
    // Any other command returns without clearing the error, so a later "retry" or "cancel" still
    // meets code 124.
    if (command != "cancel") return 0;
  } else if (code == kErrorConflictingProcess) {
    if (command != "retry" && command != "cancel") return 0;
    doc.underRoot("propertyID", "userActionAppsPopup");
    doc.argument("componentID", "4015");
    doc.argument("context", popup);
    // The popup knows only its two buttons: "retry" presses the primary one and "cancel" the
    // secondary one. The context sent is the one handleShowPopup stored.
    doc.argument("buttonClicked", command == "retry" ? "primary" : "secondary");
  } else {
    // The chosen folder goes out before the "UserAction", so the panel is sent the new location
    // ahead of the command that may rely on it.
    if (args->installLocation)
      VasaSDK::sendAppletMessage(&manager, kAppsPanelAppletID, kAppsPanelAppletVersion,
                                 "ShowFileOpenDialog_Response", args->installLocation);
    if (global) {
      doc.underRoot("propertyID", "productsAppErrorGlobalUserAction");
      doc.argument("componentID", "4006");
      doc.argument("buttonClicked", "primary");
      doc.argument("isRecoverable", "true");
      doc.argument("componentMode", command);
    } else {
      std::string objectContext = context;
      // The default has the form code, underscore, version: "PXSC" and "2.1" give "PXSC_2.1".
      // handleListChanged relies on the same form when it takes the part before the underscore as
      // the owner.
      if (objectContext.empty()) {
        const ConfigXml& config = ApplicationContext::getInstance()->config;
        objectContext = config.getSapCode() + "_" + config.getVersion();
      }
      doc.underRoot("propertyID", "userActionProperty");
      doc.argument("componentID", "4004");
      doc.argument("context", objectContext);
      doc.argument("componentMode", command);
    }
  }
  VasaSDK::postAppletMessage(&manager, kAppsPanelAppletID, kAppsPanelAppletVersion, "UserAction", doc.text());
  // Cleared by the serial read at the start. Clearing without it could wipe out an error reported
  // while this answer was on its way.
  clearError(serial);
  return 0;
}

void AppsPanelInterface::clearError(uint64_t serial) {
  std::lock_guard<std::mutex> guard(lock);
  // For example, an answer to error 3 arrives here after error 4 was taken: the serials differ, so
  // error 4 keeps its code and scope.
  if (errorSerial != serial) return;  // a newer error waits for its own answer
  lastErrorCode = 0;
  lastErrorGlobal = false;
}

void AppsPanelInterface::cancelOtherProduct(const std::string& context) {
  PropertyChange doc;
  doc.underRoot("propertyID", "userActionProperty");
  doc.argument("componentID", "4004");
  doc.argument("context", context);
  doc.argument("componentMode", "cancel");
  VasaSDK::postAppletMessage(&manager, kAppsPanelAppletID, kAppsPanelAppletVersion, "UserAction", doc.text());
}

int AppsPanelInterface::handleAppsPanelMessage(const std::string& command, const std::string& data) {
  XMLParser xml;
  // Parsing comes before everything else, so text that is not XML neither stops the tick thread
  // nor changes any field.
  if (!xml.initWithXMLString(data)) return 1;

  if (command == "ShowSpinner" || command == "UpdateHeaderBar" || command == "ChangeFilter") {
    bootstrapperLog(10, kModule, "", "Unhandled message %s from Apps Panel!", command.c_str());
    if (command == "UpdateHeaderBar") appsPanelReported = true;
    return 0;
  }
  // Placed after the early return and before any handler: handleProgress may start the thread
  // again for "Extracting", and stopping later would end that new one. Even a command not handled
  // below stops the ticks.
  stopExtractionProgressThread();

  if (command == "ShowPopup") {
    handleShowPopup(xml);
    return 0;
  }
  if (command != "UpdateUI") {
    bootstrapperLog(10, kModule, "", "Unhandled message %s from Apps Panel!", command.c_str());
    return 0;
  }
  const std::string property = TextAt(xml, "/xmldata/propertyChange/propertyID");
  if (property == "productsAppErrorGlobal")
    handleError(xml, true);
  else if (property == "productsAppListChanged")
    handleListChanged(xml);
  else
    bootstrapperLog(10, kModule, "", "Unhandled Propery ID %s in UpdateUI msg from Apps Panel!", property.c_str());
  return 0;
}

void AppsPanelInterface::handleListChanged(XMLParser& xml) {
  // A RefreshAll notice is skipped whole, so whatever object it carries causes no record and no
  // cancel.
  if (xml.nodeExistsXQuery("/xmldata/propertyChange/data/productsInfo/actionDetails/RefreshAll")) return;
  const std::string object = kObjectPath;
  const std::string context = TextAt(xml, object + "/context");
  std::vector<std::string> pieces;
  StringUtils::Split(pieces, context, "_");
  const std::string owner = pieces.empty() ? std::string() : pieces[0];

  // With the configured code "PXSC", the context "ABCD_2.0" has the owner "ABCD" and is treated as
  // another product. An empty context counts as this product's and goes on to the mode check
  // below.
  if (!owner.empty() && owner != ApplicationContext::getInstance()->config.getSapCode()) {
    {
      std::lock_guard<std::mutex> guard(lock);
      auto it = cancelledContexts.find(context);
      if (it != cancelledContexts.end() && it->second == "1") return;
      // Nothing is remembered when cancelling is not enabled yet, so a later update of the same
      // object is looked at again.
      if (TextAt(xml, object + "/isCanceledEnabled") != "true") return;
      // Marked in the same locked block as the lookup and before the cancel is sent, so two of
      // Core's threads with the same context cannot both send it.
      cancelledContexts[context] = "1";
    }
    cancelOtherProduct(context);
    ProductProgressInfo record;
    record.type = kProductProgressOtherContext;
    // The record holds only a pointer into this local string, which is enough because report()
    // returns before the string ends.
    record.context = context.c_str();
    report(record);
    return;
  }

  const std::string mode = TextAt(xml, object + "/mode");
  // The trial and buy states also count as complete, with 100 percent. A mode that matches none of
  // the branches gives no record.
  if (mode == "installationComplete" || mode == "startTrial" || mode == "buyNow") {
    ProductProgressInfo record;
    record.type = kProductProgressComplete;
    record.progress = 100;
    report(record);
  } else if (mode == "progress") {
    handleProgress(xml);
  } else if (mode == "error") {
    handleError(xml, false);
  }
}

void AppsPanelInterface::handleShowPopup(XMLParser& xml) {
  const std::string context = TextAt(xml, "/xmldata/data/popupContext");
  {
    // Stored before the style is looked at, since the answer to a conflicting process needs it
    // later. Each popup overwrites the context of the one before.
    std::lock_guard<std::mutex> guard(lock);
    popupContext = context;
  }
  std::string style;
  if (!xml.stringValueForXQuery("/xmldata/data/style", style)) return;

  // Popups of any other style are answered at once with the primary button and never reach the
  // workflow. A popup without a style was left unanswered above.
  if (style != "ConflictingProcess") {
    PropertyChange doc;
    doc.underRoot("propertyID", "userActionAppsPopup");
    doc.argument("componentID", "4015");
    doc.argument("context", context);
    doc.argument("buttonClicked", "primary");
    VasaSDK::postAppletMessage(&manager, kAppsPanelAppletID, kAppsPanelAppletVersion, "UserAction", doc.text());
    return;
  }

  const std::string body = TextAt(xml, "/xmldata/data/bodyText");
  std::string name = body;
  size_t at = body.find(':');
  // The full stop is tried only when there is no colon. "Please close: Mail" gives " Mail" with
  // its leading space, and a text with neither mark is passed on whole.
  if (at == std::string::npos) at = body.find('.');
  if (at != std::string::npos) name = body.substr(at + 1);
  AppletDocument params("<params/>");
  params.add("conflictingProcess", name);
  const std::string paramText = params.text();

  ProductProgressInfo record;
  record.type = kProductProgressError;
  record.errorCode = kErrorConflictingProcess;
  record.isErrorResumable = 1;
  // paramText is a named local because the record only points at its characters; a temporary would
  // be gone before reportError runs.
  record.errorParamXML = paramText.c_str();
  reportError(record, false);
}

void AppsPanelInterface::reportError(ProductProgressInfo& record, bool global) {
  {
    // Taken before the record goes on: the workflow may answer at once.
    std::lock_guard<std::mutex> guard(lock);
    lastErrorCode = record.errorCode;
    lastErrorGlobal = global;
    // The new number makes an answer still under way for the previous error unable to clear this
    // one.
    ++errorSerial;
  }
  report(record);
}

void AppsPanelInterface::handleProgress(XMLParser& xml) {
  const std::string object = kObjectPath;
  const std::string text = TextAt(xml, object + "/progressText");
  // Gives no record, but the tick thread has already been stopped by the caller.
  if (text == "Waiting") return;
  if (text == "Extracting") {
    {
      std::lock_guard<std::mutex> guard(lock);
      // Ticks count afresh for each extraction, while lastProgress stays, so the ticking goes on
      // from the last percentage shown.
      extractionTicks = 0;
    }
    startExtractionProgressThread();
    return;
  }
  // A missing or non-numeric value reads as 0.
  const int value = std::atoi(TextAt(xml, object + "/progress").c_str());
  int percentage;
  {
    std::lock_guard<std::mutex> guard(lock);
    // Past ticks widen the scale to 100 plus their number. With 20 ticks, a panel value of 0 gives
    // 20 * 100 / 120 = 16, 60 gives 80 * 100 / 120 = 66, and 100 still gives 100. The 64-bit sum
    // keeps the product from overflowing an int.
    percentage = static_cast<int>((static_cast<int64_t>(value) + extractionTicks) * 100 / (extractionTicks + 100));
    // The scaled value is kept, not the panel's, so a later extraction starts its ticks from what
    // was last reported.
    lastProgress = percentage;
  }
  ProductProgressInfo record;
  record.type = kProductProgressApps;
  record.progress = static_cast<float>(percentage);
  report(record);
}

void AppsPanelInterface::handleError(XMLParser& xml, bool global) {
  ProductProgressInfo record;
  record.type = kProductProgressError;
  record.errorCode = kErrorGeneric;
  record.isErrorResumable = 1;

  const std::string object = global ? kGlobalObjectPath : kObjectPath;
  // These strings are declared for the whole method because the record keeps pointers to their
  // characters until reportError returns.
  std::string errCode, errType, recoverable, link;
  if (xml.stringValueForXQuery(object + "/errCode", errCode)) record.subErrorCode = errCode.c_str();
  // errCode has to be read first, since the "DECode" type is looked up by it. Without an errType
  // the code stays at the generic 1.
  if (xml.stringValueForXQuery(object + "/errType", errType)) record.errorCode = mapErrorCode(errType, errCode);
  if (xml.stringValueForXQuery(object + "/isRecoverable", recoverable))
    record.isErrorResumable = recoverable != "false";
  // Called after the code is mapped, because the code decides whether there are any parameters.
  const std::string params = getErrorParams(xml, record, global);
  record.errorParamXML = params.c_str();
  if (xml.stringValueForXQuery(std::string(kObjectPath) + "/errorLink", link)) record.moreInfoLink = link.c_str();
  reportError(record, global);
}

std::string AppsPanelInterface::getErrorParams(XMLParser& xml, const ProductProgressInfo& record, bool global) {
  if (record.errorCode != kErrorDiskFull && record.errorCode != kErrorDriveParameter) return std::string();
  const std::string object = global ? kGlobalObjectPath : kObjectPath;
  AppletDocument params("<params/>");
  // A message without the parameter still gives a driveName element, with empty text.
  params.add("driveName", TextAt(xml, object + "/errDescParameters/parameter"));
  return params.text();
}

int AppsPanelInterface::mapErrorCode(const std::string& errType, const std::string& errCode) {
  const int number = std::atoi(errType.c_str());
  // A numeric type is handled here and a name further down, as atoi gives 0 for text that does not
  // start with a number. Apart from the listed cases, numbers below 301 pass unchanged and the
  // rest become 1: "120" stays 120, "404" becomes 301 and "350" becomes 1.
  if (number != 0) {
    if (errType == "303" || errType == "304") return 201;
    if (errType == "402") return 113;
    if (errType == "404") return 301;
    return number < 301 ? number : kErrorGeneric;
  }
  static const std::map<std::string, int> kByName = {
      {"ProxyAuthenticationFailure", kErrorProxyAuthentication},
      {"InvalidUrl", 125},
      {"GenericFileError", 121},
      {"writePermissionFailure", 121},
      {"DiskFullError", kErrorDiskFull},
      {"InvalidDownloadFile", 117},
      {"ServerUnresponsive", 118},
      {"networkDisconnect", 118},
      {"BadPath", 202},
      {"LongPathError", 177},
      {"GenericHttpFailure", 113},
      {"GenericExtractionError", 127},
      {"betaVersionInstalled", 207},
      {"KORCorrupt", 201},
      {"KORHelperFailure", 201},
  };
  // This type carries its meaning in errCode. "30" gives 133, for which getErrorParams then adds
  // the drive name; a number not in the table gives 136.
  if (errType == "DECode") {
    static const std::map<int, int> kByCode = {
        {6, 205},  {9, 206},  {11, 108}, {15, 208}, {19, 131}, {23, 206},
        {25, 177}, {26, 126}, {30, 133}, {31, 133}, {36, 108}, {37, 126},
    };
    auto it = kByCode.find(std::atoi(errCode.c_str()));
    return it == kByCode.end() ? kErrorUnknownName : it->second;
  }
  auto it = kByName.find(errType);
  return it == kByName.end() ? kErrorUnknownName : it->second;
}

void AppsPanelInterface::startExtractionProgressThread() {
  std::lock_guard<std::mutex> guard(extractionLock);
  // Assigning to a std::thread that is still joinable ends the program, so an earlier thread is
  // stopped first.
  stopExtractionLocked();
  bootstrapperLog(30, kModule, "", "Starting thread for Extraction Progress.");
  {
    std::lock_guard<std::mutex> wait(extractionWaitLock);
    // Must be true before the thread begins, or its first wait would see false and end at once.
    extractionRunning = true;
  }
  ++liveExtractionThreads;
  extractionThread = std::thread([this] { extractionProgressThread(); });
}

void AppsPanelInterface::stopExtractionProgressThread() {
  std::lock_guard<std::mutex> guard(extractionLock);
  stopExtractionLocked();
}

// The caller must hold extractionLock and must not hold `lock`: the tick takes `lock`, so a join
// under it could wait for ever. Does nothing when no thread is attached.
void AppsPanelInterface::stopExtractionLocked() {
  if (!extractionThread.joinable()) return;
  bootstrapperLog(30, kModule, "", "Stopping thread for Extraction Progress.");
  {
    // Changing the flag under the mutex of the wait keeps the wake-up from falling between the
    // thread's check of the flag and its going to sleep.
    std::lock_guard<std::mutex> wait(extractionWaitLock);
    extractionRunning = false;
  }
  extractionWake.notify_all();
  // A thread cannot join itself. This happens when the sink, called from a tick, leads back into a
  // call that stops the extraction.
  if (extractionThread.get_id() == std::this_thread::get_id()) {
    // Its own record led back here: it ends by itself after this tick.
    extractionThread.detach();
    return;
  }
  extractionThread.join();
}

void AppsPanelInterface::extractionProgressThread() {
  // A setting of 0 or less is raised to 1 ms, so the loop does not spin without a pause.
  const auto tick = std::chrono::milliseconds(
      std::max<int64_t>(1, platform::Settings::Get().Int(kExtractionTickSetting, kExtractionTickDefaultMs)));
  for (;;) {
    {
      std::unique_lock<std::mutex> wait(extractionWaitLock);
      // wait_for gives true when the flag was cleared, which ends the loop, and false when a full
      // tick has passed. The first record therefore comes one tick after the start.
      if (extractionWake.wait_for(wait, tick, [this] { return !extractionRunning; })) break;
    }
    int percentage;
    {
      std::lock_guard<std::mutex> guard(lock);
      // Both counters grow with each tick. From 40 with no ticks, the first gives (41 + 1) * 100 /
      // 101 = 41 and the second (42 + 2) * 100 / 102 = 43.
      ++lastProgress;
      ++extractionTicks;
      percentage = static_cast<int>((static_cast<int64_t>(lastProgress) + extractionTicks) * 100 /
                                    (extractionTicks + 100));
    }
    ProductProgressInfo record;
    record.type = kProductProgressExtraction;
    record.progress = static_cast<float>(percentage);
    // Sent with no lock held, because the sink may call back into methods that take `lock`.
    report(record);
  }
  bootstrapperLog(30, kModule, "", "Stopped thread for Extraction Progress.");
  // Pairs with the increment made before the thread was created, so a detached thread is counted
  // until it gets here.
  --liveExtractionThreads;
}
