/*
 * Runs HTTP and HTTPS requests on libcurl's multi interface, on the caller's own thread: opening a
 * transfer only queues it, and bytes move while a method waits or reads. HEAD and GET requests
 * both pass through openTransfer. awaitResponse then drives the transfer, replacing it for a
 * redirect or a proxy's demand, until a final header stands. parseHeadersAndSaveCookies judges
 * that answer before downloadRemainingData hands out its body, and failures end up in lastError_.
 * init must come first, and again after stopDownload, which meets a reader on another thread
 * through cancelled_ and waitingForData_.
 */
#include "download/http_communicator.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <thread>

#include "download/cookie_jar.h"
#include "download/engine_logger.h"
#include "platform/settings.h"
#include "util/http_common.h"
#include "util/log_redaction.h"
#include "util/mutex.h"

using Fields = TeskUtils::HttpFields;

namespace {

// One exchange at a time answers an NTLM demand, for the whole process:
// NTLM authenticates a connection step by step.
Mutex gNtlmLock("FETHTTPCommunicator::HttpCommunicator::NTLM");

// Counted per request across all its hops: with 20, the twentieth redirect is still followed and
// the twenty-first ends in kHttpRedirectLoop.
constexpr int kMaxRedirects = 20;
// Past this much unread body the transfer is paused until the reader catches up.
constexpr size_t kBufferHigh = 4 * 1024 * 1024;

// Error domains of the failure tables.
constexpr int kDomainPosix = 1;
constexpr int kDomainSSL = 3;
constexpr int kDomainNetDB = 12;

// The HTTP-domain codes the failure tables name.
constexpr int32_t kHttpConnectionDropped = -4;
constexpr int32_t kHttpUrlNotRetrievable = -3;
constexpr int32_t kHttpRedirectLoop = -2;
constexpr int32_t kHttpUnparsable = -1;
constexpr int32_t kHttpAuthTypeUnsupported = -1000;
constexpr int32_t kHttpProxyUnreachable = -2094;
// Has no row in the table of handleErrorDomainHttp, so it takes the fallback there and becomes
// kErrHttpUnknown.
constexpr int32_t kHttpUnknown = -9999;
constexpr int32_t kNetDBNoName = 8;

// The steady clock never jumps with the wall clock, so deadlines built from it hold. Only
// differences between two readings mean anything.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The cast matters: isxdigit is undefined for a negative char, which bytes of 0x80 and above are
// where char is signed.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Percent-encodes what may not stand in a URL; a valid escape stays as it is.
std::string EscapeUrl(const std::string& text) {
  // Works byte by byte, so a UTF-8 character becomes one escape per byte. For example, "a b%41%"
  // gives "a%20b%41%25": the space is encoded, the complete escape is copied, and the lone percent
  // sign at the end becomes %25.
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() + 0 && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
      out += text.substr(i, 3);
      i += 2;
      continue;
    }
    // The lower bound also keeps a zero byte away from strchr, which would otherwise match the
    // terminator of its own list. Reserved characters such as '/', '?' and '#' pass through, since
    // whole URLs are given to this function.
    bool plain = c > 0x20 && c < 0x7f && !std::strchr("\"<>\\^`{|}%", c);
    if (plain) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct UrlParts {
  std::string scheme, host;
};

// True only for a URL that parses and whose scheme is http or https. When parsing fails, out stays
// as it was; a URL of another scheme still fills it, though the result is false.
bool SplitUrl(const std::string& url, UrlParts* out) {
  CURLU* u = curl_url();
  if (!u) return false;
  char *scheme = nullptr, *host = nullptr;
  // Both pointers start as null and curl_free accepts null, so the cleanup below is the same
  // wherever this chain stops.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    out->scheme = scheme;
    out->host = host;
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return ok && (strcasecmp(out->scheme.c_str(), "http") == 0 || strcasecmp(out->scheme.c_str(), "https") == 0);
}

// A Location resolved against the URL it came from; "" when it cannot be.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string out;
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
  }
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

}  // namespace

namespace FETHTTPCommunicator {

// One request on the wire together with what has been read of its answer. It owns the easy handle
// and the header list, but only borrows the multi handle, which belongs to the communicator.
// libcurl holds its raw address as callback data, so it must stay at one place on the heap while
// the handle lives.
struct HttpCommunicator::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  bool head = false;
  // The answer being read: only the last header block counts (after a 100,
  // a tunnel's 200 or the steps of an NTLM handshake).
  TeskUtils::HttpResponseHead answer;
  std::string data;  // body bytes not yet handed out
  // Offset of the first unread byte in data, never beyond data.size(). Reading moves it forward
  // without shifting the buffer; OnBody does the erasing when more arrives.
  size_t readPos = 0;
  bool paused = false;
  bool done = false;
  // Has meaning only once done is true; until then it is merely the initial CURLE_OK.
  CURLcode result = CURLE_OK;

  size_t buffered() const { return data.size() - readPos; }
  // A final answer's header: complete and not an interim 1xx. A demand for
  // credentials is final only once the transfer ends, since libcurl may be
  // answering it within the transfer (the steps of NTLM).
  bool headerReady() const {
    return answer.complete && answer.status >= 200 && ((answer.status != 407 && answer.status != 401) || done);
  }

