// Public records of the download engine: the request, the preferences, the
// last error, the status, the intercept events and the callback interface.
// These are C++ records (strings, maps, an abstract callback class) shared by
// the engine's clients.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Results of the engine's operations.
enum FETResult : int {
  FET_SUCCESS = 0,
  FET_NOT_RUNNING = 10,
  FET_RUNNING = 20,
  FET_ALREADY = 30,
  FET_FAILED = -1,
  FET_REMOTE_FAILED = -2,
  FET_INVALID_PARAMETER = -3,
  FET_NOT_INITIALIZED = -4,
  FET_FILE_CHANGED = -999,
};

// errorType of FETErrorInfo.
enum FETErrorType : int32_t {
  ERROR_NONE = 0,
  ERROR_HTTP_INVALID_URL = -4,
  ERROR_CLIENT_AUTHENTICATION_REQUIRED = -7,
  ERROR_PROXY_AUTHENTICATION_REQUIRED = -8,
  ERROR_UNKNOWN = -9,
  ERROR_INVALID_CONFIGURATION = -10,
  ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED = -15,
  ERROR_WRITE_PERMISSION = -20,
  ERROR_OUTPUT_DISK_FULL = -30,
  ERROR_HTTP_FAILURE = -40,
  ERROR_SERVER_UNRESPONSIVE = -45,
  ERROR_NETWORK_UNAVAILABLE = -50,
  ERROR_BITS_SWAPPED_ON_SERVER = -55,
  ERROR_DOWNLOAD_FILE_INVALID = -60,
  ERROR_FILE_HANDLING = -70,
  ERROR_BAD_PATH_NAME = -80,
  ERROR_PATH_TOO_LONG = -90,
  ERROR_RENAME_FAILED = -100,
};

enum FETDownloadState : uint32_t {
  FET_STATE_PAUSING = 0,
  FET_STATE_PAUSED = 1,
  FET_STATE_STOPPING = 2,
  FET_STATE_IDLE = 3,
  FET_STATE_RUNNING = 4,
  FET_STATE_COMPLETE = 5,
  FET_STATE_FINISH_FAILED = 6,
  FET_STATE_FATAL_ERROR = 7,
};

enum FETInterceptEvent : int {
  FET_EVENT_ETAG = 1,
  FET_EVENT_SEGMENT_RECEIVED = 2,
  FET_EVENT_SEGMENT_WRITTEN = 3,
  FET_EVENT_FILE_IN_PLACE = 4,
  FET_EVENT_STARTED = 6,
  FET_EVENT_ERROR = 7,
  FET_EVENT_PROGRESS = 8,
  FET_EVENT_QUEUES = 9,
  FET_EVENT_THREAD = 10,
  FET_EVENT_ADAPTIVE = 11,
};

// A callback result that ends the chain of callbacks for the event.
constexpr int kFetInterceptStopChain = -5;

struct FETPrefStruct {
  uint8_t useNewAdaptiveAlgorithm = 0;
  std::string proxyUserName;  // "DOMAIN\user" allowed
  std::string proxyPassword;
  std::string serverUserName;
  std::string serverPassword;
  uint32_t segmentSize = 0x200000;
  uint32_t threadCount = 0;  // 0: the engine's current value
  uint64_t startAddress = 0;
  uint64_t bytesToDownload = 0;  // 0: to the end of the file
  uint8_t isSingleStreamFileDownload = 0;
  uint8_t addCompressionHeader = 1;
  std::map<std::string, std::string> customHeaders;  // sent in key order
  uint8_t noRetrialOnSpecificHttpErrors = 0;
  uint32_t maxRetryAfterSeconds = 60;
  uint8_t replaceCustomHeaders = 0;  // 1: replace the header map, 0: merge into it
};

struct FETInputStruct {
  std::string serverfullpath;
  std::string targetFolder;
  std::string targetFileName;  // empty: the last path segment of the URL
  std::string unused4;
  std::string unused5;
  std::string userAgent;  // empty: "Pexora"
  std::string referer;    // empty: "Zentu.referer"
  uint8_t reserved = 0;
  FETPrefStruct preferences;
  uint8_t adaptiveThreadControl = 1;
  uint8_t resumeEnabled = 1;
};

struct FETErrorInfo {
  int32_t errorType = ERROR_NONE;
  int32_t extendedErrorCode = 0;
  std::string errorMessage;
  uint32_t retryAfterSeconds = 0;
  uint8_t isRetryable = 1;
  int32_t errorAction = 0;
};

struct FETDownloadStatus {
  uint64_t bytesDownloaded = 0;
  uint32_t reserved = 0;
  uint32_t state = FET_STATE_IDLE;
};
static_assert(sizeof(FETDownloadStatus) == 16, "status block layout");

// Events 2 and 3.
struct FETSegmentRecord {
  uint32_t size;
  uint32_t index;  // from 0
  uint8_t* data;
};

// Event 9.
struct FETQueueStatus {
  uint32_t serializerQueueLength;
  uint32_t activeDownloadThreads;
  uint32_t downloadQueueLength;
};

// Event 10, once per download thread.
struct FETThreadStatus {
  uint32_t threadIndex;
  uint32_t state;
  uint64_t bytesSerialized;
};

// Event 11, after each adaptive step; the texts live only during the call.
struct FETAdaptiveReport {
  uint64_t meanThroughput;  // KB/s
  uint64_t reference;       // KB/s
  uint64_t variance;        // (KB/s)^2
  std::string lastStateName;
  std::string queueCheckStateName;
  std::string backlogStateName;
  std::string divergence;
  uint8_t stable;
};

// A client's callback. The engine calls the callbacks of an event in the order
// they were registered; kFetInterceptStopChain ends the chain. For events 2
// and 3 any result but 0 rejects the segment. `size` is sizeof the record
// (or the text's length without its NUL for events 1 and 4).
class IFetIntercept {
 public:
  virtual ~IFetIntercept() = default;
  virtual int intercept(int event, void* data, int size) = 0;
};
