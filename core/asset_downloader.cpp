/*
 * Two entry points fill an init record, one for a single file by URL and one for a manifest, and
 * pass it to a shared routine that creates a manager, starts it, polls until it stops and destroys
 * it again. The first builds its address from the configured service URL and the OS version. A
 * failed init or start raises one fixed error, while a failed download raises what the code map
 * gives for the manager's code. Both kinds go to the workflow manager in the application context.
 */
#include "core/asset_downloader.h"

#include <unistd.h>

#include <cstdio>
#include <map>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/base/context_logger.h"
#include "core/base/vek_interface.h"
#include "core/workflow_manager.h"
#include "package/pdm_interface.h"
#include "package/pdm_logger.h"
#include "util/file_utils.h"
#include "util/log_redaction.h"
#include "util/os_info.h"
#include "util/path_utils.h"

namespace {

constexpr char kModule[] = "AssetDownloader";
constexpr useconds_t kPollMicroseconds = 100 * 1000;

struct CodeMapping {
  int32_t pdmCode;
  int32_t workflowCode;
};

// A code without a row here falls back to VEK_STATUS_DOWNLOAD_ERROR in the lookup, so a new
// manager code needs a row only if it must show as its own error. The lookup runs through to the
// end, so of two rows with the same code the later one would win.
constexpr CodeMapping kErrorMap[] = {
    {PdmError_None, VEK_STATUS_SUCCESS},
    {PdmError_ManifestOrValidation, VEK_STATUS_DOWNLOAD_DATA_VALIDATION_ERROR},
    {ERROR_HTTP_INVALID_URL, VEK_STATUS_DOWNLOAD_HTTP_INVALID_URL},
    {ERROR_PROXY_AUTHENTICATION_REQUIRED, VEK_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED},
    {ERROR_INVALID_CONFIGURATION, VEK_STATUS_DOWNLOAD_INVALID_CONFIGURATION},
    {ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED, VEK_STATUS_DOWNLOAD_HTTP_BYTE_RANGE_NOT_SUPPORTED},
    {ERROR_WRITE_PERMISSION, VEK_STATUS_DOWNLOAD_WRITE_PERMISSION},
    {ERROR_OUTPUT_DISK_FULL, VEK_STATUS_DOWNLOAD_OUTPUT_DISK_FULL},
    {ERROR_SERVER_UNRESPONSIVE, VEK_STATUS_DOWNLOAD_SERVER_UNRESPONSIVE},
    {ERROR_NETWORK_UNAVAILABLE, VEK_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE},
    {ERROR_DOWNLOAD_FILE_INVALID, VEK_STATUS_DOWNLOAD_DOWNLOAD_INVALID_FILE_ERROR},
    {PdmError_EngineFileSystem, VEK_STATUS_DOWNLOAD_FILE_HANDLING_ERROR},
    {PdmError_Signature, VEK_STATUS_DOWNLOAD_SIGN_CHECK_ERROR},
    {PdmError_Action, VEK_STATUS_FILE_EXTRACTION_ERROR},
};

// A retryable error counts as stopped as well: nothing here resumes a paused manager, so without
// it the poll loop could go on forever.
bool Stopped(uint32_t state) {
  return state == PdmState_RetryableError || state == PdmState_FatalError || state == PdmState_Complete;
}

}  // namespace

WorkflowError workflowErrorForPdmError(const PdmErrorInfo& error) {
  // The recoverable flag comes from the record alone, whichever row matches or none.
  WorkflowError out{VEK_STATUS_DOWNLOAD_ERROR, error.retryable != 0};
  for (const CodeMapping& m : kErrorMap) {
    if (m.pdmCode == error.code) out.code = m.workflowCode;
  }
  return out;
}

void AssetDownloader::raise(const WorkflowError& error) {
  // Without a workflow manager in the context the error is dropped, and the caller learns of the
  // failure from the false result only.
  if (WorkflowManager* workflow = ApplicationContext::getInstance()->workflowManager)
    workflow->setWorkflowError(error.code, error.recoverable);
}

std::string AssetDownloader::buildPackageServiceUrl() {
  OSVersion version;
  GetCurrentOSVersion(version);
  std::string osVersion;
  GetOSVersionStringFromOSVersion(version, osVersion);
  // A multimap keeps both name entries, where a map would drop the second. It sorts by key and
  // keeps equal keys in insertion order, which fixes the order of the query.
  const std::multimap<std::string, std::string> pairs = {
      {"name", "Pexora"}, {"name", "PXNEV"}, {"osVersion", osVersion}, {"platform", "osx10"}};
  std::string url = ApplicationContext::getInstance()->config.getPackageServiceUrl();
  bool first = true;
  for (const auto& [key, value] : pairs) {
    // The first pair is joined with a question mark, so the configured URL must not bring a query
    // of its own.
    url += first ? "?" : "&";
    url += key + "=" + value;
    first = false;
  }
  // The redacted form is for the log line alone; the caller gets the full URL.
  bootstrapperLog(tesk::kLogInfo, kModule, "", "The resolved URL for package service is %s",
                  TeskUtils::RedactForLog(url).c_str());
  return url;
}

