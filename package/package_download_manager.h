// One package operation: the checked copy of the client's data, the list of
// workflow states for its type, the manager thread that steps them, the one
// engine adapter used for every download, the overall progress and the last
// error.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "package/file_downloader.h"
#include "package/pdm_data.h"
#include "util/mutex.h"
#include "util/thread.h"

namespace zentu::PackageDownloadManager {

class PackageDownloadManager;

class WorkflowGeneratorBase {
 public:
  virtual ~WorkflowGeneratorBase() = default;
  // The base only checks that there is a manager.
  virtual bool generate(PackageDownloadManager* manager) { return manager != nullptr; }
  std::vector<int> states;
};

class PDMWorkflowGenerator : public WorkflowGeneratorBase {
 public:
  PDMWorkflowGenerator();
  // The list of the manager's operation type (empty for an unknown type).
  bool generate(PackageDownloadManager* manager) override;
  std::map<int, std::vector<int>> lists;
};

class WorkflowManagerBase {
 public:
  virtual ~WorkflowManagerBase() = default;
  virtual void handleState(int /*state*/, PackageDownloadManager* /*manager*/) {}
};

class WorkflowCursor {
 public:
  explicit WorkflowCursor(WorkflowGeneratorBase* generator) : generator(generator) {}
  // True at the end of the list; otherwise runs the current state, false.
  bool step(WorkflowManagerBase* workflow, PackageDownloadManager* manager);
  void advance() { ++index; }
  // True at the end of the list; otherwise the current state.
  bool current(int& state) const;

  uint32_t index = 0;
  WorkflowGeneratorBase* generator;
};

class PackageDownloadManager {
 public:
  PackageDownloadManager();
  ~PackageDownloadManager();
  PackageDownloadManager(const PackageDownloadManager&) = delete;
  PackageDownloadManager& operator=(const PackageDownloadManager&) = delete;

  // Called by the interface with the manager's lock held.
  int initPdmData(const PdmInitData& init);
  // 0, 30 (running, or stopped retryably), -1 set-up failed, -40 not initialised.
  int start();
  int cancel();
  void handleClientAction(int action);

  // Services of the workflow states (on the manager thread, lock held).
  void updateProgress(int state, int percent, bool finished);
  void reportEngineError();
  void setError(const PdmErrorInfo& info, bool addEngineCodes);
  void notifyClient(int event);
  bool validateAssetSignature(bool honourFlag);
  // The URL's last path component without its query; false when that is
  // empty, "." or "..", which name no file of their own.
  static bool fileNameFromUrl(const std::string& url, std::string& out);
  void endWorkflow() {}

  // Copies taken under a small lock of their own, never waiting for a step.
  PdmStatus getStatus();
  PdmErrorInfo getError();
  uint32_t getState();
  bool isInitialised() const { return data.initialised != 0; }
  PDMData& getData() { return data; }
  WorkflowCursor& getCursor() { return cursor; }
  FileDownloader& getFileDownloader() { return fileDownloader; }
  Mutex& getLock() { return lock; }

 private:
  struct ThreadRun {
    PackageDownloadManager* self;
    uint64_t id;
  };
  static uint32_t threadMain(void* argument);
  void setState(uint32_t s);
  bool prepareFolders();

  PDMData data;
  PDMWorkflowGenerator generator;
  Thread thread;
  pthread_t threadHandle{};
  WorkflowCursor cursor{&generator};
  FileDownloader fileDownloader;
  uint32_t state = PdmState_Idle;
  Mutex lock;
  std::mutex recordLock;  // the status, the error and the state
  bool ownsDownloadFolder = false;
  uint64_t runId = 0;  // under the lock; a thread of an older run ends
  std::vector<pthread_t> retiredThreads;
};

}  // namespace zentu::PackageDownloadManager
