// The messages of the install helper's handshake, shared by the installer and
// the fake install helper: one encoder beside one decoder per message.
//
// Every message is an XML text "<msg>" whose child "msgId" names it; the
// other children follow in this order:
//   SYNC       helper -> installer   msgId
//   AUTH       installer -> helper   msgId, token, pid (decimal)
//   AUTH_RESP  helper -> installer   msgId, eStatus, signStatus
//   REINIT     installer -> helper   msgId, pipeName
// The installer sends its messages as packets of type kPacketType with the
// identifier kCBPacketId; of a received packet only the text counts.
//
// The AUTH token is the lower-case hex MD5 of: the first word (5 letters),
// the UTC date and time to the minute in kTokenTimeLayout (14 characters),
// the last word (3 letters). The words are the settings
// "install_helper.token_first_word" and "install_helper.token_last_word";
// peers depend on their defaults. Neither the token nor the words are logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace InstallHelperMessage {

constexpr uint32_t kPacketType = 10;

constexpr const char* kSync = "SYNC";
constexpr const char* kAuth = "AUTH";
constexpr const char* kAuthResp = "AUTH_RESP";
constexpr const char* kReinit = "REINIT";

// strftime layout of the token's date and time (UTC): "20240315-14:07".
constexpr const char* kTokenTimeLayout = "%Y%m%d-%H:%M";
constexpr size_t kTokenTimeLength = 14;

using TimePoint = std::chrono::system_clock::time_point;

struct Auth {
  std::string token;
  std::string pid;  // as sent: decimal text
};

// An element that is absent stays empty here and is left out when encoding.
struct AuthResp {
  std::optional<std::string> eStatus;
  std::optional<std::string> signStatus;
};

// The one builder under every encoder: "<msg>" with msgId first, then the
// fields in order. Empty when a value cannot be carried by XML.
std::string encodeMessage(const std::string& msgId,
                          const std::vector<std::pair<std::string, std::string>>& fields = {});
// The text's "/msg/msgId", or nothing when it does not parse or has none.
std::optional<std::string> messageId(const std::string& text);

std::string encodeSync();
// The text parses and its msgId is exactly "SYNC".
bool decodeSync(const std::string& text);

std::string encodeAuth(const std::string& token, int64_t pid);
// msgId "AUTH" with both token and pid present.
bool decodeAuth(const std::string& text, Auth* out);

std::string encodeAuthResp(const AuthResp& resp);
// msgId "AUTH_RESP"; the two fields as far as they are present.
bool decodeAuthResp(const std::string& text, AuthResp* out);
// Both fields present and neither exactly "false".
bool authRespAccepted(const AuthResp& resp);

std::string encodeReinit(const std::string& pipeName);
// msgId "REINIT" with a pipeName present (it may be empty).
bool decodeReinit(const std::string& text, std::string* pipeName);

// The token for the minute that holds `now`.
std::string makeAuthToken(TimePoint now);
// A token made in the minute of `now` or the one before it.
bool authTokenAccepted(const std::string& token, TimePoint now);

namespace internal {
// The token's date and time text for `now`.
std::string tokenTime(TimePoint now);
}  // namespace internal

}  // namespace InstallHelperMessage
