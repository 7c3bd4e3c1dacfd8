/*
 * Runs one package operation on a thread of its own. Start picks the state list for the operation
 * type, prepares the folders and creates the thread, which steps the cursor under the manager's
 * lock and drops it to sleep between steps, so that a cancel or a new start can get in. The states
 * report back through updateProgress, setError and reportEngineError. A thread ends when the state
 * has a bit of the end mask or when a newer run has begun. Status, error and state have a small
 * lock of their own, so reading them does not wait for a step.
 */
#include "package/package_download_manager.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include "package/pdm_logger.h"
#include "package/pdm_workflow_manager.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "util/path_utils.h"
#include "util/signature_check.h"
#include "util/string_utils.h"

namespace zentu::PackageDownloadManager {

namespace {

constexpr const char* kModule = "PackageDownloadManager";

// nanosleep writes the time left back into ts, so a signal neither cuts the wait short nor starts
// it anew. 1500 ms becomes 1 s and 500000000 ns.
void SleepMs(int64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The manager thread's cycle; tests shorten it.
int64_t StepMs() { return platform::Settings::Get().Int("package.step_ms", 100); }

}  // namespace

// The cursor counts positions in these lists, not state numbers: for a manifest URL, index 4 is
// state 5.
PDMWorkflowGenerator::PDMWorkflowGenerator() {
  lists[PdmOperation_ManifestUrl] = {0, 1, 2, 3, 5, 7, 8};
  lists[PdmOperation_SingleFileUrl] = {5, 6, 8};
  lists[PdmOperation_ManifestData] = {1, 2, 3, 4, 5, 7, 8};
}

// An unknown type gets an empty list, which the cursor takes as already at its end. With no
// manager the old list stays. The cursor's index is not touched here.
bool PDMWorkflowGenerator::generate(PackageDownloadManager* manager) {
  if (!WorkflowGeneratorBase::generate(manager)) return false;
  auto it = lists.find(manager->getData().initData.operationType);
  states = it == lists.end() ? std::vector<int>{} : it->second;
  return true;
}

// Does not move the cursor. A state that is not done is run again on the next cycle, until
// something calls advance(). A null workflow gives false, which is not the end of the list.
bool WorkflowCursor::step(WorkflowManagerBase* workflow, PackageDownloadManager* manager) {
  if (workflow == nullptr) return false;
  if (index >= generator->states.size()) return true;
  workflow->handleState(generator->states[index], manager);
  return false;
}

bool WorkflowCursor::current(int& state) const {
  if (index >= generator->states.size()) return true;
  state = generator->states[index];
  return false;
}

PackageDownloadManager::PackageDownloadManager() = default;

// The order matters: cancel makes the threads end, the joins wait for them, and only then are the
// downloader and folder taken away, since a step could still be using them. Never destroy with the
// lock held, because the threads need it to see that they must end.
PackageDownloadManager::~PackageDownloadManager() {
  cancel();
  PdmTrace("Workflow closed, waiting for manager thread.");
  int err = 0;
  if (!thread.Stop(&err)) PdmWarn("", "Failed to wait for the thread. Error Code : %d", err);
  for (pthread_t t : retiredThreads) pthread_join(t, nullptr);
  fileDownloader.release();
  // Only a folder that prepareFolders made itself is removed; a location given by the client
  // stays.
  if (ownsDownloadFolder) platform::RemoveTreeNoFollow(data.downloadFolder);
}

// The state is kept twice, and both copies change under one lock, so getState and getStatus agree.
void PackageDownloadManager::setState(uint32_t s) {
  std::lock_guard<std::mutex> hold(recordLock);
  state = s;
  data.status.state = s;
}

uint32_t PackageDownloadManager::getState() {
  std::lock_guard<std::mutex> hold(recordLock);
  return state;
}

PdmStatus PackageDownloadManager::getStatus() {
  std::lock_guard<std::mutex> hold(recordLock);
  return data.status;
}

PdmErrorInfo PackageDownloadManager::getError() {
  std::lock_guard<std::mutex> hold(recordLock);
  return data.error;
}

// Nothing is copied until every check has passed, so a refused call leaves the earlier data as it
// was. Only manifest data may come without a URL, and it must then bring the data itself.
int PackageDownloadManager::initPdmData(const PdmInitData& init) {
  if (init.initiatorUrl.empty() && init.operationType != PdmOperation_ManifestData) {
    PdmError(kModule, "Failed to Init PDM instance as the initiator URL is empty");
    return kPdmIncompleteInitData;
  }
  if (init.operationLocation.empty()) {
    PdmError(kModule, "Failed to Init PDM instance as the operation URL is empty");
    return kPdmIncompleteInitData;
  }
  if (init.operationType == PdmOperation_ManifestData && init.initiatorData.empty()) {
    PdmError(kModule, "Failed to Init PDM instance as the initiator data is empty");
    return kPdmIncompleteInitData;
  }
  data.initData = init;
  data.initialised = 1;
  return kPdmSuccess;
}

// Maps a state's own percentage to its share of the whole. For a manifest URL, states 0 and 2
// weigh 5 each, state 5 weighs 70 and state 7 weighs 20. With 10 done, state 5 at 50 gives 10 + 35
// = 45. States without a weight add 0.
void PackageDownloadManager::updateProgress(int s, int percent, bool finished) {
  int p = finished ? 100 : percent;
  int part = 0;
  switch (data.initData.operationType) {
    case PdmOperation_ManifestUrl:
      if (s == 0 || s == 2) part = p / 20;
      else if (s == 5) part = p * 70 / 100;
      else if (s == 7) part = p / 5;
      break;
    case PdmOperation_SingleFileUrl:
      if (s == 5) part = p;
      break;
    case PdmOperation_ManifestData:
      if (s == 2) part = p / 20;
      else if (s == 5) part = p * 95 / 100;
      break;
    default:
      break;
  }
  int32_t total = static_cast<int32_t>(data.progressBase) + part;
  bool rose = false;
  {
    std::lock_guard<std::mutex> hold(recordLock);
    // A repeated state may start lower than before; the client is told only when the total rises.
    if (total > data.status.progress) {
      data.status.progress = total;
      rose = true;
    }
  }
  // Called after recordLock is dropped, so a client may ask for the status from its callback
  // without blocking itself.
  if (rose) notifyClient(PdmEvent_Progress);
  // The base grows only here, so a state must report its finish once; a second time would count
  // its weight twice.
  if (finished) data.progressBase += static_cast<uint32_t>(part);
}

void PackageDownloadManager::reportEngineError() {
  int32_t type = fileDownloader.getErrorType();
  if (type == ERROR_RENAME_FAILED) {
    PdmInfo(
        "File already exist. This should not happen because packages is downloaded in new GUID folder and "
        "file is send by client so should not be there already.");
  }
  PdmErrorInfo info(PdmCodeForEngineError(type), fileDownloader.isRetryable(), "");
  info.addDetail("G", type);
  // Must be set before setError, which adds it to the details as PS.
  data.lastExtendedErrorCode = fileDownloader.getExtendedErrorCode();
  info.url = fileDownloader.getUrl();
  setError(info, true);
}

// Works on a copy, so the caller's record keeps its details. The retryable flag alone chooses
// between the two error states.
void PackageDownloadManager::setError(const PdmErrorInfo& info, bool addEngineCodes) {
  PdmErrorInfo e = info;
  if (addEngineCodes) e.addDetail("PS", data.lastExtendedErrorCode);
  e.addDetail("P", e.code);
  {
    // The error is whole before the state shows it.
    std::lock_guard<std::mutex> hold(recordLock);
    data.error = e;
    state = e.retryable ? PdmState_RetryableError : PdmState_FatalError;
    data.status.state = state;
  }
  notifyClient(PdmEvent_Error);
}

// The client gets a pointer to the manager's own record, not a copy, and runs on the calling
// thread, so a slow client holds up the step.
void PackageDownloadManager::notifyClient(int event) {
  IPdmIntercept* client = data.initData.intercept;
  if (client == nullptr) return;
  if (event == PdmEvent_Progress) {
    client->intercept(&event, &data.status, 16);
  } else if (event == PdmEvent_Error) {
    client->intercept(&event, &data.error, 16);
  }
}

// With honourFlag the client's verifySignature of 0 skips the check; without it the file is
// checked whatever the client asked. A chain that cannot be read counts as a failure.
bool PackageDownloadManager::validateAssetSignature(bool honourFlag) {
  if (honourFlag && data.initData.verifySignature == 0) return true;
  std::string chain;
  if (getCANameChain(data.localPath, chain)) return false;
  if (!isSignedByMaker(chain)) {
    PdmError("validateAssetSignature", "KOR Helper: Process certificate didnt match to Zentu certificate!");
    return false;
  }
  return true;
}

// The query is cut off before the last slash is looked for, so "app.zip?token=1/2" gives "app.zip"
// and not "2". The output is written even when the result is false.
bool PackageDownloadManager::fileNameFromUrl(const std::string& url, std::string& out) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  size_t slash = path.rfind('/');
  out = slash == std::string::npos ? path : path.substr(slash + 1);
  return !(out.empty() || out == "." || out == "..");
}

bool PackageDownloadManager::prepareFolders() {
  const std::string& url = data.initData.initiatorUrl;
  size_t slash = url.rfind('/');
  data.baseUrl = slash == std::string::npos ? url : url.substr(0, slash);
  const std::string& location = data.initData.operationLocation;
  switch (data.initData.operationType) {
    case PdmOperation_ManifestUrl: {
      data.manifestUrl = url;
      // A later start goes on in the folder of the first; one folder to clean up.
      if (ownsDownloadFolder) return true;
      std::string folder, guid;
      if (!PathUtils::GetSpecialFolderPath(15, folder)) {
        PdmError(kModule, "Failed to get temp location for download operations");
        return false;
      }
      if (!StringUtils::utilGenerateUUID(guid)) {
        PdmError(kModule, "Failed to generate GUIDString for download operations");
        return false;
      }
      PdmTrace("GUID String generated for download operations is %s", guid.c_str());
      if (!PathUtils::AppendPathComponent(folder, guid)) {
        PdmError(kModule, "Failed to append GUID String to temp path");
        return false;
      }
      // Made here and nowhere else, private: it holds what will be loaded.
      if (mkdir(folder.c_str(), 0700) != 0) {
        PdmError(kModule, "Failed to create directory at %s", folder.c_str());
        return false;
      }
      ownsDownloadFolder = true;
      data.downloadFolder = folder;
      return true;
    }
    case PdmOperation_SingleFileUrl: {
      if (!PathUtils::PathExists(location)) {
        PdmTrace("operation location does not exist so making one.");
        if (!platform::MakeFoldersNoFollow(location, 0777, getuid(), getgid())) {
          PdmError(kModule, "Filed to create directory at path: %s", location.c_str());
          return false;
        }
      }
      data.assetUrl = url;
      data.downloadFolder = location;
      if (!data.initData.fileNameOverride.empty()) {
        data.fileName = data.initData.fileNameOverride;
      } else if (!fileNameFromUrl(data.assetUrl, data.fileName)) {
        PdmError(kModule, "No file name in the URL %s", data.assetUrl.c_str());
        return false;
      }
      data.localPath = JoinFolder(data.downloadFolder, data.fileName);
      return true;
    }
    // Unlike a single file's location, this one must already exist; it is not made here.
    case PdmOperation_ManifestData:
      if (!PathUtils::PathExists(location)) {
        PdmTrace("operation location does not exist.");
        return false;
      }
      data.manifestData = data.initData.initiatorData;
      data.downloadFolder = location;
      return true;
    default:
      return true;
  }
}

// The cursor is not reset, so a new start goes on at the state where the last run stopped.
int PackageDownloadManager::start() {
  if (!isInitialised()) return kPdmNotInitialised;
  uint32_t before = getState();
  if ((before & kPdmStateEndMask) == 0) {
    PdmInfo("PDM is either running already or closed");
    return kPdmAlreadyRunning;
  }
  if (!generator.generate(this)) {
    PdmError(kModule, "Failed to generate workflow");
    return kPdmSetupFailed;
  }
  if (!prepareFolders()) return kPdmSetupFailed;
  // A download that failed is set up afresh when the run goes on at its state;
  // the engine download that reported the error would only report it again.
  int32_t fds = fileDownloader.getState();
  if (fds == FDS_RetryableError || fds == FDS_FatalError) fileDownloader.release();
  // Running before the thread exists, so that a cancel right after start
  // is never overwritten by the thread.
  setState(PdmState_Running);
  // A thread of an earlier run may still be between two steps: it sees a
  // newer run and ends, and is joined at destruction.
  if (thread.GetHandle() != 0) retiredThreads.push_back(thread.GetHandle());
  // The new number, set under the lock, is what makes an older thread end at its next check.
  auto* run = new ThreadRun{this, ++runId};
  if (!thread.Create(&PackageDownloadManager::threadMain, run, &threadHandle)) {
    delete run;
    // The old handle is still in the thread object, which is waited for at destruction; left in
    // the list too, it would be joined twice.
    if (!retiredThreads.empty() && retiredThreads.back() == thread.GetHandle()) retiredThreads.pop_back();
    setState(before);
    PdmError(kModule, "Could not make manager thread");
    PdmError(kModule, "Failed to run the thread for the workflow");
    return kPdmSetupFailed;
  }
  return kPdmSuccess;
}

uint32_t PackageDownloadManager::threadMain(void* argument) {
  auto* run = static_cast<ThreadRun*>(argument);
  PackageDownloadManager* self = run->self;
  const uint64_t id = run->id;
  delete run;
  PDMWorkflowManager workflow;
  const int64_t stepMs = StepMs();
  SleepMs(stepMs);
  self->lock.Lock();
  for (;;) {
    uint32_t s = self->getState();
    // Checked each time the lock has been taken again, so a cancel or new start made during the
    // sleep is seen before another step runs.
    if ((s & kPdmStateEndMask) || self->runId != id) break;
    // In a waiting state nothing is stepped, but the thread stays and looks again on the next
    // cycle.
    if ((s & kPdmStateWaitMask) == 0 && self->cursor.step(&workflow, self)) {
      self->setState(PdmState_Complete);
      break;
    }
    self->lock.Unlock();
    SleepMs(stepMs);
    self->lock.Lock();
  }
  self->lock.Unlock();
  return 0;
}

// Waits for a step in progress, since that holds the lock, but not for the thread itself, which
// ends at its next check.
int PackageDownloadManager::cancel() {
  ScopedObjectLock hold(&lock);
  if (!isInitialised()) return kPdmNotInitialised;
  if ((getState() & kPdmStateEndMask) == 0) {
    handleClientAction(2);
    setState(PdmState_Idle);
  } else {
    PdmTrace("PDM is already complete so no need to cancel.");
  }
  return kPdmSuccess;
}

// Stops the engine download if the current state is one that downloads. The cursor stays where it
// is.
void PackageDownloadManager::handleClientAction(int action) {
  int s = 0;
  if (cursor.current(s)) {
    PdmTrace("State machine is going to end so no need to handle any client action on that.");
    return;
  }
  if (action == 2 && (s == DOWNLOAD_ASSET_MANIFEST || s == DOWNLOAD_ASSET_VALIDATION || s == DOWNLOAD_ASSET)) {
    fileDownloader.release();
  }
}

}  // namespace zentu::PackageDownloadManager
