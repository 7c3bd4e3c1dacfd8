// The client through which the installer talks to the maker's web services:
// one synchronous HTTP/1.1 request on the calling thread, answering a proxy's
// (407) or a server's (401) demand with stored credentials, and one integer
// result for every outcome.
//
// Platform settings read: "proxy" and "tls_ca_file" (util/http_common.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tesk {
class Logger;
}

// The request record; the caller fills it, the connector only reads it.
struct HTTPRequest {
  std::string hostUrl;  // scheme and host, or the whole URL when path is empty
  std::string path;     // appended as it stands (begins with "/" or "?")
  std::string method;
  std::map<std::string, std::string> headers;
  std::string body;     // sent only with "PUT" and "POST"
  int32_t timeoutSeconds = 0;
  int32_t port = 0;     // not 0: written into the URL after hostUrl
  bool acceptCompressed = false;
};

// The result of HTTPConnector::SendHTTPRequest: one of these, or the HTTP
// status itself for 400 to 599 except 407.
enum HTTPResultCode : int32_t {
  kHTTPSuccess = 0,
  kHTTPTimeout = 2,
  kHTTPInvalidArguments = 4,
  kHTTPCancelled = 5,  // also: not started
  kHTTPStreamPosix = 65,
  kHTTPStreamNetDB = 66,
  kHTTPStreamNetServices = 67,
  kHTTPStreamHTTP = 68,
  kHTTPStreamSystemConfiguration = 69,
  kHTTPStreamOther = 70,
  kHTTPCertificateUnknownRoot = 97,
  kHTTPCertificateNoRoot = 98,
  kHTTPCertificateExpired = 99,
  kHTTPProxyAuthRequired = 190,
  kHTTPProxyAuthFailed = 191,
};

class HTTPConnector {
 public:
  // An exchange listens for a cancel request on an abstract Unix socket named
  // kCancelPortPrefix + its requestId; a connection from a process of the
  // same user (or root) that sends this 32-bit message identifier, in host
  // order, ends the exchange with kHTTPCancelled.
  static constexpr const char* kCancelPortPrefix = "Cancel Port";
  static constexpr int32_t kCancelMessageId = 1;

  HTTPConnector();
  ~HTTPConnector();
  HTTPConnector(const HTTPConnector&) = delete;
  HTTPConnector& operator=(const HTTPConnector&) = delete;

  // Not owned; null: log through the library-wide hooks.
  void setLogger(tesk::Logger* logger);
  // userName may be "DOMAIN\user"; the domain is used only where the
  // proxy's scheme needs one (NTLM). An empty userName is refused.
  bool setProxyCredentials(const std::string& userName, const std::string& password);

  // responseHeaders may be null (then no headers are read and a gzip body
  // stays compressed); responseBody must not be null.
  HTTPResultCode SendHTTPRequest(const HTTPRequest& request,
                                 std::map<std::string, std::string>* responseHeaders,
                                 std::string* responseBody);

  int32_t getHTTPStatusCode() const { return lastStatusCode_; }
  std::string getRequestId() const { return requestId_; }

 // Defined where they are used, in the .cpp.
  struct RequestMessage;  // what one call keeps between its attempts
  struct ResponseHeader;  // the last answer's status line and fields

 private:

  bool applyAuthenticationCredentials(RequestMessage* message, const ResponseHeader& response,
                                      const std::string& userName, const std::string& password,
                                      tesk::Logger* logger);
  HTTPResultCode sendOnce(RequestMessage* message, ResponseHeader* response,
                          const HTTPRequest& request,
                          std::map<std::string, std::string>* responseHeaders,
                          std::string* responseBody);

  std::string proxyUserName_;
  std::string proxyPassword_;
  tesk::Logger* logger_ = nullptr;
  std::string requestId_;
  std::string serverUserName_;
  std::string serverPassword_;
  int32_t lastStatusCode_ = 0;
};