namespace {

// The fields both downloads fill alike.
void FillCommon(PdmInitData& data, AssetDownloader* intercept) {
  data.verifySignature = 0;
  data.intercept = intercept;
  std::string user, password;
  ApplicationContext::getInstance()->getProxyCredentials(user, password);
  // With no user name the proxy fields stay as constructed, and a password on its own is ignored.
  if (!user.empty()) {
    data.enginePreferences.proxyUserName = user;
    data.enginePreferences.proxyPassword = password;
  }
}

}  // namespace

bool AssetDownloader::downloadApplicationsXml(std::string& path) {
  // Set before run creates the manager, so that its first lines already go to the right logger.
  PDMLogger::getInstance().setLogger(ContextLogger::getInstance(), "Bootstrapper");
  PdmInitData data;
  data.operationType = PdmOperation_SingleFileUrl;
  data.initiatorUrl = buildPackageServiceUrl();
  data.operationLocation = ApplicationContext::getTempExtractionDir();
  data.fileNameOverride = "applications.xml";
  data.enginePreferences.isSingleStreamFileDownload = 1;
  FillCommon(data, this);
  // Without a folder the path stays empty: nothing relative is deleted.
  path = data.operationLocation;
  PathUtils::AppendPathComponent(path, data.fileNameOverride);
  // If this download fails, a list from an earlier run must not be taken for the new one.
  FileUtils::DeleteFile(path);
  return run(Download::kApplicationsList, data);
}

bool AssetDownloader::downloadInstallManagerLibrary(const std::string& manifestUrl, const std::string& folder) {
  PDMLogger::getInstance().setLogger(ContextLogger::getInstance(), "Bootstrapper");
  PdmInitData data;
  data.operationType = PdmOperation_ManifestUrl;
  data.initiatorUrl = manifestUrl;
  data.operationLocation = folder;
  FillCommon(data, this);
  return run(Download::kInstallManager, data);
}

// Blocks the calling thread until the manager stops. The kind of download changes the log texts
// and one last error read, not the sequence of manager calls.
bool AssetDownloader::run(Download which, PdmInitData& data) {
  const bool library = which == Download::kInstallManager;
  PdmHandle handle = nullptr;
  createPackageDownloadManager(&handle);
  PdmErrorInfo error(PdmError_None, true, "");

  // Start is tried only after a successful init, so this names the first step that failed; null
  // means both went through.
  const char* failure = nullptr;
  if (initPackageDownloadManager(&handle, data) != kPdmSuccess) {
    failure = library ? "Failed to initialize PXNEV asset downloader"
                      : "Failed to initialize applications xml asset downloader";
  } else if (startPackageDownloadManager(&handle) != kPdmSuccess) {
    failure = library ? "Failed to start PXNEV asset download" : "Failed to start applications xml asset download";
  }
  if (failure) {
    bootstrapperLog(tesk::kLogError, kModule, "", "%s", failure);
    raise({VEK_STATUS_ERROR, false});
    // The manager was created before init was tried, so it is destroyed on this path too.
    destroyPackageDownloadManager(&handle);
    return false;
  }

  PdmStatus status;
  bool stopped = false;
  while (!stopped) {
    getPackageDownloadManagerStatus(&handle, &status);
    // Read after the status on every pass, so the error kept at the end was fetched once the
    // stopping state had been seen.
    getPackageDownloadManagerError(&handle, &error);
    stopped = Stopped(status.state);
    if (library && status.state == PdmState_RetryableError) {
      bootstrapperLog(tesk::kLogError, kModule, "", "PDM paused with error in downloading VEK with error %d",
                      error.code);
    } else if (library && status.state == PdmState_FatalError) {
      bootstrapperLog(tesk::kLogError, kModule, "", "PDM stopped with fatal error in downloading VEK with error %d",
                      error.code);
    } else if (library && status.state == PdmState_Complete) {
      // The code is written on success too, so a good download logs error 0 here.
      bootstrapperLog(tesk::kLogInfo, kModule, "", "PDM completed with error in downloading VEK with error %d",
                      error.code);
    }
    usleep(kPollMicroseconds);
  }
  // The list's error is read once more after the final pause. The library keeps the loop's last
  // reading, the same code its log line shows.
  if (!library) getPackageDownloadManagerError(&handle, &error);

  // The error code decides, not the state: a manager that completes with a code other than none
  // still counts as failed.
  const bool ok = error.code == PdmError_None;
  if (!ok) {
    raise(workflowErrorForPdmError(error));
  }
  // The manager holds this object as its intercept, so it must be gone before the caller can let a
  // short-lived downloader go out of scope.
  destroyPackageDownloadManager(&handle);
  return ok;
}

int AssetDownloader::intercept(int* event, void* data, int) {
  if (!event || !data) return 0;
  if (*event == PdmEvent_Progress) {
    std::printf("Progress of PDM is %d\n", static_cast<const PdmStatus*>(data)->progress);
    // Flushed at once, since standard output into a pipe is buffered and progress would otherwise
    // arrive late.
    std::fflush(stdout);
  } else if (*event == PdmEvent_Error) {
    lastErrorData_.store(data);
  }
  return 0;
}
