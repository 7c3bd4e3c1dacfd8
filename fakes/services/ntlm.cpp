/*
 * Reads the type number and identity out of raw NTLM messages and builds the challenge sent back.
 * Integers are little-endian, read and written byte by byte. ParseNtlmAuthenticate checks type and
 * size first, then has Field copy out the strings; the readers check no bounds themselves, so that
 * order matters.
 */
#include "fakes/services/ntlm.h"

#include <cstdint>
#include <cstring>

namespace fake_services {

namespace {

const char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
constexpr uint32_t kUnicode = 0x00000001;

uint32_t Le32(const std::string& m, size_t at) {
  return uint32_t(uint8_t(m[at])) | uint32_t(uint8_t(m[at + 1])) << 8 |
         uint32_t(uint8_t(m[at + 2])) << 16 | uint32_t(uint8_t(m[at + 3])) << 24;
}

uint16_t Le16(const std::string& m, size_t at) {
  return uint16_t(uint8_t(m[at]) | uint8_t(m[at + 1]) << 8);
}

void Put32(std::string* m, uint32_t v) {
  for (int i = 0; i < 4; ++i) m->push_back(char((v >> (8 * i)) & 0xff));
}

void Put16(std::string* m, uint16_t v) {
  m->push_back(char(v & 0xff));
  m->push_back(char(v >> 8));
}

// A security buffer (length, room, offset) at `at`, as text.
bool Field(const std::string& m, size_t at, bool unicode, std::string* out) {
  size_t len = Le16(m, at), off = Le32(m, at + 4);
  // Testing off first keeps m.size() - off from wrapping. In a 100-byte message, offset 90 with
  // length 10 passes and length 11 fails.
  if (off > m.size() || len > m.size() - off) return false;
  std::string raw = m.substr(off, len);
  if (!unicode) {
    *out = raw;
    return true;
  }
  if (raw.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < raw.size(); i += 2) {
    // One UTF-16 unit gives one character, so a surrogate pair becomes two question marks.
    uint16_t c = Le16(raw, i);
    out->push_back(c < 0x80 ? char(c) : '?');
  }
  return true;
}

}  // namespace

int NtlmMessageType(const std::string& m) {
  // Twelve bytes cover the signature and the type read at 8.
  if (m.size() < 12 || std::memcmp(m.data(), kSignature, 8) != 0) return 0;
  uint32_t type = Le32(m, 8);
  return type >= 1 && type <= 3 ? int(type) : 0;
}

std::string NtlmChallenge() {
  std::string m(kSignature, 8);
  Put32(&m, 2);
  Put16(&m, 0);   // target name: empty
  Put16(&m, 0);
  // 48 is the finished message's length, so the empty field points at its end.
  Put32(&m, 48);
  Put32(&m, kUnicode | 0x00000200 | 0x00008000);  // unicode, NTLM, always sign
  m.append("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);  // the challenge
  m.append(8, '\0');                                 // context
  Put16(&m, 0);   // target information: empty
  Put16(&m, 0);
  Put32(&m, 48);
  return m;
}

bool ParseNtlmAuthenticate(const std::string& m, NtlmIdentity* out) {
  if (NtlmMessageType(m) != 3 || m.size() < 64) return false;
  // The flags fill bytes 60 to 63, hence the minimum of 64.
  bool unicode = Le32(m, 60) & kUnicode;
  NtlmIdentity id;
  if (!Field(m, 28, unicode, &id.domain) || !Field(m, 36, unicode, &id.user) ||
      !Field(m, 44, unicode, &id.workstation)) {
    return false;
  }
  *out = std::move(id);
  return true;
}

}  // namespace fake_services
