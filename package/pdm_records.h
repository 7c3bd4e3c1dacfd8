// Records and codes of the package download manager: its status and error
// records, the client's callback interface and the error codes.
#pragma once

#include <cstdint>
#include <string>

#include "download/fet.h"

enum PdmOperationType : int32_t {
  PdmOperation_ManifestUrl = 0,
  PdmOperation_SingleFileUrl = 1,
  PdmOperation_ManifestData = 2,
};

enum PdmState : uint32_t {
  PdmState_RetryableError = 2,
  PdmState_FatalError = 4,
  PdmState_Idle = 8,
  PdmState_Running = 16,
  PdmState_Complete = 32,
};
// States in which the manager thread ends, and in which it waits.
inline constexpr uint32_t kPdmStateEndMask = 44;
inline constexpr uint32_t kPdmStateWaitMask = 3;

// Results of the interface functions.
inline constexpr int kPdmSuccess = 0;
inline constexpr int kPdmAlreadyRunning = 30;
inline constexpr int kPdmSetupFailed = -1;
inline constexpr int kPdmIncompleteInitData = -10;
inline constexpr int kPdmNotInitialised = -40;

// Error codes (`PdmErrorInfo::code`). The engine's error types -4 ... -60
// pass through unchanged.
enum PdmErrorCode : int32_t {
  PdmError_None = 0,
  PdmError_ManifestOrValidation = -3,
  PdmError_EngineFileSystem = -190,
  PdmError_EngineOther = -210,
  PdmError_Signature = -220,
  PdmError_Action = -230,
};

enum PdmInterceptEvent : int32_t {
  PdmEvent_Progress = 0,
  PdmEvent_Error = 1,
};

namespace zentu::PackageDownloadManager {
class IPdmIntercept;
}

// What the client asks for; copied whole by the manager's init.
struct PdmInitData {
  int32_t operationType = PdmOperation_SingleFileUrl;
  std::string assetBasePrefix;  // put before the manifest's relative paths
  std::string initiatorUrl;     // manifest URL (type 0) or file URL (type 1)
  std::string initiatorData;    // manifest XML text (type 2)
  std::string operationLocation;  // download folder and extraction destination
  std::string fileNameOverride;   // empty: the last path component of the asset URL
  uint8_t reserved = 1;
  uint8_t verifySignature = 1;  // type 1: check the downloaded file's code signature
  zentu::PackageDownloadManager::IPdmIntercept* intercept = nullptr;
  FETPrefStruct enginePreferences;  // for every engine download of the operation
};

struct PdmStatus {
  int32_t progress = -1;  // 0..100, -1 before the first report
  int64_t assetSize = 0;
  uint32_t state = PdmState_Idle;
};

struct PdmErrorInfo {
  PdmErrorInfo() = default;
  PdmErrorInfo(int32_t c, bool r, const std::string& d) : code(c), retryable(r), details(d) {}

  // Puts "name:value" in front of the details, newest first.
  void addDetail(const char* name, int32_t value);

  int32_t code = 0;
  uint8_t retryable = 1;
  std::string details;  // "P:-45,PS:28,G:-45"
  std::string url;      // of the failed engine download
};

// Error record of an engine failure: the engine's type mapped to a code,
// with the pairs G, PS and P added in that order.
PdmErrorInfo PdmEngineError(int32_t engineErrorType, int32_t extendedCode, bool retryable);
// The code an engine error type becomes.
int32_t PdmCodeForEngineError(int32_t engineErrorType);

namespace zentu::PackageDownloadManager {

// The client's callback; events are PdmInterceptEvent, the data the
// manager's own PdmStatus or PdmErrorInfo. The result is ignored.
class IPdmIntercept {
 public:
  virtual int intercept(int* event, void* data, int size) = 0;

 protected:
  ~IPdmIntercept() = default;
};

}  // namespace zentu::PackageDownloadManager

namespace pdm_internal {

// The leading decimal digits of a text ("12ab" is 12, "ab" is 0), saturating.
uint64_t LeadingDecimal(const std::string& text);

}  // namespace pdm_internal
