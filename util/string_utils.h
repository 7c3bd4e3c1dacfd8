// Text helpers every folder uses: numbers, GUIDs, Base64, percent-encoding,
// split and join, gzip inflation, URL queries, version comparison, MD5 text.
// Strings are UTF-8 bytes; an out-parameter keeps its contents when a
// function returns false, unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tesk {
class Logger;
}

namespace StringUtils {

bool utilAssignCString(const char* text, std::string& out);
bool utilAssignCStringOrEmpty(const char* text, std::string& out);  // null gives ""
bool utilNativeToUTF8(const std::string& in, std::string& out);
bool utilUTF8ToNative(const std::string& in, std::string& out);
std::string ToUTF8String(const std::string& in);
std::string FromUTF8String(const std::string& in);

bool utilIntToString(int32_t value, std::string& out);
bool utilInt64ToString(int64_t value, std::string& out);
bool utilDoubleToString(double value, std::string& out);  // "%f"
std::string IntToString(int32_t value);
std::string LongToString(long value);
// atoi-like: leading blanks, sign, digits; no number gives 0, out of range clamps.
int32_t utilStringToInt(const std::string& text);
// "0x"/"0X" reads hexadecimal, anything else decimal; no number gives 0, out of
// range clamps to the 64-bit limits.
int64_t utilStringToInt64(const std::string& text);

// A new GUID: 36 characters, 8-4-4-4-12, upper-case hex, no braces.
bool utilGenerateUUID(std::string& out);

// Appends the Base64 text of the bytes; refuses a null pointer or length 0.
bool utilEncodeDataInBase64(const unsigned char* bytes, uint32_t length, std::string& out,
                            tesk::Logger* logger = nullptr);
// Decodes text (up to its NUL, at most length bytes). On success *bytes (when
// bytes is given and something was decoded) is a new[] array the caller
// delete[]s, and outLength its size.
bool utilDecodeBase64Data(const char* text, int32_t length, unsigned char** bytes,
                          uint32_t& outLength, tesk::Logger* logger = nullptr);

// Percent-encodes everything but letters, digits and "-._~"; false (text
// unchanged) when the text is not valid UTF-8.
bool utilURLEncode(std::string& text);
// Replaces each "%XX" by its byte; "+" stays. False (text unchanged) when the
// text or the result is not valid UTF-8.
bool utilURLDecode(std::string& text);
bool IsValidUTF8(const std::string& text);

// "Error <n> <strerror text>"; -1 means the current errno.
void utilGetErrorString(std::string& out, int32_t error);

// Text made by a replacement is never matched again; an empty pattern does nothing.
void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement);
// Keeps empty pieces; an empty text gives none; an empty delimiter gives the
// whole text as one piece. Returns the number of pieces.
int32_t Split(std::vector<std::string>& out, const std::string& text, const std::string& delimiter);
void Join(std::string& out, const std::vector<std::string>& pieces, const std::string& separator);
std::string ToLower(const std::string& text);
std::string ToUpper(const std::string& text);

// Inflates a gzip member. A corrupt or truncated stream, or a failed
// allocation, fails (out unchanged).
bool GunzipString(const std::string& in, std::string& out);

// Adds the pairs after the first "?" to the map; the last pair of a key wins.
// Nothing is percent-decoded. An empty URL returns false.
bool ParseUrlQuery(const std::string& url, std::map<std::string, std::string>& query);

// Sets up to four elements from the dot-separated text; others keep their value.
bool ParseVersion4(const std::string& text, int32_t version[4]);
int CompareVersion4(const int32_t a[4], const int32_t b[4]);
void ParseVersion(std::vector<int64_t>& out, const std::string& text);
// With all shared parts equal, more parts is greater: 1.0 < 1.0.0.
int CompareVersions(const std::string& a, const std::string& b);

}  // namespace StringUtils

// Base64 of RFC 4648 written to an output iterator, one character at a time.
template <class InIt, class OutIt>
OutIt Base64Encode(InIt first, InIt last, OutIt out) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char group[3];
  int n = 0;
  for (; first != last; ++first) {
    group[n++] = static_cast<unsigned char>(*first);
    if (n == 3) {
      *out++ = kAlphabet[group[0] >> 2];
      *out++ = kAlphabet[((group[0] & 0x03) << 4) | (group[1] >> 4)];
      *out++ = kAlphabet[((group[1] & 0x0f) << 2) | (group[2] >> 6)];
      *out++ = kAlphabet[group[2] & 0x3f];
      n = 0;
    }
  }
  if (n == 1) {
    *out++ = kAlphabet[group[0] >> 2];
    *out++ = kAlphabet[(group[0] & 0x03) << 4];
    *out++ = '=';
    *out++ = '=';
  } else if (n == 2) {
    *out++ = kAlphabet[group[0] >> 2];
    *out++ = kAlphabet[((group[0] & 0x03) << 4) | (group[1] >> 4)];
    *out++ = kAlphabet[(group[1] & 0x0f) << 2];
    *out++ = '=';
  }
  return out;
}

namespace StringUtils::internal {
// The decoding table: 'A'..'Z' 0..25, 'a'..'z' 26..51, '0'..'9' 52..61,
// '+' 62, '/' 63, everything else 0.
const unsigned char* Base64Table();
}  // namespace StringUtils::internal

// Lenient Base64: characters outside '0'..'z' (other than '+' and '/') are
// skipped; others outside the alphabet count as 0. ok turns false at a group
// padded in its first or second place, at "=" in the third place without one
// in the fourth, and at input ending inside a group; the bytes of the complete
// groups before the fault have been written.
template <class InIt, class OutIt>
OutIt Base64Decode(InIt first, InIt last, OutIt out, bool& ok) {
  const unsigned char* table = StringUtils::internal::Base64Table();
  ok = true;
  unsigned char group[4];
  int n = 0;
  for (; first != last; ++first) {
    unsigned char c = static_cast<unsigned char>(*first);
    if (!((c >= '0' && c <= 'z') || c == '+' || c == '/')) continue;
    group[n++] = c;
    if (n < 4) continue;
    n = 0;
    if (group[0] == '=' || group[1] == '=' || (group[2] == '=' && group[3] != '=')) {
      ok = false;
      return out;
    }
    unsigned v0 = table[group[0]], v1 = table[group[1]], v2 = table[group[2]],
             v3 = table[group[3]];
    *out++ = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
    if (group[2] == '=') continue;
    *out++ = static_cast<unsigned char>(((v1 & 0x0f) << 4) | (v2 >> 2));
    if (group[3] == '=') continue;
    *out++ = static_cast<unsigned char>(((v2 & 0x03) << 6) | v3);
  }
  if (n != 0) ok = false;
  return out;
}

// A list of name:value entries, newest first: b:2,a:1.
void appendNameValue(const std::string& name, int32_t value, std::string& list);

class MD5Helper {
 public:
  // Lower-case hexadecimal MD5 digest of the bytes (32 characters).
  bool getSignatureStringOfData(const void* bytes, size_t length, std::string& out);
};
