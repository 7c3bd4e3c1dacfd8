// The download engine's HTTP layer: HEAD for a file's size and headers, the
// two-byte range probe, and ranged or whole-file GETs read piece by piece,
// with the shared cookies, the proxy and its credentials, and every status
// and transfer failure turned into a DownloadError.
//
// Platform settings read besides "proxy" and "tls_ca_file"
// (util/http_common.h): "download.connect_timeout_seconds" (60), the longest
// wait for a connection and for the answer to a HEAD request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "download/download_error.h"
#include "download/download_preferences.h"
#include "download/fet.h"
#include "download/mutex_lock.h"

// The process's view of the proxy settings. They are read from the platform
// settings and the environment whenever a request is made, so a request made
// after a change uses the new settings.
class ProxyManager {
 public:
  ProxyManager() { obtainProxySettings(); }
  void obtainProxySettings() {}
  void proxyHasChanged() { obtainProxySettings(); }
  // The proxy URL a request to scheme://host goes through; "" when direct.
  std::string proxyFor(const std::string& scheme, const std::string& host) const;
};

// One per download.
class HttpSession {
 public:
  bool init(DownloadPreferences* prefs, FETErrorInfo& err);
  bool renewProxyManager();
  ProxyManager* proxyManager() { return proxyManager_.get(); }
  void release() { proxyManager_.reset(); }

 private:
  std::unique_ptr<ProxyManager> proxyManager_;
};

namespace FETHTTPCommunicator {

// Results of downloadRemainingData.
enum ReadStatus : int32_t {
  kReadFailed = 0,         // or cancelled; getLastError tells why
  kReadMore = 1,           // bytesRead bytes (maybe 0); more may follow
  kReadComplete = 2,       // the body is complete (bytesRead may hold its last bytes)
  kReadNotInitialised = 3,
};

class HttpCommunicator {
 public:
  HttpCommunicator(HttpSession* session, DownloadPreferences* prefs);
  ~HttpCommunicator();
  HttpCommunicator(const HttpCommunicator&) = delete;
  HttpCommunicator& operator=(const HttpCommunicator&) = delete;

  bool init(HttpSession* session, DownloadPreferences* prefs);
  // HEAD of the preferences' URL; size is its Content-Length (0 without one).
  bool getRemoteFileSize(uint64_t& size);
  // HEAD of the preferences' host with this path. An error status still
  // gives true (with lastError and statusCode set), so its headers can be read.
  bool createAndSendRequest(const std::string& path);
  // True when ranged requests can be used for a file of this size.
  bool checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead);
  // A GET for bytes from..to (inclusive), or for the whole file.
  bool initHttpDownload(uint64_t from, uint64_t to);
  bool initHttpDownload();
  // Reads up to capacity bytes of the open GET into buffer (ReadStatus).
  int32_t downloadRemainingData(char*& buffer, uint32_t& bytesRead, uint32_t capacity);
  bool getResponseHeader(const std::string& name, std::string& value);
  void getLastError(DownloadError& out) const { out = lastError_; }
  // Cancels and closes; callable from any thread.
  bool stopDownload();
  int32_t statusCode() const { return statusCode_; }

  // "https://" or "http://", host, the port unless it is the scheme's own,
  // "/" and path, with bytes that may not stand in a URL percent-encoded
  // and valid escapes kept. Empty host or path: the preferences'.
  std::string buildUrl(const std::string& host, const std::string& path, bool withPort) const;

  struct Transfer;  // one request and its answer, in the .cpp

 private:
  enum class Wait { kReady, kPending, kFailed };

  std::string defaultUrl() const { return buildUrl("", "", true); }
  bool openTransfer(const std::string& method, const std::string& url, bool head);
  void closeTransfer();
  // Drives the open transfer until its answer's header is in (redirects and
  // proxy demands dealt with), at most maxMs.
  Wait awaitResponse(int64_t maxMs);
  bool followRedirect(bool* failed);
  bool answerProxyDemand();
  bool parseHeadersAndSaveCookies();
  bool mapHttpStatus(int32_t status);
  void setLastError(int32_t kind, int32_t code, const std::string& message);
  void handleTransferError();
  void handleErrorDomainHttp(int32_t code);
  void handleErrorDomainPosixError(int32_t error);
  bool headRequest(const std::string& url);
  // Opens the GET of initHttpDownload; range "" for the whole file.
  bool startGet(const std::string& range, uint64_t from);

  MutexLock lock_;
  HttpSession* session_ = nullptr;
  // Read by the job's thread while another thread may stop the download.
  std::atomic<uint8_t> initialised_{0};
  DownloadPreferences* preferences_ = nullptr;
  std::atomic<uint8_t> requestStarted_{0};
  uint64_t rangeStart_ = 0;
  DownloadError lastError_;
  // The answer's header fields: a stop from another thread clears them while
  // the job's thread may be reading one.
  std::string responseField(const std::string& name);
  std::mutex headersLock_;
  std::vector<std::pair<std::string, std::string>> responseHeaders_;
  bool haveResponseHeaders_ = false;
  uint8_t proxyAuthRequested_ = 0;
  int32_t statusCode_ = 0;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> waitingForData_{false};
  std::unique_ptr<Transfer> transfer_;
  void* multi_ = nullptr;  // libcurl's multi handle, kept for its connections
  std::string rangeHeader_;
  int redirects_ = 0;
  int proxyRounds_ = 0;
  bool responseChecked_ = false;
  struct ProxyCredentials {
    bool set = false;
    long scheme = 0;
    std::string user, password;
  } proxyCredentials_;
};

}  // namespace FETHTTPCommunicator
