/*
 * Starts a second copy of the running bundle from a temporary folder, and later tells whether a
 * folder was made that way. The relaunch builds its arguments first and stops if there are none,
 * then copies the bundle, then starts the copy's program without waiting. The two halves are tied
 * by the marker: the copying half creates it before anything else goes into the folder, and the
 * checking half demands it together with the name, place and owner. A change to how the folder is
 * made must therefore be matched in the check.
 */
#include "core/relaunch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "core/base/application_context.h"
#include "core/base/bootstrapper_log.h"
#include "core/base/temp_folder.h"
#include "core/program_hooks.h"
#include "platform/safe_fs.h"
#include "util/file_utils.h"
#include "util/path_utils.h"
#include "util/process_utils.h"

namespace {

constexpr const char* kModule = "WorkflowManager";

// 8-4-4-4-12 hexadecimal digits.
bool isGuid(const std::string& name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters: isxdigit is undefined for a negative char, which a byte above 127 may be.
    if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Resolves links in the part of the path that exists, so two spellings of one folder compare
// equal. On an error it only tidies the text, without touching the disk.
std::string canonical(const std::string& path) {
  std::error_code error;
  auto result = std::filesystem::weakly_canonical(path, error);
  return error ? std::filesystem::path(path).lexically_normal().string() : result.string();
}

}  // namespace

void relaunchFromTempCopy(ApplicationContext& context) {
  std::vector<std::string> arguments;
  if (!buildRelaunchArguments(context, arguments)) return;
  const std::string executable = copyAppToTempFolder();
  if (executable.empty()) return;
  bootstrapperLog(20, kModule, "", "Launching the app at temp location %s", executable.c_str());
  TeskUtils::ProcessUtils::LaunchProcess(executable, arguments, nullptr, false, nullptr, false, nullptr,
                                         nullptr);
}

bool buildRelaunchArguments(ApplicationContext& context, std::vector<std::string>& arguments) {
  bool added = false;
  const std::string& mountPath = context.volumePath;
  if (mountPath.empty()) {
    bootstrapperLog(30, kModule, "", "Could not get mount path for unmounting\n");
  } else {
    bootstrapperLog(20, kModule, "", "mounted path %s\n", mountPath.c_str());
    const pid_t self = getpid();
    if (self == -1) {
      bootstrapperLog(50, kModule, "", "Could not get self PID for unmounting\n");
    } else {
      const std::string id = std::to_string(self);
      arguments.push_back("--volumeName=" + mountPath);
      arguments.push_back("--parentPID=" + id);
      bootstrapperLog(20, kModule, "", "self pid %s", id.c_str());
      added = true;
    }
  }
  // Independent of the mount path, so a run with no image can still relaunch for the product. Both
  // options are added together or not at all.
  const std::string variant = context.config.getKivExp();
  if (variant == "zpx" || variant == "notification") {
    const int32_t product = findRunningProductProcessId(context);
    if (product != -1) {
      arguments.push_back("--productPID=" + std::to_string(product));
      arguments.push_back("--kivExp=" + variant);
      added = true;
    }
  }
  return added;
}

std::string copyAppToTempFolder() {
  int folderFd = -1;
  const std::string folder = makeFreshTempFolder(&folderFd);
  int marker = -1;
  if (!folder.empty()) {
    // Created relative to the open folder, not by path, so it lands in the folder just made;
    // O_EXCL refuses a marker that is already there.
    marker = openat(folderFd, kRelaunchMarkerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    if (marker >= 0) close(marker);
    close(folderFd);
  }
  // Still -1 when either the folder or the marker could not be made, so one check covers both.
  if (marker < 0) {
    bootstrapperLog(20, kModule, "", "failed to crate Temp Location for copying app");
    return "";
  }
  bootstrapperLog(20, kModule, "", "Temp Location for copying app is %s", folder.c_str());
  std::string bundle;
  PathUtils::GetSpecialFolderPath(16, bundle);
  bootstrapperLog(20, kModule, "", "app self path %s", bundle.c_str());
  // For "/Volumes/P/Install.app" the last slash is at index 10, so the name starts at 11. Without
  // a slash npos + 1 wraps to 0 and the whole text is the name.
  const std::string name = bundle.substr(bundle.rfind('/') + 1);
  bootstrapperLog(20, kModule, "", "app name %s", name.c_str());

  std::string copy = folder;
  PathUtils::AppendPathComponent(copy, name);
  const bool copied = FileUtils::CopyWithDitto(bundle, copy);
  // Appended before the result is checked, so both log lines below name the program's path.
  copy += "/Contents/MacOS/Install";
  if (!copied) {
    bootstrapperLog(50, kModule, "", "Error while copying app at temp location %s \n", copy.c_str());
    return "";
  }
  bootstrapperLog(30, kModule, "", "Copying App Successful at temp location %s \n ", copy.c_str());
  return copy;
}

int32_t findRunningProductProcessId(ApplicationContext& context) {
  std::string launchPath, name;
  const auto& getProductInfo = programHooks().getProductInfo;
  if (!getProductInfo || !getProductInfo(context, launchPath) || launchPath.empty()) return -1;
  PathUtils::GetLastPathComponent(launchPath, name);
  std::vector<TeskUtils::ProcessUtils::ProcessInfo> processes;
  TeskUtils::ProcessUtils::GetRunningProcesses(processes);
  for (const auto& process : processes) {
    // The name alone is not enough: another program may share it, so the full path must match too.
    if (process.executableName == name && process.executablePath == launchPath) return process.pid;
  }
  return -1;
}

bool isRelaunchedCopyFolder(const std::string& folder) {
  std::filesystem::path path(folder);
  std::string temp;
  if (!isGuid(path.filename().string()) || !PathUtils::GetSpecialFolderPath(15, temp) ||
      canonical(path.parent_path().string()) != canonical(temp)) {
    return false;
  }
  // The folder itself must not be a link, whoever made it.
  const int parent = platform::OpenFolderNoFollow(temp);
  if (parent < 0) return false;
  // Opened relative to its parent and then examined through the descriptor, so all checks below
  // concern the same folder even if the path changes meanwhile.
  const int fd = openat(parent, path.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(parent);
  if (fd < 0) return false;
  struct stat own, marker;
  const bool ok = fstat(fd, &own) == 0 && own.st_uid == geteuid() &&
                  fstatat(fd, kRelaunchMarkerName, &marker, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(marker.st_mode) && marker.st_uid == geteuid();
  close(fd);
  return ok;
}
