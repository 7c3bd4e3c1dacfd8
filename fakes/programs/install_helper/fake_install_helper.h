// The fake install helper ("Zentu Installer"), started with
// "--pipename=<name>".
//
// It opens that channel from the helper's side (pipe context 3: it writes
// "_IN" and reads "_OUT"), sends SYNC, answers an AUTH whose token is of the
// current or the previous minute with AUTH_RESP (eStatus: whether it runs as
// root; signStatus "true"), and on REINIT after that closes the channel and
// goes on under the new name, SYNC first again. A refused token closes the
// channel and ends it. It ends by itself when its peer goes away with no
// REINIT before it, and at the latest when its time limit runs out.
//
// Settings:
//   fake.install_helper.journal        JSON-lines file of what it sends and
//                                      receives (never the token)
//   fake.install_helper.time_limit_ms  lifetime from start (default 600000)
//   fake.install_helper.now_ms         when set, its clock stands at this
//                                      instant (milliseconds since the epoch)
//   fake.install_helper.misbehave      comma-separated items:
//     no_sync                 never sends SYNC
//     sync_msg_id=<id>        SYNC goes out with this msgId
//     resp_msg_id=<id>        AUTH_RESP goes out with this msgId
//     eStatus=<v>, signStatus=<v>        the field's value instead of its own
//     no_eStatus, no_signStatus          the field is left out
//   The token words are the installer's settings (install_helper_messages.h).
//
// Journal lines: {"pid": its own, "pipeName": its channel, "event": e, ...}
// with e
//   "open"       {"status": channel open code}
//   "sent"       {"msgId", the fields sent, "status": write result}
//   "received"   {"msgId" (null when none), "type"; AUTH: "authPid" (the pid
//                 it carries), "tokenAccepted"; REINIT: "newPipeName"}
//   "refused"    {"reason"}: a token refused, or REINIT before an accepted AUTH
//   "peer_gone", "time_limit"
//   "bad_arguments"  no pipe name, or a misbehave item it does not know
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace fake_install_helper {

struct Misbehaviour {
  bool noSync = false;
  std::string syncMsgId = "SYNC";
  std::string respMsgId = "AUTH_RESP";
  std::optional<std::string> eStatus;     // set: sent instead of its own
  std::optional<std::string> signStatus;
  bool noEStatus = false;
  bool noSignStatus = false;
};

// Parses the misbehave setting; false (and `out` untouched) for an unknown item.
bool ParseMisbehaviour(const std::string& text, Misbehaviour* out);

// Runs the helper on the channel `pipeName` until it ends; the exit code.
int Run(const std::string& pipeName);

}  // namespace fake_install_helper
