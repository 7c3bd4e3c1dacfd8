/*
 * Sends a request over libcurl, answers demands for credentials and turns the outcome into a
 * result code. SendHTTPRequest drives the rounds: each is one sendOnce on new curl handles, and a
 * 407, or a 401 that follows one, leads through applyAuthenticationCredentials to another.
 * RequestMessage carries the credentials from round to round, ResponseHeader the last answer and
 * its challenges. Within a round one loop serves both the transfer and a cancel port named after
 * requestId_, so that identifier must be set before sendOnce runs.
 */
#include "util/http_connector.h"

#include <curl/curl.h>
#include <errno.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "util/http_common.h"
#include "util/log_redaction.h"
#include "util/logger.h"
#include "util/string_utils.h"

using Fields = TeskUtils::HttpFields;

// Proxy and server credentials are kept apart so that a retry for the server's 401 still carries
// what the proxy accepted.
struct HTTPConnector::RequestMessage {
  struct Credentials {
    // Not the same as having a name: credentials with an empty user name can be applied too.
    bool set = false;
    long scheme = 0;  // CURLAUTH_BASIC, _DIGEST or _NTLM
    std::string userName;
    std::string password;
  };
  Credentials proxy;
  Credentials server;
};

// Adds nothing to its base, so ReadHeaderLine can fill it directly.
struct HTTPConnector::ResponseHeader : TeskUtils::HttpResponseHead {};

namespace {

constexpr const char* kModule = "HTTPConnector";

// Stream states, as the status line of the log names them.
constexpr int kStreamOpen = 2;
constexpr int kStreamAtEnd = 5;
constexpr int kStreamError = 7;

// Error domains as the log's "Stream error" line gives them.
constexpr int kDomainPosix = 1;
constexpr int kDomainSSL = 3;
constexpr int kDomainHTTP = 4;
constexpr int kDomainNetDB = 12;
constexpr int kDomainCurl = 100;  // failures with no better home

void Log(tesk::Logger* logger, int level, const char* format, ...) TESK_PRINTF(3, 4);
void Log(tesk::Logger* logger, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TeskUtils::UtilityLogV(logger, level, kModule, format, args);
  va_end(args);
}

// Sets a header, replacing one of exactly that name; empty, non-ASCII or
// line-breaking names and values put nothing on the message.
void setHeaderField(Fields* headers, const std::string& name, const std::string& value) {
  // An empty value in the request's map therefore suppresses a default: addDefaultRequestHeaders
  // sees the name in the map and adds none, and the empty value is dropped here.
  if (name.empty() || value.empty() || !TeskUtils::IsHttpToken(name) || !TeskUtils::IsSafeHeaderValue(value)) return;
  for (auto& [n, v] : *headers) {
    if (n == name) {
      v = value;
      return;
    }
  }
  headers->emplace_back(name, value);
}

// The defaults the request's map lacks, in their fixed order, then the map.
Fields addDefaultRequestHeaders(const HTTPRequest& request) {
  Fields headers;
  auto lacks = [&](const char* name) { return request.headers.find(name) == request.headers.end(); };
  if (lacks("User-Agent")) setHeaderField(&headers, "User-Agent", "Pexora");
  if (lacks("Content-Type")) setHeaderField(&headers, "Content-Type", "text/xml; charset=utf-8");
  if (lacks("Connection")) setHeaderField(&headers, "Connection", "close");
  if (request.acceptCompressed && lacks("Accept-Encoding")) {
    // libcurl is not told to decode anything, so a packed body arrives as sent and sendOnce
    // inflates it.
    setHeaderField(&headers, "Accept-Encoding", "compress, gzip");
  }
  for (const auto& [name, value] : request.headers) setHeaderField(&headers, name, value);
  return headers;
}

// Only http and https URLs that parse are fetched.
bool IsFetchableUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  // With no flags a URL without a scheme fails to parse, so "host/path" is refused and not guessed
  // to be http.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  if (ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    ok = strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0;
  } else {
    ok = false;
  }
  curl_free(scheme);
  curl_url_cleanup(u);
  return ok;
}

