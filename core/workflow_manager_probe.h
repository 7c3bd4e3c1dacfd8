// Reaches what the workflow keeps private, for tests and fuzz targets.
#pragma once

#include <string>

#include "core/workflow_manager.h"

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
  const std::string& applicationsXmlPath() const { return target_.applicationsXmlPath; }

 private:
  WorkflowManager& target_;
};
