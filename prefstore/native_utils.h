// The preference store's small platform layer: folders, files, the home and
// Application Support folders and the mount point of a path.
#pragma once

#include <sys/types.h>

#include <string>

namespace lun {

bool utilNativeStringToString(const char* text, std::string* out);
bool utilNativeStringToString(const std::string& text, std::string* out);

// Missing parents are made too; folders never follow a planted link. With an
// owner, an existing folder still gets owner and mode.
bool utilCreateDirectoryPath(const std::string* path);  // mode 0700
bool utilCreateDirectoryWithOwner(const char* path, uid_t owner, gid_t group, mode_t mode);

bool utilFileExistsAtPath(const std::string* path);  // exists and is not a folder
bool utilDeleteFileIfExitsAtPath(const std::string* path);

bool utilGetHomeFolder(std::string* out);             // the process's own user
bool utilGetConsoleUserHomeFolder(std::string* out);  // never switches the euid
bool utilGetUserAppDataFolder(std::string* out);      // made when missing
bool utilGetParentFolder(std::string* path);

// The mount point of the volume that holds an absolute path: the deeper of
// the highest folder on the path's device and the volume table's volume
// (platform/volumes.h) that holds it, both resolved; a path that does not
// exist yet gives that of its nearest existing ancestor.
bool util_getVolumePath(const std::string* path, std::string* mountPoint);

// The database file's own mode (0600): 0, or -1 on failure.
int setFileAttributesToDefault(const std::string* path);

}  // namespace lun
