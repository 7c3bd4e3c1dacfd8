// The workflow's alerts: a failing step raises one, the record takes the
// pending UI action, the error code and text, the page gets the alert, and
// the record goes to the peer. No step runs while it is pending.
#include <string>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/view_mediator_base.h"
#include "core/workflow_manager.h"
#include "util/logger.h"

namespace {

constexpr const char* kModule = "WorkflowManager";
// Stands in for a nonzero code that has no row in kErrorTypes, such as 25 or -1; the
// VEK_STATUS_ERROR row gives the same string.
constexpr const char* kGenericErrorType = "InitErrorGeneric";

struct ErrorTypeRow {
  int32_t code;
  const char* errorType;
};

// errorTypeForCode scans this from the top, so if a code had two rows the first would win. Several
// codes share one type, so the page cannot tell them apart by type; it gets the code separately,
// as text such as "P206".
constexpr ErrorTypeRow kErrorTypes[] = {
    {VEK_STATUS_ERROR, "InitErrorGeneric"},
    {VEK_STATUS_PACKAGE_NOT_GENUINE, "ZPXInstallYOTFailed"},
    {VEK_STATUS_INCOMPATIBLE_OS, "InitErrorIncompatibleOS"},
    {VEK_STATUS_CASE_SENSITIVE_VOLUME, "InitErrorCaseSensitiveVolume"},
    {VEK_STATUS_INSUFFICIENT_FREE_DISK_SPACE, "ZPXInstallErrorDiskSpace"},
    {VEK_STATUS_NO_ADMIN_PRIVILEGE, "ZPXInstallAdminError"},
    {VEK_STATUS_FILE_NOT_FOUND, "ZPXInstallFileAccessErrorInstall"},
    {VEK_STATUS_FILE_CORRUPTED, "ZPXInstallFileAccessErrorInstall"},
    {VEK_STATUS_FILE_COPY_ERROR, "ZPXInstallFileCopyErrorInstall"},
    {VEK_STATUS_FILE_CREATE_ERROR, "ZPXInstallFileCreateErrorInstall"},
    {VEK_STATUS_FILE_DELETE_ERROR, "ZPXInstallFileAccessErrorInstall"},
    {VEK_STATUS_FILE_EXTRACTION_ERROR, "ZPXInstallFileAccessErrorInstall"},
    {VEK_STATUS_FILE_SET_PERMISSIONS_ERROR, "ZPXInstallFileAccessErrorInstall"},
    {VEK_STATUS_FILE_CORRUPTED_APPLICATION_XML, "ZPXInstallFileAccessErrorInstall"},
    {VEK_STATUS_FILE_CORRUPTED_VEKX, "ZPXInstallFileAccessErrorInstall"},
    {VEK_STATUS_NEV_RUNNING_FROM_NETWORK_PATH, "InitErrorNetworkPath"},
    {VEK_STATUS_VEK_VALIDATION_FAILURE, "ZPXInstallYOTFailed"},
    {VEK_STATUS_PX_HELPER_VALIDATION_FAILURE, "ZPXInstallYOTFailed"},
    {VEK_STATUS_ZENTU_INSTALLER_RUNNING, "InitErrorAnotherInstallerRunning"},
    {VEK_STATUS_KOR_RUNNING, "ZPXInstallWaitOrCloseOtherInstances"},
    {VEK_STATUS_KOR_CLOSE_ERROR, "ZPXInstallWaitOrCloseOtherInstances"},
    {VEK_STATUS_NOTIFIER_RUNNING, "ZPXInstallWaitOrCloseOtherInstancesNotifier"},
    {VEK_STATUS_NOTIFIER_CLOSE_ERROR, "ZPXInstallWaitOrCloseOtherInstancesNotifier"},
    {VEK_STATUS_ZPX_RUNNING, "ZPXInstallWaitOrCloseOtherInstancesZPXC"},
    {VEK_STATUS_MSI_INSTALLER_RUNNING, "ZPXInstallAnotherMSIRunning"},
    {VEK_STATUS_KORDETECTPLUGIN_LOADED, "ZPXInstallZentuDetecPluginLoaded"},
    {VEK_STATUS_DOWNLOAD_ERROR, "ZPXInstallErrorDownloadError"},
    {VEK_STATUS_DOWNLOAD_EXTRACTION_ERROR, "ZPXDownloadExtractionError"},
    {VEK_STATUS_DOWNLOAD_SIGN_CHECK_ERROR, "ZPXInstallYOTFailed"},
    {VEK_STATUS_DOWNLOAD_FILE_HANDLING_ERROR, "ZPXInstallFileAccessError"},
    {VEK_STATUS_DOWNLOAD_DOWNLOAD_INVALID_FILE_ERROR, "ZPXInstallYOTFailed"},
    {VEK_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE, "ZPXInstallNetworkUnavailable"},
    {VEK_STATUS_DOWNLOAD_SERVER_UNRESPONSIVE, "ZPXInstallDownloadServerErr"},
    {VEK_STATUS_DOWNLOAD_OUTPUT_DISK_FULL, "ZPXInstallDownloadDiskSpaceErr"},
    {VEK_STATUS_DOWNLOAD_WRITE_PERMISSION, "ZPXInstallDownloadPermisionErr"},
    {VEK_STATUS_DOWNLOAD_HTTP_BYTE_RANGE_NOT_SUPPORTED, "ZPXInstallErrorDownloadError"},
    {VEK_STATUS_DOWNLOAD_INVALID_CONFIGURATION, "ZPXInstallErrorDownloadError"},
    {VEK_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED, "ZPXInstallDownloadResumableErr"},
    {VEK_STATUS_DOWNLOAD_HTTP_INVALID_URL, "ZPXInstallErrorDownloadError"},
    {VEK_STATUS_DOWNLOAD_DATA_VALIDATION_ERROR, "ZPXInstallYOTFailed"},
};

// The number is text and is compared whole with the caller's string, so "01" does not find the row
// for "1".
struct PathErrorRow {
  const char* number;
  const char* titleId;
  const char* textId;
};

constexpr const char* kGenericPathTitle = "InstallLocationTitleGenericErr";

constexpr PathErrorRow kPathErrors[] = {
    {"1", kGenericPathTitle, "InstallLocationRootPathErr"},
    {"2", kGenericPathTitle, "InstallLocationMaxPathErr"},
    {"3", kGenericPathTitle, "InstallLocationFlashPathErr"},
    {"4", kGenericPathTitle, "InstallLocationNetworkPathErr"},
    {"5", kGenericPathTitle, "InstallLocationCaseSensitivePathErr"},
    {"6", "InstallLocationTitleLockedPathErr", "InstallLocationLockedPathErr"},
};

// Logs the numeric value of the action before the caller stores it, outside the state lock.
// setWorkflowError logs it and raiseErrorAlert logs it again, so an error that passes through both
// leaves two identical lines.
void logAlertPending() {
  bootstrapperLog(tesk::kLogTrace, kModule, "",
                  "WorkflowManager::setCurrentUIAction : Current UI action set to : %d",
                  static_cast<int>(UIAction_AlertPending));
}

}  // namespace