  ~Transfer() {
    // The easy handle leaves the multi handle before it is cleaned up, as libcurl requires. The
    // header list is freed last because libcurl does not copy it and the easy handle refers to it
    // until then.
    if (easy) {
      if (multi) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(headers);
  }

  static size_t OnHeader(char* ptr, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // When ReadHeaderLine returns true, body bytes gathered so far belong to an earlier answer and
    // are dropped, so that they are not joined to the body of the next one.
    if (TeskUtils::ReadHeaderLine(t->answer, ptr, size * count)) {
      t->data.clear();
      t->readPos = 0;
    }
    // libcurl aborts the transfer if the callback reports any count other than the one it was
    // given.
    return size * count;
  }

  static size_t OnBody(char* ptr, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // The mark is tested before appending, so the buffer can pass 4 MiB by one piece. Nothing of
    // this piece may be stored when pausing, because libcurl delivers the same bytes again.
    if (t->buffered() > kBufferHigh) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps this piece and hands it again
    }
    // Drop what was handed out already, so the buffer holds only unread bytes.
    if (t->readPos > 0) {
      t->data.erase(0, t->readPos);
      t->readPos = 0;
    }
    t->data.append(ptr, size * count);
    return size * count;
  }

  // Runs the transfer until `ready` holds, it ends, `cancelled` is set or
  // maxMs pass. True when `ready` holds or the transfer has ended.
  template <typename Ready>
  bool Drive(Ready ready, int64_t maxMs, const std::atomic<bool>& cancelled) {
    // A maxMs of 0 still gives one full turn: the clock is looked at only after curl_multi_perform
    // has run and the finished messages have been read.
    const int64_t until = NowMs() + maxMs;
    for (;;) {
      // Resuming waits until the unread part is down to half the mark, 2 MiB, so that a slow
      // reader does not make the transfer pause and resume on every small read.
      if (paused && buffered() <= kBufferHigh / 2) {
        // Cleared before the call, because curl_easy_pause may run OnBody at once with the piece
        // it held back, and OnBody may set the flag again.
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      // The end of a transfer and its result are reported only through this queue;
      // curl_multi_perform itself tells just how many handles are still running.
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
          done = true;
          result = m->data.result;
        }
      }
      // Tested ahead of cancellation, so true can be returned although a stop was asked for.
      // Callers that care look at cancelled themselves afterwards.
      if (done || ready()) return true;
      int64_t left = until - NowMs();
      if (left <= 0 || cancelled) return false;
      // Sleeps until there is socket activity or a wakeup, but at most 100 ms, so the cancel flag
      // and the deadline are looked at again even on a silent connection.
      curl_multi_poll(multi, nullptr, 0, int(std::min<int64_t>(left, 100)), nullptr);
    }
  }
};

}  // namespace FETHTTPCommunicator

std::string ProxyManager::proxyFor(const std::string& scheme, const std::string& host) const {
  return TeskUtils::ProxyForUrl(scheme, host);
}

// The preferences are only checked for null here and not kept; the communicator receives its own
// pointer to them.
bool HttpSession::init(DownloadPreferences* prefs, FETErrorInfo& err) {
  if (!prefs) {
    err.errorType = ERROR_INVALID_CONFIGURATION;
    err.isRetryable = 1;
    err.errorMessage = "Input preference is null";
    return false;
  }
  proxyManager_ = std::make_unique<ProxyManager>();
  return true;
}

bool HttpSession::renewProxyManager() {
  // Assigning frees the previous manager, so a pointer to it must not be kept across this call.
  proxyManager_ = std::make_unique<ProxyManager>();
  return true;
}

