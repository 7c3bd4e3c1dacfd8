/*
 * Finds a helper program on disk, starts it and runs the installer's end of a message exchange
 * with it over a named pipe. A launch picks one of two places, spawns the file found there under a
 * fresh pipe name, shakes hands, sends the helper on to another name and closes the channel. The
 * steps share one bridge and must keep their order, since each read waits for what the helper
 * sends next. InstallHelperMessage builds and parses the texts; waits, logging and closing are
 * decided here.
 */
#include "core/install_helper_interface.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/base/bootstrapper_log.h"
#include "core/base/install_helper_messages.h"
#include "platform/child_process.h"
#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "util/communication_bridge.h"
#include "util/path_utils.h"
#include "util/signature_check.h"
#include "util/string_utils.h"

extern char** environ;

namespace {

namespace ihm = InstallHelperMessage;

constexpr const char* kModule = "InstallHelperInterface";
constexpr int kInstallerContext = 1;
constexpr unsigned kReadCycleMs = 10;

#define IHI_LOG(level, ...) bootstrapperLog(level, kModule, "", __VA_ARGS__)

// Clamped so that the cast cannot wrap: a setting of -1 gives 0, where a bare cast would give
// 4294967295 ms, about 49 days.
unsigned WaitMs(const char* key, int64_t fallback) {
  int64_t value = platform::Settings::Get().Int(key, fallback);
  return value < 0 ? 0u : static_cast<unsigned>(std::min<int64_t>(value, UINT32_MAX));
}

// Where a helper may stand: <folder>/ElevationManager/Zentu Installer.
std::string CandidateIn(std::string folder) {
  PathUtils::AppendPathComponent(folder, "ElevationManager");
  PathUtils::AppendPathComponent(folder, "Zentu Installer");
  return folder;
}

std::string RefusalReason(int error) {
  switch (error) {
    case ELOOP:
      return "a symbolic link is on its path";
    case EPERM:
      return "it or a folder above it is not root's alone to write";
    case EINVAL:
      return "it is not a regular file";
    default:
      return std::strerror(error);
  }
}

bool SendText(CommunicationBridge& bridge, const std::string& text, int* result) {
  CommunicationBridge::CBPacket packet;
  packet.type = ihm::kPacketType;
  packet.id = kCBPacketId;
  packet.data = text;
  // One more than the text's length, for a terminating zero: 10 characters give 11.
  packet.size = static_cast<uint32_t>(text.size() + 1);
  *result = bridge.writePacket(packet);
  return *result == 0;
}

}  // namespace

InstallHelperInterface::InstallHelperInterface()
    : bridge(new CommunicationBridge), clock_([] { return std::chrono::system_clock::now(); }) {}

InstallHelperInterface::~InstallHelperInterface() {
  delete bridge;
  bridge = nullptr;
}

bool InstallHelperInterface::launchInstallHelper(const std::string& reinitPipeName) {
  // With the bundle at /Volumes/Kiv Installer/Kiv Installer.app, the tests expect the first
  // candidate at /Volumes/ElevationManager/Zentu Installer.
  std::string beside;
  PathUtils::GetSpecialFolderPath(17, beside);
  PathUtils::GetParentPath(beside);
  std::string shared;
  PathUtils::GetSpecialFolderPath(29, shared);

  std::string path = CandidateIn(beside);
  int fd = openCheckedHelper(path);
  // A refused candidate and an absent one both give -1, so either leads on to the shared folder.
  // From then on path names the shared candidate, and so does the warning below.
  if (fd < 0) {
    path = CandidateIn(shared);
    fd = openCheckedHelper(path);
  }
  if (fd < 0) {
    IHI_LOG(tesk::kLogWarn, "Install Helper does not exists at path '%s'", path.c_str());
    return false;
  }
  IHI_LOG(tesk::kLogInfo, "Install Helper Path is %s", path.c_str());

  std::string pipeName;
  StringUtils::utilGenerateUUID(pipeName);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  pid_t pid = -1;
  bool started = platform::SpawnFromDescriptor(fd, {path, "--pipename=" + pipeName}, env, &pid);
  // Closed before started is looked at, so that neither outcome leaks the descriptor.
  close(fd);
  if (!started) {
    IHI_LOG(tesk::kLogWarn, "Failed to execute the Install Helper process!");
    return false;
  }
  // It runs on after us; nobody else may wait for it.
  platform::ReapInBackground(pid);

  if (!handshakeWithInstallHelper(pipeName)) {
    IHI_LOG(tesk::kLogWarn, "Handshake with KORHelper failed");
    return false;
  }
  connected = true;
  sendReinit(reinitPipeName);
  // Leaves the bridge free for another launch on the same object, which then opens it under a new
  // pipe name.
  bridge->closeBridge();
  return true;
}

