// The privileged helper's Unix socket and the messages on it.
//
// The helper (a root daemon) listens on the socket of the setting
// "helper.socket" (default kDefaultHelperSocket, below the root). A client
// sends one request message and reads one reply message at a time, and may
// keep the connection for the next request. A message is its length as a
// 32-bit big-endian integer, then that many bytes of text; a length above
// kHelperMaxMessage is refused by both sides.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

constexpr const char* kDefaultHelperSocket = "/var/run/com.zentu.zpx.installer.sock";
constexpr uint32_t kHelperMaxMessage = 64 * 1024;
constexpr size_t kHelperHeaderSize = 4;

// The socket's path: "helper.socket" resolved below the root.
std::string HelperSocketPath();

// One message: the length, then the text. The text must fit the bound.
std::string EncodeHelperMessage(const std::string& text);

enum class HelperFrame {
  kWhole,    // `text` holds the message, `used` the bytes it took
  kPartial,  // more bytes are needed
  kTooLong,  // the length is over the bound
};
HelperFrame DecodeHelperMessage(const char* data, size_t size, std::string* text, size_t* used);

enum class HelperReceive { kMessage, kClosed, kTimedOut, kTooLong, kFailed };
// Reads exactly one message (nothing of the next one). `timeoutMs` bounds
// the whole message; below 0 there is no limit. The connection is of no
// further use after anything but kMessage.
HelperReceive ReceiveHelperMessage(int fd, int64_t timeoutMs, std::string* text);
// Writes one message whole; a closed peer gives false (EPIPE), no signal.
bool SendHelperMessage(int fd, const std::string& text);

// A stream connection to the socket at `path`, reached through its folder
// (opened as OpenFolderNoFollow does), so a long path works too. -1 with errno.
int ConnectHelperSocket(const std::string& path);
// Binds and listens on a new socket at `path` with `mode`, made under a
// temporary name and renamed into place once it listens, so a client never
// finds it before it takes connections. -1 with errno.
int ListenHelperSocket(const std::string& path, mode_t mode);

// The peer of a connected Unix socket, as the kernel recorded it at connect.
bool HelperPeer(int fd, pid_t* pid, uid_t* uid);

}  // namespace platform
