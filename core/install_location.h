// The install location's checks: whether a folder may receive the product,
// and, when not, its error number (a one-character text the workflow turns
// into the path alert's texts).
//
// The checks, in this order; the first that fails decides:
//    1  no path                                                       "7"
//    2  the path does not resolve, is no folder, or is a file package  "7"
//    3  its volume is on the network (skipped when it cannot be told)  "4"
//    4  its volume is removable, read-only or unmountable, or cannot
//       be told, and the path does not begin with the text of the
//       process's own home folder                                      "3"
//    5  the folder cannot be opened or its volume cannot be found      "7"
//    6  the folder is locked (its immutable flag)                      "6"
//    7  the volume's flags cannot be read                              "7"
//    8  the volume is locked (no Linux form: never)                    "6"
//    9  the volume's parameters cannot be read                         "7"
//   10  the volume is case-sensitive                                   "5"
//   11  the path is its volume's mount point                           "1"
// A file package is a folder whose name ends in ".app", ".bundle", ".pkg"
// or ".framework", in any letter case. Volumes are the machine's as
// platform::VolumeOnMachine finds them; the home folder is
// platform::OwnHomeFolder().
//
// Threads: the checks keep no state; the workflow thread and the main thread
// may run them at the same time.
#pragma once

#include <string>

inline constexpr char kLocationErrorNone[] = "0";
inline constexpr char kLocationErrorVolumeRoot[] = "1";
inline constexpr char kLocationErrorVolumeNotFixed[] = "3";  // removable, read-only or unmountable
inline constexpr char kLocationErrorNetworkVolume[] = "4";
inline constexpr char kLocationErrorCaseSensitive[] = "5";
inline constexpr char kLocationErrorLocked[] = "6";
inline constexpr char kLocationErrorNotAFolder[] = "7";

// What the checks ask of the file system, one question per check. Each
// answer's bool is whether the question could be answered.
class InstallLocationProbe {
 public:
  virtual ~InstallLocationProbe() = default;
  // Check 2: the path resolved (links followed), and whether it is a folder.
  virtual bool resolve(const std::string& path, std::string* resolved, bool* isFolder) = 0;
  // Check 3.
  virtual bool networkVolume(const std::string& path, bool* network) = 0;
  // Check 4.
  virtual bool volumeAttributes(const std::string& path, bool* removable, bool* readOnly, bool* unmountable) = 0;
  // Checks 5 and 6.
  virtual bool folderLocked(const std::string& path, bool* locked) = 0;
  // Checks 7 and 8.
  virtual bool volumeLocked(const std::string& path, bool* locked) = 0;
  // Checks 9 and 10.
  virtual bool volumeCaseSensitive(const std::string& path, bool* caseSensitive) = 0;
  // Check 11: false when the volume's mount point cannot be found.
  virtual bool volumeRoot(const std::string& path, bool* isRoot) = 0;
  virtual std::string homeFolder() = 0;
};

// The probe of the running machine.
InstallLocationProbe& systemInstallLocationProbe();

// The validator and the chooser's filter; it keeps no state.
class PXMOpenPanelDelegate {
 public:
  // The one instance, made on first use (safe from any thread).
  static PXMOpenPanelDelegate& sharedDelegate();

  // The checks above: true when the folder is acceptable (errorNumStr left
  // as it was), else false with the error number.
  bool isInstallableFile(const std::string& path, std::string& errorNumStr);
  bool isInstallableFile(const std::string& path, std::string& errorNumStr, InstallLocationProbe& probe);
  // True for a path that names an existing folder that is no file package.
  bool restrictFileOrPackage(const std::string& path);
  bool restrictFileOrPackage(const std::string& path, InstallLocationProbe& probe);
  // The chooser lists, and lets the user confirm, only such folders.
  bool shouldShowFilename(const std::string& path) { return restrictFileOrPackage(path); }
  bool isValidFilename(const std::string& path) { return restrictFileOrPackage(path); }
};

// Whether a folder's name marks it as a file package.
bool isFilePackageName(const std::string& path);

// An empty path is valid (errorNumStr untouched); otherwise the checks.
bool validateInstallLocation(const std::string& path, std::string& errorNumStr);

// Whether the path text is exactly the mount point of the volume that holds
// it (lun::util_getVolumePath); false when no mount point was found.
bool isVolumeRootPath(const std::string& path, bool& isRoot);