namespace FETHTTPCommunicator {

HttpCommunicator::HttpCommunicator(HttpSession* session, DownloadPreferences* prefs)
    : session_(session), preferences_(prefs) {
  lock_.init();
  TeskUtils::InitCurlOnce();
  // One multi handle serves every transfer of this object. It holds the connection pool, which is
  // what lets a GET reuse the connection of the HEAD before it.
  multi_ = curl_multi_init();
}

HttpCommunicator::~HttpCommunicator() {
  // Must go before the multi handle, since the transfer's destructor removes its easy handle from
  // it.
  transfer_.reset();
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  lock_.destroy();
}

bool HttpCommunicator::init(HttpSession* session, DownloadPreferences* prefs) {
  // A second call changes nothing, not even the session or the preferences. stopDownload clears
  // initialised_, and the next call then gets past this line and lifts the cancel mark.
  if (initialised_) return true;
  session_ = session;
  preferences_ = prefs;
  transfer_.reset();
  initialised_ = 1;
  requestStarted_ = 0;
  cancelled_ = false;
  waitingForData_ = false;
  return true;
}

std::string HttpCommunicator::buildUrl(const std::string& host, const std::string& path, bool withPort) const {
  const bool https = preferences_ && preferences_->https == 1;
  std::string scheme = https ? "https://" : "http://";
  std::string h = !host.empty() ? host : preferences_ ? preferences_->host : "";
  std::string p = !path.empty() ? path : preferences_ ? preferences_->path : "";
  uint32_t port = preferences_ ? preferences_->port : 0;
  std::string portPart;
  // The port is left out when it is the scheme's default (80 for http, 443 for https) or 0, which
  // counts as not set. With https, port 80 is therefore written out.
  if (withPort && !(!https && port == 80) && !(https && port == 443) && port != 0) {
    portPart = ":" + std::to_string(port);
  }
  return EscapeUrl(scheme + h + portPart + "/" + p);
}

void HttpCommunicator::closeTransfer() { transfer_.reset(); }

// Replaces the current transfer with a queued one; nothing is sent until it is driven. transfer_
// is assigned only at the very end, so after a false return there is no transfer and lastError_
// says why. References to the old transfer, or to strings inside it, are dead once this has been
// called.
bool HttpCommunicator::openTransfer(const std::string& method, const std::string& url, bool head) {
  closeTransfer();
  {
    std::lock_guard<std::mutex> headers(headersLock_);
    haveResponseHeaders_ = false;
  }
  // Makes the new answer go through parseHeadersAndSaveCookies again before its body can be read.
  responseChecked_ = false;
  auto t = std::make_unique<Transfer>();
  t->url = url;
  t->head = head;
  t->multi = static_cast<CURLM*>(multi_);
  t->easy = curl_easy_init();
  UrlParts parts;
  if (!t->easy || !t->multi || !SplitUrl(url, &parts)) {
    handleErrorDomainHttp(kHttpUrlNotRetrievable);
    return false;
  }

  // Cookie, User-Agent, Range, then the extra headers in key order; an extra
  // header of the same name takes the place of the engine's.
  Fields headers;
  // Keeps names unique without regard to case: a later value replaces an earlier one in its place,
  // so the order of first insertion stays. A name or value that fails the two checks is left out
  // and the request goes on without it.
  auto set = [&](const std::string& name, const std::string& value) {
    if (!TeskUtils::IsHttpToken(name) || !TeskUtils::IsSafeHeaderValue(value)) return;
    for (auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) {
        v = value;
        return;
      }
    }
    headers.emplace_back(name, value);
  };
  set("Cookie", CookieJar::shared().headerFor(url));
  set("User-Agent", preferences_->userAgent);
  // rangeHeader_ lives in the communicator and not in the transfer, so a redirect or a proxy round
  // asks for the same bytes again.
  if (!rangeHeader_.empty()) set("Range", rangeHeader_);
  // Compares with the host of the preferences and not with the previous hop, so a chain that comes
  // back to the first host gets its credentials again.
  const bool redirected = redirects_ > 0 && !parts.host.empty() &&
                          strcasecmp(parts.host.c_str(), preferences_->host.c_str()) != 0;
  if (auto extra = preferences_->headerArray()) {
    for (const auto& h : *extra) {
      const std::string& name = h->headerName();
      // Credentials and cookies of the first host do not travel to another.
      if (redirected && (strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Cookie") == 0 ||
                         strcasecmp(name.c_str(), "Proxy-Authorization") == 0)) {
        continue;
      }
      set(name, h->headerValue());
    }
  }
  for (const auto& [n, v] : headers) {
    // "Name;" is libcurl's form for a header sent with an empty value.
    t->headers = curl_slist_append(t->headers, (v.empty() ? n + ";" : n + ": " + v).c_str());
  }
  // A name with nothing after the colon takes the header out of the request, so libcurl does not
  // add an Expect of its own.
  t->headers = curl_slist_append(t->headers, "Expect:");

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, by our rules
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);  // its trace would show credentials
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes only the method word. Without NOBODY libcurl would wait for the body
  // that Content-Length announces, and a HEAD answer never has one.
  if (head) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  // The list is not copied by libcurl, unlike the string options, which is why the transfer keeps
  // it until its destructor.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // A tunnel's own answers stay out of the header blocks, so the first
  // complete block is the server's; a refused tunnel is read back below.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Larger reads than libcurl's 16 KiB: fewer trips through the read loop.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
  long connectTimeout = long(platform::Settings::Get().Int("download.connect_timeout_seconds", 60));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, connectTimeout);
  TeskUtils::ApplyNetworkSettings(e);
  // Set by the first proxy demand and applied from then on to each new transfer, so later requests
  // need not begin with a refusal.
  if (proxyCredentials_.set) {
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, proxyCredentials_.scheme);
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxyCredentials_.user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxyCredentials_.password.c_str());
  }
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) {
    handleErrorDomainHttp(kHttpUnknown);
    return false;
  }
  // Moves only the owning pointer; the object stays where it is, so the address given to the
  // callbacks above remains valid.
  transfer_ = std::move(t);
  return true;
}

// Runs the current transfer up to a final header. kReady says only that an answer stands, whatever
// its status. kPending leaves the transfer open, and a further call carries on from there. kFailed
// means that lastError_ was set or that a stop was asked for.
HttpCommunicator::Wait HttpCommunicator::awaitResponse(int64_t maxMs) {
  // One deadline for the whole chain: redirects and proxy rounds use up the same time and do not
  // start it afresh.
  const int64_t until = NowMs() + maxMs;
  for (;;) {
    // Bound anew in each round, because followRedirect and answerProxyDemand replace the transfer
    // before the loop continues.
    Transfer& t = *transfer_;
    bool ended = t.Drive([&] { return t.headerReady(); }, std::max<int64_t>(0, until - NowMs()), cancelled_);
    if (cancelled_) return Wait::kFailed;
    if (!ended) return Wait::kPending;
    // Once an answer's header is in, a later failure (a demand libcurl gave
    // up on, a body cut short) is reported after what did arrive.
    if (!t.headerReady() && t.done) {
      // A proxy that refused the tunnel (407) answered as a proxy does.
      long connectCode = 0, offered = 0;
      curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      curl_easy_getinfo(t.easy, CURLINFO_PROXYAUTH_AVAIL, &offered);
      if (connectCode == 407) {
        // done is already true here, so these values make headerReady hold, and the refusal goes
        // on to answerProxyDemand like a 407 that arrived as a normal answer.
        t.answer.present = t.answer.complete = true;
        t.answer.status = 407;
        t.answer.fields.clear();
        if (offered & CURLAUTH_NTLM) t.answer.fields.emplace_back("Proxy-Authenticate", "NTLM");
        if (offered & CURLAUTH_DIGEST) t.answer.fields.emplace_back("Proxy-Authenticate", "Digest");
        if (offered & CURLAUTH_BASIC) t.answer.fields.emplace_back("Proxy-Authenticate", "Basic");
      }
    }
    if (!t.headerReady()) {
      if (t.done && t.result != CURLE_OK) {
        handleTransferError();
      } else {
        handleErrorDomainHttp(kHttpUnparsable);  // ended without a whole header
      }
      return Wait::kFailed;
    }
    bool failed = false;
    if (followRedirect(&failed)) continue;
    if (failed) return Wait::kFailed;
    // At most two rounds of credentials for one request. A 407 after that is returned as kReady
    // and becomes kErrProxyAuth in mapHttpStatus.
    if (t.answer.status == 407 && proxyRounds_ < 2) {
      if (!answerProxyDemand()) return Wait::kFailed;
      continue;
    }
    return Wait::kReady;
  }
}

