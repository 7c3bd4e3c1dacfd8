/*
 * Runs a package operation as a state machine, one state per handleState call. A state that
 * succeeds ends in stateDone, which stores its results in the manager's PDMData for later states
 * and advances the cursor; one that fails records an error and leaves the cursor alone. Downloads
 * take several calls, since each call polls the shared downloader once. The manifest yields the
 * validation URL and the asset path, the validation data yield the validator, and that validator
 * then checks an existing file or the new download.
 */
#include "package/pdm_workflow_manager.h"

#include "package/manifest.h"
#include "package/pdm_logger.h"
#include "util/file_utils.h"
#include "util/path_utils.h"

namespace zentu::PackageDownloadManager {

namespace {

constexpr const char* kModule = "PackageDownloadManager";

// The last path component without its extension.
std::string DisplayName(AssetBase* asset) {
  std::string name;
  if (asset == nullptr || !PathUtils::GetLastPathComponent(asset->getLocalPath(), name)) return "";
  // A dot in first place does not start an extension: "a.tar.gz" gives "a.tar", while ".cfg" stays
  // whole.
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

std::string JoinFolder(const std::string& folder, const std::string& name) {
  std::string out = folder;
  PathUtils::AppendPathComponent(out, name);
  return out;
}

// Only the first four characters are compared, so https counts as a URL too. No separator is
// inserted: "pkg/" and "a.bin" give "pkg/a.bin", so the base must end in its own slash.
std::string ResolveAgainstBase(const std::string& baseUrl, const std::string& path) {
  if (path.compare(0, 4, "http") == 0) return path;
  return baseUrl + path;
}

void PDMWorkflowManager::handleState(int state, PackageDownloadManager* m) {
  // Kept in members because the state methods take no arguments and stateDone chooses its case by
  // `currentState`, not by the cursor.
  currentState = state;
  manager = m;
  switch (state) {
    case DOWNLOAD_ASSET_MANIFEST:
      downloadState(&PDMWorkflowManager::setupManifestDownload);
      break;
    case PARSE_ASSET_MANIFEST:
      parseManifestState();
      break;
    case DOWNLOAD_ASSET_VALIDATION:
      downloadState(&PDMWorkflowManager::setupValidationDownload);
      break;
    case PARSE_ASSET_VALIDATION:
      parseValidationState();
      break;
    case CHECK_EXISTING_ASSET:
      checkExistingAsset();
      break;
    case DOWNLOAD_ASSET:
      downloadState(&PDMWorkflowManager::setupAssetDownload);
      break;
    case VALIDATE_ASSET_SIGNATURE:
      validateSignature();
      break;
    case EXECUTE_ASSET_ACTIONS:
      executeActions();
      break;
    case END_WORKFLOW:
      // stateDone has no case of its own for this state and only advances the cursor, after the
      // manager has ended the workflow.
      manager->endWorkflow();
      stateDone(manager);
      break;
    default:
      PdmWarn(kModule, "Unknown state %d received by PDM workflow Manager", state);
      break;
  }
}

namespace {

bool Setup(PackageDownloadManager* m, const std::string& url, const std::string& name, bool singleStream) {
  FileDownloader& fd = m->getFileDownloader();
  PDMData& d = m->getData();
  if (!fd.configure(url, d.downloadFolder, name)) return false;
  // A copy, so that the single-stream flag for the manifest and validation files does not stay in
  // the client's preferences and reach the asset download.
  FETPrefStruct prefs = d.initData.enginePreferences;
  if (singleStream) prefs.isSingleStreamFileDownload = 1;
  fd.setPreference(prefs);
  return true;
}

}  // namespace

bool PDMWorkflowManager::setupManifestDownload(PackageDownloadManager* m) {
  return Setup(m, m->getData().manifestUrl, "manifest.xml", true);
}

bool PDMWorkflowManager::setupValidationDownload(PackageDownloadManager* m) {
  return Setup(m, m->getData().validationUrl, "validation.xml", true);
}

bool PDMWorkflowManager::setupAssetDownload(PackageDownloadManager* m) {
  PDMData& d = m->getData();
  if (!Setup(m, d.assetUrl, d.fileName, false)) return false;
  // The downloader gets a plain pointer while PDMData keeps ownership, so the validator must
  // outlive the download or be detached first, as parseValidation does.
  m->getFileDownloader().setValidator(d.validator.get());
  return true;
}

// Takes the download one step further per call: prepare, then start, then progress reports. False
// means that the step or the download failed; true says only that there is no error, so the caller
// must look for FDS_Complete itself.
bool PDMWorkflowManager::pollDownload(FileDownloader& fd) {
  switch (fd.getState()) {
    case FDS_Idle:
    case FDS_Created:
    case FDS_Configured:
      return fd.prepare();
    case FDS_Ready:
      return fd.start();
    case FDS_Downloading:
      manager->updateProgress(currentState, static_cast<int>(fd.getPercent()), false);
      return true;
    case FDS_RetryableError:
    case FDS_FatalError:
      PdmWarn(kModule, "Manifest file could not be downloaded");
      return false;
    case FDS_Complete:
      PdmTrace("Download Complete for the file");
      return true;
    default:
      return true;
  }
}

void PDMWorkflowManager::downloadState(bool (PDMWorkflowManager::*setup)(PackageDownloadManager*)) {
  FileDownloader& fd = manager->getFileDownloader();
  // The set-up's result is not looked at: a failure shows in the poll.
  if (!fd.isReady()) (this->*setup)(manager);
  if (!pollDownload(fd)) {
    manager->reportEngineError();
    return;
  }
  // In any other state the cursor stays put, and the next handleState call polls the same download
  // again.
  if (fd.getState() == FDS_Complete) stateDone(manager);
}

void PDMWorkflowManager::parseManifestState() {
  PdmErrorInfo error(0, true, "");
  if (parseManifest(manager->getData(), error)) {
    stateDone(manager);
  } else {
    manager->setError(error, false);
  }
}

bool PDMWorkflowManager::parseValidation(PackageDownloadManager* m, PdmErrorInfo& error) {
  // Preset to the failure, so that each early return below already carries a non-retryable error.
  // On success the caller does not use it.
  error = PdmErrorInfo(PdmError_ManifestOrValidation, false, "");
  PDMData& d = m->getData();
  // The downloader may still point to the old validator from setupAssetDownload, so it is detached
  // before the reset frees that object.
  m->getFileDownloader().setValidator(nullptr);
  d.validator.reset();
  d.validator = d.validatorFactory.createValidatorFromFile(d.validationPath);
  if (!d.validator) {
    PdmWarn(kModule, "Validation data for asset sequence number %u could not be initialized",
            d.asset ? d.asset->getSequenceNo() : 0u);
    return false;
  }
  // The manifest and the validation data must agree on the size before the asset is fetched; a
  // missing asset fails here too.
  if (!d.asset || d.validator->totalSize() != d.asset->getAssetSize()) {
    PdmError(kModule, "The size of asset does not match with the size in the validator");
    return false;
  }
  // Until now `assetUrl` holds the path just as the manifest gave it.
  d.assetUrl = ResolveAgainstBase(d.baseUrl, d.assetUrl);
  return true;
}

void PDMWorkflowManager::parseValidationState() {
  PdmErrorInfo error(0, true, "");
  if (!parseValidation(manager, error)) {
    manager->setError(error, false);
    return;
  }
  // The asset's file name must name a file inside the download folder.
  PDMData& d = manager->getData();
  // Used only for this trial. stateDone calls fileNameFromUrl again to fill `d.fileName` and
  // ignores the result, so a URL without a file name has to be stopped here. An override makes the
  // URL's name irrelevant.
  std::string name;
  if (d.initData.fileNameOverride.empty() && !PackageDownloadManager::fileNameFromUrl(d.assetUrl, name)) {
    PdmError(kModule, "No file name in the asset URL %s", d.assetUrl.c_str());
    manager->setError(PdmErrorInfo(PdmError_ManifestOrValidation, false, ""), false);
    return;
  }
  // Must come before the trace, because DisplayName uses the asset's local path and stateDone sets
  // the asset's paths.
  stateDone(manager);
  PdmTrace("Download Start %s", DisplayName(d.asset.get()).c_str());
}

void PDMWorkflowManager::checkExistingAsset() {
  PDMData& d = manager->getData();
  std::string path = JoinFolder(d.downloadFolder, d.fileName);
  // Without a validator a present file cannot be checked, so it is deleted below and downloaded
  // again.
  if (d.validator && d.validator->validateFile(path)) {
    PdmInfo("Asset is already downloaded and validated at '%s'", path.c_str());
    // `currentState` is still CHECK_EXISTING_ASSET, so neither stateDone call here runs the
    // DOWNLOAD_ASSET case; each only advances. That is why the full download progress is reported
    // by hand between them.
    stateDone(manager);
    manager->updateProgress(DOWNLOAD_ASSET, 100, true);
    // Only moves the cursor past the download.
    stateDone(manager);
    return;
  }
  FileUtils::DeleteFile(path);
  stateDone(manager);
}

void PDMWorkflowManager::validateSignature() {
  if (manager->validateAssetSignature(true)) {
    stateDone(manager);
  } else {
    manager->setError(PdmErrorInfo(PdmError_Signature, false, ""), false);
  }
}

void PDMWorkflowManager::executeActions() {
  if (manager == nullptr) {
    PdmError(kModule, "assetDownloadManager parameter is null.");
    return;
  }
  AssetBase* asset = manager->getData().asset.get();
  if (asset == nullptr) {
    PdmError(kModule, "asset parameter is null.");
    return;
  }
  std::string name = DisplayName(asset);
  PdmTrace("Download END %s", name.c_str());
  PdmTrace("Extraction Start %s", name.c_str());
  uint32_t kind = 0, result = 0;
  // Only kActionFailed stops the workflow. `kind` and `result` are filled for the call's sake and
  // not used afterwards.
  if (asset->executeActions(kind, result) == kActionFailed) {
    manager->setError(PdmErrorInfo(PdmError_Action, false, ""), false);
    return;
  }
  stateDone(manager);
  PdmTrace("Extraction End %s", name.c_str());
}

// Stores what the finished state produced, then advances the cursor once. Call it only after
// success, since later states read these fields without checking that they were set.
void PDMWorkflowManager::stateDone(PackageDownloadManager* m) {
  PDMData& d = m->getData();
  switch (currentState) {
    case DOWNLOAD_ASSET_MANIFEST:
      d.manifestPath = JoinFolder(d.downloadFolder, "manifest.xml");
      // One downloader serves each download in turn, so it is released before the cursor can reach
      // the next one.
      m->getFileDownloader().release();
      m->updateProgress(DOWNLOAD_ASSET_MANIFEST, 100, true);
      PdmTrace("DOWNLOAD_ASSET_MANIFEST done");
      break;
    case PARSE_ASSET_MANIFEST:
      // A relative validation path is resolved like the asset path.
      d.validationUrl = ResolveAgainstBase(d.baseUrl, d.asset->getValidationDataPath());
      // Stored unresolved; parseValidation puts the base URL before it once the validation data
      // are accepted.
      d.assetUrl = d.asset->getAssetPath();
      PdmTrace("Pasring manifest state done");
      break;
    case DOWNLOAD_ASSET_VALIDATION:
      d.validationPath = JoinFolder(d.downloadFolder, "validation.xml");
      m->getFileDownloader().release();
      m->updateProgress(DOWNLOAD_ASSET_VALIDATION, 100, true);
      PdmTrace("DOWNLOAD_ASSET_VALIDATION state done");
      break;
    case PARSE_ASSET_VALIDATION:
      // The client's name wins over the one in the URL. checkExistingAsset and setupAssetDownload
      // both rely on `fileName` being set here.
      if (!d.initData.fileNameOverride.empty()) {
        d.fileName = d.initData.fileNameOverride;
      } else {
        PackageDownloadManager::fileNameFromUrl(d.assetUrl, d.fileName);
      }
      d.localPath = JoinFolder(d.downloadFolder, d.fileName);
      d.asset->setPaths(d.localPath, d.initData.operationLocation);
      PdmTrace("validation parsing done done");
      break;
    case DOWNLOAD_ASSET:
      m->getFileDownloader().release();
      m->updateProgress(DOWNLOAD_ASSET, 100, true);
      PdmTrace("Asset download state done");
      break;
    case VALIDATE_ASSET_SIGNATURE:
      PdmTrace("asset signature validation done");
      break;
    case EXECUTE_ASSET_ACTIONS:
      m->updateProgress(EXECUTE_ASSET_ACTIONS, 100, true);
      PdmTrace("asset execution state done");
      break;
    default:
      break;
  }
  // Reached from the default case as well, so states with nothing to store still move on.
  m->getCursor().advance();
}

}  // namespace zentu::PackageDownloadManager
