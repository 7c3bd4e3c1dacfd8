// The fake privileged helper: a root daemon on the helper's socket
// (platform/helper_socket.h) that runs the installer's own program as root.
//
// It serves createProcess requests (core/base/helper_tool_messages.h) and
// runs one only when all of these hold, else it answers with the result
// "Failure" and journals why:
//   - exactly one argument, "--pipename=" and an upper-case GUID;
//   - processPath is <...>/<name>.app/Contents/MacOS/<program>, a regular
//     file opened without following a link;
//   - the caller (SO_PEERCRED) runs that very file (/proc/<pid>/exe, same
//     device and inode);
//   - the helper's private copy of it (in a folder only root can write,
//     opened with root as the only owner) is signed by the maker.
// The copy runs from its descriptor as root with processPath as argv[0] and
// the one argument, in the helper's environment, with KIV_PLATFORM naming a
// settings file beside the copy: the helper's settings plus `bundle` = the
// bundle of processPath. Both go once the child is reaped. The reply is
// <output><result>Success</result><retCode>pid</retCode></output>, or, with
// waitForFinish "true", sent when the child has ended, with its exit status.
//
// Settings, read afresh at every request:
//   fake.helper.journal    JSON lines (with "pid" and "time_ms" as every
//                          fake's): {"event": "request", "request",
//                          "caller_pid", "caller_uid", "verdict" ("started",
//                          "refused", "misbehaved"), "reason", "child_pid",
//                          "mode"}, {"event": "ended", "child_pid", "status"},
//                          {"event": "listening", "socket"}, {"event": "stopped"}
//   fake.helper.misbehave  one mode, or modes for the requests that follow
//                          its change, joined by commas (the last holds for
//                          the rest): "none",
//                          "lowercase-success", "no-retcode", "not-xml",
//                          "late" (a "Success" after fake.helper.late_ms,
//                          default 2000), "never" (no reply), "close" (the
//                          connection closes without a reply). A misbehaving
//                          answer runs nothing.
#pragma once

#include <string>

#include "core/base/helper_tool_messages.h"

namespace fake_helper {

constexpr const char* kRefused = "Failure";

// What the helper reads of a request before it touches any file: the
// action and the bundle of its program, or why the request is refused
// (`refusal`, the journal's "reason"; empty when the text's checks hold).
struct RequestReading {
  HelperToolAction action;
  std::string bundle;
  std::string refusal;
};
RequestReading ReadRequest(const std::string& request);

// "--pipename=" and a GUID in upper case (8-4-4-4-12 hex digits).
bool IsPipeNameArgument(const std::string& argument);

// The bundle of a program path <...>/<name>.app/Contents/MacOS/<program>:
// absolute, without empty, "." or ".." components or control characters.
bool BundleOfProgram(const std::string& processPath, std::string* bundle);

// The misbehave mode for the request with this number (0 first).
std::string MisbehaveMode(const std::string& setting, size_t request);

// Serves until SIGTERM or SIGINT; the process's exit status.
int RunHelper();

}  // namespace fake_helper