// True when a new request went out for the redirect's target.
bool HttpCommunicator::followRedirect(bool* failed) {
  // False has two meanings, told apart by failed: either this answer is no redirect to follow and
  // stands as it is, or following it went wrong and lastError_ is set. A 3xx that stands later
  // ends as kErrHttpOther in mapHttpStatus, apart from 304.
  Transfer& t = *transfer_;
  const int32_t s = t.answer.status;
  if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return false;
  std::string location = TeskUtils::HttpFieldValue(t.answer.fields, "Location");
  if (location.empty()) return false;
  std::string target = ResolveLocation(t.url, location);
  UrlParts from, to;
  SplitUrl(t.url, &from);
  if (target.empty() || !SplitUrl(target, &to) ||
      (strcasecmp(from.scheme.c_str(), "https") == 0 && strcasecmp(to.scheme.c_str(), "http") == 0)) {
    // Only http and https, never down from https: the 3xx stands.
    wux::Warn("Redirect refused from %s to %s", TeskUtils::RedactForLog(t.url).c_str(),
              TeskUtils::RedactForLog(location).c_str());
    return false;
  }
  // Stored before the next request opens, since openTransfer asks the jar for the target's
  // cookies. parseHeadersAndSaveCookies sees only the last answer and would miss those set along
  // the way.
  CookieJar::shared().store(t.url, [&] {
    std::vector<std::string> cookies;
    for (const auto& [n, v] : t.answer.fields) {
      if (strcasecmp(n.c_str(), "Set-Cookie") == 0) cookies.push_back(v);
    }
    return cookies;
  }());
  if (++redirects_ > kMaxRedirects) {
    handleErrorDomainHttp(kHttpRedirectLoop);
    *failed = true;
    return false;
  }
  // Copied because openTransfer destroys the transfer t refers to. A HEAD stays a HEAD on every
  // hop, and anything else goes on as GET.
  const bool head = t.head;
  std::string method = head ? "HEAD" : "GET";
  if (!openTransfer(method, target, head)) {
    *failed = true;
    return false;
  }
  return true;
}

// One round of credentials for a proxy's 407.
bool HttpCommunicator::answerProxyDemand() {
  // True tells awaitResponse to go round again, usually with a new transfer. Where no proxy is
  // configured the transfer stays and proxyRounds_ is set to its limit, so the next round finds
  // the same 407 and returns it as it is.
  Transfer& t = *transfer_;
  proxyAuthRequested_ = 1;
  UrlParts parts;
  SplitUrl(t.url, &parts);
  ProxyManager* pm = session_ ? session_->proxyManager() : nullptr;
  std::string proxy = pm ? pm->proxyFor(parts.scheme, parts.host) : TeskUtils::ProxyForUrl(parts.scheme, parts.host);
  if (proxy.empty()) {
    // No proxy of ours asked: the credentials are not handed to a server.
    proxyRounds_ = 2;
    return true;
  }
  long scheme = TeskUtils::CurlAuthBits(TeskUtils::ChosenAuthScheme(t.answer.fields, "Proxy-Authenticate"));
  if (!scheme) {
    wux::Trace("Inside checkAuthFailAndRetry: AuthError");
    handleErrorDomainHttp(kHttpAuthTypeUnsupported);
    return false;
  }
  // "DOMAIN\user": the domain goes along only where the scheme takes one.
  std::string user = preferences_->prefs.proxyUserName;
  // With "CORP\ann", NTLM keeps the whole name while Basic and Digest send "ann". A name that
  // starts with the backslash has an empty domain, and "\ann" becomes "ann" for NTLM as well.
  size_t slash = user.find('\\');
  if (slash != std::string::npos && scheme != CURLAUTH_NTLM) user = user.substr(slash + 1);
  if (slash == 0 && scheme == CURLAUTH_NTLM) user = user.substr(1);
  proxyCredentials_ = {true, scheme, user, preferences_->prefs.proxyPassword};
  ++proxyRounds_;
  const bool ntlm = scheme == CURLAUTH_NTLM;
  if (ntlm) {
    // Held from opening the request until its answer is in or the wait ends. Both outcomes of
    // openTransfer reach the Unlock below, so a return added in between would leave the lock taken
    // for the whole process.
    gNtlmLock.Lock();
    wux::Trace("Inside checkAuthFailAndRetry: NTLM detected, acquired critical section");
  }
  const std::string url = t.url;  // the transfer goes away when the new one opens
  const bool head = t.head;
  bool ok = openTransfer(head ? "HEAD" : "GET", url, head);
  if (ok && ntlm) {
    // The handshake runs within this request: wait for its answer under the lock.
    Transfer& n = *transfer_;
    int64_t maxMs = platform::Settings::Get().Int("download.connect_timeout_seconds", 60) * 1000;
    // The result is not needed: awaitResponse drives the same transfer again and sees whether it
    // is ready, still pending or ended.
    n.Drive([&] { return n.headerReady(); }, maxMs, cancelled_);
  }
  if (ntlm) {
    wux::Trace("Inside checkAuthFailAndRetry: Releasing NTLM critical section");
    gNtlmLock.Unlock();
  }
  if (!ok) wux::Trace("Inside checkAuthFailAndRetry: AuthFail, readStream=NULL");
  return ok;
}

