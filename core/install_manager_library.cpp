// The install-manager library's acquisition: the machine's copy or a fresh
// download, always a copy in a working folder of the temporary extraction
// folder, its code signature checked and the library loaded from one open
// descriptor, so the file that is loaded is the file that was checked.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/asset_downloader.h"
#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/base/vek_interface.h"
#include "core/workflow_manager.h"
#include "platform/safe_fs.h"
#include "util/file_utils.h"
#include "util/logger.h"
#include "util/path_utils.h"
#include "util/signature_check.h"
#include "util/string_utils.h"

namespace {

constexpr const char* kModule = "WorkflowManager";
constexpr const char* kLibraryName = "ZentuVEK.dylib";
constexpr int kMakerDesktopCommonFolder = 29;

// Closes the descriptor at the end of the scope.
class OpenLibrary {
 public:
  explicit OpenLibrary(const std::string& path) {
    // Root's files, or those of the user the process runs as (a test run).
    std::vector<uid_t> owners = {0};
    if (geteuid() != 0) owners.push_back(geteuid());
    fd_ = platform::OpenOwnedFileNoFollow(path, owners);
  }
  ~OpenLibrary() {
    if (fd_ >= 0) close(fd_);
  }
  OpenLibrary(const OpenLibrary&) = delete;
  OpenLibrary& operator=(const OpenLibrary&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // The open file as another process reaches it (the code-signature tool).
  std::string pathForTools() const { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_); }
  std::string pathForLoader() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace

bool WorkflowManager::loadInstallManagerLibrary() {
  // 1. A fresh working folder, so a retry starts from nothing.
  std::string working = ApplicationContext::getTempExtractionDir();
  if (working.empty()) {
    // Without the extraction folder the working folder would be relative.
    setWorkflowError(VEK_STATUS_ERROR, false);
    return false;
  }
  PathUtils::AppendPathComponent(working, "PXNEV");
  if (PathUtils::PathExists(working)) FileUtils::DeleteDirectory(working, true, nullptr, true);
  FileUtils::CreateDirectory(working, false, nullptr);

  // 2. The machine's library.
  std::string installed;
  PathUtils::GetSpecialFolderPath(kMakerDesktopCommonFolder, installed);
  PathUtils::AppendPathComponent(installed, "Core");
  PathUtils::AppendPathComponent(installed, kLibraryName);

  // 3. Versions; parts a text does not give count as 0.
  int32_t listed[4] = {0, 0, 0, 0};
  StringUtils::ParseVersion4(applicationInfo.nevVersion, listed);
  int readVersion[4] = {0, 0, 0, 0};
  int32_t installedVersion[4] = {0, 0, 0, 0};
  if (FileUtils::GetDynamicLibraryVersion(installed, readVersion, nullptr)) {
    for (int i = 0; i < 4; ++i) installedVersion[i] = readVersion[i];
  } else {
    bootstrapperLog(tesk::kLogInfo, kModule, "", "Failed to get the VEK version from location: %s",
                    installed.c_str());
  }

  std::string library = working;
  PathUtils::AppendPathComponent(library, kLibraryName);
  if (StringUtils::CompareVersion4(installedVersion, listed) < 0) {
    // 5. Download.
    if (!AssetDownloader().downloadInstallManagerLibrary(applicationInfo.nevManifestUrl, working)) {
      bootstrapperLog(tesk::kLogError, kModule, "", "Failed in download VEK ");
      return false;
    }
    std::vector<std::string> entries;
    FileUtils::GetFilesWithExtension(working, "vekx", entries, true);
    if (entries.size() == 1) {
      library = entries[0];
      PathUtils::GetParentPath(library);
      PathUtils::AppendPathComponent(library, kLibraryName);
    }
  } else {
    // 6. Copy.
    if (!FileUtils::CopyFile(installed, library, false, nullptr)) {
      bootstrapperLog(tesk::kLogInfo, kModule, "", "failed to copy vek library from machine to %s",
                      library.c_str());
      setWorkflowError(VEK_STATUS_FILE_COPY_ERROR, false);
      return false;
    }
    bootstrapperLog(tesk::kLogInfo, kModule, "", "VEK dll is latest on machine");
  }

  // 7. and 8. The signature of the open file; one that cannot be opened
  // through the checked open has no chain either.
  OpenLibrary file(library);
  std::string chain;
  if (!file.isOpen() || getCANameChain(file.pathForTools(), chain)) {
    bootstrapperLog(tesk::kLogError, kModule, "", "could not get the CANameChain of the library %s",
                    library.c_str());
    setWorkflowError(VEK_STATUS_FILE_CORRUPTED, false);
    return false;
  }
  if (!isSignedByMaker(chain)) {
    bootstrapperLog(tesk::kLogError, kModule, "",
                    "VEK Validation Failed:Process certificate didnt match to Zentu certificate! CANameChain: %s",
                    chain.c_str());
    setWorkflowError(VEK_STATUS_VEK_VALIDATION_FAILURE, false);
    return false;
  }

  // 9. The same open file is loaded.
  bootstrapperLog(tesk::kLogInfo, kModule, "", "VEK validation successful");
  if (!installManagerLibrary.Load(file.pathForLoader())) {
    setWorkflowError(VEK_STATUS_ERROR, false);
    return false;
  }
  return true;
}