// Only reports; the transfer finds its proxy itself.
void ReportProxy(tesk::Logger* logger) {
  bool any = false;
  for (const char* scheme : {"http", "https"}) {
    // Exceptions for single hosts are not considered, so the log can name a proxy for a request
    // that goes direct.
    std::string proxy = TeskUtils::ProxyForScheme(scheme);
    if (proxy.empty()) continue;
    any = true;
    Log(logger, tesk::kLogDebug, "Proxy Detected - Direct (%s)", scheme);
    std::string host;
    long port = 0;
    // Logging the host and port alone keeps a user name and password in the proxy URL out of the
    // log.
    if (TeskUtils::ProxyHostPort(proxy, &host, &port) && !host.empty() && port != 0) {
      Log(logger, tesk::kLogDebug, "Proxy URL: %s:%d", host.c_str(), int(port));
    }
  }
  if (!any) Log(logger, tesk::kLogDebug, "No default proxy present on machine");
}

// The exchange's cancel port: an abstract Unix socket that takes connections
// from processes of this user (or root) and reads one message identifier.
class CancelPort {
 public:
  explicit CancelPort(const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name follows a leading NUL, which is what makes the socket abstract, and both must fit
    // sun_path. A name too long leaves listen_ at -1.
    if (name.size() + 1 > sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // In an abstract address each byte within the length belongs to the name. Passing the full
    // structure size would add trailing NULs, and a peer using the plain name would not find the
    // port.
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_, 8) != 0) {
      close(listen_);
      listen_ = -1;  // no port: the exchange simply cannot be cancelled
    }
  }
  ~CancelPort() {
    for (int fd : peers_) close(fd);
    // An abstract name disappears with its socket, so there is no file to remove.
    if (listen_ >= 0) close(listen_);
  }
  CancelPort(const CancelPort&) = delete;
  CancelPort& operator=(const CancelPort&) = delete;

  // Called anew before each wait, because Serve adds and removes peers in between. Without a port
  // nothing is added.
  void AddWaitFds(std::vector<curl_waitfd>* fds) const {
    if (listen_ >= 0) fds->push_back({listen_, CURL_WAIT_POLLIN, 0});
    for (int fd : peers_) fds->push_back({fd, CURL_WAIT_POLLIN, 0});
  }

  // True once an allowed peer has sent the cancel message.
  bool Serve() {
    if (listen_ < 0) return false;
    for (;;) {
      // The listening socket does not block, so the loop takes the waiting connections and ends at
      // the first failing accept.
      int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel supplies these credentials; the peer does not state them itself.
      bool allowed = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                     (cred.uid == geteuid() || cred.uid == 0);
      // At most 16 peers are held at a time; further ones are closed unread.
      if (!allowed || peers_.size() >= 16) {
        close(fd);
        continue;
      }
      peers_.push_back(fd);
    }
    bool cancel = false;
    for (size_t i = 0; i < peers_.size();) {
      int32_t id = 0;
      ssize_t n = recv(peers_[i], &id, sizeof id, MSG_DONTWAIT);
      // No data yet: the peer stays for a later call. Any other outcome, be it a message, an end
      // of stream or an error, closes the connection below.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ++i;
        continue;
      }
      // The identifier must arrive in one piece and in this machine's byte order. The loop goes on
      // after a match so that the remaining peers are handled as well.
      if (n == sizeof id && id == HTTPConnector::kCancelMessageId) cancel = true;
      close(peers_[i]);
      // The next peer moves into position i, so i is not advanced.
      peers_.erase(peers_.begin() + long(i));
    }
    return cancel;
  }

 private:
  // -1 means that there is no port; the methods test for it.
  int listen_ = -1;
  std::vector<int> peers_;
};

// What both callbacks write to. The header belongs to sendOnce and must outlive the transfer.
struct Collected {
  HTTPConnector::ResponseHeader* header;
  std::string body;
};

