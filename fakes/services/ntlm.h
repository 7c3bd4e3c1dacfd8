// The few NTLM messages the fake proxy must read and write: it tells a
// negotiate message from an authenticate message, sends a fixed challenge,
// and reads the domain and user from the answer. It checks no response hash.
#pragma once

#include <string>

namespace fake_services {

int NtlmMessageType(const std::string& message);  // 1, 2, 3, or 0 when not NTLM
std::string NtlmChallenge();                      // a type 2 message

struct NtlmIdentity {
  std::string domain;
  std::string user;
  std::string workstation;
};
// False when the type 3 message is malformed.
bool ParseNtlmAuthenticate(const std::string& message, NtlmIdentity* out);

}  // namespace fake_services
