/*
 * Judges a folder by putting a fixed series of questions to a probe and turning the first bad
 * answer into an error number. Callers that have only a path enter through
 * validateInstallLocation, which goes to the shared delegate and from there to the system probe;
 * the overloads with a probe parameter run the same checks on the caller's answers. Each probe
 * method returns whether it could answer, and its out parameters count only when it returns true.
 * The checks stop at the first failure, so their order decides which number the caller sees.
 */
#include "core/install_location.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "platform/users.h"
#include "platform/volumes.h"
#include "prefstore/native_utils.h"

namespace {

class SystemProbe : public InstallLocationProbe {
 public:
  bool resolve(const std::string& path, std::string* resolved, bool* isFolder) override {
    char buffer[PATH_MAX];
    struct stat st;
    // realpath fails when a part of the path does not exist, and stat then looks at the link's
    // target, not the link. Both outputs stay unwritten on failure.
    if (realpath(path.c_str(), buffer) == nullptr || stat(buffer, &st) != 0) return false;
    *resolved = buffer;
    *isFolder = S_ISDIR(st.st_mode);
    return true;
  }

  bool networkVolume(const std::string& path, bool* network) override {
    platform::VolumeInfo volume;
    if (!platform::VolumeOnMachine(path, &volume)) return false;
    *network = volume.network;
    return true;
  }

  bool volumeAttributes(const std::string& path, bool* removable, bool* readOnly, bool* unmountable) override {
    platform::VolumeInfo volume;
    if (!platform::VolumeOnMachine(path, &volume)) return false;
    *removable = volume.removable;
    *readOnly = volume.read_only;
    *unmountable = volume.unmountable;
    return true;
  }

  bool folderLocked(const std::string& path, bool* locked) override {
    platform::UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::VolumeInfo volume;
    // The volume's fields are not used here; finding it at all is part of the answer.
    if (folder.get() < 0 || !platform::VolumeOnMachine(path, &volume)) return false;
    struct statx st;
    // With an empty name and AT_EMPTY_PATH, statx reports on the open descriptor itself, so the
    // path is not looked up a second time.
    if (statx(folder.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) != 0) return false;
    // A file system that keeps no such flag has no locked folders.
    *locked = (st.stx_attributes_mask & STATX_ATTR_IMMUTABLE) != 0 && (st.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
    return true;
  }

  bool volumeLocked(const std::string& path, bool* locked) override {
    platform::VolumeInfo volume;
    if (!Openable(path) || !platform::VolumeOnMachine(path, &volume)) return false;
    *locked = false;
    return true;
  }

  bool volumeCaseSensitive(const std::string& path, bool* caseSensitive) override {
    platform::VolumeInfo volume;
    if (!Openable(path) || !platform::VolumeOnMachine(path, &volume)) return false;
    *caseSensitive = volume.case_sensitive;
    return true;
  }

  bool volumeRoot(const std::string& path, bool* isRoot) override { return isVolumeRootPath(path, *isRoot); }

  std::string homeFolder() override { return platform::OwnHomeFolder(); }

 private:
  static bool Openable(const std::string& path) {
    return platform::UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).get() >= 0;
  }
};

bool reject(std::string& errorNumStr, const char* number) {
  errorNumStr = number;
  return false;
}

}  // namespace

InstallLocationProbe& systemInstallLocationProbe() {
  static SystemProbe probe;
  return probe;
}

PXMOpenPanelDelegate& PXMOpenPanelDelegate::sharedDelegate() {
  static PXMOpenPanelDelegate shared;
  return shared;
}

bool isFilePackageName(const std::string& path) {
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text. For "/"
  // the result is an empty name, which matches no suffix.
  name = name.substr(name.rfind('/') + 1);
  for (const char* suffix : {".app", ".bundle", ".pkg", ".framework"}) {
    const size_t n = strlen(suffix);
    // The length test must come first, or the pointer would start before the text. "x.application"
    // does not match, since its last four letters are "tion", not ".app".
    if (name.size() >= n && strcasecmp(name.c_str() + name.size() - n, suffix) == 0) return true;
  }
  return false;
}

bool PXMOpenPanelDelegate::restrictFileOrPackage(const std::string& path) {
  return restrictFileOrPackage(path, systemInstallLocationProbe());
}

bool PXMOpenPanelDelegate::restrictFileOrPackage(const std::string& path, InstallLocationProbe& probe) {
  std::string resolved;
  bool isFolder = false;
  // The name is tested after resolving, so a link called "link" that leads to "Real.app" is
  // refused as well.
  return !path.empty() && probe.resolve(path, &resolved, &isFolder) && isFolder && !isFilePackageName(resolved);
}

bool PXMOpenPanelDelegate::isInstallableFile(const std::string& path, std::string& errorNumStr) {
  return isInstallableFile(path, errorNumStr, systemInstallLocationProbe());
}

bool PXMOpenPanelDelegate::isInstallableFile(const std::string& path, std::string& errorNumStr,
                                             InstallLocationProbe& probe) {
  if (!restrictFileOrPackage(path, probe)) return reject(errorNumStr, kLocationErrorNotAFolder);

  bool network = false;
  if (probe.networkVolume(path, &network) && network) return reject(errorNumStr, kLocationErrorNetworkVolume);

  bool removable = false, readOnly = false, unmountable = false;
  const bool known = probe.volumeAttributes(path, &removable, &readOnly, &unmountable);
  // rfind from position 0 can match only at the start, so a result other than 0 means the path
  // does not begin with the home folder's text. An unanswered question counts like a bad attribute
  // here, unlike the network check above.
  if ((!known || removable || readOnly || unmountable) && path.rfind(probe.homeFolder(), 0) != 0) {
    return reject(errorNumStr, kLocationErrorVolumeNotFixed);
  }

  bool locked = false;
  if (!probe.folderLocked(path, &locked)) return reject(errorNumStr, kLocationErrorNotAFolder);
  if (locked) return reject(errorNumStr, kLocationErrorLocked);
  if (!probe.volumeLocked(path, &locked)) return reject(errorNumStr, kLocationErrorNotAFolder);
  if (locked) return reject(errorNumStr, kLocationErrorLocked);

  bool caseSensitive = false;
  if (!probe.volumeCaseSensitive(path, &caseSensitive)) return reject(errorNumStr, kLocationErrorNotAFolder);
  if (caseSensitive) return reject(errorNumStr, kLocationErrorCaseSensitive);

  bool isRoot = false;
  // An unknown mount point does not refuse the folder. The root of a case-sensitive volume has
  // already left with "5".
  if (probe.volumeRoot(path, &isRoot) && isRoot) return reject(errorNumStr, kLocationErrorVolumeRoot);
  return true;
}

bool validateInstallLocation(const std::string& path, std::string& errorNumStr) {
  // isInstallableFile would refuse the empty path with "7", so it must be let through before that
  // call.
  if (path.empty()) return true;
  return PXMOpenPanelDelegate::sharedDelegate().isInstallableFile(path, errorNumStr);
}

bool isVolumeRootPath(const std::string& path, bool& isRoot) {
  std::string mount;
  if (!lun::util_getVolumePath(&path, &mount)) return false;
  // The comparison is of text alone: "/Volumes/Plain/" is not equal to the mount point
  // "/Volumes/Plain".
  isRoot = path == mount;
  return true;
}