int InstallHelperInterface::openCheckedHelper(const std::string& path) {
  struct stat st;
  // Only plain absence returns without a log line; other errors go on to the open, which supplies
  // the reason. lstat does not follow links, so a dangling link counts as present and is refused
  // aloud.
  if (lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return -1;
  int fd = platform::OpenOwnedFileNoFollow(path, {0});
  std::string reason;
  if (fd < 0) {
    reason = RefusalReason(errno);
  } else {
    // The tool reads the very file that is open here, whatever the path
    // holds by now.
    std::string opened = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    std::string chain;
    // Non-zero means failure here; chain is judged only after a zero.
    if (getCANameChain(opened, chain)) {
      reason = "it has no valid code signature";
    } else if (!isSignedByMaker(chain)) {
      reason = "it is not signed by the maker";
    }
  }
  // An empty reason is the one way to pass, and the caller then owns fd. On a refusal it is closed
  // here.
  if (reason.empty()) return fd;
  if (fd >= 0) close(fd);
  IHI_LOG(tesk::kLogWarn, "Install Helper at path '%s' is not used: %s", path.c_str(),
          reason.c_str());
  return -1;
}

bool InstallHelperInterface::handshakeWithInstallHelper(const std::string& pipeName) {
  unsigned openWait = WaitMs("install_helper.open_wait_ms", 3600000);
  if (bridge->initCommBridge(kInstallerContext, pipeName, true, openWait, nullptr) != 0) {
    IHI_LOG(tesk::kLogWarn, "Problem initializing Communication Channel.");
    return false;
  }
  // For failures once the channel is open; the failed open above returns without it. Its false
  // lets each step log, close and return in one statement.
  auto fail = [this](const char* line) {
    IHI_LOG(tesk::kLogWarn, "%s", line);
    bridge->closeBridge();
    return false;
  };
  std::string text;
  if (!readMessage(&text, WaitMs("install_helper.sync_wait_ms", 3600000))) {
    return fail("Did not receive SYNC pkt.");
  }
  if (!validateSync(text)) return fail("Validation of SYNC pkt failed!");
  if (!sendAuth()) return fail("Could not send AUTH pkt.");
  if (!readMessage(&text, WaitMs("install_helper.auth_resp_wait_ms", 600000))) {
    return fail("Did not receive AUTH_RESP pkt");
  }
  if (!validateAuthResp(text)) return fail("Validation of AUTH_RESP pkt failed");
  return true;
}

bool InstallHelperInterface::sendReinit(const std::string& newPipeName) {
  if (newPipeName.empty()) return false;
  std::string text = ihm::encodeReinit(newPipeName);
  int result = 0;
  return !text.empty() && SendText(*bridge, text, &result);
}

bool InstallHelperInterface::readMessage(std::string* text, unsigned timeoutMs) {
  // Whole cycles only: 25 ms gives two, anything below 10 gives none. Just the sleeps are counted,
  // so time spent in readPacket comes on top.
  for (unsigned cycle = 0; cycle < timeoutMs / kReadCycleMs; ++cycle) {
    CommunicationBridge::CBPacket packet;
    int rc = bridge->readPacket(packet);
    if (rc == 0) {
      *text = packet.data;
      return true;
    }
    if (rc < 0) {
      IHI_LOG(tesk::kLogWarn, "ReadPacket returned error : %d", rc);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kReadCycleMs));
  }
  // Reached after a read error as well as after the last cycle, so an error logs two lines.
  IHI_LOG(tesk::kLogWarn, "time out in reading from pipe");
  return false;
}

bool InstallHelperInterface::validateSync(const std::string& text) { return ihm::decodeSync(text); }

bool InstallHelperInterface::sendAuth() {
  std::string text = buildAuthMessage(makeAuthToken(), getpid());
  // A message that could not be built or did not go out whole is a failed
  // send: the helper would never answer it.
  int result = -1;
  // If no text could be built, SendText is not called and the line below reports the initial -1.
  if (!text.empty() && SendText(*bridge, text, &result)) return true;
  IHI_LOG(tesk::kLogError, "PXM: error sending AUTH CBPacket : %d", result);
  return false;
}

bool InstallHelperInterface::validateAuthResp(const std::string& text) {
  ihm::AuthResp resp;
  // Both parts must be there before either is looked at, so a reply lacking eStatus is refused
  // without a word on its signStatus. The two checks below only log; authRespAccepted decides.
  if (!ihm::decodeAuthResp(text, &resp) || !resp.eStatus || !resp.signStatus) return false;
  if (*resp.eStatus == "false") IHI_LOG(tesk::kLogWarn, "Install Helper is not elevated");
  if (*resp.signStatus == "false") IHI_LOG(tesk::kLogWarn, "Install Helper is not genuine");
  return ihm::authRespAccepted(resp);
}

std::string InstallHelperInterface::buildAuthMessage(const std::string& token, pid_t pid) {
  return ihm::encodeAuth(token, pid);
}

std::string InstallHelperInterface::makeAuthToken() { return ihm::makeAuthToken(clock_()); }
