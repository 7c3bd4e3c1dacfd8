// An answer from outside: its header block handed over line by line as
// libcurl does, then its body, through the readers both HTTP clients use.
// Input: four bytes of the longest Retry-After wait (little-endian), the
// header lines, then a NUL and the body.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/gzip.h"
#include "util/http_common.h"
#include "util/string_utils.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsDecimal(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t maximum = 0;
  std::memcpy(&maximum, data, 4);
  const std::string input(reinterpret_cast<const char*>(data) + 4, size - 4);
  const size_t nul = input.find('\0');
  const std::string block = input.substr(0, nul);
  std::string body = nul == std::string::npos ? "" : input.substr(nul + 1);

  TeskUtils::HttpResponseHead head;
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find('\n', at);
    end = end == std::string::npos ? block.size() : end + 1;
    const bool statusLine = block.compare(at, 5, "HTTP/") == 0;
    const bool began = TeskUtils::ReadHeaderLine(head, block.data() + at, end - at);
    Check(began == statusLine);
    if (began) Check(head.present && !head.complete && head.fields.empty());
    Check(!head.complete || head.present);
    at = end;
  }
  // No field can break a line of what the clients store or send on, and
  // values come trimmed.
  for (const auto& [name, value] : head.fields) {
    Check(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
    Check(value.empty() || (std::strchr(" \t\r", value.front()) == nullptr &&
                            std::strchr(" \t\r", value.back()) == nullptr));
  }

  const std::string length = TeskUtils::HttpFieldValue(head.fields, "Content-Length");
  const uint64_t n = TeskUtils::ContentLengthValue(length);
  if (n != 0) Check(IsDecimal(length) && std::strtoull(length.c_str(), nullptr, 10) == n);

  uint64_t first = 0, last = 0;
  if (TeskUtils::ParseContentRange(TeskUtils::HttpFieldValue(head.fields, "Content-Range"), first, last)) {
    uint64_t a = 1, b = 1;
    Check(TeskUtils::ParseContentRange("bytes " + std::to_string(first) + "-" + std::to_string(last) + "/*", a, b));
    Check(a == first && b == last);
  }

  const std::string retryAfter = TeskUtils::HttpFieldValue(head.fields, "Retry-After");
  const TeskUtils::RetryAfter wait = TeskUtils::ReadRetryAfter(retryAfter, maximum);
  Check(wait.seconds <= uint32_t(INT32_MAX));
  if (!wait.tooLong) Check(wait.seconds <= maximum);
  // A plain number of seconds within the maximum is that wait, never a fatal one.
  if (IsDecimal(retryAfter) && retryAfter.size() < 11 && std::strtoull(retryAfter.c_str(), nullptr, 10) <= maximum &&
      std::strtoull(retryAfter.c_str(), nullptr, 10) <= uint64_t(INT32_MAX)) {
    Check(!wait.tooLong && wait.seconds == std::strtoull(retryAfter.c_str(), nullptr, 10));
  }

  for (const char* name : {"Proxy-Authenticate", "WWW-Authenticate"}) {
    size_t challenges = 0;
    for (const auto& field : head.fields) challenges += strcasecmp(field.first.c_str(), name) == 0;
    const auto offered = TeskUtils::OfferedAuthSchemes(head.fields, name);
    Check(offered.size() == challenges);
    const TeskUtils::HttpAuthScheme chosen = TeskUtils::ChosenAuthScheme(head.fields, name);
    bool found = chosen == TeskUtils::HttpAuthScheme::kNone;
    for (TeskUtils::HttpAuthScheme s : offered) found = found || s == chosen;
    Check(found);
  }

  // What does not inflate stays as it came; what does, inflates back from
  // its own gzip form.
  const std::string before = body;
  switch (TeskUtils::InflateGzipBody(TeskUtils::HttpFieldValue(head.fields, "Content-Encoding"), body)) {
    case TeskUtils::GzipBody::kNotEncoded:
    case TeskUtils::GzipBody::kFailed:
      Check(body == before);
      break;
    case TeskUtils::GzipBody::kInflated:
      if (body.size() < (1u << 20)) {
        std::string again;
        Check(StringUtils::GunzipString(testing_support::Gzip(body), again) && again == body);
      }
      break;
  }
  return 0;
}