size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  auto* c = static_cast<Collected*>(context);
  // A new status line makes the body so far that of an earlier answer, such as a proxy's 407 page,
  // so it is thrown away.
  if (TeskUtils::ReadHeaderLine(*c->header, data, size * count)) c->body.clear();
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  static_cast<Collected*>(context)->body.append(data, size * count);
  // libcurl aborts the transfer when a callback reports fewer bytes than it was given.
  return size * count;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// A transfer error as the result code and the log's domain and code.
HTTPResultCode MapError(CURL* curl, CURLcode code, int* domain, long* detail) {
  *domain = kDomainCurl;
  *detail = code;
  // Cases that set neither value report the curl code under kDomainCurl; a timeout is one of them.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return kHTTPTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      *domain = kDomainNetDB;
      return kHTTPStreamNetDB;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // Replaces the curl code with the system's errno, or 0 when there was none. The handle must
      // still exist, so sendOnce cleans up after this call.
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, detail);
      // A receive error with no system error is a broken answer (a bad chunk).
      if (code == CURLE_RECV_ERROR && *detail == 0) {
        *domain = kDomainHTTP;
        return kHTTPStreamHTTP;
      }
      *domain = kDomainPosix;
      return kHTTPStreamPosix;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      *domain = kDomainHTTP;
      return kHTTPStreamHTTP;
    case CURLE_PEER_FAILED_VERIFICATION: {
      *domain = kDomainSSL;
      long verify = 0;
      // The general curl code does not say why a certificate was refused; OpenSSL's verify result
      // does, and it becomes the logged detail.
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
      *detail = verify;
      switch (verify) {
        // A self-signed certificate, alone or at the top of the chain, is an unknown root; the
        // next group is a chain whose issuer could not be found.
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
          return kHTTPCertificateUnknownRoot;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
          return kHTTPCertificateNoRoot;
        case X509_V_ERR_CERT_HAS_EXPIRED:
          return kHTTPCertificateExpired;
        default:
          return kHTTPStreamOther;
      }
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      *domain = kDomainSSL;
      return kHTTPStreamOther;
    default:
      // Among them an empty reply: a connection closed without any answer.
      return kHTTPStreamOther;
  }
}

// The width is a minimum: 42 becomes three blanks and "42", while 123456 is not cut. Blanks before
// a header value do not change its meaning.
std::string PaddedLength(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%5d", int(n));
  return buf;
}

}  // namespace

HTTPConnector::HTTPConnector() = default;
HTTPConnector::~HTTPConnector() = default;

void HTTPConnector::setLogger(tesk::Logger* logger) { logger_ = logger; }

bool HTTPConnector::setProxyCredentials(const std::string& userName, const std::string& password) {
  // A refused call leaves the credentials set before in force. An empty password is accepted.
  if (userName.empty()) {
    Log(logger_, tesk::kLogTrace, "Empty userName while setting proxy credentials for HTTP request");
    return false;
  }
  proxyUserName_ = userName;
  proxyPassword_ = password;
  return true;
}

