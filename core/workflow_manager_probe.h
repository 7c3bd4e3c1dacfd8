// Reaches what the workflow keeps private, for tests and fuzz targets.
#pragma once

#include <map>
#include <string>

#include "core/workflow_manager.h"
#include "util/inter_process_lock.h"

class WorkflowManagerProbe {
 public:
  explicit WorkflowManagerProbe(WorkflowManager& target) : target_(target) {}
  WorkflowUIState shadow() const {
    ScopedObjectLock lock(&target_.stateLock_);
    return target_.uiStateShadow;
  }
  WorkflowProgress progressShadow() const {
    ScopedObjectLock lock(&target_.stateLock_);
    return target_.progressShadow;
  }
  void setProductInstallStarted(bool started) {
    ScopedObjectLock lock(&target_.stateLock_);
    target_.productInstallStarted = started ? 1 : 0;
  }
  const ZpxApplicationInfo& applicationInfo() const { return target_.applicationInfo; }
  bool productInstallStarted() const {
    ScopedObjectLock lock(&target_.stateLock_);
    return target_.productInstallStarted != 0;
  }
  std::map<std::string, std::string> otherProductContexts() const {
    ScopedObjectLock lock(&target_.stateLock_);
    return target_.otherProductContexts;
  }
  // The workflow's own install helpers (the second helper's channel).
  InstallHelperInterface& installHelper() { return target_.installHelper; }
  // Whether the installation lock's slot holds an object.
  bool hasInstallationLock() const { return target_.zpxInstallationLock != nullptr; }
  // Whether a lock object of the start-up checks exists.
  bool hasStartupLocks() const { return target_.bootstrapperLock != nullptr || target_.nevLock != nullptr; }
  // Gives the start-up locks back, as the end of a run would.
  void dropStartupLocks() {
    delete target_.nevLock;
    target_.nevLock = nullptr;
    delete target_.bootstrapperLock;
    target_.bootstrapperLock = nullptr;
  }
  // Waits for the hub-install thread to end; the thread can then be started
  // again, unlike in a run.
  bool joinHubInstall() { return target_.hubInstallThread.Stop(); }
  // As the applications list's step leaves it, before the thread starts.
  void setApplicationInfo(const ZpxApplicationInfo& info) { target_.applicationInfo = info; }
  const std::string& applicationsXmlPath() const { return target_.applicationsXmlPath; }

 private:
  WorkflowManager& target_;
};
