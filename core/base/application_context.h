// The process-wide application context: the one object through which the
// core and the UI reach shared state. It owns the logger of the program-wide
// log function (core/base/bootstrapper_log.h) and the configuration store,
// and records the mount point of the installer's disk image.
//
// getInstance makes it on its first call, which main makes on the main
// thread before any other thread starts, so it takes no lock. destroy sets
// quitRequested, tears it down and forgets it; after that the log function
// writes nothing. Objects the context owns from later parts of the core are
// held through forward declarations, so this target stays below them.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "core/base/config_xml.h"

namespace tesk {
class Logger;
}
class UMAUserProfile;

class ApplicationContext {
 public:
  static ApplicationContext* getInstance();
  // Does nothing when there is no context.
  static void destroy();

  // Taken by the log function for its column setting and line write;
  // components that write directly on `logger` take it too, so that lines of
  // different threads keep their own columns. It outlives every context.
  static std::recursive_mutex& logLock();

  ApplicationContext(const ApplicationContext&) = delete;
  ApplicationContext& operator=(const ApplicationContext&) = delete;

  // The proxy pair, from the page's proxy dialog, the preference store or
  // the parent process; read and written under the proxy lock, from any
  // thread. The password is never logged.
  void getProxyCredentials(std::string& userName, std::string& password) const;
  void setProxyCredentials(const std::string& userName, const std::string& password);

  // Fields, in the order of the context's record; later parts of the core
  // add theirs between them.
  std::atomic<bool> quitRequested{false};  // ends the workflow and reader loops
  // Channel names (GUIDs) of the two install helpers: the first is also the
  // product installation's, the second the UI process's and the hub
  // application's. The elevated child takes its parent's.
  std::string installHelperPipeName;
  std::string installHelper2PipeName;
  std::string volumePath;                  // mount point of the installer's image
  // Option "locale", else the user's; written once at start-up, before other threads.
  std::string locale;
  tesk::Logger* logger = nullptr;          // owned; the log function's logger
  ConfigXml config;
  // The identity profile (services/uma_user_profile.h). The skeleton neither
  // makes nor deletes it: the core's entry does, and tests set their own.
  UMAUserProfile* userProfile = nullptr;

 private:
  ApplicationContext();
  ~ApplicationContext();

  mutable std::mutex proxyLock;  // proxyUserName, proxyPassword
  std::string proxyUserName;
  std::string proxyPassword;
};