// Sends at most four times: the first try, two with proxy credentials, and one more when the last
// of these meets a 401. responseHeaders may be null, responseBody may not.
HTTPResultCode HTTPConnector::SendHTTPRequest(const HTTPRequest& request,
                                              std::map<std::string, std::string>* responseHeaders,
                                              std::string* responseBody) {
  if (request.hostUrl.empty() || request.method.empty() || !responseBody) {
    Log(logger_, tesk::kLogError, "Invalid arguments to SendHTTPRequest");
    return kHTTPInvalidArguments;
  }
  RequestMessage message;
  ResponseHeader response;
  // Repeated before each send, so every round listens on a cancel port of its own.
  StringUtils::utilGenerateUUID(requestId_);
  HTTPResultCode result = sendOnce(&message, &response, request, responseHeaders, responseBody);
  // Becomes true once an answer to sent proxy credentials was again 407. Three 407s in a row thus
  // end in kHTTPProxyAuthFailed: the first starts the loop, the second sets this, the third finds
  // it set.
  bool appliedTwice = false;
  while (result == kHTTPProxyAuthRequired) {
    // sendOnce leaves the body alone when an answer has none and adds to the header map, so the
    // 407's page and fields would otherwise mix with the final answer.
    responseBody->clear();
    if (responseHeaders) responseHeaders->clear();
    if (!applyAuthenticationCredentials(&message, response, proxyUserName_, proxyPassword_, logger_)) {
      result = kHTTPCancelled;
      break;
    }
    StringUtils::utilGenerateUUID(requestId_);
    result = sendOnce(&message, &response, request, responseHeaders, responseBody);
    // sendOnce passes an error status on as the result code itself, which is why a plain number
    // can be compared here.
    if (result == 401) {
      responseBody->clear();
      // The response now holds the 401, so this fills the server's part of the message and leaves
      // the proxy's in place.
      if (applyAuthenticationCredentials(&message, response, serverUserName_, serverPassword_, logger_)) {
        StringUtils::utilGenerateUUID(requestId_);
        result = sendOnce(&message, &response, request, responseHeaders, responseBody);
      } else {
        result = kHTTPCancelled;
      }
      if (result == kHTTPProxyAuthRequired && appliedTwice) result = kHTTPProxyAuthFailed;
      // The server's credentials get one try; a second 401 goes back to the caller as it is.
      break;
    }
    if (result == kHTTPProxyAuthRequired) {
      // Without a configured name a further try would send the same empty credentials, so this
      // ends after the second send.
      if (proxyUserName_.empty() || appliedTwice) {
        result = kHTTPProxyAuthFailed;
        break;
      }
      appliedTwice = true;
    }
  }
  return result;
}

bool HTTPConnector::applyAuthenticationCredentials(RequestMessage* message,
                                                   const ResponseHeader& response,
                                                   const std::string& userName,
                                                   const std::string& password,
                                                   tesk::Logger* logger) {
  // The status of the last answer alone decides which side is being answered, and so which
  // challenge field is read and which credentials are filled.
  const bool forProxy = response.status == 407;
  const char* challengeName = forProxy ? "Proxy-Authenticate" : "WWW-Authenticate";
  const bool challenged = response.present && (forProxy || response.status == 401) &&
                          !TeskUtils::OfferedAuthSchemes(response.fields, challengeName).empty();
  // No challenge field at all ends here; a challenge in a scheme not spoken passes this test and
  // fails at the next one.
  if (!challenged) {
    Log(logger, tesk::kLogError,
        "Failed to create authentication object from response in applyAuthenticationCredentials");
    return false;
  }
  // The first scheme the proxy or server offers that we speak.
  long scheme = TeskUtils::CurlAuthBits(TeskUtils::ChosenAuthScheme(response.fields, challengeName));
  if (!scheme) {
    Log(logger, tesk::kLogError,
        "Failed to create proxy authentication object. Stream error: %d, %d in "
        "applyAuthenticationCredentials",
        kDomainHTTP, 0);
    return false;
  }
  // "DOMAIN\user": the domain only where the scheme needs one.
  std::string name = userName;
  size_t slash = userName.find('\\');
  // "CORP\ann" stays whole for NTLM and becomes "ann" for Basic and Digest. With nothing before
  // the backslash the bare name is used for NTLM as well.
  if (slash != std::string::npos) {
    std::string domain = userName.substr(0, slash);
    name = userName.substr(slash + 1);
    if (scheme == CURLAUTH_NTLM && !domain.empty()) name = domain + "\\" + name;
  }
  RequestMessage::Credentials& target = forProxy ? message->proxy : message->server;
  target.set = true;
  target.scheme = scheme;
  target.userName = name;
  target.password = password;
  return true;
}

