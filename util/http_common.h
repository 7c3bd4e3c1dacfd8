// Pieces both HTTP clients share (the web-service connector and the download
// engine's communicator): header checks, the reading of an answer's header
// block and of the fields the clients use, the proxy and trusted roots from
// the platform settings, and libcurl's one-time start.
//
// Settings: "proxy" (a proxy URL, or "direct"; unset: the usual *_proxy and
// no_proxy variables) and "tls_ca_file" (the roots server certificates must
// chain to; unset: the system's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

typedef void CURL;

namespace TeskUtils {

// An HTTP token: what a method or a header name may be.
bool IsHttpToken(const std::string& text);
// Printable ASCII and tabs: nothing that could end a header line.
bool IsSafeHeaderValue(const std::string& text);

// Header fields in the order they arrived; names as the server spelt them.
using HttpFields = std::vector<std::pair<std::string, std::string>>;

// The answer whose header block is being read.
struct HttpResponseHead {
  bool present = false;   // a status line arrived
  bool complete = false;  // and the blank line after its fields
  int32_t status = 0;     // 0: the status line has no code, or one beyond the int range
  HttpFields fields;
};

// Reads one header line as libcurl hands it, line end included:
// - "HTTP/..." begins a new answer (after an interim 1xx, a proxy's 407 or a
//   tunnel's 200 only the last block counts); its code is the number after
//   the first blank, read as atoi reads it;
// - a blank line completes the block;
// - a line that begins with a blank or a tab continues the last field, its
//   text joined by one blank (a blank continuation adds nothing);
// - "name: value" adds a field (the value trimmed); a line without a colon,
//   and every line before the first status line, is dropped.
// True when the line began a new answer: a body collected so far belongs to
// an earlier one.
bool ReadHeaderLine(HttpResponseHead& head, const char* data, size_t size);

// The value of the first field of this name (any letter case); "" without one.
std::string HttpFieldValue(const HttpFields& fields, const std::string& name);

// A Content-Length value: decimal digits only, fewer than 20 of them;
// anything else, and no value, gives 0.
uint64_t ContentLengthValue(const std::string& text);

// "bytes A-B/T", T a number or "*".
bool ParseContentRange(const std::string& text, uint64_t& first, uint64_t& last);

// A Retry-After value read as atoi reads it (no number: 0). seconds is the
// wait (0 for none or a negative one); tooLong when it is above maxSeconds,
// and for every value beyond the int range.
struct RetryAfter {
  uint32_t seconds = 0;
  int32_t shown = 0;  // the value for the log line
  bool tooLong = false;
};
RetryAfter ReadRetryAfter(const std::string& text, uint32_t maxSeconds);

// A Content-Encoding the connector inflates: one that names gzip anywhere.
bool NamesGzip(const std::string& contentEncoding);
enum class GzipBody { kNotEncoded, kInflated, kFailed };
// Inflates body in place when contentEncoding names gzip; a body that does
// not inflate stays as it was (kFailed).
GzipBody InflateGzipBody(const std::string& contentEncoding, std::string& body);

// The authentication schemes the clients speak.
enum class HttpAuthScheme { kNone, kBasic, kDigest, kNtlm };
// The scheme of each challenge of the fields named headerName
// ("Proxy-Authenticate", "WWW-Authenticate"; any letter case), in order:
// the word before the first blank, kNone for one we do not speak.
std::vector<HttpAuthScheme> OfferedAuthSchemes(const HttpFields& fields, const std::string& headerName);
// The first offered scheme we speak; kNone when there is none.
HttpAuthScheme ChosenAuthScheme(const HttpFields& fields, const std::string& headerName);
// libcurl's CURLAUTH_ bit of the scheme; 0 for kNone.
long CurlAuthBits(HttpAuthScheme scheme);

void InitCurlOnce();
// The proxy and trusted roots of the settings, on one transfer.
void ApplyNetworkSettings(CURL* curl);

// The proxy URL a request to scheme://host goes through, "" when direct.
std::string ProxyForUrl(const std::string& scheme, const std::string& host);
// The proxy a scheme uses without regard to exceptions, "" when none.
std::string ProxyForScheme(const std::string& scheme);
// The hosts and domains that go direct (the no_proxy variable's entries,
// trimmed, without a leading "."; "*" is every host); none when the "proxy"
// setting speaks.
std::vector<std::string> NoProxyEntries();
// Host and port of a proxy URL, without its user part.
bool ProxyHostPort(const std::string& proxyUrl, std::string* host, long* port);

}  // namespace TeskUtils