bool HttpCommunicator::parseHeadersAndSaveCookies() {
  if (!transfer_) {
    wux::Warn("parseHeadersAndSaveCookies : no valid stream available");
    return false;
  }
  Transfer& t = *transfer_;
  // Runs once per transfer; openTransfer clears the flag.
  if (responseChecked_) return true;
  responseChecked_ = true;
  {
    // The fields are stored before the status is judged, because setLastError looks up Retry-After
    // among them. The block ends before that call, since responseField takes the same lock and
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> headers(headersLock_);
    responseHeaders_ = t.answer.fields;
    haveResponseHeaders_ = true;
  }
  statusCode_ = t.answer.status;
  // Returning here also means that cookies of an error answer are not stored.
  if (mapHttpStatus(statusCode_)) return false;
  if (t.answer.fields.empty()) {
    wux::Warn("parseHeadersAndSaveCookies : No headers found!");
    return false;
  }
  std::vector<std::string> cookies;
  for (const auto& [n, v] : t.answer.fields) {
    if (strcasecmp(n.c_str(), "Set-Cookie") == 0) cookies.push_back(v);
  }
  CookieJar::shared().store(t.url, cookies);
  return true;
}

// True means that the status is an error and lastError_ has been set, which is the reverse of most
// methods here.
bool HttpCommunicator::mapHttpStatus(int32_t s) {
  if (s == 100 || (s >= 200 && s <= 206) || s == 304) return false;
  // These two settings decide whether a passing failure is worth another try. For a 503, noRetrial
  // gives kErrHttpOther; otherwise a single stream gives kErrBackoff, and several streams give
  // kErrIntermittent.
  const bool single = preferences_->singleStream != 0;
  const bool noRetrial = preferences_->noRetrial != 0;
  int32_t kind;
  switch (s) {
    case 401: kind = kErrServerAuth; break;
    case 404: kind = kErrNotFound; break;
    case 407: kind = kErrProxyAuth; break;
    case 408: kind = noRetrial ? kErrHttpOther : single ? kErrBackoff : kErrTimeout; break;
    // Backs off only for a single stream that may retry; in the other cases a 429 is classed with
    // the general HTTP errors.
    case 429: kind = single && !noRetrial ? kErrBackoff : kErrHttpOther; break;
    case 503:
    case 504: kind = noRetrial ? kErrHttpOther : single ? kErrBackoff : kErrIntermittent; break;
    default:
      wux::Error("Http error has occured - %d", s);
      kind = kErrHttpOther;
  }
  setLastError(kind, s, "");
  wux::Error("The error has come and the http error code is - %d", s);
  return true;
}

void HttpCommunicator::setLastError(int32_t kind, int32_t code, const std::string& message) {
  lastError_.kind = kind;
  lastError_.code = code;
  lastError_.message = message;
  // retryAfter is written only when the kind arrives as kErrBackoff. For other kinds it keeps its
  // earlier value, so it must be read together with the kind.
  if (kind != kErrBackoff) return;
  std::string retryAfter = responseField("Retry-After");
  if (retryAfter.empty()) {
    lastError_.retryAfter = 0;
    return;
  }
  const uint32_t maximum = preferences_->maxRetryAfter;
  const TeskUtils::RetryAfter wait = TeskUtils::ReadRetryAfter(retryAfter, maximum);
  lastError_.retryAfter = wait.seconds;
  // A wait beyond maxRetryAfter turns the backoff into kErrHttpOther, so the kind that is stored
  // can differ from the one passed in.
  if (wait.tooLong) {
    wux::Info("Value in Retry-After Header (%d) is greater than the Maximum Retryable value (%d). Treating it as a Fatal error.",
              wait.shown, int(std::min<uint32_t>(maximum, INT32_MAX)));
    lastError_.kind = kErrHttpOther;
  }
}

void HttpCommunicator::handleErrorDomainHttp(int32_t code) {
  struct Row {
    int32_t code;
    int32_t kind;
    const char* message;
  };
  static const Row kRows[] = {
      {kHttpConnectionDropped, kErrConnection, "Connection Dropped"},
      {kHttpUrlNotRetrievable, kErrNotFound, "Could not retreive url for request/response."},
      {kHttpRedirectLoop, kErrRedirectLoop, "A loop was detected during redirection."},
      {kHttpUnparsable, kErrUnparsable, "Could not parse the request/response."},
      {kHttpAuthTypeUnsupported, kErrServerAuth, "The type of authentication to be applied to a request is not supported."},
      {-1001, kErrServerAuth, "The username was in a format not suitable for applying to the request."},
      {-1002, kErrServerAuth, "The password was in a format not suitable for applying to the request."},
      {kHttpProxyUnreachable, kErrServerUnreachable, "http 2094 error (http proxy may be set)"},
  };
  if (code == kHttpConnectionDropped) {
    wux::Error("Http connection dropped (-4 ISSUE encountered)");
  } else if (code == kHttpProxyUnreachable) {
    wux::Error("Http -2094 encoutered: mapping it to server not reachable (this may be due to http proxy set by user)");
  } else {
    wux::Error("Http error has occured - %ld", long(code));
  }
  for (const Row& r : kRows) {
    if (r.code == code) {
      setLastError(r.kind, code, r.message);
      // Blocks the calling thread after lastError_ is set, so a caller that retries at once still
      // leaves 700 ms before it connects again.
      if (code == kHttpConnectionDropped) std::this_thread::sleep_for(std::chrono::milliseconds(700));
      return;
    }
  }
  setLastError(kErrHttpUnknown, code, "An unknown error has occured.");
}