HTTPResultCode HTTPConnector::sendOnce(RequestMessage* message, ResponseHeader* response,
                                       const HTTPRequest& request,
                                       std::map<std::string, std::string>* responseHeaders,
                                       std::string* responseBody) {
  tesk::Logger* logger = logger_;
  const std::string portName = std::string(kCancelPortPrefix) + requestId_;

  std::string url = request.hostUrl;
  if (request.port != 0) {
    std::string port;
    StringUtils::utilIntToString(request.port, port);
    url += ":" + port;
  }
  url += request.path;
  std::string shown = TeskUtils::RedactForLog(url);
  StringUtils::ReplaceAll(shown, "%", "%%");
  Log(logger, tesk::kLogDebug, "URL: %s", shown.c_str());
  ReportProxy(logger);

  // The method goes into the request line as it stands, so the token test keeps blanks and line
  // breaks out of it. Both refusals come before a handle exists and need no cleanup.
  if (!IsFetchableUrl(url) || !TeskUtils::IsHttpToken(request.method)) return kHTTPCancelled;
  if (request.timeoutSeconds <= 0) return kHTTPTimeout;  // libcurl would read 0 as no limit

  TeskUtils::InitCurlOnce();
  CURL* curl = curl_easy_init();
  CURLM* multi = curl_multi_init();
  // Either handle may have been made without the other, so each is released on its own.
  if (!curl || !multi) {
    if (curl) curl_easy_cleanup(curl);
    if (multi) curl_multi_cleanup(multi);
    return kHTTPCancelled;
  }

  Fields headers = addDefaultRequestHeaders(request);
  // A body given with another method is not sent.
  const bool withBody = (request.method == "PUT" || request.method == "POST") && !request.body.empty();
  // A negotiating scheme first sends the request without its body; a fixed
  // length of ours would then be wrong, so libcurl writes it.
  auto negotiates = [](const RequestMessage::Credentials& c) { return c.set && c.scheme != CURLAUTH_BASIC; };
  if (withBody && !negotiates(message->proxy) && !negotiates(message->server)) {
    // Set after the request's own headers, so it replaces a Content-Length from the map with the
    // real size.
    setHeaderField(&headers, "Content-Length", PaddedLength(request.body.size()));
  }
  curl_slist* list = nullptr;
  // curl_slist_append copies the text, so the temporary string may go. The list itself is not
  // copied by libcurl and must last until the transfer is over.
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  list = curl_slist_append(list, "Expect:");  // no 100-continue round

  // Filled apart from *response, so a failed transfer does not overwrite the answer of the round
  // before.
  ResponseHeader collectedHeader;
  Collected collected{&collectedHeader, {}};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect goes back to the caller as an answer: its status is below 400, so the result is
  // kHTTPSuccess.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);  // its trace would show credentials
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CUSTOMREQUEST changes just the word sent. Without NOBODY libcurl would wait for the body a
  // HEAD answer announces but does not carry.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (withBody) {
    // libcurl keeps this pointer and does not copy the data, so request.body must stay unchanged
    // during the call. The explicit size lets the body hold NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &collected);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
  TeskUtils::ApplyNetworkSettings(curl);
  if (message->proxy.set) {
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, message->proxy.scheme);
    // Name and password go in separately because the combined option splits at the first colon,
    // which a name may contain.
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, message->proxy.userName.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, message->proxy.password.c_str());
  }
  if (message->server.set) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, message->server.scheme);
    curl_easy_setopt(curl, CURLOPT_USERNAME, message->server.userName.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, message->server.password.c_str());
  }
  curl_multi_add_handle(multi, curl);

  // The wait: the transfer and the cancel port, until the answer is in, the
  // transfer fails, a cancel request comes or the time is up.
  CancelPort cancelPort(portName);
  // The limit holds for this send alone, so a request with retries can take several times
  // timeoutSeconds. The steady clock is not moved by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.timeoutSeconds);
  bool done = false, cancelled = false;
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    // The result is copied at once, since the message is no longer valid after the handle is
    // removed.
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        code = m->data.result;
      }
    }
    // Tested before the clock, so a transfer that finishes just as the time runs out still counts.
    if (done) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::vector<curl_waitfd> extra;
    cancelPort.AddWaitFds(&extra);
    // Wakes for the transfer's sockets or the cancel port, and after a second at the latest: with
    // 2500 ms left it waits up to 1000, with 300 ms left up to 300.
    curl_multi_poll(multi, extra.data(), unsigned(extra.size()), int(std::min<long>(left.count(), 1000)), nullptr);
    // Comes before the next perform, so a cancel request wins over an answer that became readable
    // during the same wait.
    if (cancelPort.Serve()) {
      cancelled = true;
      break;
    }
  }
  curl_multi_remove_handle(multi, curl);

  // A demand for credentials that libcurl gave up on still is an answer.
  const bool demand = collectedHeader.complete && (collectedHeader.status == 407 || collectedHeader.status == 401);
  const bool answered = done && (code == CURLE_OK || demand);
  // A timeout or a cancel leaves the stream open in the log, since the transfer was broken off and
  // did not end by itself.
  Log(logger, tesk::kLogDebug, "HTTP stream status received: %d.",
      !done ? kStreamOpen : answered ? kStreamAtEnd : kStreamError);

  HTTPResultCode result = kHTTPSuccess;
  if (!done) {
    result = cancelled ? kHTTPCancelled : kHTTPTimeout;
  } else if (!answered) {
    int domain = 0;
    long detail = 0;
    result = MapError(curl, code, &domain, &detail);
    Log(logger, tesk::kLogError, "Stream error: %d, %d", domain, int(detail));
  } else if (!collectedHeader.present) {
    Log(logger, tesk::kLogError, "Unable to get Response Header properties");
    result = kHTTPStreamOther;
  } else {
    *response = collectedHeader;
    // Changes only when an answer arrived; after a timeout or a failed connection it still holds
    // the earlier status.
    lastStatusCode_ = collectedHeader.status;
    Log(logger, tesk::kLogDebug, "HTTP status code received: %d.", lastStatusCode_);
    // Taken out of the 4xx range first, because this separate code is what keeps SendHTTPRequest's
    // loop going.
    if (lastStatusCode_ == 407) {
      result = kHTTPProxyAuthRequired;
      Log(logger, tesk::kLogError,
          "HTTP Request Status code received: 407. The proxy requires authentication.");
    } else if (lastStatusCode_ >= 400 && lastStatusCode_ <= 599) {
      result = HTTPResultCode(lastStatusCode_);
      Log(logger, tesk::kLogError, "received response code %d", lastStatusCode_);
    }
    if (responseHeaders) {
      Log(logger, tesk::kLogDebug, "Reading HTTP response header...");
      if (!collectedHeader.complete) {
        Log(logger, tesk::kLogError, "Response Header is not complete.");
      } else if (collectedHeader.fields.empty()) {
        Log(logger, tesk::kLogError, "Response Header count is 0.");
      }
      // An incomplete block passes no fields on. When a name comes twice the map keeps the last
      // value, unlike HttpFieldValue, which returns the first.
      for (size_t i = 0; collectedHeader.complete && i < collectedHeader.fields.size(); ++i) {
        const auto& [name, value] = collectedHeader.fields[i];
        if (!IsAscii(name) || !IsAscii(value)) {
          Log(logger, tesk::kLogWarn, "Unable to get HTTP response header key and value at index %d", int(i));
          continue;
        }
        (*responseHeaders)[name] = value;
      }
    }
    Log(logger, tesk::kLogDebug, "Reading HTTP response message...");
    if (collected.body.empty()) {
      Log(logger, tesk::kLogError, "Response message is empty");
    } else {
      *responseBody = std::move(collected.body);
      // Logged before inflating, so a gzip body is handed to the log still packed.
      Log(logger, tesk::kLogDebug, "RESPONSE Message- \n %s", TeskUtils::RedactForLog(*responseBody).c_str());
    }
    // The encoding is looked up in the caller's map, so without a map the body stays as it came. A
    // body that does not inflate is also left packed, and the result code does not change.
    if (responseHeaders) {
      auto enc = responseHeaders->find("Content-Encoding");
      if (enc != responseHeaders->end() &&
          TeskUtils::InflateGzipBody(enc->second, *responseBody) == TeskUtils::GzipBody::kFailed) {
        Log(logger, tesk::kLogWarn, "Some error occured in unzip");
      }
    }
  }
  // The list goes last because the easy handle refers to it until its own cleanup.
  curl_easy_cleanup(curl);
  curl_multi_cleanup(multi);
  curl_slist_free_all(list);
  return result;
}
