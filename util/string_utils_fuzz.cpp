// Outside text through the string readers: Base64 and percent-decoding, the
// URL query map, versions, numbers and gzip. What decodes encodes and decodes
// back; comparisons order; a failed call leaves its out value alone.
// For the comparisons the first three lines are three versions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "testing/gzip.h"
#include "util/string_utils.h"

namespace {

// abort makes the fuzzer report the input, and unlike assert it also works in builds with NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

void CheckBase64(const std::string& text) {
  unsigned char* bytes = nullptr;
  // An arbitrary mark: if a failed call wrote the length, the check below would see it.
  uint32_t length = 12345;
  const bool ok = StringUtils::utilDecodeBase64Data(text.c_str(), int32_t(text.size()), &bytes, length);
  if (!ok) {
    Check(bytes == nullptr && length == 12345);
    return;
  }
  // An array exists exactly when something was decoded.
  Check((length == 0) == (bytes == nullptr));
  const std::string decoded(reinterpret_cast<const char*>(bytes), length);
  delete[] bytes;
  // Three bytes for every four characters taken, at most.
  size_t taken = 0;
  // Counts with the same character test as Base64Decode, and only up to the first NUL, where
  // utilDecodeBase64Data stops as well.
  for (unsigned char c : text.substr(0, std::strlen(text.c_str()))) taken += (c >= '0' && c <= 'z') || c == '+' || c == '/';
  // "YWI=" takes four characters and gives two bytes: 8 <= 12.
  Check(decoded.size() * 4 <= taken * 3);
  if (decoded.empty()) return;
  std::string encoded;
  Check(StringUtils::utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>(decoded.data()),
                                            uint32_t(decoded.size()), encoded));
  // Whole groups, rounded up: 2 bytes give 4 characters, 4 bytes give 8.
  Check(encoded.size() == (decoded.size() + 2) / 3 * 4);
  std::string again;
  bool againOk = false;
  Base64Decode(encoded.begin(), encoded.end(), std::back_inserter(again), againOk);
  // The bytes are compared, not the texts, since the input may hold skipped characters that
  // encoding does not bring back.
  Check(againOk && again == decoded);
}

void CheckPercent(const std::string& text) {
  std::string decoded = text;
  if (!StringUtils::utilURLDecode(decoded)) {
    Check(decoded == text);
  } else {
    // An escape shrinks from three characters to one byte, and nothing grows.
    Check(decoded.size() <= text.size() && StringUtils::IsValidUTF8(decoded));
  }
  std::string encoded = text;
  const bool valid = StringUtils::IsValidUTF8(text);
  Check(StringUtils::utilURLEncode(encoded) == valid);
  if (!valid) {
    Check(encoded == text);
    return;
  }
  Check(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%") ==
        std::string::npos);
  // Encoding turns "%" itself into "%25", so decoding finds no escapes but those it made.
  Check(StringUtils::utilURLDecode(encoded) && encoded == text);
}

void CheckQuery(const std::string& url) {
  std::map<std::string, std::string> query;
  const bool ok = StringUtils::ParseUrlQuery(url, query);
  Check(ok == !url.empty());
  if (url.find('?') == std::string::npos) Check(query.empty());
  for (const auto& [key, value] : query) {
    // Cutting at "&" and then at "=" leaves neither in a key or value; as nothing is decoded, both
    // must also occur literally in the URL.
    Check(key.find_first_of("&=") == std::string::npos && value.find_first_of("&=") == std::string::npos);
    Check(url.find(key) != std::string::npos && url.find(value) != std::string::npos);
  }
}

void CheckVersions(const std::string& a, const std::string& b, const std::string& c) {
  using StringUtils::CompareVersions;
  Check(CompareVersions(a, a) == 0);
  const int ab = CompareVersions(a, b), bc = CompareVersions(b, c), ac = CompareVersions(a, c);
  // The result is exactly -1, 0 or 1, and swapping the arguments flips its sign.
  Check(Sign(ab) == ab && ab == -CompareVersions(b, a));
  // Transitivity in both directions, without which sorting by this comparison would not work.
  if (ab <= 0 && bc <= 0) Check(ac <= 0);
  if (ab >= 0 && bc >= 0) Check(ac >= 0);

  // ParseVersion4 writes only the parts it finds, so the arrays need defined values before they
  // are compared.
  int32_t va[4] = {0, 0, 0, 0}, vb[4] = {0, 0, 0, 0}, vc[4] = {0, 0, 0, 0};
  Check(StringUtils::ParseVersion4(a, va) && StringUtils::ParseVersion4(b, vb) && StringUtils::ParseVersion4(c, vc));
  const int ab4 = StringUtils::CompareVersion4(va, vb), bc4 = StringUtils::CompareVersion4(vb, vc);
  const int ac4 = StringUtils::CompareVersion4(va, vc);
  Check(StringUtils::CompareVersion4(va, va) == 0 && Sign(ab4) == ab4 && ab4 == -StringUtils::CompareVersion4(vb, va));
  if (ab4 <= 0 && bc4 <= 0) Check(ac4 <= 0);
  if (ab4 >= 0 && bc4 >= 0) Check(ac4 >= 0);
}

// A decimal number written the one way to_string writes it reads back as itself.
void CheckNumber(const std::string& text) {
  const int64_t value = StringUtils::utilStringToInt64(text);
  if (std::to_string(value) == text) return;
  // Reading text[0] is defined for an empty string too: it gives the NUL.
  const std::string digits = text[0] == '-' ? text.substr(1) : text;
  // The int64_t maximum has 19 digits, so up to 18 cannot clamp. "0" has already returned above,
  // which lets a leading zero be excluded.
  const bool canonical = !digits.empty() && digits.size() < 19 && digits[0] != '0' &&
                         digits.find_first_not_of("0123456789") == std::string::npos;
  Check(!canonical);
}

void CheckGunzip(const std::string& text) {
  std::string out = "kept";
  if (!StringUtils::GunzipString(text, out)) {
    Check(out == "kept");
    return;
  }
  // Outputs of 1 MiB and more are not packed again, which bounds the work per input.
  if (out.size() >= (1u << 20)) return;
  std::string again;
  Check(StringUtils::GunzipString(testing_support::Gzip(out), again) && again == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckBase64(text);
  CheckPercent(text);
  CheckQuery(text);
  std::vector<std::string> lines;
  StringUtils::Split(lines, text, "\n");
  // Exactly three entries for the indexing below: missing lines become empty versions, further
  // ones are dropped.
  lines.resize(3);
  CheckVersions(lines[0], lines[1], lines[2]);
  CheckNumber(text);
  CheckGunzip(text);
  return 0;
}
