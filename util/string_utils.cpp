/*
 * Converts, encodes, splits, compares and inflates strings through free functions that keep no
 * results between calls; the Base64 decoding table is built once and then only read. Where a
 * failure can come midway, the result is built in a local and handed over at the end, so a false
 * return leaves the caller's value as it was. Larger functions rest on smaller ones: query and
 * version parsing go through Split, percent-coding checks its text with IsValidUTF8, and the
 * Base64 wrappers put argument checks and logging around the templates of the header.
 */
#include "util/string_utils.h"

#include <openssl/evp.h>
#include <uuid/uuid.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "util/logger.h"

namespace StringUtils {
namespace {

constexpr char kModule[] = "StringUtils";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Gives 0 to 15, or -1 for a byte that is no hex digit; utilURLDecode tests the sign to leave a
// malformed escape as it stands.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace internal {

const unsigned char* Base64Table() {
  // Built at first use; a function-local static is initialised once even when
  // several threads get here together.
  static const struct Table {
    // Zeroed first, so a character without a code reads as 0. Base64Decode looks up "=" too,
    // before it decides how many bytes the group yields.
    unsigned char code[256] = {};
    Table() {
      for (int i = 0; i < 26; ++i) {
        code['A' + i] = static_cast<unsigned char>(i);
        code['a' + i] = static_cast<unsigned char>(26 + i);
      }
      for (int i = 0; i < 10; ++i) code['0' + i] = static_cast<unsigned char>(52 + i);
      code['+'] = 62;
      code['/'] = 63;
    }
  } table;
  return table.code;
}

}  // namespace internal

bool utilAssignCString(const char* text, std::string& out) {
  // text must not be null here, since the assignment reads up to its NUL; utilAssignCStringOrEmpty
  // accepts null.
  out = text;
  return true;
}

bool utilAssignCStringOrEmpty(const char* text, std::string& out) {
  out = text ? text : "";
  return true;
}

bool utilNativeToUTF8(const std::string& in, std::string& out) {
  out = in;
  return true;
}

bool utilUTF8ToNative(const std::string& in, std::string& out) {
  out = in;
  return true;
}

std::string ToUTF8String(const std::string& in) { return in; }
std::string FromUTF8String(const std::string& in) { return in; }

bool utilIntToString(int32_t value, std::string& out) {
  out = std::to_string(value);
  return true;
}

bool utilInt64ToString(int64_t value, std::string& out) {
  out = std::to_string(static_cast<long long>(value));
  return true;
}

bool utilDoubleToString(double value, std::string& out) {
  // The longest "%f" text of a finite double has a sign, 309 digits, a point and 6 decimals: 317
  // characters, so nothing is cut off.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", value);
  out = buf;
  return true;
}

std::string IntToString(int32_t value) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%d", value);
  return buf;
}

std::string LongToString(long value) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%ld", value);
  return buf;
}

int32_t utilStringToInt(const std::string& text) {
  long v = std::strtol(text.c_str(), nullptr, 10);
  // strtol stops at the limits of long; clamping again before the cast keeps a wider value from
  // wrapping, so 99999999999 gives 2147483647.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int64_t utilStringToInt64(const std::string& text) {
  if (text.empty()) return 0;
  // The prefix counts only at the very start: "0x1F" gives 31, but " 0x10" is read as decimal and
  // stops at the x with 0. Base 0 is not used because it would read "010" as octal 8 instead of
  // 10.
  bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  return std::strtoll(text.c_str(), nullptr, hex ? 16 : 10);
}

bool utilGenerateUUID(std::string& out) {
  uuid_t id;
  uuid_generate(id);
  // 36 characters and the NUL.
  char text[37];
  uuid_unparse_upper(id, text);
  out = text;
  return true;
}

bool utilEncodeDataInBase64(const unsigned char* bytes, uint32_t length, std::string& out,
                            tesk::Logger* logger) {
  if (!bytes || length == 0) {
    TeskUtils::UtilityLog(logger, 40, kModule, "Invalid arguments to utilEncodeDataInBase64.");
    return false;
  }
  Base64Encode(bytes, bytes + length, std::back_inserter(out));
  return true;
}

