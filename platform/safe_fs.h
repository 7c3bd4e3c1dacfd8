// File-system walks that never follow a link planted by a user.
//
// Root makes folders and files in places users control (their home, /tmp).
// Every component is opened with O_NOFOLLOW; a symbolic link is followed only
// when root owns it (the system's own links, such as /var/run).
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// Opens an existing folder by walking from "/" without following user links.
// Returns a descriptor (O_DIRECTORY) or -1 with errno set.
int OpenFolderNoFollow(const std::string& path);

// `mode` for MakeFoldersNoFollow: what mkdir gives under the process umask.
constexpr mode_t kUmaskMode = static_cast<mode_t>(-1);

// Creates the folder and any missing parents. New folders get `mode` (not
// masked by the umask, unless it is kUmaskMode) and, when the process is root and `owner` is not
// (uid_t)-1, that owner and group, set on their descriptors. Existing folders
// are left as they are. False with errno set when a component is a link of
// another user or not a folder.
bool MakeFoldersNoFollow(const std::string& path, mode_t mode, uid_t owner, gid_t group);

// Opens (creating when missing) a regular file without following a link at
// its place or in its folders. A file made here gets `mode` and, as root, the
// owner given. An existing entry must be a regular file. Returns -1 on failure.
int OpenFileNoFollow(const std::string& path, int flags, mode_t mode, uid_t owner, gid_t group,
                     bool* created = nullptr);

// Removes a file, a link or a whole folder tree without following any link
// (a link is removed itself; the walk to the parent follows only root's
// links). Nothing at the path is success. False with errno set otherwise.
bool RemoveTreeNoFollow(const std::string& path);

}  // namespace platform