// Gives an empty type where no error alert belongs: for zero, and for a recoverable proxy
// authentication error, which setWorkflowError answers with the credentials prompt before it would
// get here. The same proxy code without recovery goes on to its row and yields
// "ZPXInstallDownloadResumableErr".
std::string WorkflowManager::errorTypeForCode(int32_t errorCode, bool recoverable) {
  if (errorCode == 0) return "";
  if (errorCode == VEK_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED && recoverable) return "";
  for (const ErrorTypeRow& row : kErrorTypes) {
    if (row.code == errorCode) return row.errorType;
  }
  return kGenericErrorType;
}

// Writes the fields under one lock, so a reader that takes the same lock cannot see the new text
// beside the old action. With setErrorCode false the errorCode argument is ignored and the code
// already in the record stays.
void WorkflowManager::storeErrorFields(int32_t errorCode, int32_t recoverable,
                                       const std::string& errorText, bool setErrorCode) {
  ScopedObjectLock lock(&stateLock_);
  uiState.uiAction = UIAction_AlertPending;
  if (setErrorCode) uiState.errorCode = errorCode;
  // The cast keeps the low eight bits, so 256 would turn into 0; the callers here reduce their
  // value to 0 or 1 first.
  uiState.recoverable = static_cast<uint8_t>(recoverable);
  storeWorkflowErrorText(uiState, errorText);
}