bool utilDecodeBase64Data(const char* text, int32_t length, unsigned char** bytes,
                          uint32_t& outLength, tesk::Logger* logger) {
  if (!text || length == 0) {
    TeskUtils::UtilityLog(logger, 40, kModule, "Invalid arguments to utilDecodeBase64Data.");
    return false;
  }
  // A positive length is a cap, so text needs no NUL within it; a negative length means that text
  // ends at its NUL.
  size_t n = length > 0 ? strnlen(text, static_cast<size_t>(length)) : std::strlen(text);
  std::string decoded;
  bool ok = true;
  Base64Decode(text, text + n, std::back_inserter(decoded), ok);
  if (!ok) {
    TeskUtils::UtilityLog(logger, 40, kModule, "Failed to decode from base 64.");
    return false;
  }
  // With nothing decoded *bytes is not written, so the caller sets it to null beforehand to be
  // able to delete[] it in either case.
  if (bytes && !decoded.empty()) {
    unsigned char* array = new unsigned char[decoded.size()];
    std::memcpy(array, decoded.data(), decoded.size());
    *bytes = array;
  }
  outLength = static_cast<uint32_t>(decoded.size());
  return true;
}

// Takes one sequence at a time: the lead byte tells how many continuation bytes follow, and each
// of those adds six bits. C3 A9 starts with 3 and becomes (3 << 6) | 0x29 = 0xE9.
bool IsValidUTF8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int more;
    uint32_t cp, min;
    if ((c & 0xe0) == 0xc0) {
      // min is the smallest code point that needs this length. C0 AF yields 0x2F, below 0x80, and
      // is refused as overlong.
      more = 1, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      more = 2, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      more = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // n - i counts the lead byte as well, so it has to exceed more. This comes before the loop so
    // that s[i + k] stays inside the text.
    if (n - i <= static_cast<size_t>(more)) return false;
    for (int k = 1; k <= more; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += more + 1;
  }
  return true;
}

bool utilURLEncode(std::string& text) {
  if (!IsValidUTF8(text)) return false;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A byte becomes three characters at worst, so out never reallocates.
  out.reserve(text.size() * 3);
  // The bytes are taken as unsigned, since a negative char shifted right would index before kHex.
  // 0xC3 picks 12 and 3, giving "%C3".
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  text.swap(out);
  return true;
}

bool utilURLDecode(std::string& text) {
  if (text.empty()) return true;
  if (!IsValidUTF8(text)) return false;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int hi, lo;
    // Both digits must lie within the text; a "%" without them is copied as an ordinary character,
    // as in "100%". Decoding is a single pass: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() &&
        (hi = HexValue(static_cast<unsigned char>(text[i + 1]))) >= 0 &&
        (lo = HexValue(static_cast<unsigned char>(text[i + 2]))) >= 0) {
      out.push_back(static_cast<char>((hi << 4) | lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  // The check at the top saw only the escapes. "%FF" is plain ASCII there and turns into a lone
  // 0xFF here.
  if (!IsValidUTF8(out)) return false;
  text.swap(out);
  return true;
}

void utilGetErrorString(std::string& out, int32_t error) {
  // errno is copied before later calls can change it.
  int number = error == -1 ? errno : error;
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  const char* message = strerror_r(number, buf, sizeof buf);
  out = "Error " + std::to_string(number) + " " + message;
}

void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
  // find matches an empty pattern at every position, so the loop below would never end.
  if (pattern.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != std::string::npos) {
    text.replace(pos, pattern.size(), replacement);
    // Going on behind the inserted text ends the loop even when the replacement contains the
    // pattern: "aaa" with "a" to "aa" moves pos through 2, 4 and 6 and stops.
    pos += replacement.size();
  }
}

int32_t Split(std::vector<std::string>& out, const std::string& text, const std::string& delimiter) {
  // Cleared before text is read, so text must not be an element of out.
  out.clear();
  if (text.empty()) return 0;
  if (delimiter.empty()) {
    out.push_back(text);
    return 1;
  }
  size_t start = 0, pos;
  // Matches are taken from the left without overlap: "a:::b" cut at "::" gives "a" and ":b".
  while ((pos = text.find(delimiter, start)) != std::string::npos) {
    out.push_back(text.substr(start, pos - start));
    start = pos + delimiter.size();
  }
  out.push_back(text.substr(start));
  return static_cast<int32_t>(out.size());
}

void Join(std::string& out, const std::vector<std::string>& pieces, const std::string& separator) {
  // Built apart from out, so out may itself be one of the pieces or the separator.
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) joined += separator;
    joined += pieces[i];
  }
  out.swap(joined);
}

