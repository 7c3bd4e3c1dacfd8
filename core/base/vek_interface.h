/* The install-manager library's C interface, as the installer calls it and as
   the fake library (fakes/libs/vek) implements it.

   The library (ZentuVEK.dylib) exports three functions, each looked up by name
   just before it is called:
     vek_startWorkflow     runs the whole download and installation of the hub
                           application and returns only when it is over; it
                           calls the start record's progress callback any
                           number of times before returning, from any thread.
                           Result: 0 installed, 6 treated as installed,
                           215 cancelled, anything else a failure.
     vek_getInstallStatus  sets *text to a NUL-terminated status XML (its
                           //install_result/tlm_params/param elements carry
                           analytics parameters) or leaves it null; the caller
                           sets it to null first.
     vek_freeString        frees what vek_getInstallStatus gave and sets it to
                           null; the caller calls it whether or not a text came.

   The progress callback gets an InstallProgressInfo and answers with an
   InstallResponse: 0 go on, 2 pause (the library calls again after a while),
   3 resume, 4 abort (the library stops and returns 215), 5 retry the failed
   step (after error 212 the library takes proxyUser and proxyPassword from
   the record); -1 for a null record. Texts the library puts in a record are
   its own and valid during the call; the texts of the start record and those
   the callback writes into a record stay valid until vek_startWorkflow
   returns.

   The records keep the library's field order with natural types; the order
   is pinned below. Nothing here depends on anything but the C library. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VEK_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define VEK_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif
/* Pins the order of a record's fields. */
#define VEK_FIELD_AFTER(record, field, previous)                     \
  VEK_STATIC_ASSERT(offsetof(record, field) > offsetof(record, previous), \
                    #record "." #field " follows " #previous)

/* A status of the library: returned by vek_startWorkflow and carried in
   errorCode and subErrorCode. The library may give codes not listed, so a
   status travels as a 32-bit integer. */
typedef int32_t VekStatus;

enum VekStatusValue {
  VEK_STATUS_SUCCESS = 0,
  VEK_STATUS_ERROR = 1,
  VEK_STATUS_INVALID_LIBRARY_REF = 2,
  VEK_STATUS_INVALID_ARGUMENTS = 3,
  VEK_STATUS_PACKAGE_NOT_GENUINE = 4,
  VEK_STATUS_PACKAGE_NOT_INSTALLED = 5,
  VEK_STATUS_INCOMPATIBLE_OS = 21,
  VEK_STATUS_CASE_SENSITIVE_VOLUME = 22,
  VEK_STATUS_INSUFFICIENT_FREE_DISK_SPACE = 23,
  VEK_STATUS_NO_ADMIN_PRIVILEGE = 24,
  VEK_STATUS_FILE_NOT_FOUND = 41,
  VEK_STATUS_FILE_CORRUPTED = 42,
  VEK_STATUS_FILE_COPY_ERROR = 43,
  VEK_STATUS_FILE_CREATE_ERROR = 44,
  VEK_STATUS_FILE_DELETE_ERROR = 45,
  VEK_STATUS_FILE_EXTRACTION_ERROR = 46,
  VEK_STATUS_FILE_SET_PERMISSIONS_ERROR = 47,
  VEK_STATUS_FILE_CORRUPTED_APPLICATION_XML = 48,
  VEK_STATUS_FILE_CORRUPTED_VEKX = 49,
  VEK_STATUS_FAILED_TO_BACKUP = 50,
  VEK_STATUS_DATABASE_INIT_ERROR = 62,
  VEK_STATUS_DATABASE_CLOSE_ERROR = 63,
  VEK_STATUS_DATABASE_DELETE_ERROR = 64,
  VEK_STATUS_INVALID_RELATIONSHIP_TYPE = 65,
  VEK_STATUS_INVALID_APPLET_TYPE = 66,
  VEK_STATUS_NEV_RUNNING_FROM_NETWORK_PATH = 71,
  VEK_STATUS_VEK_VALIDATION_FAILURE = 72,
  VEK_STATUS_PX_HELPER_VALIDATION_FAILURE = 73,
  VEK_STATUS_ZENTU_INSTALLER_RUNNING = 81,
  VEK_STATUS_KOR_RUNNING = 82,
  VEK_STATUS_KOR_CLOSE_ERROR = 83,
  VEK_STATUS_NOTIFIER_RUNNING = 84,
  VEK_STATUS_NOTIFIER_CLOSE_ERROR = 85,
  VEK_STATUS_ZPX_RUNNING = 86,
  VEK_STATUS_MSI_INSTALLER_RUNNING = 87,
  VEK_STATUS_KORDETECTPLUGIN_LOADED = 88,
  VEK_STATUS_ZPX_FAILED_TO_QUIT = 89,
  VEK_STATUS_UNINSTALL_FAILED = 101,
  VEK_STATUS_UNINSTALL_PARTIAL_SUCCESS = 102,
  VEK_STATUS_DOWNLOAD_ERROR = 201,
  VEK_STATUS_DOWNLOAD_EXTRACTION_ERROR = 202,
  VEK_STATUS_DOWNLOAD_SIGN_CHECK_ERROR = 203,
  VEK_STATUS_DOWNLOAD_FILE_HANDLING_ERROR = 204,
  VEK_STATUS_DOWNLOAD_DOWNLOAD_INVALID_FILE_ERROR = 205,
  VEK_STATUS_DOWNLOAD_NETWORK_UNAVAILABLE = 206,
  VEK_STATUS_DOWNLOAD_SERVER_UNRESPONSIVE = 207,
  VEK_STATUS_DOWNLOAD_OUTPUT_DISK_FULL = 208,
  VEK_STATUS_DOWNLOAD_WRITE_PERMISSION = 209,
  VEK_STATUS_DOWNLOAD_HTTP_BYTE_RANGE_NOT_SUPPORTED = 210,
  VEK_STATUS_DOWNLOAD_INVALID_CONFIGURATION = 211,
  VEK_STATUS_DOWNLOAD_PROXY_AUTHENTICATION_REQUIRED = 212,
  VEK_STATUS_DOWNLOAD_HTTP_INVALID_URL = 213,
  VEK_STATUS_DOWNLOAD_DATA_VALIDATION_ERROR = 214,
  VEK_STATUS_DOWNLOAD_CANCELED = 215
};

/* The event of an InstallProgressInfo; any other value carries progress only. */
enum VekEvent {
  VEK_EVENT_DOWNLOAD_STARTED = 1,
  VEK_EVENT_DOWNLOAD_ENDED = 2,
  VEK_EVENT_DOWNLOAD_FAILED = 3,
  VEK_EVENT_ERROR = 4,
  VEK_EVENT_INSTALL_STARTED = 5
};

/* The callback's answer, also the workflow record's pending decision. 1 and 6
   are markers the callback leaves in the record; it never answers them. */
typedef int32_t InstallResponse;

enum InstallResponseValue {
  INSTALL_RESPONSE_NONE = 0,
  INSTALL_RESPONSE_DOWNLOAD_STARTED = 1,
  INSTALL_RESPONSE_PAUSE = 2,
  INSTALL_RESPONSE_RESUME = 3,
  INSTALL_RESPONSE_ABORT = 4,
  INSTALL_RESPONSE_RETRY = 5,
  INSTALL_RESPONSE_DOWNLOAD_OVER = 6
};

/* What the library passes to the progress callback. */
typedef struct InstallProgressInfo {
  float percent;                      /* the library's progress, 0 to 100 */
  int32_t event;                      /* a VekEvent, or progress only */
  float downloadCompleteBeforeCancel; /* share of the download done at a cancel, percent */
  uint8_t reserved[8];                /* not read by the installer */
  VekStatus errorCode;                /* the current error; 0 none */
  uint8_t recoverable;                /* nonzero when the error can be retried */
  const char* proxyUser;              /* set by the callback when it answers 5 to error 212 */
  const char* proxyPassword;          /* set with proxyUser */
  float downloadRate;                 /* analytics; sent multiplied by 8 */
  int32_t buttonClickTime;            /* time of the user's install or upgrade click */
  const char* errorDetail;            /* detail of a download error; may be null */
  VekStatus subErrorCode;             /* sub-code of a download error */
} InstallProgressInfo;

VEK_STATIC_ASSERT(offsetof(InstallProgressInfo, percent) == 0, "percent comes first");
VEK_FIELD_AFTER(InstallProgressInfo, event, percent);
VEK_FIELD_AFTER(InstallProgressInfo, downloadCompleteBeforeCancel, event);
VEK_FIELD_AFTER(InstallProgressInfo, reserved, downloadCompleteBeforeCancel);
VEK_FIELD_AFTER(InstallProgressInfo, errorCode, reserved);
VEK_FIELD_AFTER(InstallProgressInfo, recoverable, errorCode);
VEK_FIELD_AFTER(InstallProgressInfo, proxyUser, recoverable);
VEK_FIELD_AFTER(InstallProgressInfo, proxyPassword, proxyUser);
VEK_FIELD_AFTER(InstallProgressInfo, downloadRate, proxyPassword);
VEK_FIELD_AFTER(InstallProgressInfo, buttonClickTime, downloadRate);
VEK_FIELD_AFTER(InstallProgressInfo, errorDetail, buttonClickTime);
VEK_FIELD_AFTER(InstallProgressInfo, subErrorCode, errorDetail);
VEK_STATIC_ASSERT(sizeof(float) == 4 && sizeof(VekStatus) == 4, "32-bit numbers");

/* The progress callback: the installer's answer to one call of the library. */
typedef InstallResponse (*VekProgressCallback)(InstallProgressInfo* info);

/* What vek_startWorkflow is started with. */
typedef struct VekStartInfo {
  int32_t reserved;                   /* always 0 */
  VekProgressCallback progressCallback;
  const char* hubApplicationXml;      /* the hub application's description */
  const char* proxyUserName;          /* empty when no proxy user is set */
  const char* proxyPassword;          /* empty when none is set */
} VekStartInfo;

VEK_STATIC_ASSERT(offsetof(VekStartInfo, reserved) == 0, "reserved comes first");
VEK_FIELD_AFTER(VekStartInfo, progressCallback, reserved);
VEK_FIELD_AFTER(VekStartInfo, hubApplicationXml, progressCallback);
VEK_FIELD_AFTER(VekStartInfo, proxyUserName, hubApplicationXml);
VEK_FIELD_AFTER(VekStartInfo, proxyPassword, proxyUserName);

/* Two words set to 0 before vek_startWorkflow; nothing reads them afterwards. */
typedef struct VekStartOut {
  int32_t first;
  int32_t second;
} VekStartOut;

VEK_STATIC_ASSERT(sizeof(VekStartOut) == 8, "the out record is two 32-bit words");
VEK_FIELD_AFTER(VekStartOut, second, first);

VekStatus vek_startWorkflow(const VekStartInfo* start, VekStartOut* out);
void vek_getInstallStatus(char** text);
void vek_freeString(char** text);

/* The exports' types, for the look-up by name. */
typedef VekStatus (*VekStartWorkflowFunction)(const VekStartInfo* start, VekStartOut* out);
typedef void (*VekGetInstallStatusFunction)(char** text);
typedef void (*VekFreeStringFunction)(char** text);

#ifdef __cplusplus
}
#endif

#undef VEK_FIELD_AFTER
#undef VEK_STATIC_ASSERT