// Sorts an errno value into three kinds: a refused or reset network is a connection error,
// ETIMEDOUT is a timeout, and whatever else comes counts as an unreachable server.
void HttpCommunicator::handleErrorDomainPosixError(int32_t error) {
  if (error == ENETRESET || error == ECONNREFUSED) {
    wux::Error("handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_CONNECTION_ERR", long(error));
    setLastError(kErrConnection, error, std::strerror(error));
  } else if (error == ETIMEDOUT) {
    wux::Error("handleErrorDomainPosixError error has occured - %ld HTTP Request Timeout", long(error));
    setLastError(kErrTimeout, error, std::strerror(error));
  } else {
    wux::Error("handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_SERVER_UNREACHABLE", long(error));
    setLastError(kErrServerUnreachable, error, std::strerror(error));
  }
}

// libcurl's failures, mapped onto the failure tables by what they mean.
void HttpCommunicator::handleTransferError() {
  Transfer& t = *transfer_;
  long osErrno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
  UrlParts parts;
  SplitUrl(t.url, &parts);
  // A failed connect says nothing about which end refused, so the proxy setting decides whether
  // the proxy or the server is named as unreachable.
  const bool viaProxy = !TeskUtils::ProxyForUrl(parts.scheme, parts.host).empty();
  switch (t.result) {
    case CURLE_COULDNT_RESOLVE_HOST:
      wux::Error("NetDBError error has occured - %ld", long(kNetDBNoName));
      setLastError(kErrServerUnreachable, kNetDBNoName, "Network unavailable.");
      return;
    case CURLE_COULDNT_RESOLVE_PROXY:
      handleErrorDomainHttp(kHttpProxyUnreachable);
      return;
    case CURLE_COULDNT_CONNECT:
      if (viaProxy) {
        handleErrorDomainHttp(kHttpProxyUnreachable);
      } else {
        // libcurl can fail to connect without an errno; ECONNREFUSED then stands in, which makes
        // it kErrConnection.
        handleErrorDomainPosixError(int32_t(osErrno ? osErrno : ECONNREFUSED));
      }
      return;
    case CURLE_OPERATION_TIMEDOUT:
      handleErrorDomainPosixError(ETIMEDOUT);
      return;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // Without an errno the socket itself worked, so the fault lies in what was sent over it.
      // With one, the reset and broken-pipe values count as a dropped connection, and the rest go
      // by their errno.
      if (osErrno == 0) {
        handleErrorDomainHttp(kHttpUnparsable);  // a broken answer, such as a bad chunk
      } else if (osErrno == ECONNRESET || osErrno == EPIPE || osErrno == ENETRESET) {
        handleErrorDomainHttp(kHttpConnectionDropped);
      } else {
        handleErrorDomainPosixError(int32_t(osErrno));
      }
      return;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      handleErrorDomainHttp(kHttpConnectionDropped);
      return;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:  // an answer without a status line
      handleErrorDomainHttp(kHttpUnparsable);
      return;
    case CURLE_URL_MALFORMAT:
      handleErrorDomainHttp(kHttpUrlNotRetrievable);
      return;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: {
      long code = t.result;
      // For a rejected certificate the verification result tells more than libcurl's general code,
      // so it takes its place in the log and in lastError_.
      if (t.result == CURLE_PEER_FAILED_VERIFICATION) curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &code);
      wux::Error("CFReadStreamGetError returned kCFStreamErrorDomainSSL (%d, %ld)\n", kDomainSSL, code);
      setLastError(kErrHttpOther, int32_t(code), std::strerror(errno));
      return;
    }
    default:
      handleErrorDomainHttp(kHttpUnknown);
  }
}

bool HttpCommunicator::headRequest(const std::string& url) {
  redirects_ = 0;
  proxyRounds_ = 0;
  // A range left over from an earlier GET would otherwise go out with the HEAD and change the
  // length it reports.
  rangeHeader_.clear();
  // The HEAD replaces a GET that may be open, so the next startGet has to open a new one.
  requestStarted_ = 0;
  if (!openTransfer("HEAD", url, true)) return false;
  int64_t maxMs = platform::Settings::Get().Int("download.connect_timeout_seconds", 60) * 1000;
  Wait w = awaitResponse(maxMs);
  if (w == Wait::kPending) handleErrorDomainPosixError(ETIMEDOUT);
  if (w != Wait::kReady) return false;
  // A HEAD answer has no body: wait for its end so the connection can be reused.
  Transfer& t = *transfer_;
  // The condition never holds, so this runs until the transfer ends or a second has passed. A
  // connection whose transfer is cut off before its end is closed and not returned to the pool.
  t.Drive([] { return false; }, 1000, cancelled_);
  return true;
}

// size is written only on success. A HEAD answered with an error status returns false, with the
// reason in lastError_.
bool HttpCommunicator::getRemoteFileSize(uint64_t& size) {
  if (!initialised_) {
    setLastError(kErrNotInitialized, 0, "");
    return false;
  }
  if (!headRequest(defaultUrl())) return false;
  if (!parseHeadersAndSaveCookies()) return false;
  size = TeskUtils::ContentLengthValue(responseField("Content-Length"));
  return true;
}

