// Calls of the program's entry, the relaunched copy and the relaunch into
// layers that sit above the core (the UI, the applets, the analytics
// wrapper) or are built later: one table, registered by the program's
// entry before it calls installerMain (core/program_entry.h). An empty entry
// does nothing, and reports failure where it has a result. Tests register
// recorders.
#pragma once

#include <functional>
#include <string>

class ApplicationContext;

struct ProgramHooks {
  // Queues the analytics service event of that name; may be called from a
  // thread of the messaging library.
  std::function<void(const std::string& eventName)> sendServiceEvent;
  // The workflow manager starts the hub application (installedNow false: it
  // was found installed at start).
  std::function<bool(ApplicationContext&, bool installedNow)> launchHubApp;
  // The gateway's wait for its reader thread to end (elevated child).
  std::function<bool(ApplicationContext&)> waitForReader;
  // The UI process's main loop; its result is the program's.
  std::function<int()> runApplicationMain;
  // The bundle's dictionary of the locale as UTF-8 JSON text; the locale
  // becomes the one found.
  std::function<void(std::string& dictionary, std::string& locale)> loadLocalizedDictionary;
  // The product-install manager's launch path of the installed product.
  std::function<bool(ApplicationContext&, std::string& launchPath)> getProductInfo;
  // The install-location chooser on the main thread, waited for, with the
  // title as its title and confirm label: whether the outcome is acceptable;
  // `installPath` holds the chosen folder (also a rejected one) or, when the
  // user cancelled, the start path; `errorNumber` the location error number
  // ("0" unless rejected). Empty: the chooser counts as cancelled.
  std::function<bool(std::string& installPath, std::string& errorNumber, const std::string& title)>
      browseInstallLocation;
};

void setProgramHooks(ProgramHooks hooks);
const ProgramHooks& programHooks();

// sendServiceEvent when it is registered.
void sendProgramEvent(const std::string& eventName);