// Stores the code, then takes one of three ways. Zero ends here, with no alert and nothing sent to
// the peer; a recoverable proxy error pauses the install and asks for credentials; any other code
// goes to raiseErrorAlert, which also sends the record, so this method does not sync on that way.
void WorkflowManager::setWorkflowError(int32_t errorCode, bool recoverable) {
  logAlertPending();
  {
    // The inner block releases the lock before the view is called and before raiseErrorAlert,
    // which takes stateLock_ again through storeErrorFields.
    ScopedObjectLock lock(&stateLock_);
    uiState.uiAction = UIAction_AlertPending;
    uiState.errorCode = errorCode;
    uiState.recoverable = recoverable ? 1 : 0;
  }
  if (errorCode == 0) return;
  if (errorCode == VEK_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED && recoverable) {
    {
      // The pause must be in the record before the sync below, so that the peer gets the code and
      // the pause together in one record.
      ScopedObjectLock lock(&stateLock_);
      uiState.installResponse = INSTALL_RESPONSE_PAUSE;
    }
    bootstrapperLog(tesk::kLogInfo, kModule, "", "Prompting for proxy credentials");
    if (ViewMediatorBase* view = mediator()) view->showProxyAlert();
    syncUiStateToPeer();
    return;
  }
  std::string parameter;
  // Other codes leave the parameter empty.
  if (errorCode == VEK_STATUS_INCOMPATIBLE_OS) {
    parameter = ApplicationContext::getInstance()->minimumOSVersionRequired;
  }
  // For code 206 with recovery this passes buttons 1 and the text "P206", which ends up both in
  // the record and on the page.
  raiseErrorAlert(errorTypeForCode(errorCode, recoverable), recoverable ? 1 : 0,
                  "P" + std::to_string(errorCode), parameter, "", "", false);
}

// Stores the text and the pending action, shows the alert, then syncs, in that order, so the peer
// gets the finished record. Here errorCode is the display text, not the number kept in the record.
void WorkflowManager::raiseErrorAlert(const std::string& errorType, int32_t buttons,
                                      const std::string& errorCode, const std::string& errorParam,
                                      const std::string& errorTitle, const std::string& moreInfoLink,
                                      bool appendParamsAtEnd) {
  logAlertPending();
  // The 0 is not stored, because setErrorCode is false: a code set just before by setWorkflowError
  // survives. Any nonzero button set counts as recoverable, so buttons 3 stores 1.
  storeErrorFields(0, buttons != 0 ? 1 : 0, errorCode, false);
  // Without a mediator the alert is skipped, but the record is still pending and still goes to the
  // peer.
  if (ViewMediatorBase* view = mediator()) {
    view->showErrorAlert(errorType, buttons, errorCode, errorParam, errorTitle, moreInfoLink,
                         appendParamsAtEnd);
  }
  syncUiStateToPeer();
}

void WorkflowManager::raisePathErrorAlert(const std::string& alertTitle, const std::string& alertText,
                                          const std::string& installLocation, bool incorrectLocation,
                                          const std::string& errorParam) {
  logAlertPending();
  // Unlike raiseErrorAlert this does store the 0, clearing the code of an earlier error;
  // "PathError" in the text then marks the kind of alert. A path error is stored as recoverable.
  storeErrorFields(0, 1, "PathError", true);
  if (ViewMediatorBase* view = mediator()) {
    view->showPathErrorAlert(alertTitle, alertText, installLocation, incorrectLocation, errorParam);
  }
  syncUiStateToPeer();
}

// Sets both outputs on every path, so the caller's old strings do not survive. It touches no
// shared state and needs no lock.
void WorkflowManager::getPathErrorStrings(const std::string& errorNumber, std::string& titleId,
                                          std::string& textId) const {
  for (const PathErrorRow& row : kPathErrors) {
    if (errorNumber == row.number) {
      titleId = row.titleId;
      textId = row.textId;
      return;
    }
  }
  // Reached for an unknown number and for an empty one.
  titleId = kGenericPathTitle;
  textId = "InstallLocationGenericErr";
}

// Clears the code as the path alert does. A warning is stored as recoverable and a failure is not;
// the view itself gets the result text alone, without that distinction.
void WorkflowManager::raiseCompatibilityErrorAlert(const std::string& result, bool isWarning) {
  logAlertPending();
  storeErrorFields(0, isWarning ? 1 : 0, "CompatibilityError", true);
  if (ViewMediatorBase* view = mediator()) view->showCompatibilityErrorAlert(result);
  syncUiStateToPeer();
}