bool HttpCommunicator::createAndSendRequest(const std::string& path) {
  if (!initialised_) {
    setLastError(kErrNotInitialized, 0, "");
    return false;
  }
  if (!headRequest(buildUrl("", path, true))) return false;
  // An answer with an error status still counts as sent: the headers are there to be read, and
  // lastError_ holds the classification. False is for a request that got no answer.
  if (parseHeadersAndSaveCookies()) return true;
  std::lock_guard<std::mutex> headers(headersLock_);
  return haveResponseHeaders_;
}

bool HttpCommunicator::checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead) {
  if (forceHead || !transfer_) {
    wux::Trace("Inside checkByteRangeAcceptanceByServer. Again making HEAD call");
    if (!createAndSendRequest(preferences_->path)) {
      wux::Error("Inside checkByteRangeAcceptanceByServer. Unable to send HEAD request again.");
      return false;
    }
  }
  std::string acceptRanges;
  // Read for the log alone. The decision rests on a real range request further down.
  getResponseHeader("Accept-Ranges", acceptRanges);
  wux::Trace("Header Field for Accept-Ranges is %s But skipping it as it can be wrong if the Firewall/Proxy is there in network",
             acceptRanges.c_str());
  if (fileSize < 2) {
    wux::Trace("Inside checkByteRangeAcceptanceByServer. File size is 1byte. Assuming byte range is supported");
    return true;
  }
  const int64_t start = NowMs();
  DownloadErrorHandler handler;
  int attempts = 0;
  for (;;) {
    if (attempts > 0) requestStarted_ = 0;
    // Asks for the last two bytes: a file of 1000 bytes gives "bytes=998-999". A server that
    // honours ranges answers 206 with a Content-Length of 2, whereas one that ignores them sends
    // 200 and the full length.
    bool opened = initHttpDownload(fileSize - 2, fileSize - 1);
    wux::Trace("Inside checkByteRangeAcceptanceByServer. initHttpDownload API return status: %d", int(opened));
    char one[1];
    char* buf = one;
    uint32_t got = 0;
    const int64_t readStart = NowMs();
    int32_t status = downloadRemainingData(buf, got, 1);
    wux::Trace("Inside checkByteRangeAcceptanceByServer. Return status of downloadRemainingData %d", status);
    // kReadMore with no bytes means that nothing has arrived yet. One byte ends the wait, since by
    // then the status and the headers have been judged and stored.
    while (status == kReadMore && got == 0) {
      wux::Trace("Inside checkByteRangeAcceptanceByServer. Getting HTTP_MORE_DATA_AVAILABLE from http read stream. Waiting for data");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      status = downloadRemainingData(buf, got, 1);
      wux::Trace("Inside checkByteRangeAcceptanceByServer. Return status of downloadRemainingData %d", status);
      if (NowMs() - readStart > 5000) {
        wux::Error("Inside checkByteRangeAcceptanceByServer. Two byte call timed-out. Breaking from the loop.");
        wux::Trace("Inside checkByteRangeAcceptanceByServer. Two byte call failed to succeed. Falling back to single stream.");
        return false;
      }
    }
    if (status == kReadMore || status == kReadComplete) {
      std::string length;
      // Still readable after kReadComplete, because the fields were copied out of the transfer
      // before it was closed.
      getResponseHeader("Content-Length", length);
      std::string code = std::to_string(statusCode_);
      if (code == "206" && length == "2") return true;
      wux::Warn("Status Code: %s and Content-Length: %s does not match the criteria of byte range acceptance by server",
                code.c_str(), length.c_str());
      return false;
    }
    wux::Trace("Inside checkByteRangeAcceptanceByServer. Error: %d", status);
    if (handler.classifyDownloadError(lastError_) != ACTION_RETRY) {
      wux::Info("Unknown error occurred in 2byte call. Breaking from loop");
      wux::Trace("TInside checkByteRangeAcceptanceByServer. Error in two-byte call. Falling back to single stream.");
      return false;
    }
    wux::Warn("Byte-Range Call: some intermittent error while fetching remote file size. Retrying now. Error code is %d and error type is %d",
              lastError_.code, lastError_.kind);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The count before the increment is tested, so the values 0 to 3 lead to another try and 4
    // stops: five tries in all, as long as 121 seconds have not passed.
    int before = attempts++;
    if (!(before < 4 && NowMs() - start < 121000)) break;
  }
  wux::Warn("Byte-Range Call: Retry Count: %d reached for byte and total time taken in seconds is %d", attempts,
            int((NowMs() - start) / 1000));
  wux::Trace("TInside checkByteRangeAcceptanceByServer. Error in two-byte call. Falling back to single stream.");
  return false;
}

bool HttpCommunicator::startGet(const std::string& range, uint64_t from) {
  waitingForData_ = false;
  if (!initialised_) {
    setLastError(kErrNotInitialized, 0, "");
    return false;
  }
  // While a request counts as started, a further call returns true and keeps it, whatever range is
  // asked for. The flag has to be cleared for a new one, as init, headRequest, stopDownload and
  // the retry of the range probe do.
  if (requestStarted_) return true;
  redirects_ = 0;
  proxyRounds_ = 0;
  rangeHeader_ = range;
  if (!openTransfer("GET", defaultUrl(), false)) return false;
  if (range.empty()) wux::Trace("Stream status %d", 2);
  // True means that the request is queued. Connecting, redirects and the status come to light in
  // the first downloadRemainingData.
  requestStarted_ = 1;
  rangeStart_ = from;
  return true;
}