std::string ToLower(const std::string& text) {
  std::string s = text;
  // Only ASCII letters change, whatever the locale; the bytes of longer UTF-8 sequences lie
  // outside the range and pass through.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string ToUpper(const std::string& text) {
  std::string s = text;
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool GunzipString(const std::string& in, std::string& out) {
  if (in.empty()) {
    out.clear();
    return true;
  }
  try {
    // The buffer starts at the compressed size and grows by half of it; the
    // vector's own capacity growth keeps the copying linear.
    std::vector<unsigned char> buffer(in.size());
    // At least 1, or a one-byte input would never get a larger buffer.
    const size_t step = in.size() / 2 > 0 ? in.size() / 2 : 1;
    z_stream zs{};
    // 15 is the largest window; adding 16 makes zlib demand a gzip header and check the trailer,
    // so a bare zlib stream is refused.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    int rc;
    for (;;) {
      // Growing once the buffer is full gives inflate room on each call: 100 bytes of input mean
      // sizes 100, 150, 200 and so on.
      if (zs.total_out >= buffer.size()) {
        try {
          buffer.resize(buffer.size() + step);
        } catch (const std::bad_alloc&) {
          // zlib's own state has to be released here, as the outer catch does not know of it.
          inflateEnd(&zs);
          return false;
        }
      }
      size_t done = zs.total_out;
      // Set anew each round because resize may have moved the buffer.
      zs.next_out = buffer.data() + done;
      zs.avail_out = static_cast<uInt>(buffer.size() - done);
      rc = inflate(&zs, Z_SYNC_FLUSH);
      // A stream cut short ends the loop too: without input left, inflate makes no progress and
      // returns Z_BUF_ERROR.
      if (rc != Z_OK) break;
    }
    size_t total = zs.total_out;
    if (inflateEnd(&zs) != Z_OK) return false;
    // Anything but the end of the member (bad data, a stream cut short) fails.
    if (rc != Z_STREAM_END) return false;
    out.assign(reinterpret_cast<const char*>(buffer.data()), total);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool ParseUrlQuery(const std::string& url, std::map<std::string, std::string>& query) {
  if (url.empty()) return false;
  size_t q = url.find('?');
  if (q == std::string::npos) return true;
  std::vector<std::string> pairs, parts;
  Split(pairs, url.substr(q + 1), "&");
  for (const std::string& pair : pairs) {
    // A piece without "=" sets its key to ""; an empty piece sets nothing.
    if (Split(parts, pair, "=") == 0) continue;
    // Only the first two pieces count, so "c=d=e" stores "d" under "c". A fragment is not cut off
    // and stays in the last piece.
    query[parts[0]] = parts.size() > 1 ? parts[1] : "";
  }
  return true;
}

bool ParseVersion4(const std::string& text, int32_t version[4]) {
  std::vector<std::string> parts;
  Split(parts, text, ".");
  // The caller fills version beforehand, since "2" writes element 0 alone.
  for (size_t i = 0; i < parts.size() && i < 4; ++i) version[i] = utilStringToInt(parts[i]);
  return true;
}

int CompareVersion4(const int32_t a[4], const int32_t b[4]) {
  for (int i = 0; i < 4; ++i) {
    if (a[i] < b[i]) return -1;
    if (a[i] > b[i]) return 1;
  }
  return 0;
}

void ParseVersion(std::vector<int64_t>& out, const std::string& text) {
  out.clear();
  std::vector<std::string> parts;
  Split(parts, text, ".");
  // Parts follow the rules of utilStringToInt64: "1..x.3" gives 1, 0, 0, 3, and "0x10" counts as
  // 16.
  for (const std::string& p : parts) out.push_back(utilStringToInt64(p));
}

int CompareVersions(const std::string& a, const std::string& b) {
  std::vector<int64_t> va, vb;
  ParseVersion(va, a);
  ParseVersion(vb, b);
  // Parts compare as numbers, so 10.9 is below 10.10. An empty text has no parts and is below "0".
  size_t shared = va.size() < vb.size() ? va.size() : vb.size();
  for (size_t i = 0; i < shared; ++i) {
    if (va[i] < vb[i]) return -1;
    if (va[i] > vb[i]) return 1;
  }
  if (va.size() == vb.size()) return 0;
  return va.size() < vb.size() ? -1 : 1;
}

}  // namespace StringUtils

void appendNameValue(const std::string& name, int32_t value, std::string& list) {
  std::string entry = name + ":" + StringUtils::IntToString(value);
  // The comma belongs to the new entry and is needed only when older ones follow it: "b:2," goes
  // in front of "a:1".
  if (!list.empty()) entry += ",";
  list.insert(0, entry);
}

bool MD5Helper::getSignatureStringOfData(const void* bytes, size_t length, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  static const unsigned char kNothing = 0;
  // Null is hashed as empty input, whatever length says.
  EVP_Digest(bytes ? bytes : &kNothing, bytes ? length : 0, digest, &size, EVP_md5(), nullptr);
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    unsigned char b = digest[i];
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0f]);
  }
  out.swap(text);
  return true;
}
