// The workflow states of a package operation: each step of the manager
// thread runs one, which finishes, stays for the next step, or records an
// error.
#pragma once

#include "package/package_download_manager.h"

namespace zentu::PackageDownloadManager {

enum PdmWorkflowState : int {
  DOWNLOAD_ASSET_MANIFEST = 0,
  PARSE_ASSET_MANIFEST = 1,
  DOWNLOAD_ASSET_VALIDATION = 2,
  PARSE_ASSET_VALIDATION = 3,
  CHECK_EXISTING_ASSET = 4,
  DOWNLOAD_ASSET = 5,
  VALIDATE_ASSET_SIGNATURE = 6,
  EXECUTE_ASSET_ACTIONS = 7,
  END_WORKFLOW = 8,
};

class PDMWorkflowManager : public WorkflowManagerBase {
 public:
  void handleState(int state, PackageDownloadManager* manager) override;

  bool pollDownload(FileDownloader& downloader);
  void stateDone(PackageDownloadManager* manager);
  bool parseValidation(PackageDownloadManager* manager, PdmErrorInfo& error);
  bool setupManifestDownload(PackageDownloadManager* manager);
  bool setupValidationDownload(PackageDownloadManager* manager);
  bool setupAssetDownload(PackageDownloadManager* manager);

  int currentState = -1;
  PackageDownloadManager* manager = nullptr;

 private:
  void downloadState(bool (PDMWorkflowManager::*setup)(PackageDownloadManager*));
  void parseManifestState();
  void parseValidationState();
  void checkExistingAsset();
  void validateSignature();
  void executeActions();
};

// The folder joined with one name.
std::string JoinFolder(const std::string& folder, const std::string& name);
// An asset path that is not a URL, put after the base URL as it stands.
std::string ResolveAgainstBase(const std::string& baseUrl, const std::string& path);

}  // namespace zentu::PackageDownloadManager