bool HttpCommunicator::initHttpDownload(uint64_t from, uint64_t to) {
  // Both ends are inclusive, as in the Range header itself: 0 and 499 ask for 500 bytes.
  return startGet("bytes=" + std::to_string(from) + "-" + std::to_string(to), from);
}

bool HttpCommunicator::initHttpDownload() { return startGet("", 0); }

// Copies up to capacity bytes to buffer, whose pointer is not advanced, and sets bytesRead to the
// count of this call. kReadMore may come with no bytes after a wait of about ten seconds, so
// callers look at both. kReadComplete can still carry the last bytes, which have to be used before
// stopping.
int32_t HttpCommunicator::downloadRemainingData(char*& buffer, uint32_t& bytesRead, uint32_t capacity) {
  // Marked as waiting before the cancel mark is read: a stop either sees the
  // mark and waits for this reader, or this reader sees the stop.
  struct Waiting {
    std::atomic<bool>& flag;
    explicit Waiting(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~Waiting() { flag = false; }
  } waiting(waitingForData_);
  if (cancelled_ || !transfer_) return kReadFailed;
  if (!initialised_) {
    setLastError(kErrNotInitialized, 0, "");
    return kReadNotInitialised;
  }
  bytesRead = 0;
  constexpr int64_t kWaitMs = 10 * 1000;
  // Shared by the wait for the header and the wait for the first bytes, so the second gets only
  // what the first left over.
  const int64_t until = NowMs() + kWaitMs;
  if (!responseChecked_) {
    Wait w = awaitResponse(kWaitMs);
    if (cancelled_ || !transfer_) return kReadFailed;
    if (w == Wait::kPending) return kReadMore;
    if (w == Wait::kFailed) return kReadFailed;
    // The status is judged before any byte is handed out: an error page's
    // body is never delivered.
    if (!parseHeadersAndSaveCookies()) return kReadFailed;
  }
  Transfer& t = *transfer_;
  t.Drive([&] { return t.buffered() > 0; }, std::max<int64_t>(0, until - NowMs()), cancelled_);
  if (cancelled_) return kReadFailed;
  // Take what the connection has ready as well, up to the caller's room.
  for (int i = 0; i < 16 && !t.done && t.buffered() > 0 && t.buffered() < capacity; ++i) {
    size_t before = t.buffered();
    // A condition that is always true and a limit of 0 make this a single turn without waiting.
    // The loop stops when the caller's room is filled, the transfer ends or a turn brings nothing
    // new.
    t.Drive([] { return true; }, 0, cancelled_);
    if (t.buffered() == before) break;
  }
  if (t.buffered() > 0) {
    size_t n = std::min<size_t>(capacity, t.buffered());
    std::memcpy(buffer, t.data.data() + t.readPos, n);
    t.readPos += n;
    bytesRead = uint32_t(n);
    // If 10 bytes are left of an ended transfer and capacity is 4, the calls give 4, 4 and 2. The
    // first two return here, and the third falls through and reports kReadComplete with its 2
    // bytes.
    if (!(t.done && t.result == CURLE_OK && t.buffered() == 0)) return kReadMore;
  }
  if (!t.done) return kReadMore;
  if (t.result != CURLE_OK) {
    if (bytesRead > 0) return kReadMore;  // the failure is reported on the next call
    handleTransferError();
    return kReadFailed;
  }
  // The transfer is gone after the last byte, so a further read returns kReadFailed until a new
  // request is opened. The stored headers and the status remain.
  closeTransfer();
  return kReadComplete;
}

// Takes headersLock_ itself, so it must not be called with that lock held. The uses here come
// after parseHeadersAndSaveCookies has stored the fields of the current answer.
std::string HttpCommunicator::responseField(const std::string& name) {
  std::lock_guard<std::mutex> headers(headersLock_);
  return TeskUtils::HttpFieldValue(responseHeaders_, name);
}

bool HttpCommunicator::getResponseHeader(const std::string& name, std::string& value) {
  std::unique_lock<std::mutex> headers(headersLock_);
  // Returns true in this case too, so a caller learns that there is nothing only from the empty
  // value. openTransfer clears the flag, which keeps the fields of the previous answer from being
  // read as those of the new one.
  if (!haveResponseHeaders_) {
    headers.unlock();
    wux::Error("Response Header found Empty in Dictionary");
    value = "";
    return true;
  }
  value = TeskUtils::HttpFieldValue(responseHeaders_, name);
  return true;
}

bool HttpCommunicator::stopDownload() {
  MutexLockGuard guard(lock_);
  if (cancelled_) return true;
  // After this, new requests end in kErrNotInitialized until init is called again.
  initialised_ = 0;
  requestStarted_ = 0;
  // Must be set before waitingForData_ is read below. The reader does the reverse, raising its
  // flag first and then testing this one, so at least one side notices the other.
  cancelled_ = true;
  // Meant to be called from another thread, unlike the other multi functions. It ends a poll in
  // progress, so the reader sees the mark without waiting out its 100 ms.
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  // Waits for the reader to leave, because closeTransfer frees the buffer and the handles it works
  // with. The bound of 18002 sleeps of 100 ms comes to about 30 minutes.
  for (int i = 0; waitingForData_; ++i) {
    if (i >= 18002) {
      wux::Trace("Someone is waiting on streams and still blocked. Fatal Condition");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  closeTransfer();
  std::lock_guard<std::mutex> headers(headersLock_);
  responseHeaders_.clear();
  haveResponseHeaders_ = false;
  return true;
}

}  // namespace FETHTTPCommunicator
